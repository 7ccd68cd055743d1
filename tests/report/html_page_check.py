#!/usr/bin/env python3
"""Opens the HTML page of a run in headless Chromium and checks it through the DevTools protocol.

The page is made by the built driver from a snapshot (--report-html, with --explain-free what-if
lines), then loaded from disk with the network switched off. The check fails when the console
reports an error or the page throws, when the page has not exactly one section per phase, when a
phase's inline timeline picture is not visible, or when clicking a heading of the phase table does
not sort the rows by that column, ascending then descending, or when printing gives fewer pages than
one per phase after the overview. With --screenshot FILE it also writes a
PNG of the page's top (the README's picture is made this way).

Exits 77 (a skip for CTest) when Chromium is missing or cannot start, saying why.
"""

import argparse
import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def high_fd(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
    os.close(fd)
    return moved


class DevTools:
    """The DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON on fds 3 and 4."""

    def __init__(self, browser, profile):
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()
        # The child's ends move above 4 first, so that placing them on 3 and 4 overwrites neither.
        to_child_r = high_fd(to_child_r)
        from_child_w = high_fd(from_child_w)

        def wire():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        args = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--user-data-dir=" + profile, "--window-size=1280,1600", "about:blank"]
        self.process = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=wire,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from Chromium")
            chunk = os.read(self._from_child, 1 << 16)
            if not chunk:
                raise ConnectionError("Chromium closed the DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        request = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            request["sessionId"] = session
        os.write(self._to_child, json.dumps(request).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def wait_for(self, method, timeout=30):
        deadline = time.monotonic() + timeout
        for event in self.events:
            if event.get("method") == method:
                return event
        while True:
            message = self._read_message(deadline)
            self.events.append(message)
            if message.get("method") == method:
                return message

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def evaluate(tools, session, expression):
    result = tools.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    if "exceptionDetails" in result:
        raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
    return result["result"].get("value")


# Clicks the heading of `column` in the phase table and returns that column's cells, top to bottom.
SORT_BY = """(function (column) {
  var table = document.getElementById('phase-table');
  var headings = Array.prototype.map.call(table.tHead.rows[0].cells, function (c) { return c.textContent; });
  var index = headings.indexOf(column);
  table.tHead.rows[0].cells[index].click();
  return Array.prototype.map.call(table.tBodies[0].rows, function (r) { return Number(r.cells[index].textContent); });
})(%s)"""

TIMELINES_VISIBLE = """Array.prototype.map.call(document.querySelectorAll('section.phase'), function (section) {
  var svg = section.querySelector('figure.timeline svg');
  if (!svg) return false;
  var box = svg.getBoundingClientRect();
  var style = getComputedStyle(svg);
  return box.width > 50 && box.height > 20 && style.visibility === 'visible' && style.display !== 'none';
})"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="the built exchange_schedule_bench")
    parser.add_argument("--snapshot", required=True, help="snapshot to make the page from")
    parser.add_argument("--phases", type=int, required=True, help="number of phases the snapshot holds")
    parser.add_argument("--what-if", default="5", help="links for --what-if (default 5)")
    parser.add_argument("--screenshot", help="also write a PNG of the page's top here")
    parser.add_argument("--screenshot-height", type=int, default=1600, help="height of the picture in pixels")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "", help="the browser (default: chromium on PATH)")
    options = parser.parse_args()

    if not options.chromium or not os.access(options.chromium, os.X_OK):
        print("SKIP: no chromium executable found (scripts/setup installs Debian's chromium)")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="kelvo_html_") as scratch:
        page = os.path.join(scratch, "report.html")
        made = subprocess.run([options.bench, options.snapshot, "--what-if", options.what_if, "--report-html", page],
                              capture_output=True, text=True, timeout=600)
        if made.returncode != 0:
            print(f"FAIL: the driver exited {made.returncode}: {made.stderr}")
            return 1

        try:
            tools = DevTools(options.chromium, os.path.join(scratch, "profile"))
            target = tools.call("Target.createTarget", {"url": "about:blank"}, timeout=60)
        except (OSError, TimeoutError, ConnectionError, RuntimeError) as error:
            print(f"SKIP: chromium does not start headless here: {error}")
            return SKIP
        failures = []
        try:
            session = tools.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})["sessionId"]
            for domain in ("Runtime", "Log", "Page", "Network"):
                tools.call(f"{domain}.enable", session=session)
            # Nothing may come from the network: every request beyond the file itself is refused.
            tools.call("Network.emulateNetworkConditions",
                       {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1}, session)
            tools.call("Page.navigate", {"url": "file://" + page}, session)
            tools.wait_for("Page.loadEventFired", timeout=60)
            evaluate(tools, session, "1")  # every event the load raised has arrived before this answer

            for event in tools.events:
                method = event.get("method")
                params = event.get("params", {})
                if method == "Runtime.exceptionThrown":
                    failures.append(f"page exception: {params['exceptionDetails'].get('text')}")
                elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                    failures.append(f"console error: {params.get('args')}")
                elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                    failures.append(f"console error: {params['entry'].get('text')}")
                elif method == "Network.requestWillBeSent" and not params["request"]["url"].startswith("file://"):
                    failures.append(f"network request: {params['request']['url']}")

            sections = evaluate(tools, session, "document.querySelectorAll('section.phase').length")
            if sections != options.phases:
                failures.append(f"{sections} phase sections, expected {options.phases}")
            rows = evaluate(tools, session, "document.getElementById('phase-table').tBodies[0].rows.length")
            if rows != options.phases:
                failures.append(f"{rows} rows in the phase table, expected {options.phases}")
            visible = evaluate(tools, session, TIMELINES_VISIBLE)
            if not visible or not all(visible):
                failures.append(f"timeline pictures visible per phase: {visible}")
            if evaluate(tools, session, "document.querySelectorAll('table.what-if').length") < 1:
                failures.append("no what-if table")

            # Before any sorting, so that the picture shows the page as it opens.
            if options.screenshot:
                clip = {"x": 0, "y": 0, "width": 1280, "height": options.screenshot_height, "scale": 1}
                shot = tools.call("Page.captureScreenshot",
                                  {"format": "png", "clip": clip, "captureBeyondViewport": True}, session)
                with open(options.screenshot, "wb") as out:
                    out.write(base64.b64decode(shot["data"]))
            # The print style sheet: the page prints, one phase per page after the overview.
            printed = base64.b64decode(tools.call("Page.printToPDF", {"printBackground": True}, session, timeout=60)["data"])
            pages = printed.count(b"/Type /Page") - printed.count(b"/Type /Pages")
            if not printed.startswith(b"%PDF") or pages < options.phases + 1:
                failures.append(f"printing gives {pages} pages for {options.phases} phases")
            for column in ("horizonCycles", "transfers"):
                ascending = evaluate(tools, session, SORT_BY % json.dumps(column))
                descending = evaluate(tools, session, SORT_BY % json.dumps(column))
                if ascending != sorted(ascending) or descending != sorted(ascending, reverse=True):
                    failures.append(f"sorting by {column}: {ascending} then {descending}")

        finally:
            tools.close()

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("PASS: the page loads cleanly, one section per phase, timelines visible, the phase table sorts")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
