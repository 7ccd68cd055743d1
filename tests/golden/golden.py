#!/usr/bin/env python3
"""Golden outputs of exchange_schedule_bench: runs fixed snapshots (the examples and generated phases
from fixed seeds) with fixed option sets and compares standard output, standard error and the exit
status with the expected files, timings masked.

  tests/golden/golden.py --bench BIN --gen BIN            compare (exit 1 on any difference)
  tests/golden/golden.py --bench BIN --gen BIN --update   rewrite the expected files
  tests/golden/golden.py ... --large                      the 64 000-transfer set (tests/golden/large/)

The default set runs in CI; the large set is too slow for every run and is meant to be run before
each change to the scheduler's speed. Expected files are plain text, one per case and option set, so a
change in any line shows as a readable diff.
"""

import argparse
import concurrent.futures
import difflib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Option sets every snapshot runs with. The widths sets need an ordinary-width capture; a snapshot
# that holds paired transfers records the refusal instead, which is golden output too.
OPTION_SETS = {
    "plain": [],
    "first": ["--first-iteration-only"],
    "widths": ["--select-widths"],
    "replay": ["--select-widths", "--replay-cache", "--relocate-by", "64"],
}
# Structured logging on, with every event the run emits. Debug output lists every assembled exchange,
# so it runs on the small examples only; the generated phases log at info level.
LOG_DEBUG_JSON = ("log-debug-json", ["--select-widths"], {"SPDLOG_LEVEL": "debug", "KELVO_LOG_FORMAT": "json"})
LOG_INFO_TEXT = ("log-info", ["--select-widths"], {"SPDLOG_LEVEL": "info"})

EXAMPLES = ["sample", "permutation", "multicast", "memory_conflicts", "multi_phase"]
PATTERNS = ["permutation", "shift", "ring", "alltoall", "gather", "multicast", "broadcast", "paired",
            "repeat", "conflict", "loopback"]


def generated_cases(large):
    """(name, generator arguments, extra tool arguments) of every generated snapshot."""
    if large:
        return [
            ("mixed-64k", ["--tiles", "1472", "--transfers", "64000", "--seed", "7"], []),
            ("broadcast-16k", ["--tiles", "1472", "--transfers", "16000", "--seed", "7", "--mix", "broadcast=1"], []),
        ]
    cases = []
    for i, pattern in enumerate(PATTERNS):
        cases.append((f"pattern-{pattern}", ["--tiles", "1472", "--transfers", "400", "--seed", str(11 + i),
                                             "--mix", f"{pattern}=1"], []))
    for tiles, transfers in ((2, 150), (16, 600), (97, 600), (1472, 600)):
        cases.append((f"tiles-{tiles}", ["--tiles", str(tiles), "--transfers", str(transfers), "--seed", "3"], []))
    for transfers in (1000, 4000, 16000):
        cases.append((f"mixed-{transfers}", ["--tiles", "1472", "--transfers", str(transfers), "--seed", "7"], []))
    cases.append(("broadcast-2000", ["--tiles", "1472", "--transfers", "2000", "--seed", "5", "--mix", "broadcast=1"], []))
    cases.append(("wide-words", ["--tiles", "256", "--transfers", "800", "--seed", "9", "--max-words", "4148"], []))
    cases.append(("phases-3", ["--tiles", "64", "--phases", "3", "--first-phase", "4", "--transfers", "200",
                               "--seed", "13"], ["--phase", "6", "--phase", "4"]))
    return cases


TIMING = re.compile(r"\b(scheduleCodegen(?:Min|Median|P95|Max)Ms|validationMedianMs|totalMs)=\d+\.\d{3}\b")
TEXT_TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z ", re.M)
JSON_TIMESTAMP = re.compile(r'"timestamp":"[^"]*"')
ELAPSED_TEXT = re.compile(r"\belapsed_ms=[0-9.]+")
ELAPSED_JSON = re.compile(r'"elapsed_ms":[0-9.eE+-]+')


def mask(text):
    text = TIMING.sub(r"\1=X", text)
    text = TEXT_TIMESTAMP.sub("TIMESTAMP ", text)
    text = JSON_TIMESTAMP.sub('"timestamp":"TIMESTAMP"', text)
    text = ELAPSED_TEXT.sub("elapsed_ms=X", text)
    return ELAPSED_JSON.sub('"elapsed_ms":"X"', text)


def run_tool(bench, cwd, snapshot, options, env_extra):
    args = [snapshot, "--dump-tile", "1"] + options
    env = {k: v for k, v in os.environ.items() if k not in ("SPDLOG_LEVEL", "KELVO_LOG_FORMAT")}
    env.update(env_extra)
    done = subprocess.run([bench] + args, cwd=cwd, env=env, capture_output=True, text=True, timeout=1800)
    shown_env = "".join(f"{k}={v} " for k, v in sorted(env_extra.items()))
    return (f"$ {shown_env}exchange_schedule_bench {' '.join(args)}\n--- exit {done.returncode}\n"
            f"--- stdout\n{mask(done.stdout)}--- stderr\n{mask(done.stderr)}")


def jobs_for(args, workdir):
    """Every run as (expected file name, function returning its output text)."""
    jobs = []
    if not args.large:
        for example in EXAMPLES:
            snapshot = f"examples/{example}.json"
            for set_name, options in OPTION_SETS.items():
                jobs.append((f"example-{example}.{set_name}", (ROOT, snapshot, options, {})))
            name, options, env = LOG_DEBUG_JSON
            jobs.append((f"example-{example}.{name}", (ROOT, snapshot, options, env)))
    for case, gen_args, extra in generated_cases(args.large):
        snapshot = f"{case}.json"
        subprocess.run([args.gen] + gen_args + ["-o", os.path.join(workdir, snapshot)], check=True)
        for set_name, options in OPTION_SETS.items():
            jobs.append((f"{case}.{set_name}", (workdir, snapshot, extra + options, {})))
        name, options, env = LOG_INFO_TEXT
        jobs.append((f"{case}.{name}", (workdir, snapshot, extra + options, env)))
    return jobs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="the exchange_schedule_bench binary")
    parser.add_argument("--gen", required=True, help="the exchange_snapshot_gen binary")
    parser.add_argument("--update", action="store_true", help="rewrite the expected files")
    parser.add_argument("--large", action="store_true", help="the 64 000-transfer set instead of the default one")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="runs side by side")
    args = parser.parse_args()
    args.bench = os.path.abspath(args.bench)
    args.gen = os.path.abspath(args.gen)
    expected_dir = os.path.join(HERE, "large" if args.large else "expected")

    with tempfile.TemporaryDirectory() as workdir:
        jobs = jobs_for(args, workdir)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {name: pool.submit(run_tool, args.bench, *run) for name, run in jobs}
            outputs = {name: future.result() for name, future in futures.items()}

    names = sorted(outputs)
    if args.update:
        os.makedirs(expected_dir, exist_ok=True)
        for old in os.listdir(expected_dir):
            if old.endswith(".txt") and old[:-4] not in outputs:
                os.remove(os.path.join(expected_dir, old))
        for name in names:
            with open(os.path.join(expected_dir, f"{name}.txt"), "w") as f:
                f.write(outputs[name])
        print(f"wrote {len(names)} expected files to {expected_dir}")
        return 0

    failed = []
    for name in names:
        path = os.path.join(expected_dir, f"{name}.txt")
        try:
            with open(path) as f:
                expected = f.read()
        except FileNotFoundError:
            failed.append(name)
            print(f"{name}: no expected file {path} (run with --update)")
            continue
        if expected != outputs[name]:
            failed.append(name)
            diff = difflib.unified_diff(expected.splitlines(True), outputs[name].splitlines(True),
                                        f"expected/{name}.txt", f"actual/{name}.txt", n=1)
            sys.stdout.writelines(list(diff)[:60])
    stale = sorted(f[:-4] for f in os.listdir(expected_dir) if f.endswith(".txt") and f[:-4] not in outputs) \
        if os.path.isdir(expected_dir) else []
    for name in stale:
        print(f"{name}: expected file without a run (remove it or run with --update)")
    print(f"golden: {len(names) - len(failed)} passed, {len(failed) + len(stale)} failed")
    return 1 if failed or stale else 0


if __name__ == "__main__":
    sys.exit(main())
