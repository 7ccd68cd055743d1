"""The files and the terminal line that exchange_schedule_bench writes beyond its report lines:
--report-json (checked against docs/report.schema.json) with and without --explain, --csv and the
progress line."""

import csv
import json
import os
import pty
import re
import select
import subprocess
import tempfile
import unittest

import jsonschema

SOURCE = os.environ["KELVO_SOURCE_DIR"]
BENCH = os.environ["KELVO_BENCH_BINARY"]
GEN = os.environ["KELVO_GEN_BINARY"]
EXAMPLES = os.path.join(SOURCE, "examples")
with open(os.path.join(SOURCE, "docs", "report.schema.json"), encoding="utf-8") as schema_file:
    VALIDATOR = jsonschema.Draft202012Validator(json.load(schema_file))

TIMING = re.compile(r"((?:scheduleCodegen(?:Min|Median|P95|Max)Ms|validationMedianMs|totalMs)=)\d+\.\d{3}")


def environment(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("SPDLOG_LEVEL", "KELVO_LOG_FORMAT")}
    env.update(extra or {})
    return env


def run(args, env=None):
    return subprocess.run([BENCH, *args], capture_output=True, text=True, env=environment(env), timeout=120)


def metrics_lines(stdout):
    return [line for line in stdout.splitlines() if line.startswith("phase=") and " transfers=" in line]


def fields(line):
    return dict(word.split("=", 1) for word in line.split())


def without_timings(text):
    return TIMING.sub(r"\1X", text)


def percentile_50(values):
    ordered = sorted(values)
    rank = (len(ordered) * 50 + 99) // 100
    return ordered[max(1, min(rank, len(ordered))) - 1]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)

    def path(self, name):
        return os.path.join(self.scratch.name, name)

    def report_run(self, args, env=None):
        """Runs with --report-json and --csv; returns the process, the report and the CSV rows."""
        report, table = self.path("report.json"), self.path("table.csv")
        done = run(["--report-json", report, "--csv", table, *args], env)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(report, encoding="utf-8") as f:
            document = json.load(f)
        with open(table, encoding="utf-8", newline="") as f:
            rows = list(csv.reader(f))
        return done, document, rows


class ReportTest(Scratch):
    CASES = [
        ["--iterations", "5", "--warmup", "1", os.path.join(EXAMPLES, "multi_phase.json")],
        ["--iterations", "4", "--phase", "7", "--phase", "4", os.path.join(EXAMPLES, "multi_phase.json")],
        ["--select-widths", "--replay-cache", "--relocate-by", "64", "--iterations", "3",
         os.path.join(EXAMPLES, "sample.json")],
        ["--first-iteration-only", "--dump-tile", "1", os.path.join(EXAMPLES, "memory_conflicts.json")],
    ]

    def test_report_and_table_carry_the_metrics_lines(self):
        for args in self.CASES:
            with self.subTest(args=" ".join(args)):
                done, document, rows = self.report_run(args)
                VALIDATOR.validate(document)
                lines = metrics_lines(done.stdout)
                self.assertEqual(len(document["phases"]), len(lines))
                self.assertEqual(rows[0], list(fields(lines[0]).keys()))
                self.assertEqual(len(rows), len(lines) + 1)
                for line, phase, row in zip(lines, document["phases"], rows[1:]):
                    expected = fields(line)
                    metrics = phase["metrics"]
                    self.assertEqual(list(metrics.keys()), list(expected.keys()))
                    self.assertEqual(row, list(expected.values()))
                    for key, text in expected.items():
                        value = metrics[key]
                        if isinstance(value, bool):
                            self.assertEqual("true" if value else "false", text, key)
                        elif isinstance(value, int):
                            self.assertEqual(str(value), text, key)
                        elif isinstance(value, float):
                            self.assertEqual(f"{value:.3f}", text, key)
                        else:
                            self.assertEqual(value, text, key)
                    samples = phase["samples"]["scheduleCodegenNs"]
                    iterations = document["context"]["options"]["iterations"]
                    self.assertEqual(len(samples), iterations)
                    self.assertEqual(len(phase["samples"]["validationNs"]), iterations)
                    self.assertEqual(f"{percentile_50(samples) / 1e6:.3f}", expected["scheduleCodegenMedianMs"])
                    self.assertEqual(f"{min(samples) / 1e6:.3f}", expected["scheduleCodegenMinMs"])
                    self.assertEqual(f"{percentile_50(phase['samples']['validationNs']) / 1e6:.3f}",
                                     expected["validationMedianMs"])
                    mean = sum(samples) / len(samples)
                    self.assertAlmostEqual(phase["statistics"]["scheduleCodegen"]["meanNs"], mean, delta=1e-6 * mean)
                total = [line for line in done.stdout.splitlines() if line.startswith("totalMs=")]
                self.assertEqual(f"{document['totalMs']:.3f}", total[0].split("=")[1])

    def test_context_names_the_run(self):
        snapshot = os.path.join(EXAMPLES, "multi_phase.json")
        _, document, _ = self.report_run(["--phase", "4", snapshot])
        context = document["context"]
        with open(snapshot, "rb") as f:
            data = f.read()
        import hashlib
        self.assertEqual(context["snapshot"], {"path": snapshot, "sizeBytes": len(data),
                                               "sha256": hashlib.sha256(data).hexdigest()})
        self.assertEqual(context["options"]["phase"], [4])
        self.assertEqual(context["options"]["warmup"], 0)
        self.assertIsNone(context["options"]["dump-tile"])
        self.assertEqual(context["options"]["csv"], self.path("table.csv"))
        self.assertFalse(context["loggingEnabled"])
        self.assertEqual(context["tool"]["buildType"], "Release")
        self.assertEqual(context["tool"]["version"], "0.1.0")

    def test_warnings_follow_their_conditions(self):
        sample = os.path.join(EXAMPLES, "sample.json")
        cases = [
            ([sample], {}, set()),
            (["--first-iteration-only", sample], {}, {"first-iteration-only"}),
            ([sample], {"SPDLOG_LEVEL": "off"}, {"logging-enabled"}),
            (["--concurrent-runs", "2", sample], {}, {"contended"}),
            (["--concurrent-runs", "1", sample], {}, set()),
        ]
        for args, env, expected in cases:
            with self.subTest(args=args, env=env):
                _, document, _ = self.report_run(args, env)
                VALIDATOR.validate(document)
                codes = {w["code"] for w in document["warnings"]}
                # Spread and load depend on the machine; each is checked against its own condition.
                for phase in document["phases"]:
                    spread = phase["statistics"]["scheduleCodegen"]["coefficientOfVariation"]
                    flagged = any(w["code"] == "high-spread" and w["phase"] == phase["metrics"]["phase"]
                                  for w in document["warnings"])
                    self.assertEqual(flagged, spread > 0.05)
                host = document["context"]["host"]
                self.assertEqual("load-above-cpus" in codes, host["loadAverage"][0] > host["logicalCpus"])
                self.assertEqual(codes - {"high-spread", "load-above-cpus"}, expected)
                self.assertEqual(document["context"]["loggingEnabled"], "SPDLOG_LEVEL" in env)

    def test_standard_streams_do_not_change(self):
        for args in self.CASES:
            with self.subTest(args=" ".join(args)):
                plain = run(args)
                done, _, _ = self.report_run(args)
                self.assertEqual(without_timings(done.stdout), without_timings(plain.stdout))
                self.assertEqual(done.stderr, "")
                self.assertEqual(plain.stderr, "")

    def test_failures_leave_no_files(self):
        report = self.path("report.json")
        missing = run(["--report-json", self.path("no/such/dir/report.json"), os.path.join(EXAMPLES, "sample.json")])
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(missing.stdout, "")
        self.assertTrue(missing.stderr.startswith(f"Error: create {self.path('no/such/dir/report.json')}\n\nCaused by:\n"),
                        missing.stderr)
        failed = run(["--report-json", report, "--csv", self.path("t.csv"), "--dump-tile", "999999",
                      os.path.join(EXAMPLES, "sample.json")])
        self.assertEqual(failed.returncode, 1)
        self.assertEqual(failed.stderr, "Error: logical tile 999999 is out of range\n")
        self.assertFalse(os.path.exists(report))
        self.assertFalse(os.path.exists(self.path("t.csv")))

    def test_outputs_never_replace_the_snapshot_or_each_other(self):
        with open(os.path.join(EXAMPLES, "sample.json"), encoding="utf-8") as f:
            original = f.read()
        snapshot = self.path("snapshot.json")
        with open(snapshot, "w", encoding="utf-8") as f:
            f.write(original)
        cases = [
            (["--report-json", snapshot], "Error: --report-json names the snapshot file\n"),
            (["--csv", os.path.join(self.scratch.name, ".", "snapshot.json")], "Error: --csv names the snapshot file\n"),
            (["--report-json", self.path("x"), "--csv", self.path("x")],
             "Error: --report-json and --csv name the same file\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run([*args, snapshot])
                self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", message))
                with open(snapshot, encoding="utf-8") as f:
                    self.assertEqual(f.read(), original)
                self.assertFalse(os.path.exists(self.path("x")))

    def test_usage_errors(self):
        sample = os.path.join(EXAMPLES, "sample.json")
        for args in (["--progress", "--no-progress", sample], ["--concurrent-runs", "2", sample],
                     ["--report-json", sample], ["--csv", "a", "--csv", "b", sample]):
            with self.subTest(args=args):
                done = run(args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")


def explain_records(stdout):
    """The explain lines by phase: {phase: [(record, [(key, text), ...]), ...]} in line order."""
    records = {}
    for line in stdout.splitlines():
        words = line.split()
        if len(words) < 3 or words[1] != "explain":
            continue
        phase = int(words[0].split("=", 1)[1])
        records.setdefault(phase, []).append((words[2], [tuple(w.split("=", 1)) for w in words[3:]]))
    return records


def line_text(key, value):
    """A member of the report's explain as the explain line prints it."""
    if isinstance(value, bool):
        raise AssertionError(f"{key}: a boolean")
    if isinstance(value, float):
        text = f"{value:.1f}"
        if float(text) != value:
            raise AssertionError(f"{key}: {value!r} is not the line's one-decimal value")
        return text
    if isinstance(value, list):
        return ",".join(str(v) for v in value)
    if isinstance(value, dict) and list(value) == ["links", "cycles"]:
        return f"{value['links']}/{value['cycles']}"
    if isinstance(value, dict) and list(value) == ["start", "end"]:
        if key == "bytes":
            return f"0x{value['start']:x}..0x{value['end']:x}"
        return f"{value['start']}..{value['end']}"
    if isinstance(value, (int, str)):
        return str(value)
    raise AssertionError(f"{key}: unexpected {value!r}")


def report_records(explain):
    """The report's explain member in the form of explain_records: one record per member, one per
    element of an array member."""
    records = []
    for name, member in explain.items():
        for entry in member if isinstance(member, list) else [member]:
            records.append((name, [(key, line_text(key, value)) for key, value in entry.items()]))
    return records


class ExplainReportTest(Scratch):
    def test_explain_member_equals_the_explain_lines(self):
        generated = self.path("generated.json")
        made = subprocess.run([GEN, "--seed", "5", "--tiles", "32", "--transfers", "400",
                               "--mix", "conflict=3,paired=2,repeat=1,gather=1", "-o", generated],
                              capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        cases = [
            [os.path.join(EXAMPLES, "multi_phase.json")],  # phase 12 is empty: no chain, no tiles
            [os.path.join(EXAMPLES, "memory_conflicts.json")],  # a precedence link with its edge
            [os.path.join(EXAMPLES, "multicast.json")],  # a paired transfer on the chain
            ["--select-widths", "--replay-cache", os.path.join(EXAMPLES, "sample.json")],  # the run's own problem
            [generated],
        ]
        bindings, widths = set(), set()
        for args in cases:
            with self.subTest(args=" ".join(args)):
                done, document, _ = self.report_run(["--explain", *args])
                VALIDATOR.validate(document)
                self.assertTrue(document["context"]["options"]["explain"])
                expected = explain_records(done.stdout)
                self.assertEqual([p["metrics"]["phase"] for p in document["phases"]], list(expected))
                for phase in document["phases"]:
                    explain = phase["explain"]
                    self.assertEqual(report_records(explain), expected[phase["metrics"]["phase"]])
                    summary = explain["summary"]
                    self.assertIsInstance(summary["gapPercent"], float)
                    self.assertEqual(summary["horizonCycles"], phase["metrics"]["horizonCycles"])
                    self.assertEqual(summary["chainLinks"], len(explain["link"]))
                    bindings |= {link["binding"] for link in explain["link"]}
                    widths |= {link["width"] for link in explain["link"]}
                # Standard output is what --explain prints without a report.
                self.assertEqual(without_timings(done.stdout), without_timings(run(["--explain", *args]).stdout))
        # The cases reach the optional link fields (a first link, waits on another transfer, an edge)
        # and both widths.
        self.assertTrue({"phaseStart", "precedence", "receiverBusy", "memoryHazard"} <= bindings, bindings)
        self.assertEqual(widths, {"Word32", "Paired64"})

    def test_no_explain_member_without_explain(self):
        snapshot = os.path.join(EXAMPLES, "memory_conflicts.json")
        for args in ([snapshot], ["--timeline", self.path("timeline"), snapshot]):
            with self.subTest(args=args):
                _, document, _ = self.report_run(args)
                VALIDATOR.validate(document)
                self.assertFalse(document["context"]["options"]["explain"])
                self.assertTrue(document["phases"])
                self.assertTrue(all("explain" not in phase for phase in document["phases"]))


def run_on_terminal(args):
    """Runs with standard error on a pseudo-terminal and standard output in a pipe; returns the
    exit status, standard output and everything written to the terminal."""
    leader, follower = pty.openpty()
    process = subprocess.Popen([BENCH, *args], stdout=subprocess.PIPE, stderr=follower, stdin=subprocess.DEVNULL,
                               env=environment())
    os.close(follower)
    terminal = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the follower side closed
            break
        if not chunk:
            break
        terminal += chunk
    os.close(leader)
    out = process.stdout.read().decode()
    process.stdout.close()
    return process.wait(timeout=60), out, terminal.decode()


class ProgressTest(unittest.TestCase):
    ARGS = ["--warmup", "2", "--iterations", "3", os.path.join(EXAMPLES, "multi_phase.json")]

    def test_line_on_a_terminal_is_drawn_and_cleared(self):
        status, out, terminal = run_on_terminal(self.ARGS)
        self.assertEqual(status, 0)
        self.assertEqual(without_timings(out), without_timings(run(self.ARGS).stdout))
        self.assertIn("\r\x1b[Kphase 1/4 (id 9): warm-up run 1/2, ", terminal)
        self.assertIn("phase 4/4 (id 7): ", terminal)
        self.assertTrue(terminal.endswith("\r\x1b[K"), repr(terminal[-80:]))
        self.assertNotIn("\n", terminal)

    def test_no_progress_keeps_the_terminal_silent(self):
        status, _, terminal = run_on_terminal(["--no-progress", *self.ARGS])
        self.assertEqual(status, 0)
        self.assertEqual(terminal, "")

    def test_error_report_starts_on_a_clean_line(self):
        status, _, terminal = run_on_terminal(["--dump-tile", "999999", *self.ARGS])
        self.assertEqual(status, 1)
        self.assertTrue(terminal.endswith("\r\x1b[KError: logical tile 999999 is out of range\r\n"), repr(terminal))

    def test_forced_on_without_a_terminal_and_absent_by_default(self):
        forced = subprocess.run([BENCH, "--progress", *self.ARGS], capture_output=True, env=environment(), timeout=120)
        self.assertEqual(forced.returncode, 0)
        stderr = forced.stderr.decode()
        # Every phase draws its line at its first run; later runs redraw at most every 100 ms.
        self.assertIn("\r\x1b[Kphase 2/4 (id 4): warm-up run 1/2, ", stderr)
        self.assertTrue(stderr.endswith("\r\x1b[K"))
        plain = run(self.ARGS)
        self.assertEqual(plain.stderr, "")
        self.assertEqual(without_timings(forced.stdout.decode()), without_timings(plain.stdout))


if __name__ == "__main__":
    unittest.main()
