"""End to end over the Unix socket: session and database commands, commits,
reads and traversals, streamed queryNodes, snapshots, statistics, Datalog,
shutdown, restart and SIGTERM."""
import os
import signal
import time

from qclient import Server, commit, edge, node, run_main

N_FUNCS = 1200  # more than two chunks of 500 for the streamed queryNodes


def seed(c):
    nodes = [node(i, "FUNCTION", file="src/f%d.py" % (i % 3)) for i in range(1, N_FUNCS + 1)]
    nodes += [node(5000, "MODULE", name="mod", file="src/f0.py", exported=True, metadata='{"lang":"py"}')]
    # A node with a semantic id takes its id from that text.
    nodes += [node("sem#a", "SEM", name="a", file="src/f1.py", semanticId="sem#a")]
    nodes += [{"id": "6000", "nodeType": "http:route", "file": "src/f0.py"}]
    edges = [edge(i, i + 1) for i in range(1, 10)] + [edge(5000, 1, "CONTAINS"), edge(1, 3, "CALLS"),
                                                      edge(1, "sem#a", "REFS")]
    delta = commit(c, ["src/f0.py", "src/f1.py", "src/f2.py"], nodes, edges)
    assert delta["nodesAdded"] == N_FUNCS + 3, delta
    assert delta["changedFiles"] == ["src/f0.py", "src/f1.py", "src/f2.py"], delta
    assert set(delta["changedNodeTypes"]) == {"FUNCTION", "MODULE", "SEM", "http:route"}, delta
    assert set(delta["changedEdgeTypes"]) == {"CALLS", "CONTAINS", "REFS"}, delta


def check_session(c):
    hello = c.request("hello", protocolVersion=3, clientId="e2e")
    assert hello["protocolVersion"] == 3 and hello["serverVersion"] == "0.4.0", hello
    assert hello["features"][:4] == ["multiDatabase", "ephemeral", "semanticIds", "streaming"], hello
    assert c.request("ping") == {"pong": True, "version": "0.4.0"}
    assert c.request("currentDatabase") == {"database": "default", "mode": "rw"}
    assert c.request("cancelQuery") == {"error": "CancelQuery is only supported over WebSocket"}
    batch = c.request("beginBatch")
    assert batch["ok"] and batch["batchId"].startswith("batch-")
    assert c.request("beginBatch")["error"] == "Batch already in progress: " + batch["batchId"]
    assert c.request("abortBatch") == {"ok": True}
    assert c.request("abortBatch") == {"error": "No batch in progress"}


def check_reads(c):
    assert c.request("nodeCount") == {"count": N_FUNCS + 3}
    assert c.request("edgeCount") == {"count": 12}
    got = c.request("getNode", id="5000")["node"]
    assert got == {"id": "5000", "nodeType": "MODULE", "name": "mod", "file": "src/f0.py", "exported": True,
                   "metadata": '{"lang":"py"}'} or (got["id"] == "5000" and got["exported"] is True
                                                    and got["nodeType"] == "MODULE"), got
    assert c.request("getNode", id="999999") == {"node": None}
    assert c.request("nodeExists", id="1") == {"value": True}
    assert c.request("nodeExists", id="999999") == {"value": False}
    assert c.request("findByType", nodeType="MODULE") == {"ids": ["5000"]}
    assert c.request("findByType", nodeType="NOTHING") == {"ids": []}
    assert c.request("findByAttr", query={"nodeType": "MODULE", "name": "mod"}) == {"ids": ["5000"]}
    assert c.request("countNodesByType") == {"counts": {"FUNCTION": N_FUNCS, "MODULE": 1, "SEM": 1,
                                                        "http:route": 1}}
    assert c.request("countNodesByType", types=["MODULE"]) == {"counts": {"MODULE": 1}}
    assert c.request("countEdgesByType") == {"counts": {"CALLS": 10, "CONTAINS": 1, "REFS": 1}}
    files = c.request("queryNodesByFile", file="src/f0.py")["nodes"]
    assert {n["id"] for n in files} == {str(i) for i in range(3, N_FUNCS + 1, 3)} | {"5000", "6000"}, len(files)
    assert c.request("isEndpoint", id="6000") == {"value": True}
    assert c.request("isEndpoint", id="1") == {"value": False}
    assert c.request("getNodeIdentifier", id="1") == {"identifier": "n1"}
    assert c.request("getNodeIdentifier", id="999999") == {"identifier": None}


def check_edges_and_traversals(c, c2):
    # Protocol 3 names endpoints by semantic id; a client without hello gets decimals.
    out = c.request("getOutgoingEdges", id="1")["edges"]
    assert sorted((e["src"], e["dst"], e["edgeType"]) for e in out) == [("1", "2", "CALLS"), ("1", "3", "CALLS"),
                                                                       ("1", "sem#a", "REFS")], out
    out2 = c2.request("getOutgoingEdges", id="1", edgeTypes=["REFS"])["edges"]
    assert len(out2) == 1 and out2[0]["dst"].isdigit(), out2
    assert c2.request("getNode", id="sem#a")["node"]["id"] == out2[0]["dst"]
    out3 = c2.request("getOutgoingEdges", id="1", edgeTypes=["CALLS"])["edges"]
    assert sorted(e["dst"] for e in out3) == ["2", "3"], out3
    inc = c2.request("getIncomingEdges", id="1")["edges"]
    assert [(e["src"], e["edgeType"]) for e in inc] == [("5000", "CONTAINS")], inc
    by_type = c2.request("getEdgesByType", edgeType="CONTAINS")["edges"]
    assert [(e["src"], e["dst"]) for e in by_type] == [("5000", "1")], by_type
    assert len(c2.request("getAllEdges")["edges"]) == 12
    q = c2.request("queryEdges", id="2", direction="outgoing")
    assert [e["dst"] for e in q["edges"]] == ["3"], q
    assert sorted(c2.request("neighbors", id="1", edgeTypes=["CALLS"])["ids"]) == ["2", "3"]
    bfs = c2.request("bfs", startIds=["1"], maxDepth=3, edgeTypes=["CALLS"])["ids"]
    assert set(bfs) >= {"2", "3", "4"} and "6" not in bfs, bfs
    dfs = c2.request("dfs", startIds=["1"], maxDepth=2, edgeTypes=["CALLS"])["ids"]
    assert set(dfs) >= {"2", "3"} and "5" not in dfs, dfs
    fwd = c2.request("reachability", startIds=["8"], maxDepth=10, edgeTypes=["CALLS"])["ids"]
    assert set(fwd) == {"8", "9", "10"}, fwd
    reach = c2.request("reachability", startIds=["4"], maxDepth=10, edgeTypes=["CALLS"], backward=True)["ids"]
    assert "1" in reach and "6" not in reach, reach
    sub = c2.request("subgraph", entries=["1"], direction="forward", maxDepth=1)
    assert sub["ok"] is True and {n["id"] for n in sub["nodes"]} >= {"1", "2", "3"}, sub
    assert {e["dst"] for e in sub["edges"]} >= {"2", "3"}, sub
    # Node 2 is called from node 1 in src/f1.py.
    assert c2.request("findDependentFiles", id="2") == {"files": ["src/f1.py"]}


def check_streamed_query(c, c2):
    rid = c.send("queryNodes", query={"nodeType": "FUNCTION"})
    chunks = []
    while True:
        reply = c.recv()
        assert reply["requestId"] == rid, reply
        chunks.append(reply)
        if reply["done"]:
            break
    assert [ch["chunkIndex"] for ch in chunks] == list(range(len(chunks))), [ch["chunkIndex"] for ch in chunks]
    assert len(chunks) >= 3 and all(len(ch["nodes"]) <= 500 for ch in chunks), [len(ch["nodes"]) for ch in chunks]
    assert not any(ch["done"] for ch in chunks[:-1])
    ids = [n["id"] for ch in chunks for n in ch["nodes"]]
    assert len(ids) == N_FUNCS and len(set(ids)) == N_FUNCS
    # A hundred matches or fewer come as one NodeList even at protocol 3.
    few = c.request("queryNodes", query={"nodeType": "MODULE"})
    assert list(few) == ["nodes"] and len(few["nodes"]) == 1, few
    # Protocol 1 (no hello) is never streamed.
    whole = c2.request("queryNodes", query={"nodeType": "FUNCTION"})
    assert list(whole) == ["nodes"] and len(whole["nodes"]) == N_FUNCS


def check_snapshots(c):
    # Version 1 is the empty database; the flush publishes version 2.
    assert c.request("flush") == {"ok": True}
    snaps = c.request("listSnapshots")["snapshots"]
    assert snaps[0]["version"] == 1 and snaps[0]["totalNodes"] == 0, snaps
    assert c.request("findSnapshot", tagKey="release", tagValue="v1") == {"version": None}
    assert c.request("listSnapshots", filterTag="release") == {"snapshots": []}
    assert c.request("tagSnapshot", version=1, tags={"release": "v0"}) == {"ok": True}
    assert c.request("tagSnapshot", version=2, tags={"release": "v1"}) == {"ok": True}
    assert c.request("findSnapshot", tagKey="release", tagValue="v1") == {"version": 2}
    assert c.request("findSnapshot", tagKey="release", tagValue="v0") == {"version": 1}
    tagged = c.request("listSnapshots", filterTag="release")["snapshots"]
    assert tagged and tagged[0]["version"] == 1 and tagged[0]["tags"] == {"release": "v0"}, tagged
    diff = c.request("diffSnapshots", fromVersion=1, toVersion=2)["diff"]
    assert diff["fromVersion"] == 1 and diff["toVersion"] == 2, diff
    assert diff["addedNodeSegments"] >= 1 and diff["removedNodeSegments"] == 0, diff
    assert diff["statsFrom"] == {"totalNodes": 0, "totalEdges": 0}, diff
    assert diff["statsTo"] == {"totalNodes": N_FUNCS + 3, "totalEdges": 12}, diff
    swapped = c.request("diffSnapshots", fromVersion=2, toVersion=1)["diff"]
    assert swapped["removedNodeSegments"] == diff["addedNodeSegments"], swapped
    assert c.request("diffSnapshots", fromVersion=1, toVersion=10 ** 6)["error"].startswith("IO error")
    commit(c, ["src/new.py"], [node(7000, "CLASS", file="src/new.py")], [])


def check_stats(c):
    stats = c.request("getStats")
    assert len(stats) == 19 and list(stats)[0] == "nodeCount" and list(stats)[-1] == "shardDiagnostics", list(stats)
    assert stats["nodeCount"] == N_FUNCS + 4 and stats["queryCount"] > 10, stats
    assert isinstance(stats["memoryPercent"], float) and stats["shardDiagnostics"], stats
    ident = c.request("whoAreYou")
    assert ident["ok"] and ident["nodeCount"] == N_FUNCS + 4 and ident["fileCount"] == 1, ident


def check_datalog(c):
    rows = c.request("datalogQuery", query='node(X, "MODULE")')
    assert rows == {"results": [{"bindings": {"X": "5000"}}]}, rows
    bad = c.request("datalogQuery", query="node(X")
    assert bad["error"].startswith("Datalog query parse error: "), bad
    explained = c.request("datalogQuery", query='node(X, "MODULE")', explain=True)
    assert list(explained) == ["bindings", "stats", "profile", "explainSteps", "warnings"], explained
    assert explained["bindings"] == [{"X": "5000"}], explained
    violations = c.request("checkGuarantee", ruleSource='violation(X) :- node(X, "MODULE").')
    assert violations == {"violations": [{"bindings": {"X": "5000"}}]}, violations
    assert c.request("checkGuarantee", ruleSource='violation(X) :- node(X, "NONE").') == {"violations": []}
    program = 'calls(A, B) :- edge(A, B, "CALLS"), node(A, "FUNCTION").'
    legacy = c.request("executeDatalog", source=program, explain=True)
    assert {tuple(sorted(b.items())) for b in legacy["bindings"]} >= {(("A", "1"), ("B", "2"))}, legacy
    plain = c.request("executeDatalog", source=program)
    assert "results" in plain or "error" in plain, plain
    if "results" in plain:
        assert {"A": "1", "B": "3"} in [r["bindings"] for r in plain["results"]], plain
    # A cross join: the derive engine refuses to plan it; the query evaluator
    # (asked with explain) stops at the intermediate result limit.
    cross = c.request("datalogQuery", query="node(A, _), node(B, _)")
    assert cross == {"error": "derive engine error [E-PLAN-003]: plan: E-PLAN-003 (query): cross-join: literal "
                              "`node` shares no bound variable with the preceding body"}, cross
    limit = c.request("datalogQuery", query="node(A, _), node(B, _)", explain=True)
    assert limit == {"error": "Query exceeded intermediate result limit (100000)"}, limit


def check_databases(server):
    a = server.client()
    b = server.client()
    try:
        assert a.request("createDatabase", name="alpha") == {"ok": True, "databaseId": "alpha"}
        assert a.request("createDatabase", name="alpha")["code"] == "DATABASE_EXISTS"
        assert a.request("createDatabase", name="tmp1", ephemeral=True) == {"ok": True, "databaseId": "tmp1"}
        names = {d["name"]: d for d in a.request("listDatabases")["databases"]}
        assert {"default", "alpha", "tmp1"} <= set(names) and names["tmp1"]["ephemeral"] is True, names
        opened = a.request("openDatabase", name="alpha")
        assert opened == {"ok": True, "databaseId": "alpha", "mode": "rw", "nodeCount": 0, "edgeCount": 0}, opened
        commit(a, ["x.py"], [node(1, file="x.py"), node(2, file="x.py")], [edge(1, 2)])
        assert a.request("nodeCount") == {"count": 2}
        assert b.request("openDatabase", name="alpha", mode="ro")["mode"] == "ro"
        ro = b.request("commitBatch", changedFiles=[], nodes=[node(9)], edges=[])
        assert ro["code"] == "READ_ONLY_MODE", ro
        assert b.request("currentDatabase") == {"database": "alpha", "mode": "ro"}
        assert a.request("dropDatabase", name="alpha")["code"] == "DATABASE_IN_USE"
        assert b.request("openDatabase", name="tmp1")["ok"] is True
        assert b.request("openDatabase", name="nope")["code"] == "DATABASE_NOT_FOUND"
        assert b.request("currentDatabase") == {"database": None, "mode": None}
        # Its last connection gone, the ephemeral database went with it.
        assert "tmp1" not in {d["name"] for d in a.request("listDatabases")["databases"]}
        assert b.request("closeDatabase") == {"error": "No database currently open"}
        nodb = b.request("getNode", id="1")
        assert nodb["code"] == "NO_DATABASE_SELECTED", nodb
        assert a.request("closeDatabase") == {"ok": True}
        assert a.request("createDatabase", name="beta") == {"ok": True, "databaseId": "beta"}
        assert a.request("dropDatabase", name="beta") == {"ok": True}
        assert "beta" not in {d["name"] for d in a.request("listDatabases")["databases"]}
        # The ephemeral database goes with its last connection.
        assert a.request("createDatabase", name="tmp2", ephemeral=True)["ok"] is True
        e = server.client()
        assert e.request("openDatabase", name="tmp2")["ok"] is True
        commit(e, [], [node(1)], [])
        e.close()
        for _ in range(200):
            if "tmp2" not in {d["name"] for d in a.request("listDatabases")["databases"]}:
                break
            time.sleep(0.02)
        else:
            raise AssertionError("ephemeral database outlived its connections")
    finally:
        a.close()
        b.close()


def first_run(server):
    server.start(extra=["--metrics", "--federate"])
    c = server.client()
    c2 = server.client(hello=None)
    seed(c)
    check_session(c)
    check_reads(c)
    check_edges_and_traversals(c, c2)
    check_streamed_query(c, c2)
    check_snapshots(c)
    check_stats(c)
    check_datalog(c)
    check_databases(server)
    assert c.request("shutdown") == {"ok": True}
    assert server.wait_exit() == 0
    assert "Flushed database 'default'" in server.log(), server.log()


def restart_keeps_data(server):
    server.start()
    c = server.client()
    assert c.request("nodeCount") == {"count": N_FUNCS + 4}
    # Named databases are not registered again at start-up: only "default" is.
    assert c.request("openDatabase", name="alpha")["code"] == "DATABASE_NOT_FOUND"
    assert c.request("openDatabase", name="default")["ok"] is True
    # Committed but never flushed: SIGTERM flushes it.
    commit(c, ["late.py"], [node(8000, file="late.py")], [])
    c.close()


def sigterm_flushes(server, sig):
    registry = [l.split(" at ", 1)[1].strip() for l in server.log().splitlines() if "registered shard at" in l]
    assert registry and os.path.exists(registry[-1]), server.log()
    server.signal(sig)
    assert server.wait_exit() == 0, server.log()
    text = server.log()
    assert "Received signal %d, flushing..." % sig in text and "Flushed database 'default'" in text, text
    assert "Exiting" in text and "Federation: unregistered shard" in text, text
    assert not os.path.exists(server.sock) and not os.path.exists(registry[-1])


def main(binary):
    server = Server(binary)
    try:
        first_run(server)
        restart_keeps_data(server)
        server.kill()  # the commit above is acknowledged: make sure it survives below
        server.start(extra=["--federate"])
        c = server.client()
        commit(c, ["late2.py"], [node(8001, file="late2.py")], [])
        c.close()
        sigterm_flushes(server, signal.SIGTERM)
        server.start(extra=["--federate"])
        c = server.client()
        assert c.request("nodeExists", id="8000") == {"value": True}
        assert c.request("nodeExists", id="8001") == {"value": True}
        c.close()
        sigterm_flushes(server, signal.SIGINT)
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_main(main)
