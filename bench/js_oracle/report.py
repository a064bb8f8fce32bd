#!/usr/bin/python3
"""Accuracy and speed of the JavaScript/TypeScript analysis on real npm
packages, against the TypeScript compiler as the independent oracle.

For each package (rxjs: TypeScript with classes; date-fns: CommonJS .cjs;
lodash-es: ES modules), its files are copied into a scratch project,
analysed by tessary-orchestrator into a fresh quor-server, and compared with
the facts checker_facts.js gets from the compiler's parser, module
resolution and checker:

  definitions  of the compiler's functions, methods, classes, interfaces,
               enums and module-level variables, the share with a node of
               that name at that line (recall; a `require` bound to a
               module-level variable is an IMPORT_BINDING node)
  imports      of the specifiers the compiler resolves to a package file, the
               share with an IMPORTS_FROM edge to that file's MODULE (recall),
               and of the graph's IMPORT -> MODULE edges, the share the
               compiler agrees with (precision)
  calls        of the calls whose callee the compiler resolves to a function,
               method or class of the package, the share with a CALLS edge
               from a CALL at that line to that declaration, or to the
               EXPORT "default" that EXPORTS it (recall), and of the graph's
               CALLS edges from package files to functions, methods and
               classes of the package, the share the compiler agrees with
               (precision)
  packs        for each of the 14 JavaScript rule packs, the edges it derived

With --bench, the speed of the largest package: the front-end's parse
throughput, the analyzer's throughput on the parsed trees (one daemon), and
a full `analyze --force --jobs 8` end to end, in MB/s of source.

The packages and the compiler are those that
orchestrator/tests/js_parser/oracle/package-lock.json pins, installed by the
test set-up (ctest -R tessary_js_oracle_setup) or by --install.

  report.py --build build/release [--sample N] [--bench] [--check] [--only PACKAGE]
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench"))
import oracle_run  # noqa: E402
from oracle_run import Server  # noqa: E402

PACKAGES = [
    # (name, style, folder inside the package, file endings)
    ("rxjs", "TypeScript with classes", "src", (".ts",)),
    ("date-fns", "CommonJS", "", (".cjs",)),
    ("lodash-es", "ES modules", "", (".js",)),
]
JS_PACKS = ["js_local_refs", "js_same_file_calls", "js_this_method_calls", "js_module_imports",
            "js_import_bindings", "js_class_inheritance", "js_cross_file_calls", "js_property_access_ns",
            "js_property_access_full", "js_builtins_nodes", "js_builtins_edges", "js_runtime_globals_nodes",
            "js_runtime_globals_edges", "depends"]
DEF_TYPES = ["FUNCTION", "METHOD", "CLASS", "INTERFACE", "ENUM", "VARIABLE", "CONSTANT", "TYPE_ALIAS",
             "NAMESPACE", "PROPERTY_ASSIGNMENT", "IMPORT_BINDING"]


def package_files(modules, name, folder, endings, sample):
    base = os.path.join(modules, name, folder)
    found = []
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d not in ("node_modules", "fp", "locale"))
        for f in sorted(filenames):
            if f.endswith(endings) and not f.endswith((".d.ts", ".d.cts", ".d.mts")):
                found.append(os.path.relpath(os.path.join(dirpath, f), base))
    if sample:
        found = found[::max(1, len(found) // sample)][:sample]
    return base, found


# The configuration of a package's scratch project.
CONFIG = "root: .\nauthority: oracle/pkg\ninclude: [\"**/*.ts\", \"**/*.js\", \"**/*.cjs\", \"**/*.tsx\"]\n"


def analyze(build, project, server, jobs):
    return oracle_run.analyze(build, project, server, jobs, CONFIG)


def graph_facts(server):
    defs = server.definitions(DEF_TYPES)
    imports = set(server.rows('violation(F, S, L, T) :- node(I, "IMPORT"), attr(I, "file", F), attr(I, "name", S), '
                              'node_attr(I, "line", L), edge(I, M, "IMPORTS_FROM"), node(M, "MODULE"), '
                              'attr(M, "file", T).', ["F", "S", "L", "T"]))
    imports = {(f, s, int(l), t) for f, s, l, t in imports}
    calls = set()
    # Function-valued targets only, the compiler facts' domain: a call of a
    # variable (`const f = g()`) has no function declaration to agree with.
    for q in [f'violation(F, L, T, N) :- node(C, "CALL"), attr(C, "file", F), node_attr(C, "line", L), '
              f'edge(C, D, "CALLS"), node(D, "{t}"), attr(D, "file", T), attr(D, "name", N).'
              for t in ("FUNCTION", "METHOD", "CLASS")] + [
              'violation(F, L, T, N) :- node(C, "CALL"), attr(C, "file", F), node_attr(C, "line", L), '
              'edge(C, E, "CALLS"), node(E, "EXPORT"), edge(E, D, "EXPORTS"), node(D, "FUNCTION"), '
              'attr(D, "file", T), attr(D, "name", N).']:
        for f, l, t, n in server.rows(q, ["F", "L", "T", "N"]):
            calls.add((f, int(l), t, n))
    return defs, imports, calls


def pct(part, whole):
    return 100.0 * part / whole if whole else 100.0


def measure(args, name, style, folder, endings, modules, scratch):
    base, files = package_files(modules, name, folder, endings, args.sample)
    project = os.path.join(scratch, name)
    for f in files:
        os.makedirs(os.path.dirname(os.path.join(project, f)), exist_ok=True)
        shutil.copy(os.path.join(base, f), os.path.join(project, f))
    listing = os.path.join(scratch, name + ".files.json")
    with open(listing, "w") as out:
        json.dump(files, out)
    oracle = json.loads(subprocess.run(["node", os.path.join(os.path.dirname(__file__), "checker_facts.js"),
                                        os.path.join(modules, "typescript"), project, listing],
                                       capture_output=True, text=True, check=True).stdout)
    server = Server(args.build, os.path.join(scratch, name + ".server"))
    try:
        elapsed, packs, summary = analyze(args.build, project, server, args.jobs)
        defs, imports, calls = graph_facts(server)
    finally:
        server.stop()
    files_set = set(files)
    o_defs = {(f, n, l) for f, n, l in oracle["definitions"]}
    def_hit = sum(1 for d in o_defs if d in defs)
    o_imports = {(f, s, l, t) for f, s, l, t in oracle["imports"]}
    imp_hit = sum(1 for i in o_imports if i in imports)
    g_imports = {i for i in imports if i[3] in files_set}
    imp_right = sum(1 for i in g_imports if i in o_imports)
    o_calls = {(f, l, t, n) for f, l, t, n in oracle["calls"]}
    call_hit = sum(1 for c in o_calls if c in calls)
    g_calls = {c for c in calls if c[2] in files_set and c[0] in files_set}
    call_right = sum(1 for c in g_calls if c in o_calls)
    size = sum(os.path.getsize(os.path.join(project, f)) for f in files)
    result = {
        "package": name, "style": style, "files": len(files), "bytes": size, "analyze_s": elapsed,
        "summary": summary,
        "definitions": (def_hit, len(o_defs)),
        "imports_recall": (imp_hit, len(o_imports)), "imports_precision": (imp_right, len(g_imports)),
        "calls_recall": (call_hit, len(o_calls)), "calls_precision": (call_right, len(g_calls)),
        "packs": {p: packs.get(p, 0) for p in JS_PACKS},
    }
    if args.verbose:
        for label, missing in (("definition", sorted(o_defs - defs)[:10]), ("import", sorted(o_imports - imports)[:10]),
                               ("call", sorted(o_calls - calls)[::max(1, len(o_calls - calls) // args.show)][:args.show]), ("wrong call", sorted(g_calls - o_calls)[:15])):
            for m in missing:
                print(f"  {name}: missing {label}: {m}" if label != "wrong call" else f"  {name}: {label}: {m}")
    return result, project, files


def bench(args, project, files, scratch, analyze_seconds):
    """Front-end parse, analyzer and end-to-end throughput on one package."""
    size = sum(os.path.getsize(os.path.join(project, f)) for f in files)
    paths = [os.path.join(project, f) for f in files]
    dump = os.path.join(args.build, "orchestrator/tests/js_parser/js_estree_dump")
    start = time.monotonic()
    trees = subprocess.run([dump], input="\n".join(paths) + "\n", capture_output=True, text=True, check=True).stdout
    parse_s = time.monotonic() - start
    requests = b""
    for path, tree in zip(paths, trees.splitlines()):
        payload = ('{"file":' + json.dumps(path) + ',"ast":' + tree + "}").encode()
        requests += struct.pack(">I", len(payload)) + payload
    analyzer = os.path.join(args.build, "orchestrator/src/bin/tessary-analyzer")
    start = time.monotonic()
    subprocess.run([analyzer, "--daemon"], input=requests, capture_output=True, check=True)
    analyze_s = time.monotonic() - start
    mb = size / 1e6
    print(f"Speed on {os.path.basename(project)} ({len(files)} files, {mb:.2f} MB of source):")
    print(f"  front-end parse (baseline), 1 thread:   {mb / parse_s:7.2f} MB/s  ({parse_s:.2f} s, includes the tree text)")
    print(f"  analyzer on the parsed trees, 1 thread: {mb / analyze_s:7.2f} MB/s  ({analyze_s:.2f} s)  "
          f"ratio to parse {parse_s / analyze_s:.2f}")
    print(f"  analyze end to end, --jobs {args.jobs}:         {mb / analyze_seconds:7.2f} MB/s  ({analyze_seconds:.2f} s, "
          f"parse + analysis + commit + resolution + 22 rule packs)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build/release"))
    ap.add_argument("--modules", default=None, help="node_modules holding the packages and typescript")
    ap.add_argument("--sample", type=int, default=0, help="files per package (0: all)")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("--check", action="store_true", help="fail unless the must-reach figures are reached")
    ap.add_argument("--calls-recall-floor", type=float, default=85,
                    help="the calls recall --check asks for (CI's sample asks for what the sample reaches)")
    ap.add_argument("--calls-precision-floor", type=float, default=90)
    ap.add_argument("--verbose", action="store_true", help="list some misses of each package")
    ap.add_argument("--only", default=None, help="one package")
    ap.add_argument("--show", type=int, default=15, help="misses listed per kind with --verbose")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    modules = args.modules or os.path.join(args.build, "orchestrator/tests/js_parser/oracle/node_modules")
    if not os.path.isdir(os.path.join(modules, "typescript")):
        sys.exit(f"report.py: no typescript under {modules}; run: ctest --test-dir {args.build} -R tessary_js_oracle_setup")
    scratch = tempfile.mkdtemp(prefix="tessary-js-oracle-")
    results = []
    largest = None
    try:
        for name, style, folder, endings in PACKAGES:
            if args.only and name != args.only:
                continue
            result, project, files = measure(args, name, style, folder, endings, modules, scratch)
            results.append(result)
            if largest is None or result["bytes"] > largest[0]["bytes"]:
                largest = (result, project, files)
        print(f"{'package':10} {'style':24} {'files':>5} {'defs':>8} {'imp-rec':>8} {'imp-prec':>8} "
              f"{'call-rec':>8} {'call-prec':>9}")
        failures = []
        for r in results:
            cols = [pct(*r[k]) for k in ("definitions", "imports_recall", "imports_precision", "calls_recall",
                                         "calls_precision")]
            print(f"{r['package']:10} {r['style']:24} {r['files']:5} " + " ".join(f"{c:7.1f}%" for c in cols))
            counts = " ".join(f"{k}={r[k][0]}/{r[k][1]}" for k in ("definitions", "imports_recall", "imports_precision",
                                                                     "calls_recall", "calls_precision"))
            print(f"           {counts}")
            for (label, floor), c in zip((("definitions", 98), ("imports recall", 95), ("imports precision", 95),
                                          ("calls recall", args.calls_recall_floor), ("calls precision", args.calls_precision_floor)), cols):
                if c < floor:
                    failures.append(f"{r['package']}: {label} {c:.1f}% < {floor}%")
        print("JavaScript rule packs, edges derived per package (" + ", ".join(r["package"] for r in results) + "):")
        for p in JS_PACKS:
            counts = [r["packs"][p] for r in results]
            print(f"  {p:26} " + " ".join(f"{c:7}" for c in counts) + ("" if any(counts) else "   (none)"))
        if args.bench and largest:
            bench(args, largest[1], largest[2], scratch, largest[0]["analyze_s"])
        if args.check and failures:
            print("Below the must-reach figures:\n  " + "\n  ".join(failures))
            sys.exit(1)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
