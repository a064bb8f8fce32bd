#!/usr/bin/python3
"""Precision and recall of the graph on a gold set of hand-checked facts.

Usage: measure.py SOCKET GOLD.tsv [PROJECT_ROOT_IN_GRAPH_PREFIX]

GOLD.tsv: one fact a line, tab-separated:
    kind  source_file  source_line  source_name  target[,target...]
kind is "call" (CALL -> FUNCTION over CALLS), "import" (Rust IMPORT_BINDING
or Ruby IMPORT -> its target over IMPORTS_FROM), "inherit" (Ruby CLASS ->
superclass over EXTENDS) or "implements" (Rust STRUCT/ENUM -> TRAIT over
IMPLEMENTS). A target is "file:line" (the target node's file and line), or
"file" alone for a module. Several targets are equivalent answers (a class
reopened in two places). Lines starting with "#" are comments.

For each fact the source node is the node of the kind's type in that file
at that line with that name. A fact is recalled when one of the graph's
edges from the source reaches a gold target; precision counts the graph's
edges from the gold facts' sources that reach a gold target of their
source (the union over the facts of one source: a type implementing two
traits has two facts, and each of its edges is counted once).
"""
import json
import sys

sys.path.insert(0, __file__.rsplit("/", 3)[0] + "/scripts")
from demo_client import Client  # noqa: E402

KINDS = {
    "call": (["CALL"], "CALLS"),
    "import": (["IMPORT_BINDING", "IMPORT"], "IMPORTS_FROM"),
    "inherit": (["CLASS"], "EXTENDS"),
    "implements": (["STRUCT", "ENUM"], "IMPLEMENTS"),
}
TARGET_TYPES = ["FUNCTION", "MODULE", "CLASS", "STRUCT", "ENUM", "TRAIT", "TYPE_ALIAS", "VARIABLE", "VARIANT",
                "IMPORT_BINDING", "TYPE_SIGNATURE"]


def main():
    client = Client(sys.argv[1], prefix="gold")
    client.call("hello", protocolVersion=2)  # whole replies, no chunks
    facts = []
    for raw in open(sys.argv[2]):
        if not raw.strip() or raw.startswith("#"):
            continue
        kind, file, line, name, targets = raw.rstrip("\n").split("\t")[:5]
        facts.append((kind, file, int(line), name, set(targets.split(","))))
    nodes = {}
    for t in sorted({t for k in KINDS.values() for t in k[0]} | set(TARGET_TYPES)):
        for n in client.call("queryNodes", query={"nodeType": t}).get("nodes", []):
            meta = json.loads(n.get("metadata") or "{}")
            nodes[n["id"]] = (t, n.get("name"), n.get("file"), meta.get("line", 0))
    stats = {}
    for kind, (src_types, edge_type) in KINDS.items():
        if not any(f[0] == kind for f in facts):
            continue
        rows = client.call("executeDatalog", source='violation(S, D) :- edge(S, D, "%s").' % edge_type,
                           explain=False).get("results", [])
        out = {}
        for row in rows:
            out.setdefault(row["bindings"]["S"], []).append(row["bindings"]["D"])
        found = correct = edges = 0
        missed = []
        missing_source = []
        kind_facts = [f for f in facts if f[0] == kind]
        # A source of several facts (a type implementing two traits) has
        # their targets as its right answers; its edges count once.
        right = {}
        for _, file, line, name, targets in kind_facts:
            right.setdefault((file, line, name), set()).update(targets)

        def reaches(d, targets):
            t, n, fl, ln = nodes.get(d, (None, None, None, None))
            return fl is not None and (f"{fl}:{ln}" in targets or (t == "MODULE" and fl in targets))

        def sources_of(file, line, name):
            return [i for i, (t, n, fl, ln) in nodes.items()
                    if t in src_types and fl == file and ln == line and n == name]

        for (file, line, name), targets in right.items():
            for s in sources_of(file, line, name):
                for d in out.get(s, []):
                    edges += 1
                    correct += reaches(d, targets)
        for f in kind_facts:
            _, file, line, name, targets = f
            sources = sources_of(file, line, name)
            if not sources:
                missing_source.append(f)
            hit = any(reaches(d, targets) for s in sources for d in out.get(s, []))
            found += hit
            if not hit:
                missed.append((f[1], f[2], f[3], [nodes.get(d, (None, None, "?", 0))[2:] for s in sources
                                                  for d in out.get(s, [])]))
        total = sum(1 for f in facts if f[0] == kind)
        precision = correct / edges if edges else 1.0
        recall = found / total if total else 1.0
        stats[kind] = (total, precision, recall, len(missing_source))
        print(f"{kind:10} facts {total:4}  precision {precision:6.1%}  recall {recall:6.1%}  "
              f"(edges {edges}, correct {correct}, sources not found {len(missing_source)})")
        for f in missing_source[:3]:
            print("   no source node:", f[:4])
        if "-v" in sys.argv:
            for m in missed:
                print("   missed:", m)
    return stats


if __name__ == "__main__":
    main()
