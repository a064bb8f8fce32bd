#!/usr/bin/python3
"""The graphs two builds leave after the same runs over a generated Rust crate.

For each build, generates the crate of analyze_bench.py --crate-roots (FILES
files), starts its quor-server on a fresh directory and runs `analyze`:
a full run, then after touching one file, deleting one, adding one (with its
`mod` line), renaming a function other files call, and renaming it back.
After each run the node and edge sets are written as bench/graph_sets.py
writes them (METRIC nodes left out); the two builds' sets must be equal
after every run. Prints each run's time and its Rust step (the profile's
"rust_resolve_complete"), and exits 1 when a graph differs.

Usage: bench/rust_runs_compare.py BASE_BUILD BUILD [--files 3000] [--cores 0-7]
"""
import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import analyze_bench  # noqa: E402

GRAPH_SETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "graph_sets.py")


def edits(project):
    """(label, edit) of each run after the full one."""
    def append(n, text):
        with open(analyze_bench.source_path(project, n), "a") as f:
            f.write(text)

    def add():
        with open(os.path.join(project, "src/mod000/added.rs"), "w") as f:
            f.write("pub fn added() -> u64 { crate::mod000::file00019::f19_0(1) }\n")
        with open(os.path.join(project, "src/mod000/mod.rs"), "a") as f:
            f.write("pub mod added;\n")

    def rename(old, new):
        path = analyze_bench.source_path(project, 19)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(f"pub fn {old}(", f"pub fn {new}("))

    return [("touched", lambda: append(17, "\npub fn touched() -> u64 { 1 }\n")),
            ("deleted", lambda: os.remove(analyze_bench.source_path(project, 18))),
            ("added", add),
            ("renamed", lambda: rename("f19_0", "g19_0")),
            ("renamed back", lambda: rename("g19_0", "f19_0"))]


def run_build(build, files, cores, out_dir):
    """The runs of one build: [(label, seconds, rust step ms)]; graph sets go to out_dir."""
    orchestrator = os.path.join(build, "orchestrator/src/bin/tessary-orchestrator")
    server_bin = os.path.join(build, "server/src/bin/quor-server")
    pin = ["taskset", "-c", cores] if cores else []
    work = tempfile.mkdtemp(prefix="rust-runs-compare-", dir="/tmp")
    server = None
    try:
        project = os.path.join(work, "project")
        analyze_bench.generate(project, files, crate_roots=True)
        config = os.path.join(project, "tessary.config.yaml")
        sock = os.path.join(work, "quor.sock")
        server = subprocess.Popen([*pin, server_bin, os.path.join(work, "db"), "--socket", sock, "--no-ui"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        analyze_bench.wait_for_socket(sock, server)
        env = {**os.environ, "TESSARY_LOG": "warn"}
        results = []
        for label, edit in [("full", lambda: None)] + edits(project):
            edit()
            start = time.monotonic()
            done = subprocess.run([*pin, orchestrator, "analyze", "--config", config, "--socket", sock],
                                  capture_output=True, text=True, env=env)
            seconds = time.monotonic() - start
            if done.returncode != 0:
                sys.exit(f"{build}: {label} run failed:\n{done.stderr[-3000:]}")
            with open(os.path.join(project, ".tessary/analysis-profile.jsonl")) as f:
                events = [json.loads(line) for line in f]
            rust_ms = sum(int(e["duration_ms"]) for e in events if e["event"] == "rust_resolve_complete")
            subprocess.run([sys.executable, GRAPH_SETS, sock, os.path.join(out_dir, label.replace(" ", "_") + ".txt")],
                           check=True, stdout=subprocess.DEVNULL)
            results.append((label, seconds, rust_ms))
        return results
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("build")
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--cores", default="", help="taskset CPU list for both programs, e.g. 0-7")
    args = parser.parse_args()
    sets = tempfile.mkdtemp(prefix="rust-runs-sets-", dir="/tmp")
    try:
        figures = {}
        for name, build in (("base", args.base), ("build", args.build)):
            os.makedirs(os.path.join(sets, name))
            figures[name] = run_build(os.path.abspath(build), args.files, args.cores, os.path.join(sets, name))
        differs = False
        print(f"{args.files} generated Rust files: run, seconds and Rust step (ms), base / build")
        for (label, base_s, base_ms), (_, s, ms) in zip(figures["base"], figures["build"]):
            name = label.replace(" ", "_") + ".txt"
            same = filecmp.cmp(os.path.join(sets, "base", name), os.path.join(sets, "build", name), shallow=False)
            differs |= not same
            print(f"  {label:<14}{base_s:7.2f} / {s:6.2f} s   {base_ms:6d} / {ms:6d} ms   "
                  f"{'graphs equal' if same else 'GRAPHS DIFFER'}")
        sys.exit(1 if differs else 0)
    finally:
        shutil.rmtree(sets, ignore_errors=True)


if __name__ == "__main__":
    main()
