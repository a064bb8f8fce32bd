#!/usr/bin/python3
"""Accuracy and speed of the Kotlin analysis on real code, with
universal-ctags as the independent oracle for definitions and the code
base's own package layout for imports.

Each corpus (a folder of Kotlin files: the Android sources of React Native
libraries that bench/kotlin_oracle/setup.sh installs from npm, or any
folder) is copied to a scratch project, analysed by tessary-orchestrator
into a fresh quor-server and compared with:

  definitions  of the classes, objects, interfaces, type aliases, functions
               and methods ctags finds (lambdas left out), the share with a
               CLASS, INTERFACE, ENUM, TYPE_ALIAS, FUNCTION or METHOD node of
               that name at that line (recall)
  imports      of the imports that name a package declared by a file of the
               corpus (`package a.b` headers) and a name some file of that
               package declares (or all of it, `a.b.*`), the share with an
               IMPORTS_FROM edge from the IMPORT at that line to the MODULE
               of a file of that package (recall); of the graph's IMPORT ->
               MODULE edges, the share whose file is of the package the
               import names (precision)

With --bench, the speed of a full `analyze --force` on 8 cores (the
orchestrator and the server both under taskset -c CORES, --jobs 8) in MB/s of source, beside ctags over the same files and the
parser program alone (one process, every file in turn, on the first of
CORES) as baselines. CORES is --cores, else the cores the report itself may
run on when a caller narrowed them (`taskset -c 8-15 report.py ...`), else
0-7. With --log FILE the bench run's orchestrator output is kept there.

  report.py --build build/release [--corpus NAME=PATH ...] [--bench] [--cores LIST] [--log FILE] [--check]

Without --corpus it measures the four packages of setup.sh.
"""
import argparse
import json
import os
import re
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

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = ["expo-modules-core", "react-native-screens", "react-native-gesture-handler", "@stripe/stripe-react-native"]
FLOORS = {"definitions": 0.95, "imports recall": 0.90, "imports precision": 0.95}
CTAGS_KINDS = {"class", "interface", "object", "method", "typealias"}
NODE_TYPES = ("CLASS", "INTERFACE", "ENUM", "TYPE_ALIAS", "FUNCTION", "METHOD")

PACKAGE_RE = re.compile(r"^\s*package\s+([\w.`]+)", re.M)
IMPORT_RE = re.compile(r"^\s*import\s+([\w.`]+)(\.\*)?(\s+as\s+\w+)?\s*;?\s*$", re.M)
DECL_RE = re.compile(r"\b(?:class|interface|object|typealias|fun|val|var)\s+(?:<[^>]*>\s*)?(?:[\w.<>?, ]+\.)?`?(\w+)`?")


def default_corpora():
    return [(p, os.path.join(HERE, "node_modules", p)) for p in PACKAGES]


def corpus_files(base):
    found = []
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d not in ("node_modules", "build", ".gradle"))
        for f in sorted(filenames):
            if f.endswith(".kt"):
                found.append(os.path.relpath(os.path.join(dirpath, f), base))
    return found


def graph_facts(server):
    defs = server.definitions(NODE_TYPES)
    imports = {(f, int(l), t) for f, l, t in server.rows(
        'violation(F, L, T) :- node(I, "IMPORT"), attr(I, "file", F), node_attr(I, "line", L), '
        'edge(I, M, "IMPORTS_FROM"), node(M, "MODULE"), attr(M, "file", T).', ["F", "L", "T"])}
    depends = set(server.rows('violation(A, B) :- edge(X, Y, "DEPENDS_ON"), attr(X, "file", A), attr(Y, "file", B).',
                              ["A", "B"]))
    return defs, imports, depends


KEYWORDS = {"method": r"\bfun\b", "typealias": r"\btypealias\b", "class": r"\b(class|interface|object)\b",
            "interface": r"\binterface\b", "object": r"\bobject\b"}


def ctags_definitions(root, files):
    """ctags's functions, methods and types, (file, name, line). ctags also
    reports the parameters of lambdas and the variables of `for` loops as
    methods: a tag counts only where its line declares it (the kind's keyword
    and the name on that line)."""
    run = subprocess.run(["ctags", "--languages=Kotlin", "--output-format=json", "--fields=+nK", "-f", "-", *files],
                         cwd=root, capture_output=True, text=True)
    out = set()
    lines = {}
    dropped = 0
    for line in run.stdout.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag.get("kind") not in CTAGS_KINDS:
            continue
        name = tag["name"]
        if name.startswith("<") or not tag.get("line"):
            continue
        path = tag["path"]
        if path not in lines:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as fh:
                lines[path] = fh.read().splitlines()
        text = lines[path][int(tag["line"]) - 1] if int(tag["line"]) <= len(lines[path]) else ""
        named = name == "Companion" or re.search(r"\b" + re.escape(name) + r"\b", text)
        if not (re.search(KEYWORDS[tag["kind"]], text) and named):
            dropped += 1
            continue
        out.add((path, name, int(tag["line"])))
    return out, dropped


class Layout:
    """The corpus's packages and what their files declare, read from the sources themselves."""

    def __init__(self, root, files):
        self.package_of = {}
        self.files_of = {}
        self.declared = {}  # package -> names its files declare (top level or nested)
        self.imports = []  # (file, line, package, name or None for `.*`)
        texts = {}
        for rel in files:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
                texts[rel] = fh.read()
            m = PACKAGE_RE.search(texts[rel])
            pkg = m.group(1).replace("`", "") if m else ""
            self.package_of[rel] = pkg
            self.files_of.setdefault(pkg, set()).add(rel)
            for name in DECL_RE.findall(texts[rel]):
                self.declared.setdefault((pkg, name), set()).add(rel)
        for rel, text in texts.items():
            for m in IMPORT_RE.finditer(text):
                path = m.group(1).replace("`", "")
                line = text.count("\n", 0, m.start(1)) + 1
                parts = path.split(".")
                # The longest prefix that is a package of the corpus.
                for i in range(len(parts), 0, -1):
                    pkg = ".".join(parts[:i])
                    if pkg in self.files_of:
                        rest = parts[i:]
                        if m.group(2):
                            self.imports.append((rel, line, pkg, rest[0] if rest else None))
                        elif rest:
                            self.imports.append((rel, line, pkg, rest[0]))
                        break


def ratio(hit, total):
    return f"{hit / total * 100:.1f} % ({hit}/{total})" if total else "n/a (0)"


def copy_corpus(base, files, project):
    for rel in files:
        os.makedirs(os.path.dirname(os.path.join(project, rel)), exist_ok=True)
        shutil.copyfile(os.path.join(base, rel), os.path.join(project, rel))


def measure(build, name, base, jobs, check):
    files = corpus_files(base)
    size = sum(os.path.getsize(os.path.join(base, f)) for f in files)
    scratch = tempfile.mkdtemp(prefix="kt-oracle-")
    project = os.path.join(scratch, "project")
    copy_corpus(base, files, project)
    server = Server(build, scratch)
    try:
        elapsed, _, summary = oracle_run.analyze(build, project, server, jobs, 'root: .\ninclude: ["**/*.kt"]\n')
        defs, imports, depends = graph_facts(server)
    finally:
        server.stop()
    print(f"== {name}: {len(files)} files, {size / 1e6:.2f} MB ({base})")
    print(f"   {summary}  [{elapsed:.1f} s]")
    want, dropped = ctags_definitions(project, files)
    got = {d for d in want if d in defs}
    figures = {"definitions": len(got) / len(want) if want else 1.0}
    print(f"   definitions: {ratio(len(got), len(want))} (of what ctags finds; {dropped} more tags are lambda "
          f"parameters or loop variables)")
    for missed in sorted(want - got)[:int(os.environ.get("KT_MISSES", "5"))]:
        print(f"     missing: {missed}")

    layout = Layout(project, files)
    # The files an import may reach: those of its package declaring the name
    # (any file of the package for `a.b.*`), the importing file left out.
    counted = []
    for f, l, p, n in layout.imports:
        targets = layout.files_of[p] if n is None else layout.declared.get((p, n), set())
        if targets - {f}:
            counted.append((f, l, p, n, targets - {f}))
    hit = 0
    misses = []
    for f, l, p, n, targets in counted:
        if any((f, l, t) in imports for t in targets):
            hit += 1
        elif len(misses) < 5:
            misses.append((f, l, p, n))
    print(f"   imports recall: {ratio(hit, len(counted))} (imports of names a corpus package declares in another "
          f"file; {len(layout.imports) - len(counted)} more name what no other source declares, generated code as R)")
    named = {(f, l): p for f, l, p, n in layout.imports}
    right = sum(1 for f, l, t in imports if layout.package_of.get(t) == named.get((f, l), layout.package_of.get(t)))
    print(f"   imports precision: {ratio(right, len(imports))}")
    figures["imports recall"] = hit / len(counted) if counted else 1.0
    figures["imports precision"] = right / len(imports) if imports else 1.0
    for m in misses[:3]:
        print(f"     missing: {m}")
    print(f"   file dependencies: {len(depends)} DEPENDS_ON edges")
    shutil.rmtree(scratch, ignore_errors=True)
    failures = []
    if check:
        failures = [f"{name} {k} {v * 100:.1f} % < {FLOORS[k] * 100:.0f} %" for k, v in figures.items()
                    if v < FLOORS[k]]
    return files, size, failures


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def bench_cores(asked):
    """The taskset CPU list of the bench runs: `asked`, else the caller's narrowed affinity, else 0-7."""
    if asked:
        return asked
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < (os.cpu_count() or len(mine)):
        return ",".join(str(c) for c in mine)
    return "0-7"


def first_core(cores):
    """The first CPU of a taskset list such as "0-7" or "8,9,10"."""
    return re.split(r"[-,]", cores, maxsplit=1)[0]


def bench(build, corpora, cores, log_path=None):
    """A full analyze of every corpus together on 8 cores, and the two baselines over the same files."""
    scratch = tempfile.mkdtemp(prefix="kt-bench-")
    project = os.path.join(scratch, "project")
    all_files = []
    for name, base in corpora:
        files = corpus_files(base)
        copy_corpus(base, files, os.path.join(project, name))
        all_files += [os.path.join(name, f) for f in files]
    size = sum(os.path.getsize(os.path.join(project, f)) for f in all_files)
    server = Server(build, scratch, cores)
    try:
        config = os.path.join(project, "tessary.config.yaml")
        with open(config, "w") as f:
            f.write('root: .\ninclude: ["**/*.kt"]\n')
        os.makedirs(os.path.join(project, ".tessary"), exist_ok=True)
        start = time.monotonic()
        run = subprocess.run(["taskset", "-c", cores, os.path.join(build, "orchestrator/src/bin/tessary-orchestrator"),
                              "analyze", "--config", config, "--socket", server.socket, "--force", "--jobs", "8"],
                             capture_output=True, text=True, env={**os.environ, "NO_COLOR": "1"})
        elapsed = time.monotonic() - start
        if log_path:
            with open(log_path, "w") as f:
                f.write(run.stdout + run.stderr)
        if run.returncode != 0:
            raise RuntimeError(run.stderr[-2000:])
    finally:
        server.stop()
    start = time.monotonic()
    subprocess.run(["taskset", "-c", first_core(cores), "ctags", "--languages=Kotlin", "-f", "/dev/null", *all_files], cwd=project,
                   check=True)
    ctags_s = time.monotonic() - start
    requests = b"".join(frame(json.dumps({"file": f, "source": open(os.path.join(project, f), encoding="utf-8",
                                                                       errors="replace").read()}).encode())
                        for f in all_files)
    start = time.monotonic()
    subprocess.run(["taskset", "-c", first_core(cores), os.path.join(build, "orchestrator/src/bin/kotlin-parser"), "--daemon"],
                   input=requests, stdout=subprocess.DEVNULL, check=True)
    parse_s = time.monotonic() - start
    shutil.rmtree(scratch, ignore_errors=True)
    python_line = python_baseline(build, cores)
    mb = size / 1e6
    print(f"== speed: {len(all_files)} files, {mb:.2f} MB, cores {cores}")
    print(f"   analyze --force, 8 cores: {elapsed:.2f} s = {mb / elapsed:.2f} MB/s")
    if python_line:
        print(f"   baseline {python_line}")
    print(f"   baseline ctags, 1 core: {ctags_s:.2f} s = {mb / ctags_s:.2f} MB/s")
    print(f"   baseline kotlin-parser alone, 1 core: {parse_s:.2f} s = {mb / parse_s:.2f} MB/s")
    return mb / elapsed


PYGMENTS = "/usr/lib/python3/dist-packages/pygments"


def python_baseline(build, cores):
    """The same pipeline on Python code (Pygments, Debian python3-pygments), 8 cores: what the orchestrator and
    the server cost per MB whatever the language."""
    if not os.path.isdir(PYGMENTS):
        return None
    scratch = tempfile.mkdtemp(prefix="kt-bench-py-")
    project = os.path.join(scratch, "project")
    shutil.copytree(PYGMENTS, os.path.join(project, "pygments"), ignore=shutil.ignore_patterns("__pycache__"))
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(project) for f in fs if f.endswith(".py"))
    server = Server(build, scratch, cores)
    try:
        config = os.path.join(project, "tessary.config.yaml")
        with open(config, "w") as f:
            f.write('root: .\ninclude: ["**/*.py"]\n')
        os.makedirs(os.path.join(project, ".tessary"), exist_ok=True)
        start = time.monotonic()
        subprocess.run(["taskset", "-c", cores, os.path.join(build, "orchestrator/src/bin/tessary-orchestrator"),
                        "analyze", "--config", config, "--socket", server.socket, "--force", "--jobs", "8"],
                       capture_output=True, check=True)
        elapsed = time.monotonic() - start
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return f"Python (Pygments, {size / 1e6:.2f} MB), analyze --force, 8 cores: {elapsed:.2f} s = {size / 1e6 / elapsed:.2f} MB/s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--corpus", action="append", default=[], help="NAME=PATH")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("--cores", default="", help="taskset CPU list of the bench runs (default: the caller's, else 0-7)")
    ap.add_argument("--log", default="", help="keep the bench run's orchestrator output in this file")
    ap.add_argument("--check", action="store_true", help="fail below the floors")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    corpora = [tuple(c.split("=", 1)) for c in args.corpus] or default_corpora()
    failures = []
    for name, base in corpora:
        if not os.path.isdir(base):
            sys.exit(f"{base}: no such corpus (bench/kotlin_oracle/setup.sh installs the default ones)")
        _, _, fails = measure(build, name, base, args.jobs, args.check)
        failures += fails
    if args.bench:
        speed = bench(build, corpora, bench_cores(args.cores), args.log or None)
        if args.check and speed < 1.0:
            failures.append(f"speed {speed:.2f} MB/s < 1 MB/s")
    for f in failures:
        print(f"FAIL: {f}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
