#!/usr/bin/python3
"""The Go fixture project (languages/tests/go_fixture: a go.mod module of
three packages) analysed end to end by tessary-orchestrator into a fresh
quor-server: its functions and methods, the file dependencies its imports
give, calls across packages, embedding and implicit interface
implementation must be in the graph.

  go_fixture_check.py --build build/release
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))
import oracle_run  # noqa: E402

WANT = {
    "definitions": {("FUNCTION", "run", "cmd/app/main.go"), ("FUNCTION", "main", "cmd/app/main.go"),
                    ("FUNCTION", "NewCircle", "shapes/shape.go"), ("FUNCTION", "Total", "shapes/total.go"),
                    ("METHOD", "Grow", "shapes/total.go"), ("METHOD", "Area", "shapes/shape.go"),
                    ("METHOD", "AddCircle", "store/store.go"), ("STRUCT", "Circle", "shapes/shape.go"),
                    ("INTERFACE", "Shape", "shapes/shape.go"), ("TYPE_ALIAS", "Meters", "shapes/shape.go")},
    "depends": {("cmd/app/main.go", "shapes/shape.go"), ("cmd/app/main.go", "shapes/total.go"),
                ("cmd/app/main.go", "store/store.go"), ("store/store.go", "shapes/shape.go"),
                ("store/store.go", "shapes/total.go")},
    # (file of the call, callee text, the function or method holding it, target name, target file)
    "calls": {("cmd/app/main.go", "st.AddCircle", "run", "AddCircle", "store/store.go"),
              ("cmd/app/main.go", "<expr>.Grow", "run", "Grow", "shapes/total.go"),
              ("cmd/app/main.go", "shapes.NewCircle", "main", "NewCircle", "shapes/shape.go"),
              ("cmd/app/main.go", "store.Default.Add", "main", "Add", "store/store.go"),
              ("cmd/app/main.go", "run", "main", "run", "cmd/app/main.go"),
              ("store/store.go", "c.Grow", "AddCircle", "Grow", "shapes/total.go"),
              ("store/store.go", "s.last.Name", "Sum", "Name", "shapes/shape.go"),
              ("store/store.go", "sh.Total", "Sum", "Total", "shapes/total.go")},
    "IMPLEMENTS": {("Circle", "Shape"), ("Square", "Shape")},
    "EXTENDS": {("Circle", "Named"), ("Square", "Named")},
    "READS_FROM": {("st.Sum", "Sum")},
    "HAS_METHOD": {("Circle", "Grow"), ("Circle", "Area"), ("Store", "Sum")},
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    scratch = tempfile.mkdtemp(prefix="go-fixture-")
    project = os.path.join(scratch, "project")
    shutil.copytree(os.path.join(HERE, "go_fixture"), project)
    server = oracle_run.Server(build, scratch)
    failures = []
    try:
        _, _, summary = oracle_run.analyze(build, project, server, 2, 'root: .\ninclude: ["**/*.go"]\n')
        print(summary)
        got = {
            "definitions": {(t, n, f) for t in ("FUNCTION", "METHOD", "STRUCT", "INTERFACE", "TYPE_ALIAS")
                            for n, f in server.rows(f'violation(N, F) :- node(X, "{t}"), attr(X, "name", N), '
                                                    f'attr(X, "file", F).', ["N", "F"])},
            "depends": set(server.rows(
                'violation(A, B) :- edge(M, D, "DEPENDS_ON"), attr(M, "file", A), attr(D, "file", B), node(M, "MODULE").',
                ["A", "B"])),
            "calls": set(server.rows(
                'violation(F, N, H, T, TF) :- node(C, "CALL"), attr(C, "file", F), attr(C, "name", N), '
                'edge(C, X, "CALLS"), attr(X, "name", T), attr(X, "file", TF), edge(S, C, "CONTAINS"), '
                'edge(O, S, "HAS_SCOPE"), attr(O, "name", H).', ["F", "N", "H", "T", "TF"])),
        }
        for edge in ("IMPLEMENTS", "EXTENDS", "READS_FROM", "HAS_METHOD"):
            got[edge] = set(server.rows(f'violation(A, B) :- edge(X, Y, "{edge}"), attr(X, "name", A), '
                                        f'attr(Y, "name", B).', ["A", "B"]))
        wrong_depends = {d for d in got["depends"] if not d[0].startswith("__") and d not in WANT["depends"]}
        if wrong_depends:
            failures.append(f"unexpected DEPENDS_ON: {sorted(wrong_depends)}")
        if ("Half", "Shape") in got["IMPLEMENTS"] or ("Named", "Shape") in got["IMPLEMENTS"]:
            failures.append("IMPLEMENTS where the method set does not decide it")
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    for key, want in WANT.items():
        missing = want - got[key]
        if missing:
            failures.append(f"{key}: missing {sorted(missing)}")
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok: definitions, file dependencies, calls, embedding and implementations")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
