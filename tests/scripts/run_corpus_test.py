"""scripts/run-corpus on a folder of generated snapshots and one that fails, with two local jobs: a
report per good snapshot with the contended warning, the summary rows and the failure listed."""

import csv
import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["KELVO_SOURCE_DIR"]
BENCH = os.environ["KELVO_BENCH_BINARY"]
GEN = os.environ["KELVO_GEN_BINARY"]
SCRIPT = os.path.join(SOURCE, "scripts", "run-corpus")


class RunCorpusTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.snapshots = os.path.join(self.scratch.name, "snapshots")
        self.out = os.path.join(self.scratch.name, "out")
        os.makedirs(self.snapshots)
        for name, extra in (("one", []), ("two", ["--phases", "2", "--first-phase", "5"])):
            subprocess.run([GEN, "--tiles", "64", "--transfers", "30", "--seed", "3", *extra,
                            "-o", os.path.join(self.snapshots, name + ".json")], check=True)
        with open(os.path.join(self.snapshots, "broken.json"), "w", encoding="utf-8") as f:
            f.write('{"schema_version": 3,')
        with open(os.path.join(self.snapshots, "notes.txt"), "w", encoding="utf-8") as f:
            f.write("not a snapshot\n")

    def run_corpus(self, *args):
        return subprocess.run([sys.executable, SCRIPT, "--tool", BENCH, *args], capture_output=True, text=True,
                              timeout=240)

    def test_two_jobs_with_one_failing_snapshot(self):
        done = self.run_corpus("--jobs", "2", self.snapshots, self.out, "--", "--iterations", "2", "--warmup", "1")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("2 of 3 snapshots passed", done.stdout)

        self.assertEqual(sorted(n for n in os.listdir(self.out) if n.endswith(".json")), ["one.json", "two.json"])
        for name, phases in (("one.json", [1]), ("two.json", [5, 6])):
            with open(os.path.join(self.out, name), encoding="utf-8") as f:
                report = json.load(f)
            self.assertEqual([p["metrics"]["phase"] for p in report["phases"]], phases)
            self.assertEqual(report["context"]["options"]["iterations"], 2)
            self.assertEqual(report["context"]["options"]["concurrent-runs"], 2)
            self.assertIn("contended", [w["code"] for w in report["warnings"]])

        with open(os.path.join(self.out, "summary.csv"), encoding="utf-8", newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([(r["snapshot"], r["status"], r["phase"]) for r in rows],
                         [("one.json", "ok", "1"), ("two.json", "ok", "5"), ("two.json", "ok", "6"),
                          ("broken.json", "failed", "")])
        self.assertTrue(rows[3]["error"].startswith(f"Error: parse {os.path.join(self.snapshots, 'broken.json')}"),
                        rows[3]["error"])
        self.assertIn("contended", rows[0]["warnings"].split(";"))
        self.assertEqual(rows[0]["invariants"], "PASS")

        with open(os.path.join(self.out, "summary.md"), encoding="utf-8") as f:
            summary = f.read()
        self.assertIn("3 snapshots, 2 passed, 1 failed", summary)
        self.assertIn("| two.json | 6 |", summary)
        self.assertIn(f"- `broken.json`: {rows[3]['error']}\n", summary)

    def test_one_job_is_not_contended(self):
        os.remove(os.path.join(self.snapshots, "broken.json"))
        done = self.run_corpus(self.snapshots, self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.out, "one.json"), encoding="utf-8") as f:
            report = json.load(f)
        self.assertNotIn("contended", [w["code"] for w in report["warnings"]])

    def test_usage_errors(self):
        empty = os.path.join(self.scratch.name, "empty")
        os.makedirs(empty)
        self.assertEqual(self.run_corpus(empty, self.out).returncode, 2)
        self.assertEqual(self.run_corpus("--jobs", "0", self.snapshots, self.out).returncode, 2)
        self.assertEqual(self.run_corpus("--help").returncode, 0)


if __name__ == "__main__":
    unittest.main()
