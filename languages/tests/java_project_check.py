#!/usr/bin/env python3
"""A small Java project (languages/tests/java_fixture, Maven layout) analysed
end to end by tessary-orchestrator into a scratch quor-server, through
java-parser, tessary-java-analyzer and java-resolve: its methods at their
lines, the files each file depends on, calls across files and the class
hierarchy. Exit status 1 lists what is missing.

    java_project_check.py --build BUILD_DIR
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))
import oracle_run  # noqa: E402

ROOT = "src/main/java/org/example/"
EXPECTED = {
    "methods": {(ROOT + "shop/Order.java", "totalCents", "20"), (ROOT + "shop/Order.java", "add", "14"),
                (ROOT + "app/Main.java", "main", "8"), (ROOT + "shop/model/Money.java", "format", "6"),
                (ROOT + "shop/DiscountedOrder.java", "DiscountedOrder", "6")},
    "depends": {(ROOT + "app/Main.java", ROOT + "shop/Order.java"),
                (ROOT + "app/Main.java", ROOT + "shop/DiscountedOrder.java"),
                (ROOT + "app/Main.java", ROOT + "shop/model/Item.java"),
                (ROOT + "app/Main.java", ROOT + "shop/model/Money.java"),
                (ROOT + "shop/Order.java", ROOT + "shop/model/Item.java"),
                (ROOT + "shop/Order.java", ROOT + "shop/model/Priced.java")},
    "calls": {("order.formatted", "formatted", ROOT + "shop/model/Priced.java"),
              ("format", "format", ROOT + "shop/model/Money.java"),
              ("<expr>.add", "add", ROOT + "shop/Order.java"),
              ("<expr>.pay", "pay", ROOT + "shop/Order.java"),
              ("DiscountedOrder", "DiscountedOrder", ROOT + "shop/DiscountedOrder.java"),
              ("Item", "Item", ROOT + "shop/model/Item.java"),
              ("order.totalCents", "totalCents", ROOT + "shop/Order.java"),
              ("super.totalCents", "totalCents", ROOT + "shop/Order.java"),
              ("item.totalCents", "totalCents", ROOT + "shop/model/Item.java"),
              ("Money.format", "format", ROOT + "shop/model/Money.java"),
              ("report", "report", ROOT + "app/Main.java")},
    "hierarchy": {("EXTENDS", "DiscountedOrder", "Order"), ("IMPLEMENTS", "Order", "Priced")},
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="tessary-java-project-")
    try:
        project = os.path.join(scratch, "project")
        shutil.copytree(os.path.join(HERE, "java_fixture"), project)
        server = oracle_run.Server(os.path.abspath(args.build), os.path.join(scratch, "server"))
        try:
            _, _, summary = oracle_run.analyze(os.path.abspath(args.build), project, server, 2,
                                               'root: .\ninclude: ["**/*.java"]\n')
            found = {
                "methods": set(server.rows('violation(F, N, L) :- node(X, "METHOD"), attr(X, "file", F), '
                                           'attr(X, "name", N), node_attr(X, "line", L).', ["F", "N", "L"])),
                "depends": set(server.rows('violation(A, B) :- edge(X, Y, "DEPENDS_ON"), attr(X, "file", A), '
                                           'attr(Y, "file", B).', ["A", "B"])),
                "calls": set(server.rows('violation(C, T, F) :- edge(X, Y, "CALLS"), node(X, "CALL"), '
                                         'attr(X, "name", C), attr(Y, "name", T), attr(Y, "file", F).',
                                         ["C", "T", "F"])),
                "hierarchy": {(t, a, b) for t in ("EXTENDS", "IMPLEMENTS") for a, b in server.rows(
                    f'violation(A, B) :- edge(X, Y, "{t}"), attr(X, "name", A), attr(Y, "name", B).', ["A", "B"])},
            }
        finally:
            server.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(summary)
    missing = [(k, sorted(v - found[k])) for k, v in EXPECTED.items() if v - found[k]]
    if not summary.startswith("Analyzed 6 files") or not summary.endswith(" 0 errors"):
        missing.append(("summary", summary))
    for what, rows in missing:
        print(f"missing {what}: {rows}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
