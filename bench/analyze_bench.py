#!/usr/bin/python3
"""End-to-end timing of `tessary-orchestrator analyze` on a generated project.

Generates FILES Rust files (100 per folder, a few functions calling each
other), starts quor-server on a fresh directory, and times:
  - a full `analyze` run, with the phase times from the profile's
    "phase_summary" event;
  - a re-run after touching one file (goal: <= 1 s), with its
    phase times and the time of each rule pack;
  - a run with nothing changed;
  - a run after deleting one file, with the time of each rule pack (beside
    those of the full and the touched run);
  - RUNS more runs that each touch another file, with the server's resident
    memory after each and the database's size after the last, against the
    figures after the full run;
and the rule packs' cost (the JavaScript ones apart: the project has none),
the full run's commit path (records committed over the wall time during
which a batch was being prepared or sent; beside it the connection's busy
time, and the batches' summed times, which count a batch's preparation
beside the send of the one before it twice),
and reports the peak resident memory of both programs (GNU time's
"Maximum resident set size"). Beside them, as a baseline from the same run:
reading every source file once, and `commit-dirs` (discovery plus one
commit of the folder tree), the floor of what any run over this project
costs.

The server must announce its derive engine: the rule packs are materialized
by it in every run.

With --crate-roots the files form one crate (src/lib.rs and a mod.rs per
folder), which gives the Rust resolution step its calls to resolve.

Usage: bench/analyze_bench.py [--files N] [--jobs N] [--cores 0-7] [--runs N] [--build build/release]
                              [--crate-roots]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def generate(root, files, crate_roots=False):
    """FILES Rust files under src/; with `crate_roots`, also src/lib.rs and a
    mod.rs per folder declaring them, so that the files form one crate and
    the Rust resolver finds the calls between them."""
    os.makedirs(os.path.join(root, ".tessary"))
    for i in range(files):
        folder = os.path.join(root, "src", f"mod{i // 100:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{i:05d}.rs"), "w") as f:
            f.write(f"use crate::mod{(i + 1) % max(files // 100, 1):03d}::helper;\n\n")
            f.write(f"pub struct Item{i} {{ value: u64 }}\n\n")
            f.write(f"impl Item{i} {{\n    pub fn new(value: u64) -> Self {{ Item{i} {{ value }} }}\n")
            f.write("    pub fn double(&self) -> u64 { self.value * 2 }\n}\n\n")
            for k in range(4):
                f.write(f"pub fn f{i}_{k}(x: u64) -> u64 {{\n")
                f.write(f"    let item = Item{i}::new(x);\n")
                f.write(f"    item.double() + f{i}_{(k + 1) % 4}(x / 2)\n}}\n\n")
    if crate_roots:
        folders = (files + 99) // 100
        with open(os.path.join(root, "src", "lib.rs"), "w") as f:
            f.writelines(f"pub mod mod{m:03d};\n" for m in range(folders))
        for m in range(folders):
            with open(os.path.join(root, "src", f"mod{m:03d}", "mod.rs"), "w") as f:
                f.writelines(f"pub mod file{i:05d};\n" for i in range(m * 100, min(files, m * 100 + 100)))
    with open(os.path.join(root, "tessary.config.yaml"), "w") as f:
        f.write("root: .\nauthority: bench/generated\ninclude:\n  - \"src/**/*.rs\"\n")


def wait_for_socket(path, process):
    for _ in range(600):
        if os.path.exists(path):
            return
        if process.poll() is not None:
            sys.exit("quor-server did not start")
        time.sleep(0.05)
    sys.exit("quor-server's socket did not appear")


def peak_rss_kib(time_output):
    """The peak resident set size that GNU time -v wrote to `time_output`."""
    with open(time_output) as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    sys.exit(f"no peak memory figure in {time_output}")


def children_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


PHASES = ("discovery_ms", "filter_ms", "analysis_ms", "quor_commit_ms", "resolve_ms", "rust_step_ms", "depends_on_ms",
          "packs_prepare_ms", "diagnostics_ms", "bulk_load_end_ms", "compact_ms", "total_ms")


def rss_kib(pid, key="VmRSS"):
    """The resident set size (or another /proc status figure) of `pid` now, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    sys.exit(f"no {key} for process {pid}")


def dir_bytes(path):
    total = 0
    for folder, _, names in os.walk(path):
        for name in names:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except FileNotFoundError:
                pass
    return total


def source_path(project, n):
    return os.path.join(project, f"src/mod{n // 100:03d}/file{n:05d}.rs")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--cores", default="", help="taskset CPU list for both programs, e.g. 0-7")
    parser.add_argument("--runs", type=int, default=50, help="incremental runs for the memory figures")
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--crate-roots", action="store_true",
                        help="add src/lib.rs and a mod.rs per folder, so that the Rust resolver has calls to resolve")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    orchestrator = os.path.join(build, "orchestrator/src/bin/tessary-orchestrator")
    server_bin = os.path.join(build, "server/src/bin/quor-server")
    pin = ["taskset", "-c", args.cores] if args.cores else []
    work = tempfile.mkdtemp(prefix="analyze-bench-", dir="/tmp")
    server = None
    try:
        project = os.path.join(work, "project")
        generate(project, args.files, args.crate_roots)
        config = os.path.join(project, "tessary.config.yaml")
        sock = os.path.join(work, "quor.sock")
        db = os.path.join(work, "db")
        server_time = os.path.join(work, "server.time")
        server = subprocess.Popen(["/usr/bin/time", "-v", "-o", server_time, *pin,
                                   server_bin, db, "--socket", sock, "--no-ui"],
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "server.log"), "w"))
        wait_for_socket(sock, server)
        # GNU time runs taskset, which execs the server: the child of time is the server.
        server_pid = children_of(server.pid)[0]
        quiet = {**os.environ, "TESSARY_LOG": "warn"}
        peak_orchestrator_kib = 0
        own_peak_mib = [0.0]

        def analyze(label):
            nonlocal peak_orchestrator_kib
            time_output = os.path.join(work, "orchestrator.time")
            start = time.monotonic()
            process = subprocess.run(["/usr/bin/time", "-v", "-o", time_output, *pin, orchestrator, "analyze",
                                      "--config", config, "--socket", sock, "--jobs", str(args.jobs)],
                                     capture_output=True, text=True, env=quiet)
            elapsed = time.monotonic() - start
            if process.returncode != 0:
                sys.exit(f"{label} failed ({process.returncode}):\n{process.stdout[-3000:]}\n{process.stderr[-3000:]}")
            peak_orchestrator_kib = max(peak_orchestrator_kib, peak_rss_kib(time_output))
            # GNU time's figure is the largest of the orchestrator and the
            # resolver programs it waited for; the profile samples its own.
            try:
                with open(os.path.join(project, ".tessary/analysis-profile.jsonl")) as f:
                    own = max(float(json.loads(line).get("rss_mb", 0)) for line in f)
                own_peak_mib[0] = max(own_peak_mib[0], own)
            except (FileNotFoundError, ValueError):
                pass
            # An unchanged run logs its one line at INFO, which TESSARY_LOG=warn hides.
            lines = process.stdout.strip().splitlines()
            return elapsed, lines[-1] if lines else "(nothing to analyze)"

        def profile_events():
            with open(os.path.join(project, ".tessary/analysis-profile.jsonl")) as f:
                return [json.loads(line) for line in f]

        def phase_summary():
            return next(e for e in profile_events() if e["event"] == "phase_summary")

        def rust_step_ms():
            """The Rust resolution step's time in the last run (0 when it did not run)."""
            return sum(int(e["duration_ms"]) for e in profile_events() if e["event"] == "rust_resolve_complete")

        def packs_prepare_ms():
            """The compaction and index rebuild before the rule packs (part of depends_on_ms)."""
            return sum(int(e.get("prepare_ms", 0)) for e in profile_events() if e["event"] == "depends_on_start")

        def bulk_load_end_ms():
            """The compaction that ends a full run's bulk load (0 in other runs)."""
            return sum(int(e["duration_ms"]) for e in profile_events() if e["event"] == "bulk_load_ended")

        def pack_times():
            """(pack, ms) of every rule pack of the last run, in request order."""
            return [(e["pack"], int(e["ms"])) for e in profile_events() if e["event"] == "rule_pack_complete"]

        def committed_records():
            final = next(e for e in profile_events() if e["event"] == "analysis_complete_final")
            return int(final["nodes"]) + int(final["edges"])

        def pack_costs(packs):
            """(all packs, the JavaScript packs) in ms."""
            return sum(ms for _, ms in packs), sum(ms for p, ms in packs if p.startswith("@stdlib/js_"))

        # Baseline 1: read every source once.
        start = time.monotonic()
        total_bytes = 0
        for folder, _, names in os.walk(os.path.join(project, "src")):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    total_bytes += len(f.read())
        read_s = time.monotonic() - start

        # Baseline 2: discovery and one commit of the folder tree.
        start = time.monotonic()
        subprocess.run([*pin, orchestrator, "commit-dirs", "--config", config, "--socket", sock], check=True,
                       stdout=subprocess.DEVNULL, env=quiet)
        dirs_s = time.monotonic() - start

        full_s, full_line = analyze("full run")
        full_phases = phase_summary()
        full_phases["rust_step_ms"] = rust_step_ms()
        full_phases["packs_prepare_ms"] = packs_prepare_ms()
        full_phases["bulk_load_end_ms"] = bulk_load_end_ms()
        full_packs = pack_times()
        full_records = committed_records()
        full_send_ms = sum(int(e["send_ms"]) for e in profile_events() if e["event"] == "batch_committed")
        rss_after_full = rss_kib(server_pid)
        db_after_full = dir_bytes(db)
        print(f"  full run            {full_s:8.2f} s   {full_line}", flush=True)

        touched = source_path(project, 4217 if args.files > 4217 else 0)
        with open(touched, "a") as f:
            f.write("\npub fn touched() -> u64 { 1 }\n")
        touch_s, touch_line = analyze("touched run")
        touch_phases = phase_summary()
        touch_phases["rust_step_ms"] = rust_step_ms()
        touch_phases["packs_prepare_ms"] = packs_prepare_ms()
        touch_phases["bulk_load_end_ms"] = bulk_load_end_ms()
        touch_packs = pack_times()
        print(f"  one file touched    {touch_s:8.2f} s   {touch_line}", flush=True)
        same_s, same_line = analyze("unchanged run")
        print(f"  nothing changed     {same_s:8.2f} s   {same_line}", flush=True)

        deleted = source_path(project, 4218 if args.files > 4218 else 1)
        os.remove(deleted)
        delete_s, delete_line = analyze("delete run")
        delete_phases = phase_summary()
        delete_phases["rust_step_ms"] = rust_step_ms()
        delete_phases["packs_prepare_ms"] = packs_prepare_ms()
        delete_phases["bulk_load_end_ms"] = bulk_load_end_ms()
        delete_packs = pack_times()
        print(f"  one file deleted    {delete_s:8.2f} s   {delete_line}", flush=True)

        # Memory over incremental runs: each touches another file.
        rss_before_runs = rss_kib(server_pid)
        rss_series = []
        run_times = []
        for i in range(args.runs):
            n = (i * 3779 + 1234) % args.files
            if n in (4218, 1):
                n = (n + 1) % args.files
            with open(source_path(project, n), "a") as f:
                f.write(f"\npub fn touched_again{i}() -> u64 {{ {i} }}\n")
            elapsed, _ = analyze(f"incremental run {i}")
            run_times.append(elapsed)
            rss_series.append(rss_kib(server_pid))
            print(f"  incremental run {i + 1:>3}  {elapsed:6.2f} s   server RSS {rss_series[-1] / 1024:.0f} MiB",
                  flush=True)
        db_after_runs = dir_bytes(db)

        os.kill(server_pid, 15)
        server.wait(timeout=120)
        server = None
        peak_server_kib = peak_rss_kib(server_time)

        def per_s(records, ms):
            return f"{records / ms:.0f}k" if ms else "inf"

        print(f"analyze of a generated project: {args.files} Rust files, {total_bytes / 1e6:.1f} MB, "
              f"--jobs {args.jobs}" + (f", cores {args.cores}" if args.cores else ""))
        print(f"  full run            {full_s:8.2f} s   ({'ok' if full_s <= 20 else 'OVER the 20 s goal'})   "
              f"{full_line}")
        # A build without the wall time reports only the other two figures.
        wall_ms = full_phases.get("quor_commit_wall_ms")
        summed_ms = int(full_phases["quor_commit_ms"])
        if wall_ms is None:
            print("  commit path              n/a records/s (this build reports no wall time of its commit path)")
        else:
            print(f"  commit path         {per_s(full_records, int(wall_ms)):>9} records/s ({full_records} records in "
                  f"{int(wall_ms) / 1e3:.1f} s of the commit path's wall time, a batch being prepared or sent; "
                  f"goal 400k)")
        print(f"    connection busy   {per_s(full_records, full_send_ms):>9} records/s ({full_send_ms / 1e3:.1f} s "
              f"from each batch's send to its reply); summed batch times {per_s(full_records, summed_ms)} records/s "
              f"({summed_ms / 1e3:.1f} s, a preparation beside a send counted twice)")
        print(f"  one file touched    {touch_s:8.2f} s   ({'ok' if touch_s <= 1.0 else 'OVER the 1 s goal'})   "
              f"{touch_line}")
        print(f"  nothing changed     {same_s:8.2f} s   ({'ok' if same_s <= 0.2 else 'OVER the 0.2 s goal'})")
        print(f"  one file deleted    {delete_s:8.2f} s   "
              f"({'ok' if delete_s <= max(touch_s, 1.0) else 'OVER: slower than a touch'})")
        print(f"  phases from the profile (ms)   {'full':>9} {'touched':>9} {'deleted':>9}")
        for key in PHASES:
            print(f"    {key:<28}{full_phases[key]:>9} {touch_phases[key]:>9} {delete_phases[key]:>9}")
        full_all, full_js = pack_costs(full_packs)
        touch_all, touch_js = pack_costs(touch_packs)
        delete_all, delete_js = pack_costs(delete_packs)
        print(f"  rule packs, no JavaScript in the project: full run {full_all} ms (JS packs {full_js} ms), "
              f"touched run {touch_all} ms (JS packs {touch_js} ms), deleted run {delete_all} ms "
              f"(JS packs {delete_js} ms)")
        print(f"  {'rule packs of each run (ms)':<42}{'full':>9} {'touched':>9} {'deleted':>9}")
        full_ms = dict(full_packs)
        deleted_ms = dict(delete_packs)
        for pack, ms in touch_packs:
            print(f"    {pack:<40}{full_ms.get(pack, 0):>9} {ms:>9} {deleted_ms.get(pack, 0):>9}")
        if rss_series:
            drift = (rss_series[-1] - rss_before_runs) / rss_before_runs * 100
            print(f"  {args.runs} incremental runs: {min(run_times):.2f}-{max(run_times):.2f} s each; server RSS "
                  f"after the full run {rss_after_full / 1024:.0f} MiB, before the runs {rss_before_runs / 1024:.0f} "
                  f"MiB, after them {rss_series[-1] / 1024:.0f} MiB ({drift:+.1f} %; "
                  f"{'ok' if abs(drift) <= 10 else 'OVER the 10 % goal'}), range "
                  f"{min(rss_series) / 1024:.0f}-{max(rss_series) / 1024:.0f} MiB")
            ratio = db_after_runs / max(db_after_full, 1)
            print(f"  database size: after the full run {db_after_full / 1e6:.1f} MB, after the {args.runs} runs "
                  f"{db_after_runs / 1e6:.1f} MB ({ratio:.2f}x; {'ok' if ratio <= 1.5 else 'OVER the 1.5x goal'})")
        print(f"  baseline: read every file once  {read_s:6.2f} s   "
              f"(full run = {full_s / max(read_s, 1e-9):.0f}x)")
        print(f"  baseline: commit-dirs           {dirs_s:6.2f} s   "
              f"(touched run = {touch_s / max(dirs_s, 1e-9):.1f}x)")
        print(f"  peak RSS: tessary-orchestrator {own_peak_mib[0]:.0f} MiB at its profile events "
              f"({'ok' if own_peak_mib[0] <= 400 else 'OVER 400 MiB'}), with the resolver programs it ran "
              f"{peak_orchestrator_kib / 1024:.0f} MiB, "
              f"quor-server {peak_server_kib / 1024:.0f} MiB "
              f"({'ok' if peak_server_kib <= 1024 * 1024 else 'OVER 1 GiB'})")
    finally:
        if server is not None:
            for pid in children_of(server.pid):
                os.kill(pid, 15)
            server.wait(timeout=120)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
