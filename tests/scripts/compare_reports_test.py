"""scripts/compare-reports on reports whose samples and schedule fields are set by the test: verdicts,
the summary and the exit status, and the U test's p-values against exact values worked out by hand."""

import contextlib
import copy
import io
import json
import os
import subprocess
import sys
import tempfile
import types
import unittest
from fractions import Fraction
from math import comb

from script_module import load_script

SOURCE = os.environ["KELVO_SOURCE_DIR"]
BENCH = os.environ["KELVO_BENCH_BINARY"]
SCRIPT = os.path.join(SOURCE, "scripts", "compare-reports")

compare_reports = load_script("compare_reports", SCRIPT)


def real_report(scratch):
    """A report of the tool on a two-phase example, the template every case edits."""
    path = os.path.join(scratch, "template.json")
    subprocess.run([BENCH, "--report-json", path, "--iterations", "3", "--phase", "4", "--phase", "7",
                    os.path.join(SOURCE, "examples", "multi_phase.json")], check=True, capture_output=True)
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# Ten scheduling samples between 1.000 and 1.009 ms, no two alike.
BASE_SAMPLES = [1_000_000 + 1_000 * i for i in range(10)]


def with_samples(report, samples, horizon_change=0, drop_phase=None):
    result = copy.deepcopy(report)
    result["warnings"] = []  # the template's own depend on the machine
    for phase in result["phases"]:
        phase["samples"]["scheduleCodegenNs"] = list(samples)
        phase["metrics"]["horizonCycles"] += horizon_change
    if drop_phase is not None:
        result["phases"] = [p for p in result["phases"] if p["metrics"]["phase"] != drop_phase]
    return result


class CompareReportsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.template = real_report(cls.scratch.name)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def write(self, name, report):
        path = os.path.join(self.scratch.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(report, f)
        return path

    def compare(self, base, new, *options):
        """Runs the script's main in this process (a process per case would spend its time importing scipy)."""
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = compare_reports.main([*options, base, new])
        return types.SimpleNamespace(returncode=status, stdout=out.getvalue(), stderr=err.getvalue())

    def test_verdicts_and_exit_status(self):
        base = self.write("base.json", with_samples(self.template, BASE_SAMPLES))
        cases = [
            # name, new report, verdict per phase, exit status with --fail-on-regression
            ("identical", with_samples(self.template, BASE_SAMPLES), "no significant change", 0),
            ("20 % slower", with_samples(self.template, [s * 6 // 5 for s in BASE_SAMPLES]), "slower", 1),
            ("3 % slower, under the threshold", with_samples(self.template, [s * 103 // 100 for s in BASE_SAMPLES]),
             "slower", 0),
            ("20 % faster", with_samples(self.template, [s * 4 // 5 for s in BASE_SAMPLES]), "faster", 0),
            ("a grown horizon", with_samples(self.template, BASE_SAMPLES, horizon_change=1), "no significant change", 1),
            ("a shorter horizon", with_samples(self.template, BASE_SAMPLES, horizon_change=-1),
             "no significant change", 0),
        ]
        for name, report, expected, status in cases:
            with self.subTest(name):
                new = self.write("new.json", report)
                done = self.compare(base, new, "--fail-on-regression")
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                verdicts = [line for line in done.stdout.splitlines() if line.startswith("  median ms")]
                self.assertEqual(len(verdicts), 2)
                for line in verdicts:
                    self.assertTrue(line.endswith(expected), line)
                self.assertIn("summary: 2 phases compared", done.stdout)
                self.assertEqual(self.compare(base, new).returncode, 0)
        grown = self.compare(base, self.write("new.json", with_samples(self.template, BASE_SAMPLES, 1)))
        self.assertIn("2 horizons grew", grown.stdout)
        self.assertIn(f"  horizon      {self.template['phases'][0]['metrics']['horizonCycles']} -> "
                      f"{self.template['phases'][0]['metrics']['horizonCycles'] + 1}  (changed)", grown.stdout)

    def test_threshold_decides_what_slower_fails(self):
        base = self.write("base.json", with_samples(self.template, BASE_SAMPLES))
        new = self.write("new.json", with_samples(self.template, [s * 6 // 5 for s in BASE_SAMPLES]))
        self.assertEqual(self.compare(base, new, "--fail-on-regression", "--threshold", "25").returncode, 0)
        self.assertEqual(self.compare(base, new, "--fail-on-regression", "--threshold", "15").returncode, 1)

    def test_phase_missing_on_one_side(self):
        full = with_samples(self.template, BASE_SAMPLES)
        short = with_samples(self.template, BASE_SAMPLES, drop_phase=7)
        full_path, short_path = self.write("full.json", full), self.write("short.json", short)
        dropped = self.compare(full_path, short_path, "--fail-on-regression")
        self.assertEqual(dropped.returncode, 1)
        self.assertIn("multi_phase.json phase 7", dropped.stdout)
        self.assertIn(": only in BASE", dropped.stdout)
        self.assertIn("missing from NEW: multi_phase.json phase 7", dropped.stdout)
        self.assertIn("summary: 1 phases compared", dropped.stdout)
        added = self.compare(short_path, full_path, "--fail-on-regression")
        self.assertEqual(added.returncode, 0)
        self.assertIn(": only in NEW", added.stdout)

    def test_folders_match_by_snapshot_digest(self):
        base = with_samples(self.template, BASE_SAMPLES)
        other = copy.deepcopy(base)
        other["context"]["snapshot"]["sha256"] = "f" * 64
        other["context"]["snapshot"]["path"] = "other.json"
        other["warnings"] = [{"code": "contended", "message": "2 runs shared this machine"},
                             {"code": "high-spread", "message": "phase 7 varies", "phase": 7}]
        self.write("base_dir/a.json", base)
        self.write("base_dir/b.json", other)
        self.write("new_dir/renamed.json", base)
        self.write("new_dir/b.json", with_samples(other, BASE_SAMPLES, horizon_change=2))
        done = self.compare(os.path.join(self.scratch.name, "base_dir"), os.path.join(self.scratch.name, "new_dir"),
                            "--fail-on-regression")
        self.assertEqual(done.returncode, 1)
        self.assertIn("summary: 4 phases compared", done.stdout)
        self.assertIn("2 horizons grew", done.stdout)
        self.assertIn("horizon grew: other.json phase 4", done.stdout)
        # Warnings are shown per phase: run-wide ones everywhere, a phase's own only there.
        self.assertEqual(done.stdout.count("  warnings     contended -> none\n"), 1)
        self.assertEqual(done.stdout.count("  warnings     contended, high-spread -> none\n"), 1)
        self.assertNotIn("  warnings     none -> none", done.stdout)

    def test_unreadable_input(self):
        broken = self.write("broken.json", {"phases": []})
        done = self.compare(broken, broken)
        self.assertEqual(done.returncode, 2)
        self.assertIn("not a readable report", done.stderr)
        self.assertEqual(self.compare(os.path.join(self.scratch.name, "absent.json"), broken).returncode, 2)
        # The script runs on its own as well.
        self.assertEqual(subprocess.run([sys.executable, SCRIPT, "--help"], capture_output=True).returncode, 0)
        as_process = subprocess.run([sys.executable, SCRIPT, "--fail-on-regression", broken, broken],
                                    capture_output=True, text=True)
        self.assertEqual(as_process.returncode, 2)


def exact_two_sided(x, y):
    """Exact two-sided p-value of the U test, counted over every split of the pooled ranks."""
    from itertools import combinations
    pooled = sorted(x + y)
    def u(sample):
        return sum(1 for a in sample for b in pooled if a > b) - sum(range(len(sample)))
    observed = u(x)
    total = comb(len(pooled), len(x))
    low = sum(1 for c in combinations(pooled, len(x)) if u(list(c)) <= observed)
    high = sum(1 for c in combinations(pooled, len(x)) if u(list(c)) >= observed)
    return min(Fraction(1), 2 * Fraction(min(low, high), total))


class PValueTest(unittest.TestCase):
    # Exact values, by hand: with m = n = 3 the 20 splits give U = 0..9 with counts
    # 1, 1, 2, 3, 3, 3, 3, 2, 1, 1; with full separation p = 2 / C(m + n, m).
    TABLE = [
        ([1, 2, 3], [4, 5, 6], Fraction(2, 20)),
        ([6, 5, 4], [1, 2, 3], Fraction(2, 20)),
        ([1, 2, 3, 4], [5, 6, 7, 8], Fraction(2, 70)),
        ([1, 2, 3, 4, 5], [6, 7, 8, 9, 10], Fraction(2, 252)),
        ([1, 2, 4], [3, 5, 6], Fraction(4, 20)),   # U = 1: P(U <= 1) = 2/20
        ([1, 3, 5], [2, 4, 6], Fraction(14, 20)),  # U = 3: P(U <= 3) = 7/20
    ]

    def test_p_values_match_exact_values(self):
        for x, y, expected in self.TABLE:
            with self.subTest(x=x, y=y):
                self.assertEqual(exact_two_sided(x, y), expected)
                self.assertAlmostEqual(compare_reports.u_test_p_value(x, y), float(expected), places=12)

    def test_degenerate_samples_give_no_evidence(self):
        self.assertEqual(compare_reports.u_test_p_value([5], [1, 2, 3]), 1.0)
        self.assertEqual(compare_reports.u_test_p_value([4, 4], [4, 4, 4]), 1.0)


if __name__ == "__main__":
    unittest.main()
