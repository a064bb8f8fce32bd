#!/usr/bin/python3
"""Shows what an `analyze` run left in the graph: two Datalog queries and one
Cypher query through quor-server's socket. Usage: query_graph.py SOCKET_PATH"""
import sys

from demo_client import Client

# The file-to-file dependencies that the server's rule packs derived.
DATALOG = ('violation(From, To) :- edge(A, B, "DEPENDS_ON"), attr(A, "file", From), attr(B, "file", To), '
           'neq(From, To).')
# Calls resolved into another file of the project, in every language: a
# CALL node's CALLS edge to what it reaches.
CALLS = ('violation(From, Call, To, Target) :- edge(C, T, "CALLS"), node(C, "CALL"), attr(C, "file", From), '
         'attr(C, "name", Call), attr(T, "file", To), attr(T, "name", Target), neq(From, To).')
CYPHER = "MATCH (m:MODULE)-[:CONTAINS]->(f:FUNCTION) RETURN m.file, f.name ORDER BY m.file, f.name LIMIT 25"
SHOWN = 15


def main():
    client = Client(sys.argv[1], prefix="q")
    client.call("hello", protocolVersion=3)

    print(f"Datalog: {DATALOG}")
    reply = client.call("executeDatalog", source=DATALOG, explain=False)
    if "error" in reply:
        print(f"  error: {reply['error']}")
    else:
        rows = sorted({(r["bindings"]["From"], r["bindings"]["To"]) for r in reply["results"]})
        for source, target in rows[:SHOWN]:
            print(f"  {source} -> {target}")
        more = f", {SHOWN} shown" if len(rows) > SHOWN else ""
        print(f"  ({len(rows)} file dependencies{more})")

    print(f"Datalog: {CALLS}")
    reply = client.call("executeDatalog", source=CALLS, explain=False)
    if "error" in reply:
        print(f"  error: {reply['error']}")
    else:
        # Built-in and runtime targets live in pseudo files such as "<builtin>".
        rows = sorted({tuple(r["bindings"][k] for k in ("From", "Call", "To", "Target"))
                       for r in reply["results"] if not r["bindings"]["To"].startswith("<")})
        for source, call, target_file, target in rows[:SHOWN]:
            print(f"  {source}: {call}() -> {target} in {target_file}")
        more = f", {SHOWN} shown" if len(rows) > SHOWN else ""
        print(f"  ({len(rows)} calls across files{more})")

    print(f"Cypher: {CYPHER}")
    reply = client.call("cypherQuery", query=CYPHER)
    if "error" in reply:
        print(f"  error: {reply['error']}")
        return
    print("  " + " | ".join(reply["columns"]))
    for row in reply["rows"]:
        print("  " + " | ".join(str(cell) for cell in row))


if __name__ == "__main__":
    main()
