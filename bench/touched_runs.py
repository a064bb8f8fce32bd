#!/usr/bin/python3
"""Repeated re-runs of `analyze` after touching one file, on one project and server.

Generates the project analyze_bench.py generates, starts quor-server on a
fresh directory, runs one full `analyze`, then --touches runs that each
touch another file (the first touches the file analyze_bench.py touches, so
the first figure is the one it reports), then a run with nothing changed,
and prints each run's wall time with its phase times and, for the touched
runs, the slowest rule packs. Both programs run on --cores (taskset), so
that two builds can be compared run for run on a shared machine: alternate
their invocations and compare medians.

Usage: bench/touched_runs.py --bin DIR [--files N] [--touches N] [--jobs N] [--cores LIST]
(DIR holds quor-server and tessary-orchestrator.)
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import analyze_bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--touches", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--cores", default="5,6,7")
    args = parser.parse_args()

    orchestrator = os.path.join(args.bin, "tessary-orchestrator")
    server_bin = os.path.join(args.bin, "quor-server")
    pin = ["taskset", "-c", args.cores]
    work = tempfile.mkdtemp(prefix="touched-runs-", dir="/tmp")
    project = os.path.join(work, "project")
    analyze_bench.generate(project, args.files)
    config = os.path.join(project, "tessary.config.yaml")
    sock = os.path.join(work, "quor.sock")
    server = subprocess.Popen([*pin, server_bin, os.path.join(work, "db"), "--socket", sock, "--no-ui"],
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "server.log"), "w"))
    quiet = {**os.environ, "TESSARY_LOG": "warn"}

    def analyze(label):
        start = time.monotonic()
        process = subprocess.run([*pin, orchestrator, "analyze", "--config", config, "--socket", sock,
                                  "--jobs", str(args.jobs)], capture_output=True, text=True, env=quiet)
        elapsed = time.monotonic() - start
        if process.returncode != 0:
            sys.exit(f"{label} failed ({process.returncode}):\n{process.stdout[-3000:]}\n{process.stderr[-3000:]}")
        if label == "unchanged":
            print(f"{label:<12} {elapsed:7.2f} s", flush=True)
            return
        with open(os.path.join(project, ".tessary/analysis-profile.jsonl")) as f:
            events = [json.loads(line) for line in f]
        phases = next(e for e in events if e["event"] == "phase_summary")
        print(f"{label:<12} {elapsed:7.2f} s  " +
              " ".join(f"{k[:-3]}={phases[k]}" for k in analyze_bench.PHASES if phases.get(k)), flush=True)
        if label != "full":
            packs = sorted(((e["ms"], e["pack"]) for e in events if e["event"] == "rule_pack_complete"),
                           reverse=True)[:6]
            print("    slowest packs (ms): " + " ".join(f"{p}={ms}" for ms, p in packs), flush=True)

    try:
        analyze_bench.wait_for_socket(sock, server)
        analyze("full")
        first = 4217 if args.files > 4217 else 0
        picks = [first] + [(i * 3779 + 1234) % args.files for i in range(1, args.touches)]
        for i, n in enumerate(picks):
            with open(os.path.join(project, f"src/mod{n // 100:03d}/file{n:05d}.rs"), "a") as f:
                f.write(f"\npub fn touched{i}() -> u64 {{ 1 }}\n")
            analyze(f"touched {i}")
        analyze("unchanged")
    finally:
        server.terminate()
        server.wait(timeout=120)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
