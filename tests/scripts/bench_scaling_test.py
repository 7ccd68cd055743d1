"""scripts/bench-scaling: the --sizes grammar, its refusals, and a tiny run end to end.

Run by CTest with KELVO_BUILD_DIR set to the build tree whose tool and generator the run uses."""

import argparse
import csv
import os
import subprocess
import sys
import tempfile
import unittest

from script_module import load_script

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "bench-scaling")


bench_scaling = load_script("bench_scaling", SCRIPT)


class SizesTest(unittest.TestCase):
    def test_accepted_sizes(self):
        cases = {
            "16000": [16000],
            "1k,4k,16k,64k": [1000, 4000, 16000, 64000],
            "1K, 2.5k ,64k": [1000, 2500, 64000],
            "1m,1": [1_000_000, 1],
            "10m": [10_000_000],
            "0.001k": [1],
        }
        for text, expected in cases.items():
            with self.subTest(text=text):
                self.assertEqual(bench_scaling.parse_sizes(text), expected)

    def test_refused_sizes_say_why(self):
        cases = {
            "": "empty entry",
            "1k,,2k": "empty entry",
            "0": "outside 1..10000000",
            "10000001": "outside 1..10000000",
            "-1": "not a transfer count",
            "1e3": "not a transfer count",
            "k": "not a transfer count",
            "16kb": "not a transfer count",
            "0x10": "not a transfer count",
            "1.5": "not a whole number",
            "1.0005k": "not a whole number",
            "1k,1000": "listed twice",
        }
        for text, reason in cases.items():
            with self.subTest(text=text):
                with self.assertRaises(argparse.ArgumentTypeError) as raised:
                    bench_scaling.parse_sizes(text)
                self.assertIn(reason, str(raised.exception))

    def test_bad_size_on_the_command_line_exits_2(self):
        done = subprocess.run([sys.executable, SCRIPT, "--sizes", "4k,12q"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("argument --sizes: '12q' is not a transfer count", done.stderr)
        self.assertEqual(done.stdout, "")

    def test_size_labels_read_back_as_the_same_size(self):
        for n in (1, 250, 1000, 1500, 16000, 64000, 123456, 1_000_000, 2_500_000):
            with self.subTest(n=n):
                self.assertEqual(bench_scaling.parse_size(bench_scaling.size_label(n)), n)


class TinyRunTest(unittest.TestCase):
    def test_two_sizes_give_the_csv_and_the_figure(self):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run(
                [sys.executable, SCRIPT, "--sizes", "50,100", "--iterations", "2", "--warmup", "0", "--out", out],
                capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "scaling.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([row["transfers"] for row in rows], ["50", "100"])
            self.assertEqual(list(rows[0].keys()), [
                "label", "phase", "transfers", "destinations", "initialHorizonCycles", "horizonCycles",
                "endpointLowerBoundCycles", "lowerBoundGapCycles", "neighborhoodImprovements", "rowWords",
                "maximumRowWords", "scheduleCodegenMinMs", "scheduleCodegenMedianMs", "scheduleCodegenP95Ms",
                "scheduleCodegenMaxMs", "validationMedianMs", "reused", "rowFingerprint", "invariants",
                "peakMemoryKib"])
            for row in rows:
                self.assertEqual(row["invariants"], "PASS")
                self.assertGreater(int(row["peakMemoryKib"]), 0)
                self.assertLessEqual(float(row["scheduleCodegenMinMs"]), float(row["scheduleCodegenMedianMs"]))
            with open(os.path.join(out, "scaling.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            with open(os.path.join(out, "scaling.svg")) as f:
                svg = f.read()
            self.assertIn("<svg", svg)
            self.assertIn("O(n log n)", svg)


if __name__ == "__main__":
    unittest.main()
