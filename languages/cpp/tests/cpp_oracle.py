#!/usr/bin/python3
"""Accuracy of the C/C++ analysis against libclang itself.

For every C/C++ file of a code base it builds our graph the way the
orchestrator does (the front-end's trees from `cpp_ast_dump --shared`, all
the files in one process with the precompiled headers they share, the file's
FileAnalysis from tessary-cpp-analyzer, the cross-file edges from
cpp-resolve over all the files' nodes) and walks the same translation unit
with libclang's Python binding (Debian python3-clang-14), with the same
compiler arguments, as the independent oracle. Reported, per code base:

  definitions  of the function, method (constructors and destructors
               included), struct/class/union, enum and typedef/alias
               definitions libclang finds in the project's files (named
               ones), the share that have a node at that line of that file;
  includes     of the #includes libclang resolves to a file of the project,
               the share whose IMPORT node has its IMPORTS_FROM edge to that
               file's MODULE;
  calls        recall: of the calls whose referenced cursor is a function,
               method, conversion operator or function template (constructors are not named calls
               and are left out, and so are members the compiler declares,
               such as an implicit operator=) defined in the project, the
               share whose CALL
               node (same file, line and callee name) has its CALLS edge to
               the node of that definition; precision: of the graph's CALLS
               edges, the share whose call libclang sees at that file, line
               and name referring to the definition the edge reaches.

With --bench it also times a full `tessary-orchestrator analyze --force`
of those files on --jobs jobs (a scratch copy of the C/C++ files under
--bench-root, by default the root, analysed by a scratch quor-server),
beside libclang's own parse of the same files with the same arguments on
as many processes, in MB/s of source.

Usage:
  cpp_oracle.py --build build/release --root DIR [--include DIR...]
                [--max-files N] [--jobs N] [--check] [--name NAME]
                [--bench [--bench-root DIR]]
--include adds -I directories (relative to the root; the root itself is
always one). --check exits 1 when a figure is under its goal (98 %, 98 %,
90 % recall, 95 % precision). --max-files takes an even sample. --jobs
parses that many files at once, ours and libclang's (1 by default).
"""
import argparse
import json
import multiprocessing
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import clang.cindex as ci
import msgpack

EXTS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx")
DEF_KINDS = {
    ci.CursorKind.FUNCTION_DECL, ci.CursorKind.CXX_METHOD, ci.CursorKind.CONSTRUCTOR,
    ci.CursorKind.DESTRUCTOR, ci.CursorKind.FUNCTION_TEMPLATE, ci.CursorKind.STRUCT_DECL,
    ci.CursorKind.CLASS_DECL, ci.CursorKind.UNION_DECL, ci.CursorKind.CLASS_TEMPLATE,
    ci.CursorKind.ENUM_DECL, ci.CursorKind.TYPEDEF_DECL, ci.CursorKind.TYPE_ALIAS_DECL,
}
CALLABLE = {ci.CursorKind.FUNCTION_DECL, ci.CursorKind.CXX_METHOD, ci.CursorKind.FUNCTION_TEMPLATE,
            ci.CursorKind.CONVERSION_FUNCTION}
NODE_TYPES_FOR_DEFS = {"FUNCTION", "METHOD", "CLASS", "ENUM", "TYPE_ALIAS"}
SHOWN = int(os.environ.get("CPP_ORACLE_SHOWN", "8"))  # misses and wrong edges listed


def language_args(path):
    return ["-std=c11", "-xc"] if path.endswith(".c") else ["-std=c++17", "-xc++"]


def list_files(root, max_files):
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in (".git", "build", "node_modules"))
        for f in sorted(filenames):
            if f.endswith(EXTS):
                files.append(os.path.relpath(os.path.join(dirpath, f), root))
    if max_files and len(files) > max_files:
        files = [files[i * len(files) // max_files] for i in range(max_files)]
    return files


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def read_frame(stream):
    head = stream.read(4)
    if len(head) < 4:
        raise RuntimeError("worker ended without a reply")
    (length,) = struct.unpack(">I", head)
    return stream.read(length)


def our_graph(build, root, files, args, jobs):
    """Nodes and edges of our analysis, ids as the analyzer gives them."""
    dump = os.path.join(build, "orchestrator/src/cpp_parser/cpp_ast_dump")
    analyzer = subprocess.Popen([os.path.join(build, "orchestrator/src/bin/tessary-cpp-analyzer"), "--daemon"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=root)
    nodes, edges, failed = [], [], []
    timings = {"front_end": 0.0, "analyzer": 0.0, "resolver": 0.0}

    # The trees as a run parses them: one process, the precompiled headers
    # shared among the files, the files named by absolute paths (the
    # analysis's nodes name them relative to the root, as the oracle does).
    start = time.time()
    scratch = tempfile.mkdtemp(prefix="cpp-oracle-")
    absolute_root = os.path.abspath(root)
    try:
        with open(os.path.join(scratch, "files"), "w") as out:
            out.write("".join(os.path.join(absolute_root, f) + "\n" for f in files))
        subprocess.run([dump, "--shared", os.path.join(scratch, "files"), scratch, str(jobs)] + args, cwd=root,
                       stderr=subprocess.DEVNULL)
        trees = []
        for i in range(len(files)):
            try:
                with open(os.path.join(scratch, "%d.json" % i), "rb") as tree:
                    trees.append(tree.read())
            except OSError:
                trees.append(None)
        if all(t is None for t in trees):
            # A build whose dump parses one file a process (an older one, for
            # a figure from before).
            for i, f in enumerate(files):
                one = subprocess.run([dump, os.path.join(absolute_root, f)] + args + language_args(f), cwd=root,
                                     capture_output=True)
                trees[i] = one.stdout if one.returncode == 0 else None
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    timings["front_end"] = time.time() - start
    for f, tree in zip(files, trees):
        if tree is None:
            failed.append(f)
            continue
        start = time.time()
        request = b'{"ast":' + tree.strip() + b',"file":' + json.dumps(os.path.join(absolute_root, f)).encode() + b"}"
        analyzer.stdin.write(frame(request))
        analyzer.stdin.flush()
        reply = json.loads(read_frame(analyzer.stdout))
        timings["analyzer"] += time.time() - start
        if reply.get("status") != "ok":
            failed.append(f)
            continue
        nodes += reply["result"]["nodes"]
        edges += reply["result"]["edges"]
    analyzer.stdin.close()
    analyzer.wait()
    start = time.time()
    resolver = subprocess.Popen([os.path.join(build, "orchestrator/src/bin/cpp-resolve"), "--daemon"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    streamed = [dict(n, semanticId=n["id"], metadata=n.get("metadata", {})) for n in nodes]
    resolver.stdin.write(frame(msgpack.packb({"cmd": "cpp-all", "nodes": streamed}, use_bin_type=True)))
    resolver.stdin.flush()
    reply = msgpack.unpackb(read_frame(resolver.stdout), raw=False)
    resolver.stdin.close()
    resolver.wait()
    timings["resolver"] = time.time() - start
    if reply.get("status") != "ok":
        raise RuntimeError("resolver failed: %s" % reply.get("error"))
    for c in reply["commands"]:
        edges.append({"src": c["src"], "dst": c["dst"], "type": c["edge_type"]})
    for n in nodes:
        if os.path.isabs(n.get("file", "")):
            n["file"] = relative(n["file"], root)
    return nodes, edges, failed, timings


_RELATIVE = {}


def relative(name, root):
    """A file name as libclang spells it, relative to the root (cached:
    a C++ unit's cursors name the same few hundred headers again and again)."""
    key = (name, root)
    if key not in _RELATIVE:
        _RELATIVE[key] = os.path.relpath(os.path.realpath(name), os.path.realpath(root))
    return _RELATIVE[key]


def location(cursor, root):
    loc = cursor.location
    if loc.file is None:
        return None, 0
    return relative(loc.file.name, root), loc.line


def oracle_unit(job):
    """libclang's definitions, project includes and calls of one translation
    unit, and the functions it defines (by USR)."""
    root, f, args, project = job
    defs, includes, calls, defined_at = [], [], [], {}
    try:
        # No error limit: past it clang stops resolving, and the oracle would
        # miss the calls of the rest of the file.
        tu = ci.Index.create().parse(f if os.path.isabs(f) else os.path.join(root, f),
                                     args=args + language_args(f) + ["-ferror-limit=0"],
                                     options=ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
    except ci.TranslationUnitLoadError:
        return defs, includes, calls, defined_at
    # The main file's top-level cursors and everything below them (an
    # implicit conversion inside a call may be placed in a header).
    stack = [c for c in tu.cursor.get_children() if location(c, root)[0] == f]
    while stack:
        c = stack.pop()
        stack.extend(c.get_children())
        cf, line = location(c, root)
        if cf != f:
            continue
        kind = c.kind
        if kind in CALLABLE and c.is_definition():
            defined_at[c.get_usr()] = (f, line)
        if kind in DEF_KINDS and c.spelling and not (kind in (ci.CursorKind.STRUCT_DECL, ci.CursorKind.UNION_DECL,
                                                               ci.CursorKind.CLASS_DECL) and c.is_anonymous()):
            if kind in (ci.CursorKind.TYPEDEF_DECL, ci.CursorKind.TYPE_ALIAS_DECL) or c.is_definition():
                defs.append((f, line, c.spelling))
        elif kind == ci.CursorKind.INCLUSION_DIRECTIVE:
            try:
                inc = c.get_included_file()
            except AssertionError:  # the binding's way of saying "not found"
                inc = None
            if inc is not None:
                target = relative(inc.name, root)
                if target in project:
                    includes.append((f, line, target))
        elif kind == ci.CursorKind.CALL_EXPR:
            ref = c.referenced
            # A member the compiler declared (an implicit operator=) is
            # placed at its class's name and written nowhere.
            implicit = (ref is not None and ref.kind in (ci.CursorKind.CXX_METHOD, ci.CursorKind.CONVERSION_FUNCTION)
                        and ref.semantic_parent is not None
                        and ref.location == ref.semantic_parent.location)
            if ref is not None and ref.kind in CALLABLE and not implicit:
                d = ref.get_definition() or (ref if ref.is_definition() else None)
                target = location(d, root) if d is not None else None
                calls.append((f, line, ref.spelling, ref.get_usr(), target))
    return defs, includes, calls, defined_at


def oracle(root, files, args, jobs):
    """libclang's definitions, project includes and calls."""
    project = set(files)
    defs, includes, calls = set(), [], []
    # A function defined in another translation unit is known here only by
    # its declaration: definitions are matched across units by their USR.
    defined_at = {}
    work = [(root, f, args, project) for f in files]
    if jobs > 1:
        with multiprocessing.Pool(jobs) as pool:
            units = pool.map(oracle_unit, work, chunksize=1)
    else:
        units = map(oracle_unit, work)
    for unit_defs, unit_includes, unit_calls, unit_defined in units:
        defs.update(unit_defs)
        includes += unit_includes
        calls += unit_calls
        defined_at.update(unit_defined)
    resolved = []
    for (f, line, callee, usr, target) in calls:
        if target is None or target[0] not in project:
            target = defined_at.get(usr)
        resolved.append((f, line, callee, target if target is not None and target[0] in project else None))
    return defs, includes, resolved


def libclang_parse(job):
    root, f, args = job
    ci.Index.create().parse(os.path.join(root, f), args=args + language_args(f),
                            options=ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)


def bench(build, root, bench_root, files, args, jobs):
    """(MB of source, seconds of libclang's own parse, seconds of a full analyze)."""
    size = sum(os.path.getsize(os.path.join(root, f)) for f in files)
    start = time.time()
    with multiprocessing.Pool(jobs) as pool:
        pool.map(libclang_parse, [(root, f, args) for f in files], chunksize=1)
    parse = time.time() - start
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../bench"))
    import oracle_run
    scratch = tempfile.mkdtemp(prefix="cpp-bench-")
    try:
        project = os.path.join(scratch, "project")
        bench_root = os.path.realpath(bench_root)
        for dirpath, dirnames, filenames in os.walk(bench_root):
            dirnames[:] = [d for d in dirnames if d not in (".git", "build", "node_modules")]
            for name in filenames:
                if name.endswith(EXTS):
                    rel = os.path.relpath(os.path.join(dirpath, name), bench_root)
                    os.makedirs(os.path.dirname(os.path.join(project, rel)), exist_ok=True)
                    shutil.copyfile(os.path.join(dirpath, name), os.path.join(project, rel))
        under = os.path.relpath(os.path.realpath(root), bench_root)
        include = [json.dumps(os.path.normpath(os.path.join(under, f))) for f in files]
        server = oracle_run.Server(build, os.path.join(scratch, "server"))
        try:
            analyze, _, summary = oracle_run.analyze(build, project, server, jobs,
                                                     "root: .\ninclude: [%s]\n" % ", ".join(include))
        finally:
            server.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return size / 1e6, parse, analyze, summary


def percent(part, whole):
    return 100.0 * part / whole if whole else 100.0


def measure(build, root, includes_dirs, max_files, name, jobs=1):
    files = list_files(root, max_files)
    args = ["-I" + os.path.realpath(root)] + ["-I" + os.path.realpath(os.path.join(root, d)) for d in includes_dirs]
    start = time.time()
    nodes, edges, failed, timings = our_graph(build, root, files, args, jobs)
    ours_seconds = time.time() - start
    start = time.time()
    defs, includes, calls = oracle(root, files, args, jobs)
    oracle_seconds = time.time() - start

    by_id = {n["id"]: n for n in nodes}
    at_line = set((n["file"], n["line"]) for n in nodes if n["type"] in NODE_TYPES_FOR_DEFS)
    def_hits = sum(1 for (f, line, _) in defs if (f, line) in at_line)
    missed_defs = [d for d in defs if (d[0], d[1]) not in at_line]

    imports_from = {}
    for e in edges:
        if e["type"] == "IMPORTS_FROM" and e["src"] in by_id and e["dst"] in by_id:
            imports_from.setdefault(e["src"], set()).add(by_id[e["dst"]]["file"])
    import_at = {}
    for n in nodes:
        if n["type"] == "IMPORT":
            import_at.setdefault((n["file"], n["line"]), []).append(n["id"])
    inc_hits = sum(1 for (f, line, target) in includes
                   if any(target in imports_from.get(i, ()) for i in import_at.get((f, line), [])))

    calls_to = {}
    for e in edges:
        if e["type"] == "CALLS" and e["src"] in by_id and e["dst"] in by_id:
            t = by_id[e["dst"]]
            calls_to.setdefault(e["src"], set()).add((t["file"], t["line"]))
    call_at = {}
    for n in nodes:
        if n["type"] == "CALL":
            key = (n["file"], n["line"], n.get("metadata", {}).get("calleeName", n["name"]))
            call_at.setdefault(key, []).append(n["id"])
    truth_at = {}
    for (f, line, callee, target) in calls:
        truth_at.setdefault((f, line, callee), set()).add(target)
    project_calls = [c for c in calls if c[3] is not None]
    call_hits = 0
    missed_calls = []
    for (f, line, callee, target) in project_calls:
        if any(target in calls_to.get(i, ()) for i in call_at.get((f, line, callee), [])):
            call_hits += 1
        else:
            missed_calls.append((f, line, callee, target))
    right, wrong = 0, []
    for key, ids in call_at.items():
        for i in ids:
            for target in calls_to.get(i, ()):
                if target in truth_at.get(key, ()):
                    right += 1
                else:
                    wrong.append((key, target))
    report = {
        "name": name,
        "files": len(files),
        "failed_files": len(failed),
        "source_bytes": sum(os.path.getsize(os.path.join(root, f)) for f in files),
        "definitions": [def_hits, len(defs), percent(def_hits, len(defs))],
        "includes": [inc_hits, len(includes), percent(inc_hits, len(includes))],
        "call_recall": [call_hits, len(project_calls), percent(call_hits, len(project_calls))],
        "call_precision": [right, right + len(wrong), percent(right, right + len(wrong))],
        "seconds": {"ours": round(ours_seconds, 1), "oracle": round(oracle_seconds, 1),
                    **{k: round(v, 1) for k, v in timings.items()}},
        "missed_definitions": sorted(missed_defs)[:SHOWN],
        "missed_calls": missed_calls[:SHOWN],
        "wrong_calls": wrong[:SHOWN],
    }
    return report


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--root", required=True)
    ap.add_argument("--include", action="append", default=[])
    ap.add_argument("--max-files", type=int, default=0)
    ap.add_argument("--name", default="")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("--bench-root", default="")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    r = measure(os.path.realpath(a.build), a.root, a.include, a.max_files, a.name or a.root, a.jobs)
    print("%s: %d files (%d failed), %.2f MB" % (r["name"], r["files"], r["failed_files"], r["source_bytes"] / 1e6))
    for key, goal in (("definitions", 98), ("includes", 98), ("call_recall", 90), ("call_precision", 95)):
        hit, total, pct = r[key]
        print("  %-15s %6d / %-6d %6.2f %%  (goal %d %%)" % (key, hit, total, pct, goal))
    print("  seconds: %s" % json.dumps(r["seconds"]))
    for key in ("missed_definitions", "missed_calls", "wrong_calls"):
        for item in r[key]:
            print("  %s: %s" % (key, item))
    if a.bench:
        files = list_files(a.root, a.max_files)
        args = ["-I" + os.path.realpath(a.root)] + ["-I" + os.path.realpath(os.path.join(a.root, d)) for d in a.include]
        mb, parse, analyze, summary = bench(os.path.realpath(a.build), a.root, a.bench_root or a.root, files, args,
                                            max(a.jobs, 1))
        print("  speed on %d jobs, %.2f MB: libclang's own parse %.1f s = %.3f MB/s; full analyze %.1f s = %.3f MB/s"
              " (%.1fx the parse)" % (max(a.jobs, 1), mb, parse, mb / parse, analyze, mb / analyze, parse / analyze))
        print("  %s" % summary)
    if a.check:
        ok = (r["definitions"][2] >= 98 and r["includes"][2] >= 98 and r["call_recall"][2] >= 90
              and r["call_precision"][2] >= 95 and r["failed_files"] == 0)
        print("%d passed, %d failed" % (1 if ok else 0, 0 if ok else 1))
        sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
