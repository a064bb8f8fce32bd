#!/usr/bin/python3
"""Decodes encoded replies with python3-msgpack and checks their keys, key
order, value types and values against expectations written here.

Usage: reply_decode_check.py DIR
DIR holds one file NAME.msgpack per reply case (written by
reply_python_decode_test). Exits 0 when every case matches and every case
named here is present, 1 otherwise, listing each mismatch.
"""

import os
import sys

import msgpack


class M(list):
    """A map whose keys must come in exactly this order."""

    def __init__(self, *pairs):
        super().__init__(pairs)


class U(dict):
    """A map whose keys are data: any order is acceptable."""


class Decoded(list):
    """A decoded map: its (key, value) pairs in wire order."""


def same(got, exp, path, errors):
    if isinstance(exp, (M, U)):
        if not isinstance(got, Decoded):
            errors.append(f"{path}: expected a map, got {got!r}")
            return
        keys = [k for k, _ in got]
        if isinstance(exp, M):
            want = [k for k, _ in exp]
            if keys != want:
                errors.append(f"{path}: keys {keys} != {want}")
                return
            for (k, v), (_, e) in zip(got, exp):
                same(v, e, f"{path}.{k}", errors)
        else:
            if len(set(keys)) != len(keys) or set(keys) != set(exp):
                errors.append(f"{path}: keys {sorted(keys)} != {sorted(exp)}")
                return
            for k, v in got:
                same(v, exp[k], f"{path}.{k}", errors)
        return
    if isinstance(exp, list):
        if isinstance(got, Decoded) or not isinstance(got, list) or len(got) != len(exp):
            errors.append(f"{path}: expected {exp!r}, got {got!r}")
            return
        for i, (g, e) in enumerate(zip(got, exp)):
            same(g, e, f"{path}[{i}]", errors)
        return
    # bool is an int in Python, so the types are compared exactly.
    if type(got) is not type(exp) or got != exp:
        errors.append(f"{path}: expected {exp!r} ({type(exp).__name__}), "
                      f"got {got!r} ({type(got).__name__})")


def ok():
    return ("ok", True)


RID = ("requestId", "r1")
FIVE_BILLION = 5_000_000_000

FULL_NODE = M(("id", "42"), ("semanticId", "a.rs->FUNCTION->f"), ("nodeType", "FUNCTION"),
              ("name", "f"), ("file", "a.rs"), ("exported", True), ("metadata", '{"k":1}'))
MIN_NODE = M(("id", "7"), ("exported", False))
EMPTY_NAME_NODE = M(("id", "8"), ("name", ""), ("exported", False), ("metadata", "{}"))
TYPED_EDGE = M(("src", "1"), ("dst", "2"), ("edgeType", "CALLS"))
META_EDGE = M(("src", "1"), ("dst", "3"), ("edgeType", "IMPORTS_FROM"), ("metadata", '{"x":true}'))
BARE_EDGE = M(("src", "4"), ("dst", "5"))
EDGE_FACT = M(("predicate", "edge"), ("tuple", ["1", "2"]))


def delta(files, added, removed, eadded, eremoved, ntypes, etypes):
    return M(("changedFiles", files), ("nodesAdded", added), ("nodesRemoved", removed),
             ("edgesAdded", eadded), ("edgesRemoved", eremoved), ("changedNodeTypes", ntypes),
             ("changedEdgeTypes", etypes))


def totals(nodes, edges):
    return M(("totalNodes", nodes), ("totalEdges", edges))


def diff(values, stats_from, stats_to):
    keys = ["fromVersion", "toVersion", "addedNodeSegments", "removedNodeSegments",
            "addedEdgeSegments", "removedEdgeSegments"]
    return M(*zip(keys, values), ("statsFrom", stats_from), ("statsTo", stats_to))


SHARD_300 = M(("shardId", 300), ("nodeCount", 128), ("edgeCount", 65536),
              ("writeBufferNodes", 1), ("writeBufferEdges", 2), ("compacted", True),
              ("l0NodeSegmentCount", 3), ("l0EdgeSegmentCount", 4), ("l1NodeRecords", 5),
              ("l1EdgeRecords", 6), ("tombstoneNodeCount", 7), ("tombstoneEdgeCount", 8),
              ("hasL1ByType", True), ("hasL1ByFile", False), ("hasL1ByName", True),
              ("l1ByTypeKeys", 9), ("l1ByFileKeys", 10), ("l1ByNameKeys", 11),
              ("hasL1EdgeTypeIndex", False))


def stats(values, memory, slow, shards):
    counters = ["nodeCount", "edgeCount", "deltaSize", "diskBytes"]
    metrics = ["queryCount", "slowQueryCount", "queryP50Ms", "queryP95Ms", "queryP99Ms",
               "flushCount", "lastFlushMs", "lastFlushNodes", "lastFlushEdges"]
    tail = ["timedOutCount", "cancelledCount", "uptimeSecs"]
    pairs = list(zip(counters, values[0:4])) + [("memoryPercent", memory)]
    pairs += list(zip(metrics, values[4:13])) + [("topSlowQueries", slow)]
    pairs += list(zip(tail, values[13:16])) + [("shardDiagnostics", shards)]
    return pairs


EXPECTED = {
    "hello": M(RID, ok(), ("protocolVersion", 3), ("serverVersion", "0.1.0"),
               ("features", ["datalogDerive", "streaming"])),
    "database_created": M(ok(), ("databaseId", "db1")),
    "database_opened_large_counts": M(RID, ok(), ("databaseId", "db1"), ("mode", "rw"),
                                      ("nodeCount", FIVE_BILLION), ("edgeCount", 70000)),
    "database_list": M(("databases", [
        M(("name", "default"), ("ephemeral", False), ("nodeCount", 300), ("edgeCount", 0),
          ("connectionCount", 2)),
        M(("name", "tmp"), ("ephemeral", True), ("nodeCount", 0), ("edgeCount", 0),
          ("connectionCount", 0))])),
    "current_database_none": M(("database", None), ("mode", None)),
    "current_database": M(("database", "default"), ("mode", "rw")),
    "coded_error": M(RID, ("error", "No database selected"), ("code", "NO_DATABASE_SELECTED")),
    "batch_committed": M(ok(), ("delta", delta(["a.rs"], 2, 1, 300, 0, ["FUNCTION"], []))),
    "batch_committed_nothing_changed": M(ok(), ("delta", delta([], 0, 0, 0, 0, [], []))),
    "edges_deleted": M(ok(), ("deleted", 128)),
    "nodes_deleted": M(ok(), ("deletedNodes", 65536), ("deletedOutgoingEdges", 4294967296)),
    "ok_empty_request_id": M(("requestId", ""), ok()),
    "ok": M(ok()),
    "error_without_code": M(("error", "Invalid request: missing field `cmd`")),
    "node_missing": M(("requestId", "r7"), ("node", None)),
    "node": M(("node", FULL_NODE)),
    "node_chunk_first": M(RID, ("nodes", [MIN_NODE]), ("done", False), ("chunkIndex", 0)),
    "node_chunk_last": M(RID, ("nodes", []), ("done", True), ("chunkIndex", 300)),
    "node_list": M(("nodes", [FULL_NODE, MIN_NODE, EMPTY_NAME_NODE])),
    "edge_list": M(("edges", [TYPED_EDGE, META_EDGE, BARE_EDGE])),
    "id_list_empty": M(("ids", [])),
    "id_list": M(("ids", ["1", "340282366920938463463374607431768211455"])),
    "flag": M(("value", True)),
    "count_large": M(("count", FIVE_BILLION)),
    "counts_empty": M(("counts", U())),
    "counts": M(("counts", U(CLASS=2, FUNCTION=300))),
    "pong": M(RID, ("pong", True), ("version", "0.1.0")),
    "violations_empty_bindings": M(("violations", [M(("bindings", U()))])),
    "identifier_none": M(("identifier", None)),
    "identifier": M(("identifier", "a.rs->FUNCTION->f")),
    "datalog_results": M(("results", [M(("bindings", U(X="1", Y="b")))])),
    "explained_results": M(
        ("bindings", [U(X="1")]),
        ("stats", M(("nodesVisited", 1), ("edgesTraversed", 2), ("findByTypeCalls", 3),
                    ("getNodeCalls", 4), ("outgoingEdgeCalls", 5), ("incomingEdgeCalls", 6),
                    ("allEdgesCalls", 7), ("bfsCalls", 8), ("totalResults", 9),
                    ("ruleEvaluations", 10), ("intermediateCounts", [3, 300]))),
        ("profile", M(("totalDurationUs", 1000), ("predicateTimes", U(edge=20)),
                      ("ruleEvalTimeUs", 300), ("projectionTimeUs", 5))),
        ("explainSteps", [
            M(("step", 0), ("operation", "scan"), ("predicate", "node"),
              ("args", ["X", "FUNCTION"]), ("resultCount", 2), ("durationUs", 15),
              ("details", None)),
            M(("step", 1), ("operation", "join"), ("predicate", "edge"), ("args", []),
              ("resultCount", 1), ("durationUs", 5), ("details", "hash join"))]),
        ("warnings", ["slow"])),
    "fact_explanation_none": M(("witness", None)),
    "fact_explanation": M(("witness", M(("ruleAstHash", "abc"), ("body", [EDGE_FACT])))),
    "sim_rows": M(("rows", [["1", "a"], []])),
    "gap_explanation_none": M(("witness", None)),
    "gap_explanation": M(("witness", M(("ruleAstHash", "h"), ("satisfied", [EDGE_FACT]),
                                       ("failingPredicate", "node"),
                                       ("failingIsNegative", True)))),
    "cypher_result": M(("columns", ["a", "b"]),
                       ("rows", [[1, -1], [-33, 1.0], ["x", None],
                                 [True, M(("a", [2, -129]), ("b", 1))]]),
                       ("rowCount", 4)),
    "batch_started": M(ok(), ("batchId", "batch-1")),
    "snapshot_version_none": M(("version", None)),
    "snapshot_version": M(("version", 300)),
    "snapshot_list": M(("snapshots", [
        M(("version", 1), ("createdAt", 1_700_000_000_000), ("tags", U(release="v1")),
          ("totalNodes", 10), ("totalEdges", 20)),
        M(("version", 2), ("createdAt", 0), ("tags", U()), ("totalNodes", 0),
          ("totalEdges", 0))])),
    "snapshot_diff_zero": M(("diff", diff([0] * 6, totals(0, 0), totals(0, 0)))),
    "snapshot_diff": M(("diff", diff([3, 5, 2, 1, 4, 0], totals(10, 20), totals(128, 300)))),
    "file_list": M(("files", ["a.rs", "b.rs"])),
    "subgraph": M(ok(), ("nodes", [MIN_NODE]), ("edges", [TYPED_EDGE]), ("frontier", [])),
    "identity": M(ok(), ("root", "/p"), ("fileCount", 12), ("nodeCount", FIVE_BILLION),
                  ("edgeCount", 7), ("analyzerVersion", "1.0"), ("serverVersion", "0.1.0"),
                  ("federated", False)),
    "stats": M(RID, *stats([FIVE_BILLION, 300, 0, 70000, 12, 1, 2, 99, 150, 0, 0, 0, 0, 0, 1,
                            3600], 42.5,
                           [M(("operation", "GetNode"), ("durationMs", 150),
                              ("timestampMs", 70000))],
                           [SHARD_300])),
    "stats_without_database_or_metrics": M(*stats([0] * 16, 0.0, [], [])),
}


def main():
    directory = sys.argv[1]
    errors = []
    present = {f[:-len(".msgpack")] for f in os.listdir(directory) if f.endswith(".msgpack")}
    for name in sorted(present - EXPECTED.keys()):
        errors.append(f"{name}: no expectation for this case")
    for name in sorted(EXPECTED.keys() - present):
        errors.append(f"{name}: case missing")
    for name in sorted(present & EXPECTED.keys()):
        with open(os.path.join(directory, name + ".msgpack"), "rb") as f:
            data = f.read()
        try:
            got = msgpack.unpackb(data, raw=False, object_pairs_hook=Decoded, strict_map_key=True)
        except Exception as e:  # any decoder complaint is a failure of the case
            errors.append(f"{name}: does not decode: {e}")
            continue
        same(got, EXPECTED[name], name, errors)
    for e in errors:
        print(e)
    print(f"{len(present)} replies decoded, {len(errors)} mismatches")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
