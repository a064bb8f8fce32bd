#!/usr/bin/python3
"""Accuracy and speed of the Go analysis on real code.

Each corpus (a Go module that a Debian golang-*-dev package installs under
/usr/share/gocode/src, with its go.mod) is copied into a scratch project,
analysed by tessary-orchestrator into a fresh quor-server and compared with:

  definitions  of the functions, methods and types (struct, interface,
               defined type, alias) that universal-ctags finds, the share
               with a FUNCTION, METHOD, STRUCT, INTERFACE or TYPE_ALIAS node
               of that name at that line in that file (recall); struct
               fields and interface methods are reported beside it
  imports      of the imports whose path names a package of the module
               (a folder below the go.mod with Go files that are not tests),
               as this script reads them from the sources, the share whose
               IMPORT node has IMPORTS_FROM edges to files of exactly that
               folder (recall), and of the IMPORT -> MODULE edges, the share
               that go to the folder the path names (precision)
  calls        the share of CALL nodes with a CALLS edge (calls of the
               standard library, built-ins and function values have none)

With --bench, the speed of a full `analyze --force` (the orchestrator and the
server under taskset -c 0-7, 8 jobs) into a fresh server in MB/s of Go source,
with the time of its steps, beside universal-ctags over the same files on one
core.

  report.py --build build/release [--corpus NAME=PATH ...] [--bench] [--check]

Without --corpus it measures cobra and golang.org/x/text (bench/go_oracle/setup.sh
installs them).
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

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench"))
import oracle_run  # noqa: E402
from oracle_run import Server  # noqa: E402

GOCODE = "/usr/share/gocode/src"
DEFAULT_CORPORA = [("cobra", os.path.join(GOCODE, "github.com/spf13/cobra")),
                   ("x/text", os.path.join(GOCODE, "golang.org/x/text"))]
SKIPPED_DIRS = {"testdata", "vendor", ".git"}
FLOORS = {"definitions": 0.95, "imports recall": 0.90, "imports precision": 0.95}
DEF_KINDS = {"func", "struct", "interface", "type", "talias"}
NODE_TYPES = ("FUNCTION", "METHOD", "STRUCT", "INTERFACE", "TYPE_ALIAS")


def corpus_files(base):
    found = []
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS and not d.startswith("."))
        for f in sorted(filenames):
            if f.endswith(".go"):
                found.append(os.path.relpath(os.path.join(dirpath, f), base))
    return found


def module_path(base):
    with open(os.path.join(base, "go.mod"), encoding="utf-8") as fh:
        for line in fh:
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "module":
                return parts[1].strip('"')
    return ""


def ctags_definitions(base, files):
    """(file, name, line, kind) of every ctags definition."""
    run = subprocess.run(["ctags", "--languages=Go", "--output-format=json", "--fields=+nK", "-f", "-"] + files,
                         cwd=base, capture_output=True, text=True, check=True)
    out = set()
    for line in run.stdout.splitlines():
        tag = json.loads(line)
        if tag.get("_type") == "tag":
            out.add((tag["path"], tag["name"], int(tag["line"]), tag.get("kind", "")))
    return out


def strip_comments(source):
    source = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), source, flags=re.S)
    return re.sub(r"//[^\n]*", "", source)


IMPORT_LINE = re.compile(r'^\s*(?:([A-Za-z_][A-Za-z0-9_]*|\.)\s+)?("[^"\n]*"|`[^`\n]*`)\s*;?\s*$')


def source_imports(base, rel):
    """(line, path) of each import of the file."""
    with open(os.path.join(base, rel), encoding="utf-8", errors="replace") as fh:
        lines = strip_comments(fh.read()).split("\n")
    out = []
    i = 0
    while i < len(lines):
        text = lines[i].strip()
        if text.startswith("func ") or text.startswith("type ") or text.startswith("var ") or text.startswith("const "):
            break
        m = re.match(r"^import\s*(.*)$", text)
        if m:
            rest = m.group(1).strip()
            if rest.startswith("("):
                rest = rest[1:]
                while True:
                    for piece in rest.split(";"):
                        entry = IMPORT_LINE.match(piece.replace(")", ""))
                        if entry:
                            out.append((i + 1, entry.group(2)[1:-1]))
                    if ")" in rest or i + 1 >= len(lines):
                        break
                    i += 1
                    rest = lines[i]
            else:
                entry = IMPORT_LINE.match(rest)
                if entry:
                    out.append((i + 1, entry.group(2)[1:-1]))
        i += 1
    return out


def graph_facts(server):
    defs = server.definitions(NODE_TYPES)
    members = server.definitions(("RECORD_FIELD", "PROPERTY"))
    imports = {}
    for f, l, t in server.rows(
            'violation(F, L, T) :- node(I, "IMPORT"), attr(I, "file", F), node_attr(I, "line", L), '
            'edge(I, M, "IMPORTS_FROM"), node(M, "MODULE"), attr(M, "file", T).', ["F", "L", "T"]):
        imports.setdefault((f, int(l)), set()).add(t)
    call_rows = server.rows('violation(C, N, M) :- node(C, "CALL"), attr(C, "name", N), attr(C, "file", M).',
                            ["C", "N", "M"])
    resolved = {c for (c,) in server.rows('violation(C) :- node(C, "CALL"), edge(C, D, "CALLS").', ["C"])}
    return defs, members, imports, call_rows, resolved


def speed(build, base, files, size):
    """A full `analyze --force` (taskset -c 0-7, 8 jobs) into a fresh server on the same cores,
    best of two, beside universal-ctags over the same files on one core."""
    runs = []
    for _ in range(2):
        scratch = tempfile.mkdtemp(prefix="go-bench-")
        project = os.path.join(scratch, "project")
        for rel in files + ["go.mod"]:
            os.makedirs(os.path.dirname(os.path.join(project, rel)), exist_ok=True)
            shutil.copyfile(os.path.join(base, rel), os.path.join(project, rel))
        config = os.path.join(project, "tessary.config.yaml")
        with open(config, "w") as f:
            f.write('root: .\ninclude: ["**/*.go"]\n')
        os.makedirs(os.path.join(project, ".tessary"), exist_ok=True)
        server = Server(build, scratch, "0-7")
        try:
            start = time.monotonic()
            run = subprocess.run(["taskset", "-c", "0-7", os.path.join(build, "orchestrator/src/bin/tessary-orchestrator"),
                                  "analyze", "--config", config, "--socket", server.socket, "--force", "--jobs", "8"],
                                 capture_output=True, text=True, env={**os.environ, "NO_COLOR": "1"})
            elapsed = time.monotonic() - start
            if run.returncode != 0:
                raise RuntimeError(run.stderr[-2000:])
            runs.append((elapsed, log_phases(run.stdout + run.stderr)))
        finally:
            server.stop()
            shutil.rmtree(scratch, ignore_errors=True)
    start = time.monotonic()
    subprocess.run(["taskset", "-c", "0", "ctags", "--languages=Go", "-f", "/dev/null"] + files, cwd=base, check=True,
                   capture_output=True)
    ctags_s = time.monotonic() - start
    best, phases = min(runs, key=lambda r: r[0])
    line = (f"   speed: analyze --force on 8 cores {size / 1e6 / best:.2f} MB/s ({best:.2f} s, best of 2 into a fresh "
            f"server); baseline universal-ctags on 1 core {size / 1e6 / ctags_s:.2f} MB/s ({ctags_s:.2f} s); "
            f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    if phases:
        line += "\n   of which " + ", ".join(f"{k} {v:.2f} s" for k, v in phases.items())
    return line


def log_phases(log):
    """Seconds between the orchestrator's log lines that open and close its
    steps: the files' parsing and analysis (until the last file is handed
    out), the commits of the analyses, the Go resolution, and what follows."""
    stamps = {}
    marks = {"start": "Starting analysis", "files": "Analyzing Go files count=", "analysed": "Analysis complete",
             "streamed": "Streamed nodes to single worker", "resolved": "Resolution step complete plugin=go-resolution"}
    last_file = None
    end = None
    for line in log.splitlines():
        m = re.match(r"\d{4}-\d\d-(\d\d)T(\d\d):(\d\d):(\d\d\.\d+)Z", line)
        if not m:
            continue
        t = ((int(m.group(1)) * 24 + int(m.group(2))) * 60 + int(m.group(3))) * 60 + float(m.group(4))
        end = t
        if "Analyzing Go file " in line:
            last_file = t
        for k, text in marks.items():
            if text in line and k not in stamps:
                stamps[k] = t
    if not all(k in stamps for k in marks) or last_file is None:
        return None
    first_commit = next((((int(m.group(1)) * 24 + int(m.group(2))) * 60 + int(m.group(3))) * 60 + float(m.group(4))
                         for m in re.finditer(r"\d{4}-\d\d-(\d\d)T(\d\d):(\d\d):(\d\d\.\d+)Z[^\n]*Committing batch",
                                              log)), stamps["analysed"])
    return {"parse and analysis": last_file - stamps["files"], "until the first commit": first_commit - stamps["files"],
            "commits of the analyses": stamps["analysed"] - first_commit,
            "node streaming": stamps["streamed"] - stamps["analysed"],
            "Go resolution and its commit": stamps["resolved"] - stamps["streamed"],
            "rule packs and the rest": end - stamps["resolved"]}


def ratio(hit, total):
    return f"{hit / total * 100:.1f} % ({hit}/{total})" if total else "n/a (0)"


# Files above analyze's default source limit (max_file_size_kb 1024) are
# skipped by it (generated tables): they are left out of every figure.
MAX_FILE_BYTES = 1024 * 1024


def measure(build, name, base, jobs, bench, check):
    every = corpus_files(base)
    files = [f for f in every if os.path.getsize(os.path.join(base, f)) <= MAX_FILE_BYTES]
    skipped = [f for f in every if f not in set(files)]
    size = sum(os.path.getsize(os.path.join(base, f)) for f in files)
    module = module_path(base)
    scratch = tempfile.mkdtemp(prefix="go-oracle-")
    project = os.path.join(scratch, "project")
    for rel in files + ["go.mod"]:
        os.makedirs(os.path.dirname(os.path.join(project, rel)), exist_ok=True)
        shutil.copyfile(os.path.join(base, rel), os.path.join(project, rel))
    server = Server(build, scratch)
    failures = []
    try:
        elapsed, _, summary = oracle_run.analyze(build, project, server, jobs, 'root: .\ninclude: ["**/*.go"]\n')
        defs, members, imports, call_rows, resolved = graph_facts(server)
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"== {name}: {len(files)} files, {size / 1e6:.2f} MB, module {module or '(none)'} ({base})")
    if skipped:
        big = sum(os.path.getsize(os.path.join(base, f)) for f in skipped)
        print(f"   left out: {len(skipped)} files over analyze's 1 MB source limit ({big / 1e6:.2f} MB)")
    print(f"   {summary}  [{elapsed:.1f} s]")
    tags = ctags_definitions(base, files)
    want = {(f, n, l) for f, n, l, k in tags if k in DEF_KINDS}
    got = {d for d in want if d in defs}
    print(f"   definitions (ctags func/struct/interface/type/talias): {ratio(len(got), len(want))}")
    figures = {"definitions": len(got) / len(want) if want else 1.0}
    missed = sorted(want - got)
    if missed:
        print("     missed e.g. " + ", ".join(f"{f}:{l} {n}" for f, n, l in missed[:5]))
    want_m = {(f, n, l) for f, n, l, k in tags if k in ("member", "anonMember", "methodSpec")}
    print(f"   struct fields and interface methods: {ratio(len(want_m & members), len(want_m))}")

    # Imports of the module's own packages, read from the sources.
    dirs = {}
    for rel in files:
        if not rel.endswith("_test.go"):
            dirs.setdefault(os.path.dirname(rel), []).append(rel)
    expected = {}
    for rel in files:
        for line, path in source_imports(base, rel):
            if path == module:
                d = ""
            elif module and path.startswith(module + "/"):
                d = path[len(module) + 1:]
            else:
                continue
            if d in dirs:
                expected[(rel, line)] = d
    hit = sum(1 for k, d in expected.items()
              if imports.get(k) and {os.path.dirname(t) for t in imports[k]} == {d})
    print(f"   imports of the module's packages resolved to their files: {ratio(hit, len(expected))}")
    figures["imports recall"] = hit / len(expected) if expected else 1.0
    edges = [(k, t) for k, ts in imports.items() for t in ts]
    good = sum(1 for k, t in edges if expected.get(k) == os.path.dirname(t))
    wrong = sorted({k for k, t in edges if expected.get(k) != os.path.dirname(t)})
    if wrong:
        print("     off e.g. " + ", ".join(f"{f}:{l} -> {sorted(imports[(f, l)])[0]}" for f, l in wrong[:4]))
    print(f"   IMPORT -> MODULE edges to the folder the path names: {ratio(good, len(edges))}")
    figures["imports precision"] = good / len(edges) if edges else 1.0

    print(f"   calls with a CALLS edge: {ratio(len(resolved), len(call_rows))}")
    if bench:
        print(speed(build, base, files, size))
    if check:
        for key, floor in FLOORS.items():
            if figures[key] < floor:
                failures.append(f"{name}: {key} {figures[key] * 100:.1f} % is under {floor * 100:.0f} %")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--corpus", action="append", default=[], help="NAME=PATH of a folder with a go.mod")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--bench", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    corpora = [tuple(c.split("=", 1)) for c in args.corpus] or DEFAULT_CORPORA
    failures = []
    for name, base in corpora:
        if not os.path.isfile(os.path.join(base, "go.mod")):
            print(f"{name}: no go.mod in {base} (run bench/go_oracle/setup.sh)", file=sys.stderr)
            return 2
        failures += measure(os.path.abspath(args.build), name, base, args.jobs, args.bench, args.check)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
