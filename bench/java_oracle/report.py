#!/usr/bin/env python3
"""Accuracy and speed of the Java analysis on a real code base.

A full `analyze` of the corpus (every .java file) into a scratch quor-server,
then three figures, each against its own baseline from the same run:

  definitions  the classes, interfaces, enums, annotation types and methods
               universal-ctags (/usr/bin/ctags) finds: the share that have a
               node of that name at that line (CLASS, INTERFACE, ENUM,
               RECORD, METHOD);
  imports      the imports (read from the sources with a regular expression)
               that name a package of the corpus, by its folder layout: the
               share whose IMPORT node has an IMPORTS_FROM edge to the file
               the import names (`a.b.C` and `static a.b.C.m`: a/b/C.java or
               the file of the top-level class holding a nested C;
               `a.b.*`: a file of a/b);
  speed        megabytes of source per second of the whole `analyze`, next
               to ctags's time over the same files.

The default corpus is the JDK's java.util, java.io and java.time sources
(bench/java_oracle/setup.sh installs and unpacks them). `--corpus DIR` takes
any folder laid out as its package tree (also the small fixture that the
ctest runs). `--check` ends with status 1 when a figure is under its floor.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import oracle_run  # noqa: E402

CTAGS_KINDS = {"class", "interface", "enum", "annotation", "method", "record"}
GRAPH_TYPES = ("CLASS", "INTERFACE", "ENUM", "RECORD", "METHOD")
IMPORT_RE = re.compile(r"^\s*import\s+(static\s+)?([\w.]+?)(\.\*)?\s*;", re.M)


def corpus_files(base):
    found = []
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for f in sorted(filenames):
            if f.endswith(".java"):
                found.append(os.path.relpath(os.path.join(dirpath, f), base))
    return found


def ctags_definitions(base, files):
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/ctags", "--languages=Java", "--output-format=json", "--fields=+n", "-f", "-"] + files,
                         cwd=base, capture_output=True, text=True, check=True)
    elapsed = time.monotonic() - start
    defs = set()
    for line in run.stdout.splitlines():
        tag = json.loads(line)
        if tag.get("_type") == "tag" and tag.get("kind") in CTAGS_KINDS:
            defs.add((tag["path"], tag["name"], int(tag["line"])))
    return defs, elapsed


PACKAGE_RE = re.compile(r"^\s*package\s+([\w.]+)\s*;", re.M)


def source_roots(base, files):
    """The folders the package trees start at (`src/main/java`, or the corpus itself)."""
    roots = set()
    for rel in files:
        with open(os.path.join(base, rel), encoding="utf-8", errors="replace") as f:
            m = PACKAGE_RE.search(f.read())
        folder = os.path.dirname(rel)
        tail = m.group(1).replace(".", "/") if m else ""
        if folder == tail:
            roots.add("")
        elif folder.endswith("/" + tail):
            roots.add(folder[: -len(tail) - 1])
    return sorted(roots) or [""]


def expected_imports(base, files):
    """(file, line, the files that satisfy it) for each import naming a corpus package."""
    roots = source_roots(base, files)
    out = []
    for rel in files:
        with open(os.path.join(base, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in IMPORT_RE.finditer(text):
            line = text.count("\n", 0, m.start(2)) + 1
            parts = m.group(2).split(".")
            want = set()
            for root in roots:
                if m.group(3) and not m.group(1):
                    folder = os.path.join(root, *parts)
                    if os.path.isdir(os.path.join(base, folder)):
                        want |= {os.path.join(folder, f) for f in os.listdir(os.path.join(base, folder))
                                 if f.endswith(".java")}
                        continue
                # A type path (for static imports the member's name may
                # follow): the longest prefix that is a file of the corpus.
                for i in range(len(parts), 0, -1):
                    candidate = os.path.join(root, *parts[:i]) + ".java"
                    if os.path.isfile(os.path.join(base, candidate)):
                        want.add(candidate)
                        break
            # Only imports that name a package of the corpus count, and not
            # a file's import of its own nested types.
            if want and want != {rel}:
                out.append((rel, line, want))
    return out


def graph_facts(server):
    defs = server.definitions(GRAPH_TYPES)
    imports = {}
    for f, l, t in server.rows('violation(F, L, T) :- node(I, "IMPORT"), attr(I, "file", F), node_attr(I, "line", L), '
                               'edge(I, M, "IMPORTS_FROM"), node(M, "MODULE"), attr(M, "file", T).', ["F", "L", "T"]):
        imports.setdefault((f, int(l)), set()).add(t)
    counts = {}
    for t in ("CALLS", "EXTENDS", "IMPLEMENTS", "DEPENDS_ON"):
        counts[t] = len(server.rows(f'violation(S, D) :- edge(S, D, "{t}").', ["S", "D"]))
    return defs, imports, counts


def ratio(hit, total):
    return 100.0 * hit / total if total else 100.0


def measure(build, base, jobs, sample):
    files = corpus_files(base)
    if sample:
        files = files[:sample]
    scratch = tempfile.mkdtemp(prefix="tessary-java-oracle-")
    try:
        project = os.path.join(scratch, "project")
        os.makedirs(project)
        size = 0
        for rel in files:
            os.makedirs(os.path.dirname(os.path.join(project, rel)), exist_ok=True)
            shutil.copyfile(os.path.join(base, rel), os.path.join(project, rel))
            size += os.path.getsize(os.path.join(base, rel))
        oracle_defs, ctags_seconds = ctags_definitions(project, files)
        wanted_imports = expected_imports(project, files)
        server = oracle_run.Server(build, os.path.join(scratch, "server"))
        try:
            elapsed, _, summary = oracle_run.analyze(build, project, server, jobs,
                                                     'root: .\ninclude: ["**/*.java"]\n')
            defs, imports, counts = graph_facts(server)
        finally:
            server.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    found = sum(1 for d in oracle_defs if d in defs)
    missed = sorted(d for d in oracle_defs if d not in defs)
    resolved = sum(1 for f, l, want in wanted_imports if imports.get((f, l), set()) & want)
    unresolved = [(f, l) for f, l, want in wanted_imports if not imports.get((f, l), set()) & want]
    return {
        "files": len(files), "bytes": size, "summary": summary,
        "definitions": (found, len(oracle_defs)), "missed_definitions": missed[:10],
        "imports": (resolved, len(wanted_imports)), "unresolved_imports": unresolved[:10],
        "seconds": elapsed, "ctags_seconds": ctags_seconds, "edges": counts,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build/release"))
    ap.add_argument("--corpus", help="a folder laid out as its package tree (default: set up the JDK sources)")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--sample", type=int, default=0, help="only the first N files (0: all)")
    ap.add_argument("--check", action="store_true", help="exit 1 when a figure is under its floor")
    ap.add_argument("--definitions-floor", type=float, default=95.0)
    ap.add_argument("--imports-floor", type=float, default=90.0)
    ap.add_argument("--speed-floor", type=float, default=0.0, help="MB/s of the whole analyze (0: not checked)")
    args = ap.parse_args()
    base = args.corpus or subprocess.run(["bash", os.path.join(HERE, "setup.sh")], capture_output=True, text=True,
                                         check=True).stdout.strip().splitlines()[-1]
    r = measure(os.path.abspath(args.build), base, args.jobs, args.sample)
    d_pct = ratio(*r["definitions"])
    i_pct = ratio(*r["imports"])
    mbps = r["bytes"] / 1e6 / r["seconds"] if r["seconds"] else 0.0
    print(f"corpus {base}: {r['files']} files, {r['bytes'] / 1e6:.2f} MB")
    print(f"  {r['summary']}")
    print(f"  definitions (ctags): {r['definitions'][0]}/{r['definitions'][1]} = {d_pct:.1f} %")
    for m in r["missed_definitions"]:
        print(f"    missed {m}")
    print(f"  imports of corpus packages resolved to their files: {r['imports'][0]}/{r['imports'][1]} = {i_pct:.1f} %")
    for u in r["unresolved_imports"]:
        print(f"    unresolved {u}")
    print(f"  edges: {r['edges']}")
    print(f"  speed: analyze {r['seconds']:.2f} s = {mbps:.2f} MB/s with --jobs {args.jobs} "
          f"(baseline: ctags {r['ctags_seconds']:.2f} s = "
          f"{r['bytes'] / 1e6 / max(r['ctags_seconds'], 1e-9):.2f} MB/s on one core)")
    failed = []
    if d_pct < args.definitions_floor:
        failed.append(f"definitions {d_pct:.1f} < {args.definitions_floor}")
    if i_pct < args.imports_floor:
        failed.append(f"imports {i_pct:.1f} < {args.imports_floor}")
    if args.speed_floor and mbps < args.speed_floor:
        failed.append(f"speed {mbps:.2f} < {args.speed_floor}")
    if args.check and failed:
        print("FAILED: " + "; ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
