#!/usr/bin/python3
"""Accuracy and speed of the Python analysis on real code, against the
interpreter's own `ast` module and jedi as the independent oracles.

Each corpus (a folder of Python files: a library that a Debian package
installs, or this machine's standard library) is analysed by
tessary-orchestrator into a fresh quor-server and compared with:

  definitions  of the classes, functions and methods that `ast` finds, the
               share with a CLASS, FUNCTION or METHOD node of that name at
               that line (recall)
  imports      of the import statements whose module jedi resolves to a file
               of the corpus, the share with an IMPORTS_FROM edge from the
               IMPORT at that line to that file's MODULE (recall), and of the
               graph's IMPORT -> MODULE edges, the share jedi agrees with
               (precision)
  calls        of the calls (a sample) whose callee jedi resolves to a
               function, method or class of the corpus, the share with a
               CALLS edge from the CALL at that position to that definition
               (recall), and of the graph's CALLS edges into the corpus (a
               sample), the share jedi agrees with (precision)

With --bench, the speed of a full `analyze --force` on 8 jobs in MB/s of
source, beside the front-end's own parse throughput over the same files.

  report.py --build build/release [--corpus NAME=PATH ...] [--sample N] [--bench] [--check]

Without --corpus it measures PyYAML and Pygments (Debian python3-yaml and
python3-pygments) and the standard library of /usr/bin/python3.
"""
import argparse
import ast
import os
import random
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench"))
import oracle_run  # noqa: E402
from oracle_run import Server  # noqa: E402

DIST = "/usr/lib/python3/dist-packages"
SKIPPED_DIRS = {"test", "tests", "site-packages", "dist-packages", "__pycache__", "lib2to3", "idle_test"}
# What --check asks of a corpus (the must-reach figures).
FLOORS = {"definitions": 0.99, "imports recall": 0.95, "imports precision": 0.95, "calls recall": 0.80,
          "calls precision": 0.90}


def default_corpora():
    stdlib = sysconfig.get_paths(vars={"installed_base": "/usr"})["stdlib"]
    return [("PyYAML", os.path.join(DIST, "yaml"), "yaml"), ("Pygments", os.path.join(DIST, "pygments"), "pygments"),
            ("stdlib", stdlib, "")]


def corpus_files(base):
    found = []
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
        for f in sorted(filenames):
            if f.endswith(".py"):
                path = os.path.join(dirpath, f)
                try:
                    with open(path, "rb") as fh:
                        ast.parse(fh.read())
                except (SyntaxError, ValueError):
                    continue
                found.append(os.path.relpath(path, base))
    return found


def analyze(build, project, server, jobs):
    elapsed, _, summary = oracle_run.analyze(build, project, server, jobs, 'root: .\ninclude: ["**/*.py"]\n')
    return elapsed, summary


def graph_facts(server):
    defs = set()
    for t in ("FUNCTION", "METHOD", "CLASS"):
        for f, n, l in server.rows(f'violation(F, N, L) :- node(X, "{t}"), attr(X, "file", F), attr(X, "name", N), '
                                   f'node_attr(X, "line", L).', ["F", "N", "L"]):
            defs.add((f, n, int(l)))
    imports = {(f, int(l), t) for f, l, t in server.rows(
        'violation(F, L, T) :- node(I, "IMPORT"), attr(I, "file", F), node_attr(I, "line", L), '
        'edge(I, M, "IMPORTS_FROM"), node(M, "MODULE"), attr(M, "file", T).', ["F", "L", "T"])}
    calls = {}
    for t in ("FUNCTION", "METHOD", "CLASS"):
        for f, l, c, tf, tl in server.rows(
                f'violation(F, L, C, TF, TL) :- edge(X, D, "CALLS"), node(X, "CALL"), node(D, "{t}"), '
                f'attr(X, "file", F), node_attr(X, "line", L), node_attr(X, "column", C), attr(D, "file", TF), '
                f'node_attr(D, "line", TL).', ["F", "L", "C", "TF", "TL"]):
            calls.setdefault((f, int(l), int(c)), set()).add((tf, int(tl)))
    return defs, imports, calls


class Oracle:
    """What `ast` and jedi say about the corpus's files."""

    def __init__(self, base, files, import_root):
        import jedi
        self.jedi = jedi
        self.base = os.path.realpath(base)
        self.files = files
        # Imports are looked up on the corpus's own root only, as the graph
        # sees it: with the machine's whole path, jedi would find another
        # copy of a module first (setuptools' distutils before the standard
        # library's own).
        self.project = jedi.Project(self.base, sys_path=[os.path.realpath(import_root)], smart_sys_path=False)
        self.sources = {}
        self.trees = {}
        for rel in files:
            with open(os.path.join(base, rel), encoding="utf-8", errors="replace") as fh:
                self.sources[rel] = fh.read()
            self.trees[rel] = ast.parse(self.sources[rel])
        self.scripts = {}

    def script(self, rel):
        if rel not in self.scripts:
            if len(self.scripts) > 64:
                self.scripts.clear()
            self.scripts[rel] = self.jedi.Script(self.sources[rel], path=os.path.join(self.base, rel),
                                                 project=self.project)
        return self.scripts[rel]

    def relative(self, path):
        if path is None:
            return None
        real = os.path.realpath(str(path))
        if not real.startswith(self.base + os.sep):
            return None
        rel = os.path.relpath(real, self.base)
        return rel if rel in self.sources else None

    def definitions(self):
        out = set()
        for rel, tree in self.trees.items():
            for node in ast.walk(tree):
                if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    out.add((rel, node.name, node.lineno))
        return out

    def goto(self, rel, line, column):
        try:
            found = self.script(rel).goto(line, column, follow_imports=True)
        except Exception:  # jedi gives up on some code: no answer
            return []
        return found

    def import_targets(self):
        """(file, line) -> the files an import statement's module may be, as jedi resolves it into the
        corpus (several where the module depends on the platform, as os.path)."""
        out = {}
        for rel, tree in self.trees.items():
            lines = self.sources[rel].splitlines()
            for node in ast.walk(tree):
                spots = []
                relative_names = False
                if isinstance(node, ast.Import):
                    for alias in node.names:
                        spots.append((alias.lineno, alias.col_offset + len(alias.name) - 1))
                elif isinstance(node, ast.ImportFrom) and node.module:
                    text = lines[node.lineno - 1] if node.lineno <= len(lines) else ""
                    at = text.find(node.module)
                    if at >= 0:
                        spots.append((node.lineno, at + len(node.module) - 1))
                elif isinstance(node, ast.ImportFrom) and node.names and node.names[0].name != "*":
                    # `from . import x`: the package is where jedi finds `x`.
                    alias = node.names[0]
                    spots.append((alias.lineno, alias.col_offset))
                    relative_names = True
                for line, column in spots:
                    for d in self.goto(rel, line, column):
                        target = self.relative(d.module_path)
                        if not target:
                            continue
                        if relative_names and d.type == "module" and not target.endswith("__init__.py"):
                            target = os.path.join(os.path.dirname(target), "__init__.py")
                        elif relative_names and d.type == "module":
                            target = os.path.join(os.path.dirname(os.path.dirname(target)), "__init__.py")
                        elif d.type != "module" and not relative_names:
                            continue
                        if target in self.sources and target != rel:
                            out.setdefault((rel, node.lineno), set()).add(target)
        return out

    def call_sites(self):
        sites = []
        for rel, tree in self.trees.items():
            for node in ast.walk(tree):
                if isinstance(node, ast.Call):
                    f = node.func
                    if isinstance(f, ast.Name):
                        spot = (f.lineno, f.col_offset)
                    elif isinstance(f, ast.Attribute) and f.end_lineno == f.lineno:
                        spot = (f.end_lineno, f.end_col_offset - 1)
                    else:
                        continue
                    sites.append((rel, node.lineno, node.col_offset, spot))
        return sites

    def call_targets(self, rel, spot):
        """The corpus definitions (file, line) jedi resolves a callee to (empty when none)."""
        out = set()
        for d in self.goto(rel, *spot):
            target = self.relative(d.module_path)
            if target and d.type in ("function", "class") and d.line:
                out.add((target, d.line))
        return out


def ratio(hit, total):
    return f"{hit / total * 100:.1f} % ({hit}/{total})" if total else "n/a (0)"


def measure(build, name, base, prefix, sample, jobs, check):
    files = corpus_files(base)
    size = sum(os.path.getsize(os.path.join(base, f)) for f in files)
    scratch = tempfile.mkdtemp(prefix="py-oracle-")
    project = os.path.join(scratch, "project")
    # The corpus keeps its package folder so that absolute imports of the
    # package (`import yaml.nodes`) resolve the way the interpreter does.
    root = os.path.join(project, prefix) if prefix else project
    for rel in files:
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        shutil.copyfile(os.path.join(base, rel), os.path.join(root, rel))
    server = Server(build, scratch)
    failures = []
    try:
        elapsed, summary = analyze(build, project, server, jobs)
        defs, imports, calls = graph_facts(server)
    finally:
        server.stop()
    strip = (lambda p: p[len(prefix) + 1:] if prefix and p.startswith(prefix + "/") else None)
    defs = {(strip(f), n, l) for f, n, l in defs if strip(f)} if prefix else defs
    imports = {(strip(f), l, strip(t)) for f, l, t in imports if strip(f) and strip(t)} if prefix else imports
    if prefix:
        calls = {(strip(f), l, c): {(strip(tf), tl) for tf, tl in ts if strip(tf)}
                 for (f, l, c), ts in calls.items() if strip(f)}
    oracle = Oracle(base, files, os.path.dirname(base) if prefix else base)

    print(f"== {name}: {len(files)} files, {size / 1e6:.2f} MB ({base})")
    print(f"   {summary}  [{elapsed:.1f} s]")
    want = oracle.definitions()
    got = {d for d in want if d in defs}
    print(f"   definitions: {ratio(len(got), len(want))}")
    figures = {"definitions": len(got) / len(want) if want else 1.0}
    for missed in sorted(want - got)[:5]:
        print(f"     missing: {missed}")

    want = oracle.import_targets()
    hit = sum(1 for (f, l), targets in want.items() if any((f, l, t) in imports for t in targets))
    print(f"   imports recall: {ratio(hit, len(want))}")
    right = sum(1 for f, l, t in imports if t in want.get((f, l), ()))
    print(f"   imports precision: {ratio(right, len(imports))}")
    figures["imports recall"] = hit / len(want) if want else 1.0
    figures["imports precision"] = right / len(imports) if imports else 1.0
    for extra in sorted(e for e in imports if e[2] not in want.get((e[0], e[1]), ()))[:3]:
        print(f"     graph only: {extra}")
    for (f, l), targets in sorted(want.items()):
        if not any((f, l, t) in imports for t in targets):
            print(f"     missing: {(f, l, sorted(targets))}")
            break

    rng = random.Random(7)
    sites = oracle.call_sites()
    rng.shuffle(sites)
    known = total = 0
    misses = []
    for rel, line, col, spot in sites:
        if total >= sample:
            break
        targets = oracle.call_targets(rel, spot)
        if not targets:
            continue
        total += 1
        if targets & calls.get((rel, line, col), set()):
            known += 1
        elif len(misses) < 5:
            misses.append((rel, line, col, sorted(targets)))
    print(f"   calls recall: {ratio(known, total)} (sample of calls jedi resolves into the corpus)")
    figures["calls recall"] = known / total if total else 1.0
    for m in misses[:3]:
        print(f"     missing: {m}")
    edges = [(site, t) for site, ts in calls.items() for t in ts]
    rng.shuffle(edges)
    agreed = checked = undecided = 0
    wrong = []
    by_site = {(rel, line, col): spot for rel, line, col, spot in sites}
    for (rel, line, col), t in edges:
        if checked >= sample:
            break
        spot = by_site.get((rel, line, col))
        if spot is None:
            continue
        answer = oracle.call_targets(rel, spot)
        if not answer:
            # jedi finds no definition in the corpus (a mixin's method, a
            # duck-typed receiver): the edge is neither confirmed nor refuted.
            undecided += 1
            if undecided <= 3:
                print(f"     undecided: {(rel, line, col, t)}")
            continue
        checked += 1
        if t in answer:
            agreed += 1
        elif len(wrong) < 5:
            wrong.append((rel, line, col, t, sorted(answer)))
    print(f"   calls precision: {ratio(agreed, checked)} (sample of the graph's call edges that jedi decides; "
          f"{undecided} more it cannot decide)")
    figures["calls precision"] = agreed / checked if checked else 1.0
    for w in wrong[:3]:
        print(f"     disputed: {w}")
    shutil.rmtree(scratch, ignore_errors=True)
    if check:
        failures = [f"{name} {k} {v * 100:.1f} % < {FLOORS[k] * 100:.0f} %" for k, v in figures.items()
                    if v < FLOORS[k]]
    return files, size, failures


def bench(build, name, base, jobs):
    files = corpus_files(base)
    size = sum(os.path.getsize(os.path.join(base, f)) for f in files)
    dump = os.path.join(build, "orchestrator/tests/python_parser/python_ast_dump")
    start = time.monotonic()
    for rel in files:
        subprocess.run([dump, os.path.join(base, rel)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    parse = time.monotonic() - start
    scratch = tempfile.mkdtemp(prefix="py-bench-")
    project = os.path.join(scratch, "project")
    for rel in files:
        os.makedirs(os.path.dirname(os.path.join(project, rel)), exist_ok=True)
        shutil.copyfile(os.path.join(base, rel), os.path.join(project, rel))
    server = Server(build, scratch)
    try:
        elapsed, summary = analyze(build, project, server, jobs)
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"== speed on {name}: {len(files)} files, {size / 1e6:.2f} MB")
    print(f"   front-end parse alone (one process per file, one at a time): {size / 1e6 / parse:.2f} MB/s")
    print(f"   full analyze --force --jobs {jobs}: {elapsed:.1f} s = {size / 1e6 / elapsed:.2f} MB/s  ({summary})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build/release"))
    parser.add_argument("--corpus", action="append", default=[], help="NAME=PATH[:PACKAGE]")
    parser.add_argument("--sample", type=int, default=400, help="calls checked per corpus and direction")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--bench", action="store_true")
    parser.add_argument("--check", action="store_true", help="exit 1 when a figure is below its floor")
    args = parser.parse_args()
    corpora = default_corpora()
    if args.corpus:
        corpora = []
        for c in args.corpus:
            name, _, rest = c.partition("=")
            path, _, prefix = rest.partition(":")
            corpora.append((name, path, prefix))
    failures = []
    for name, base, prefix in corpora:
        failures += measure(args.build, name, base, prefix, args.sample, args.jobs, args.check)[2]
    if args.bench:
        name, base, _ = corpora[-1]
        bench(args.build, name, base, args.jobs)
    for f in failures:
        print(f"BELOW FLOOR: {f}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
