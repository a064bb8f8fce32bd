"""End to end through the real server: the derive engine's commands.

Queries, guarantee checks, what-if simulation and explanations answer from
the derive engine; materializeDatalog writes stamped edges, keeps its result
across a restart through the durable pin, and stops on its deadline; the
iteration cap, a WebSocket cancel and a disconnect mid-query give their codes
or free the database; a left-recursive reachability over a committed tree of
100,000 nodes returns every reached node.

The sanitizer build runs the unoptimised server, where committing and
querying the 100,000-node tree takes minutes; it sets QUOR_E2E_DERIVE_TREE to
a smaller tree. Every command and check stays the same, and the reachability
rounds of a 20,000-node tree still grow past the row counts where the index
joins (64 rows) and the parallel row loops (1,024 rows) take over, so the
same strategies run; the optimised build keeps the 100,000-node tree.
"""
import asyncio
import json
import os
import random
import time

import websockets

from qclient import Server, Client, commit, edge, node, pack, unpack, run_main

TREE = int(os.environ.get("QUOR_E2E_DERIVE_TREE", "100000"))
# Replies over the 100,000-node tree can take well over the client's default
# 20 s in the unoptimised sanitizer tree on a busy machine.
REPLY_TIMEOUT = 180
REACH = ('reach(Y) :- node(R, "ROOT"), edge(R, Y, "CALLS").\n'
         'reach(Y) :- reach(X), edge(X, Y, "CALLS").')


def seed_tree(c):
    """A random recursive tree: node 0 is the ROOT, every later node a child of
    an earlier one, committed in file batches."""
    rng = random.Random(5)
    parent = [0] + [rng.randrange(i) for i in range(1, TREE)]
    batch = 10_000
    for start in range(0, TREE, batch):
        ids = range(start, min(TREE, start + batch))
        f = "src/t%d.py" % (start // batch)
        nodes = [node(i, "ROOT" if i == 0 else "FUNCTION", file=f) for i in ids]
        edges = [edge(parent[i], i) for i in ids if i > 0]
        commit(c, [f], nodes, edges)
    return parent


def check_queries(c, parent):
    rows = c.request("executeDatalog", source=REACH)
    assert "results" in rows, rows
    reached = {r["bindings"]["Y"] for r in rows["results"]}
    assert len(reached) == TREE - 1 and "0" not in reached, len(reached)

    # A bare query evaluates its literals as one body and binds all of them.
    q = c.request("datalogQuery", query='node(X, "ROOT"), edge(X, Y, "CALLS"), edge(Y, Z, "CALLS")')
    assert q["results"] and set(q["results"][0]["bindings"]) == {"X", "Y", "Z"}, q
    # Only the tuples that agree with the query atom's constants answer it.
    sel = c.request("executeDatalog", source='p("0", Y) :- edge(X, Y, "CALLS"), node(X, "ROOT").\n'
                                              'p(X, Y) :- edge(X, Y, "CALLS"), node(X, "FUNCTION").')
    kids = sum(1 for i in range(1, TREE) if parent[i] == 0)
    assert len(sel["results"]) == kids and all(set(r["bindings"]) == {"Y"} for r in sel["results"]), sel
    viol = c.request("checkGuarantee", ruleSource='violation(X) :- node(X, "ROOT").')
    assert viol == {"violations": [{"bindings": {"X": "0"}}]}, viol
    bad = c.request("checkGuarantee", ruleSource="violation(X) :- node(X")
    assert bad["error"].startswith("derive engine error [E-PARSE-001]: parse: E-PARSE-001 at 0: "), bad
    binding = c.request("executeDatalog", source="p(X) :- q(X). p(X, Y) :- q(X), q(Y).")
    assert binding == {"error": "derive engine error [E-BIND-002]: binding: E-BIND-002: predicate 'p' already "
                                "bound at arity 1 but a clause binds it at arity 2"}, binding


def check_sim_and_explain(c):
    sim = c.request("simDatalog", source=REACH, predicate="reach",
                    nodes=[{"id": "900001", "nodeType": "FUNCTION"}],
                    edges=[{"src": "0", "dst": "900001", "edgeType": "CALLS"}])
    assert sim == {"rows": [["900001"]]}, sim
    assert c.request("simDatalog", source=REACH, predicate="reach") == {"rows": []}
    bad = c.request("simDatalog", source=REACH, predicate="reach", nodes=[{"id": "-1", "nodeType": "F"}])
    assert bad == {"error": 'sim: node id must be a decimal u128 string, got "-1"'}, bad
    bad = c.request("simDatalog", source=REACH, predicate="reach", edges=[{"src": "1", "dst": "x", "edgeType": "E"}])
    assert bad == {"error": 'sim: edge dst id must be a decimal u128 string, got "x"'}, bad

    small = ('d(Y) :- node(R, "ROOT"), edge(R, Y, "CALLS").\n'
             'g(X) :- node(X, "ROOT"), \\+ edge(X, "123456789", "CALLS").')
    direct = c.request("executeDatalog", source=small)["results"][0]["bindings"]["Y"]
    why = c.request("explainDatalogFact", source=small, predicate="d", key=[direct])
    w = why["witness"]
    assert len(w["ruleAstHash"]) == 64 and [f["predicate"] for f in w["body"]] == ["node", "edge"], why
    assert w["body"][1]["tuple"] == ["0", direct, "CALLS"], why
    assert c.request("explainDatalogFact", source=small, predicate="d", key=["123456789"]) == {"witness": None}
    gap = c.request("explainDatalogGap", source=small, predicate="d", key=["123456789"])
    g = gap["witness"]
    assert g["failingPredicate"] == "edge" and g["failingIsNegative"] is False, gap
    assert g["satisfied"] == [{"predicate": "node", "tuple": ["0", "ROOT"]}], gap
    assert c.request("explainDatalogGap", source=small, predicate="d", key=[direct]) == {"witness": None}
    unknown = c.request("explainDatalogGap", source="@stdlib/nope", predicate="d", key=[])
    assert unknown["error"].startswith(
        'derive engine pack resolution error [E-MAT-007]: unknown stdlib pack "@stdlib/nope"; known packs: '), unknown


MAT = ('@materialize(edge_type = "REACHES", meta(root))\n'
       'reaches(R, Y, T) :- node(R, "ROOT"), edge(R, Y, "CALLS"), attr(R, "type", T).')


def check_materialize(c):
    first = c.request("materializeDatalog", source=MAT)
    assert "count" in first and first["count"] > 0, first
    assert c.request("materializeDatalog", source=MAT) == {"count": 0}
    out = c.request("getOutgoingEdges", id="0", edgeTypes=["REACHES"])["edges"]
    assert len(out) == first["count"], out
    meta = json.loads(out[0]["metadata"])
    assert list(meta) == ["_source", "_generation", "root"] and meta["root"] == "ROOT", meta
    bad = c.request("materializeDatalog", source="@materialize(mode = additive) p(X, Y) :- edge(X, Y, \"CALLS\").")
    assert bad == {"error": "derive engine materialize error [E-MAT-001]: materialize: E-MAT-001: @materialize "
                            "on predicate 'p' is missing the required edge_type= key"}, bad
    return first["count"]


def check_iteration_cap(c):
    chain = 10_001
    nodes = [node(1_000_000 + i, "CHAIN", file="src/chain.py") for i in range(chain + 1)]
    edges = [edge(1_000_000 + i, 1_000_001 + i, "NEXT") for i in range(chain)]
    commit(c, ["src/chain.py"], nodes, edges)
    capped = c.request("executeDatalog", source='r(Y) :- edge("1000000", Y, "NEXT"). r(Y) :- r(X), edge(X, Y, "NEXT").')
    assert capped == {"error": 'derive engine error [E-EXEC-002]: exec: E-EXEC-002 (stratum 0): stratum did not '
                               'reach fixpoint within 10000 iterations (predicates ["r"])'}, capped


# A slow recursive program: one chain link per round, each joined with every
# node of the chain's file.
SLOW = ('s(Y) :- edge("1000000", Y, "NEXT").\n'
        's(Y) :- s(X), edge(X, Y, "NEXT"), attr(Y, "file", F), attr(Z, "file", F), neq(Z, Y).')
SLOW_MAT = SLOW + '\n@materialize(edge_type = "SLOW") sm(Y, Y) :- s(Y).'


async def ws_cancel(server):
    async with websockets.connect("ws://127.0.0.1:%d" % server.ws_port, max_size=None) as conn:
        for i, cmd in enumerate([{"cmd": "hello", "protocolVersion": 3}, {"cmd": "openDatabase", "name": "default"}]):
            await conn.send(pack(dict(cmd, requestId="s%d" % i)))
            r = unpack(await asyncio.wait_for(conn.recv(), 10))
            assert "error" not in r, r
        await conn.send(pack({"requestId": "slow", "cmd": "executeDatalog", "source": SLOW}))
        await asyncio.sleep(0.5)
        await conn.send(pack({"requestId": "stop", "cmd": "cancelQuery"}))
        replies = {}
        while len(replies) < 2:
            r = unpack(await asyncio.wait_for(conn.recv(), 60))
            replies[r["requestId"]] = r
        assert replies["stop"] == {"requestId": "stop", "ok": True}, replies
        err = replies["slow"]["error"]
        assert err.startswith("derive engine error [E-EXEC-003]: exec: E-EXEC-003 (stratum "), err
        assert err.endswith("query cancelled by client (disconnect or explicit cancel)"), err


def check_disconnect(server):
    c = Client(server.sock, timeout=REPLY_TIMEOUT)
    c.request("hello", protocolVersion=3)
    c.send("executeDatalog", source=SLOW)
    time.sleep(0.5)
    c.close()
    # The watcher raises the cancel flag; the evaluation stops and frees the
    # database, so an exclusive request gets through promptly.
    other = server.client()
    other.sock.settimeout(REPLY_TIMEOUT)
    start = time.time()
    assert other.request("flush") == {"ok": True}
    assert time.time() - start < 15, time.time() - start
    other.close()


def main(binary):
    server = Server(binary)
    try:
        server.start(ws=True)
        c = server.client()
        c.sock.settimeout(REPLY_TIMEOUT)
        hello = c.request("hello", protocolVersion=3)
        assert hello["features"] == ["multiDatabase", "ephemeral", "semanticIds", "streaming", "datalogDerive"], hello
        parent = seed_tree(c)
        check_queries(c, parent)
        check_sim_and_explain(c)
        added = check_materialize(c)
        check_iteration_cap(c)
        asyncio.run(ws_cancel(server))
        check_disconnect(server)
        # The store changed since the first write-back: this run pins the
        # current state.
        assert c.request("materializeDatalog", source=MAT) == {"count": 0}
        c.close()

        # A restart on an unchanged store reuses the pin.
        server.signal(15)
        server.wait_exit()
        server.start()
        c = server.client()
        c.sock.settimeout(REPLY_TIMEOUT)
        assert c.request("materializeDatalog", source=MAT) == {"count": 0}
        assert "derive durable pin HIT for program" in server.log(), server.log()
        assert len(c.request("getOutgoingEdges", id="0", edgeTypes=["REACHES"])["edges"]) == added
        c.close()
        server.signal(15)
        server.wait_exit()

        # The materialize deadline, from the environment.
        os.environ["QUOR_MATERIALIZE_DEADLINE_SECS"] = "+1"
        try:
            server.start()
        finally:
            del os.environ["QUOR_MATERIALIZE_DEADLINE_SECS"]
        c = server.client()
        c.sock.settimeout(REPLY_TIMEOUT)
        late = c.request("materializeDatalog", source=SLOW_MAT)
        assert late["error"].startswith("derive engine materialize error [E-EXEC-001]: exec: E-EXEC-001 (stratum "), late
        assert late["error"].endswith("wall-clock deadline exceeded"), late
        c.close()
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_main(main)
