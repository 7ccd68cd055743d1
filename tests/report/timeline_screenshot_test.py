#!/usr/bin/env python3
"""Opens the SVG timeline of a generated phase in headless Chromium and checks the screenshot.

Usage: timeline_screenshot_test.py BENCH_BINARY GENERATOR_BINARY

The picture must not be blank, must show as many rows as the SVG declares (counted on the marker
band left of the rows, whose colour alternates row by row) and the legend's three activity colours.
The trace-event file of the same run must parse and keep every slice within [0, horizon].
Exits 77 (skipped) only when Chromium is missing or cannot start, saying why.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77
LABEL_WIDTH = 190  # the SVG's label column; the marker band is at [LABEL_WIDTH - 10, LABEL_WIDTH - 4)
ROW_MARKS = {(0xB0, 0xB0, 0xB0), (0x60, 0x60, 0x60)}
LEGEND = {"Send": (0x1F, 0x77, 0xB4), "Receive": (0x2C, 0xA0, 0x2C), "PartnerBusy": (0xFF, 0x7F, 0x0E)}


def decode_png(data):
    """Width, height and rows of (r, g, b) pixels of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"unsupported PNG: depth {depth} colour type {colour} interlace {interlace}")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def main():
    bench, generator = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("SKIP: chromium is not installed (scripts/setup installs it)")
        return SKIP
    with tempfile.TemporaryDirectory() as scratch:
        snapshot = os.path.join(scratch, "phase.json")
        timeline = os.path.join(scratch, "timeline")
        subprocess.run([generator, "--tiles", "1472", "--transfers", "3000", "--seed", "7", "-o", snapshot],
                       check=True)
        subprocess.run([bench, snapshot, "--timeline", timeline], check=True, stdout=subprocess.DEVNULL)

        with open(os.path.join(timeline, "phase-1.trace.json")) as f:
            trace = json.load(f)
        horizon = trace["otherData"]["horizonCycles"]
        slices = [e for e in trace["traceEvents"] if e["ph"] == "X"]
        if not slices:
            fail("the trace has no slices")
        for e in slices:
            if e["ts"] < 0 or e["ts"] + e["dur"] > horizon:
                fail(f"slice {e['name']} at {e['ts']}+{e['dur']} lies outside [0, {horizon}]")

        svg_path = os.path.join(timeline, "phase-1.svg")
        with open(svg_path) as f:
            head = f.read(400)
        width = int(re.search(r'width="(\d+)"', head).group(1))
        height = int(re.search(r'height="(\d+)"', head).group(1))
        rows_declared = int(re.search(r'data-rows="(\d+)"', head).group(1))
        if rows_declared != 64:
            fail(f"a phase of 3000 transfers on 1472 tiles should fill 64 rows, the SVG declares {rows_declared}")

        png = os.path.join(scratch, "timeline.png")
        command = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   f"--user-data-dir={os.path.join(scratch, 'profile')}", f"--window-size={width},{height}",
                   f"--screenshot={png}", "file://" + svg_path]
        try:
            started = subprocess.run(command, capture_output=True, text=True, timeout=120)
        except (OSError, subprocess.TimeoutExpired) as error:
            print(f"SKIP: chromium cannot start: {error}")
            return SKIP
        if not os.path.exists(png):
            print(f"SKIP: chromium cannot start (status {started.returncode}): {started.stderr.strip()[-500:]}")
            return SKIP

        with open(png, "rb") as f:
            shot_width, shot_height, pixels = decode_png(f.read())
        if (shot_width, shot_height) != (width, height):
            fail(f"screenshot is {shot_width}x{shot_height}, the SVG {width}x{height}")
        colours = {}
        for row in pixels:
            for p in row:
                colours[p] = colours.get(p, 0) + 1
        white = colours.get((255, 255, 255), 0)
        if len(colours) < 8 or white > 0.95 * width * height:
            fail(f"the screenshot is blank: {len(colours)} colours, {white} of {width * height} pixels white")

        # Rows: runs of the alternating marker colours down the band left of the rows.
        x = LABEL_WIDTH - 7
        runs, last = 0, None
        for y in range(height):
            p = pixels[y][x]
            if p in ROW_MARKS and p != last:
                runs += 1
            last = p if p in ROW_MARKS else None
        if runs != rows_declared:
            fail(f"counted {runs} rows on the marker band, the SVG declares {rows_declared}")

        # Legend: each activity colour appears in the legend line, and Send and Receive among the bars.
        legend = {p for row in pixels[36:50] for p in row[:400]}
        for name, colour in LEGEND.items():
            if colour not in legend:
                fail(f"the legend has no {name} swatch")
        bars = {p for row in pixels[100:height - 50] for p in row[LABEL_WIDTH:]}
        for name in ("Send", "Receive"):
            if LEGEND[name] not in bars:
                fail(f"no {name} bar in the plot")
    print(f"PASS: {rows_declared} rows, {len(colours)} colours, legend present")
    return 0


if __name__ == "__main__":
    sys.exit(main())
