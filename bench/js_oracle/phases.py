#!/usr/bin/python3
"""Where a full `analyze` of one npm package spends its time, for one or two
build trees run alternately (so that both see the same machine load).

The package's files are copied once into a scratch project (as report.py
does), and every run is a full `analyze --force --jobs N` into a fresh
quor-server of that run's build.
The phases are read from the run's log lines:

  analysis     "Starting analysis" to "Analysis complete" (parse, analyzers, commits)
  resolution   to "Directory/file structure committed" (resolvers and their commits)
  rule packs   to the last pack's "Rule pack materialized"
  tail         to "Phase metrics committed" (diagnostics, barrier, compaction, metrics)
  total        the whole run as the log sees it

and the medians over the rounds are printed per build, with each pack's
median time and the MB/s of source of the median total.

  phases.py --build build/release [--base OTHER_BUILD] [--package rxjs] [--rounds 8] [--each]
"""
import argparse
import datetime
import os
import re
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

# Each phase ends at the first line holding its marker; the rule packs end at
# the last "Rule pack materialized" line (marker None).
PHASES = [("analysis", "Analysis complete"), ("resolution", "Directory/file structure committed"),
          ("rule packs", None), ("tail", "Phase metrics committed")]


def stamp(line):
    return datetime.datetime.strptime(line.split()[0][:26], "%Y-%m-%dT%H:%M:%S.%f")


def phases_of(log):
    """{phase: seconds} and {pack: ms} of one run's log, or None when a phase line is missing."""
    lines = [l for l in log.splitlines() if l[:2] == "20"]
    start = next((stamp(l) for l in lines if "Starting analysis" in l), None)
    out, at = {}, start
    for name, marker in PHASES:
        if marker is None:
            t = next((stamp(l) for l in reversed(lines) if "Rule pack materialized" in l), None)
        else:
            t = next((stamp(l) for l in lines if marker in l), None)
        if at is None or t is None:
            return None, {}
        out[name] = (t - at).total_seconds()
        at = t
    out["total"] = (at - start).total_seconds()
    packs = {m.group(1): int(m.group(2)) for m in re.finditer(r"pack=@stdlib/(\S+) ms=(\d+)", log)}
    return out, packs


def one_run(build, project, scratch, jobs, n):
    server = report.Server(build, os.path.join(scratch, f"server{n}"))
    try:
        run, _ = report.oracle_run.run_analyze(build, project, server, jobs, report.CONFIG)
        return phases_of(run.stdout + run.stderr)
    finally:
        server.stop()
        shutil.rmtree(os.path.join(scratch, f"server{n}"), ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(report.REPO, "build/release"))
    ap.add_argument("--base", default=None, help="a second build tree, run alternately with --build")
    ap.add_argument("--modules", default=None, help="node_modules holding the packages")
    ap.add_argument("--package", default="rxjs", choices=[p[0] for p in report.PACKAGES])
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--each", action="store_true", help="also print every run's phases, in run order")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in ([args.base] if args.base else []) + [args.build]]
    # The packages as the oracle set-up of either tree installed them.
    found = [m for m in (os.path.join(b, "orchestrator/tests/js_parser/oracle/node_modules") for b in reversed(builds))
             if os.path.isdir(os.path.join(m, args.package))]
    modules = args.modules or (found[0] if found else None)
    if not modules:
        sys.exit("phases.py: no installed packages; run: ctest --test-dir BUILD -R tessary_js_oracle_setup")
    name, _, folder, endings = next(p for p in report.PACKAGES if p[0] == args.package)
    scratch = tempfile.mkdtemp(prefix="tessary-js-phases-")
    try:
        base, files = report.package_files(modules, name, folder, endings, 0)
        project = os.path.join(scratch, name)
        for f in files:
            os.makedirs(os.path.dirname(os.path.join(project, f)), exist_ok=True)
            shutil.copy(os.path.join(base, f), os.path.join(project, f))
        size = sum(os.path.getsize(os.path.join(project, f)) for f in files)
        runs = {b: [] for b in builds}
        n = 0
        for _ in range(args.rounds):
            for b in builds:
                phases, packs = one_run(b, project, scratch, args.jobs, n)
                n += 1
                if phases:
                    runs[b].append((phases, packs))
                if args.each:
                    cells = " ".join(f"{phases[p]:.3f}" for p, _ in PHASES) if phases else "(incomplete)"
                    print(f"  run {n - 1:3} {b[-40:]:40} {cells}", flush=True)
        print(f"{name}: {len(files)} files, {size / 1e6:.2f} MB; medians of {args.rounds} alternate runs, seconds")
        print(f"  {'build':40} " + " ".join(f"{p:>10}" for p, _ in PHASES) + f" {'total':>10} {'MB/s':>6}")
        for b in builds:
            got = runs[b]
            if not got:
                print(f"  {b[-40:]:40} (no complete run)")
                continue
            med = {p: statistics.median(r[0][p] for r in got) for p in [p for p, _ in PHASES] + ["total"]}
            print(f"  {b[-40:]:40} " + " ".join(f"{med[p]:10.3f}" for p, _ in PHASES) +
                  f" {med['total']:10.3f} {size / 1e6 / med['total']:6.2f}")
        print("  rule packs, median ms per build:")
        for pack in runs[builds[-1]][0][1] if runs[builds[-1]] else []:
            cells = [statistics.median(r[1].get(pack, 0) for r in runs[b]) if runs[b] else 0 for b in builds]
            print(f"    {pack:28} " + " ".join(f"{c:8.0f}" for c in cells))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
