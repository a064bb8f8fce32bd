#!/usr/bin/python3
"""The Kotlin programs end to end: tessary-orchestrator analyses the small
project beside this script (kotlin_project/: three Kotlin packages, five
files, and one Java class using them) into a real quor-server through
kotlin-parser, tessary-kotlin-analyzer and kotlin-resolve (and the Java
programs with jvm-cross-resolve), and the graph must hold its functions at
their lines, its file dependencies, calls across files and languages and the
class hierarchy.

  kotlin_end_to_end.py --build build/release
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))
import oracle_run  # noqa: E402

SRC = "src/main/kotlin/com/acme/"
JAVA = "src/main/java/com/acme/legacy/Triangle.java"

EXPECTED = {
    "functions": {("FUNCTION", "main", SRC + "app/Main.kt", "15"), ("FUNCTION", "squared", SRC + "util/Units.kt", "11"),
                  ("METHOD", "area", SRC + "shapes/Shapes.kt", "9"), ("METHOD", "unit", SRC + "shapes/Shapes.kt", "12"),
                  ("METHOD", "info", SRC + "util/Log.kt", "6"), ("METHOD", "describe", SRC + "shapes/Shape.kt", "9"),
                  ("METHOD", "shout", SRC + "shapes/Shapes.kt", "29")},
    "depends": {(SRC + "app/Main.kt", SRC + "shapes/Shape.kt"), (SRC + "app/Main.kt", SRC + "shapes/Shapes.kt"),
                (SRC + "app/Main.kt", SRC + "util/Log.kt"), (SRC + "app/Main.kt", SRC + "util/Units.kt"),
                (SRC + "shapes/Shapes.kt", SRC + "util/Units.kt"),
                (JAVA, SRC + "shapes/Shape.kt"), (JAVA, SRC + "util/Log.kt")},
    "calls": {("log.info", "info", SRC + "util/Log.kt"), ("shape.describe", "describe", SRC + "shapes/Shape.kt"),
              ("Circle.unit", "unit", SRC + "shapes/Shapes.kt"), ("Square", "Square", SRC + "shapes/Shapes.kt"),
              ("Units.toCentimeters", "toCentimeters", SRC + "util/Units.kt"),
              ("radius.squared", "squared", SRC + "util/Units.kt"), ("report.add", "add", SRC + "app/Main.kt"),
              ("Log", "Logger", SRC + "util/Log.kt"), ("format", "format", SRC + "util/Log.kt"),
              # Java reaching Kotlin: a constructor, members through a typed local, an inherited default method.
              ("Logger", "Logger", SRC + "util/Log.kt"), ("log.info", "info", SRC + "util/Log.kt"),
              ("log.count", "count", SRC + "util/Log.kt"), ("describe", "describe", SRC + "shapes/Shape.kt")},
    "supertypes": {("IMPLEMENTS", "Circle", "Shape"), ("EXTENDS", "Square", "Polygon"),
                   ("IMPLEMENTS", "Polygon", "Shape"), ("IMPLEMENTS", "Triangle", "Shape")},
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    scratch = tempfile.mkdtemp(prefix="kt-e2e-")
    project = os.path.join(scratch, "project")
    shutil.copytree(os.path.join(HERE, "kotlin_project"), project)
    server = oracle_run.Server(build, scratch)
    try:
        _, _, summary = oracle_run.analyze(build, project, server, 2, 'root: .\ninclude: ["**/*.kt", "**/*.java"]\n')
        got = {
            "functions": {(t, n, f, l) for t in ("FUNCTION", "METHOD") for n, f, l in server.rows(
                f'violation(N, F, L) :- node(X, "{t}"), attr(X, "name", N), attr(X, "file", F), '
                f'node_attr(X, "line", L).', ["N", "F", "L"])},
            "depends": set(server.rows(
                'violation(A, B) :- edge(X, Y, "DEPENDS_ON"), attr(X, "file", A), attr(Y, "file", B).', ["A", "B"])),
            "calls": set(server.rows(
                'violation(C, N, F) :- edge(X, T, "CALLS"), node(X, "CALL"), attr(X, "name", C), attr(T, "name", N), '
                'attr(T, "file", F).', ["C", "N", "F"])),
            "supertypes": {(t, a, b) for t in ("EXTENDS", "IMPLEMENTS") for a, b in server.rows(
                f'violation(A, B) :- edge(X, Y, "{t}"), attr(X, "name", A), attr(Y, "name", B).', ["A", "B"])},
        }
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print(summary)
    failed = False
    if ", 5 Kotlin," not in summary or ", 1 Java," not in summary or " 0 errors" not in summary:
        print(f"FAIL: summary {summary!r}")
        failed = True
    for key, want in EXPECTED.items():
        missing = want - got[key]
        print(f"{key}: {len(want) - len(missing)}/{len(want)} expected facts present ({len(got[key])} in the graph)")
        for m in sorted(missing):
            print(f"  FAIL: missing {m}")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
