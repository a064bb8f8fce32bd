#!/usr/bin/python3
"""Share of a Cargo workspace's `use` bindings naming a workspace item that
the graph resolves (an IMPORTS_FROM edge from the binding).

Usage: workspace_uses.py SOCKET CRATE_NAME... [-v]

Bindings of files under crates/ count. A binding names a workspace item when its path starts with crate::, self::,
super:: or a workspace crate's name (its package name with "-" as "_").
Glob bindings (`use x::*`) are left out: they name no one item."""
import json
import sys

sys.path.insert(0, __file__.rsplit("/", 3)[0] + "/scripts")
from demo_client import Client  # noqa: E402


def main():
    verbose = "-v" in sys.argv
    args = [a for a in sys.argv[1:] if a != "-v"]
    client = Client(args[0], prefix="ws")
    client.call("hello", protocolVersion=2)
    roots = {"crate", "self", "super"} | {c.replace("-", "_") for c in args[1:]}
    rows = client.call("executeDatalog", source='violation(S, D) :- edge(S, D, "IMPORTS_FROM").',
                       explain=False).get("results", [])
    resolved = {r["bindings"]["S"] for r in rows}
    total = hit = 0
    misses = []
    for n in client.call("queryNodes", query={"nodeType": "IMPORT_BINDING"}).get("nodes", []):
        file = n.get("file") or ""
        if not (file.startswith("crates/") and file.endswith(".rs")):
            continue
        meta = json.loads(n.get("metadata") or "{}")
        path = meta.get("source", "")
        if n.get("name") == "*" or path.endswith("::*") or path.split("::")[0] not in roots:
            continue
        total += 1
        if n["id"] in resolved:
            hit += 1
        else:
            misses.append(f'{n["file"]}:{meta.get("line")} {path}')
    print(f"workspace use bindings: {hit} of {total} resolve ({hit / total if total else 1:.1%})")
    if verbose:
        for m in sorted(misses):
            print("   unresolved:", m)


if __name__ == "__main__":
    main()
