#!/usr/bin/python3
"""Request byte vectors for the request decoder tests.

python3-msgpack encodes every request independently of the server's own code;
values that need a particular encoding (integer widths, bin keys, invalid
UTF-8, truncation, duplicate keys) are spliced in as raw bytes. Each output
line is one JSON object: {"name", "hex", "ok": expected decode} or
{"name", "hex", "error": expected text}. The expected decode is
{"cmd": wire name, "fields": {...}, "requestId"?: id} with every default
filled in and absent optional fields left out.
"""
import json
import struct
import sys

sys.setrecursionlimit(20000)

import msgpack

COMMANDS = [
    "hello", "createDatabase", "openDatabase", "closeDatabase", "dropDatabase",
    "listDatabases", "currentDatabase", "addNodes", "addEdges", "deleteNode",
    "deleteEdge", "getNode", "nodeExists", "findByType", "findByAttr",
    "neighbors", "bfs", "reachability", "dfs", "getOutgoingEdges",
    "getIncomingEdges", "getEdgesByType", "nodeCount", "edgeCount", "countNodesByType",
    "countEdgesByType", "flush", "beginBulkLoad", "endBulkLoad", "compact",
    "clear", "ping", "shutdown", "getStats", "getAllEdges",
    "queryNodes", "queryNodesByFile", "checkGuarantee", "datalogLoadRules", "datalogClearRules",
    "datalogQuery", "executeDatalog", "materializeDatalog", "explainDatalogFact", "simDatalog",
    "explainDatalogGap", "cypherQuery", "isEndpoint", "getNodeIdentifier", "updateNodeVersion",
    "declareFields", "commitBatch", "rebuildIndexes", "deleteEdgesByTypeAndSource",
    "deleteNodesByTypeAndSource", "beginBatch", "abortBatch", "tagSnapshot", "findSnapshot",
    "listSnapshots", "diffSnapshots", "queryEdges", "findDependentFiles", "cancelQuery",
    "whoAreYou", "subgraph",
]
assert len(COMMANDS) == 66


class Raw(bytes):
    """Bytes already encoded as one MessagePack value."""


def enc(v):
    if isinstance(v, Raw):
        return bytes(v)
    assert not contains_raw(v), "splice Raw values with m() and a(), not python containers"
    return msgpack.packb(v, use_bin_type=True)


def contains_raw(v):
    if isinstance(v, Raw):
        return True
    if isinstance(v, (list, tuple)):
        return any(contains_raw(x) for x in v)
    if isinstance(v, dict):
        return any(contains_raw(k) or contains_raw(x) for k, x in v.items())
    return False


def m(*pairs):
    """A map from (key, value) pairs in the given order, duplicates allowed."""
    p = msgpack.Packer(use_bin_type=True)
    out = p.pack_map_header(len(pairs))
    for k, v in pairs:
        out += enc(k) + enc(v)
    return Raw(out)


def a(*items):
    p = msgpack.Packer(use_bin_type=True)
    return Raw(p.pack_array_header(len(items)) + b"".join(enc(i) for i in items))


def u8(n): return Raw(b"\xcc" + struct.pack(">B", n))
def u16(n): return Raw(b"\xcd" + struct.pack(">H", n))
def u32(n): return Raw(b"\xce" + struct.pack(">I", n))
def u64(n): return Raw(b"\xcf" + struct.pack(">Q", n))
def i8(n): return Raw(b"\xd0" + struct.pack(">b", n))
def i16(n): return Raw(b"\xd1" + struct.pack(">h", n))
def i64(n): return Raw(b"\xd3" + struct.pack(">q", n))
def f32(x): return Raw(b"\xca" + struct.pack(">f", x))
def f64(x): return Raw(b"\xcb" + struct.pack(">d", x))
def binv(b): return Raw(msgpack.packb(bytes(b), use_bin_type=True))


def badstr(b):
    """A str whose bytes are not valid UTF-8."""
    assert len(b) < 32
    return Raw(bytes([0xa0 | len(b)]) + bytes(b))


def req(cmd, *pairs):
    return m(("cmd", cmd), *pairs)


CASES = []


def ok(name, data, cmd, fields=None, rid=None):
    expect = {"cmd": cmd, "fields": fields or {}}
    if rid is not None:
        expect["requestId"] = rid
    CASES.append({"name": name, "hex": enc(data).hex(), "ok": expect})


def err(name, data, text):
    CASES.append({"name": name, "hex": enc(data).hex(), "error": text})


def node(id_, **kw):
    out = {"id": id_, "exported": False}
    out.update(kw)
    return out


def attr(**kw):
    out = {"substringMatch": False, "extra": {}}
    out.update(kw)
    return out


UNKNOWN_LIST = "one of " + ", ".join("`%s`" % c for c in COMMANDS)

# --- every command, with its required fields only: the defaults come back ---
MINIMAL = {
    "hello": ([], {}),
    "createDatabase": ([("name", "x")], {"name": "x", "ephemeral": False}),
    "openDatabase": ([("name", "main")], {"name": "main", "mode": "rw"}),
    "dropDatabase": ([("name", "x")], {"name": "x"}),
    "addNodes": ([("nodes", [])], {"nodes": []}),
    "addEdges": ([("edges", [])], {"edges": [], "skipValidation": False}),
    "deleteNode": ([("id", "1")], {"id": "1"}),
    "deleteEdge": ([("src", "1"), ("dst", "2"), ("edgeType", "CALLS")],
                   {"src": "1", "dst": "2", "edgeType": "CALLS"}),
    "getNode": ([("id", "42")], {"id": "42"}),
    "nodeExists": ([("id", "42")], {"id": "42"}),
    "findByType": ([("nodeType", "FUNCTION")], {"nodeType": "FUNCTION"}),
    "findByAttr": ([("query", {})], {"query": attr()}),
    "neighbors": ([("id", "1"), ("edgeTypes", [])], {"id": "1", "edgeTypes": []}),
    "bfs": ([("startIds", ["1"]), ("maxDepth", 2), ("edgeTypes", ["CALLS"])],
            {"startIds": ["1"], "maxDepth": 2, "edgeTypes": ["CALLS"]}),
    "reachability": ([("startIds", ["1"]), ("maxDepth", 2), ("edgeTypes", [])],
                     {"startIds": ["1"], "maxDepth": 2, "edgeTypes": [], "backward": False}),
    "dfs": ([("startIds", []), ("maxDepth", 0), ("edgeTypes", [])],
            {"startIds": [], "maxDepth": 0, "edgeTypes": []}),
    "getOutgoingEdges": ([("id", "1")], {"id": "1"}),
    "getIncomingEdges": ([("id", "1")], {"id": "1"}),
    "getEdgesByType": ([("edgeType", "CALLS")], {"edgeType": "CALLS"}),
    "countNodesByType": ([], {}),
    "countEdgesByType": ([], {}),
    "queryNodes": ([("query", {"nodeType": "FUNCTION"})],
                   {"query": attr(nodeType="FUNCTION")}),
    "queryNodesByFile": ([("file", "a.rb")], {"file": "a.rb"}),
    "checkGuarantee": ([("ruleSource", "violation(X) :- node(X).")],
                       {"ruleSource": "violation(X) :- node(X).", "explain": False}),
    "datalogLoadRules": ([("source", "p(1).")], {"source": "p(1)."}),
    "datalogQuery": ([("query", "p(X)")], {"query": "p(X)", "explain": False}),
    "executeDatalog": ([("source", "p(X)")], {"source": "p(X)", "explain": False}),
    "materializeDatalog": ([("source", "@stdlib/calls")], {"source": "@stdlib/calls"}),
    "explainDatalogFact": ([("source", "s"), ("predicate", "p"), ("key", [])],
                           {"source": "s", "predicate": "p", "key": []}),
    "simDatalog": ([("source", "s"), ("predicate", "p")],
                   {"source": "s", "predicate": "p", "nodes": [], "edges": []}),
    "explainDatalogGap": ([("source", "s"), ("predicate", "p"), ("key", ["1", "x"])],
                          {"source": "s", "predicate": "p", "key": ["1", "x"]}),
    "cypherQuery": ([("query", "MATCH (n) RETURN n")],
                    {"query": "MATCH (n) RETURN n", "explain": False}),
    "isEndpoint": ([("id", "7")], {"id": "7"}),
    "getNodeIdentifier": ([("id", "7")], {"id": "7"}),
    "updateNodeVersion": ([("id", "7"), ("version", "v2")], {"id": "7", "version": "v2"}),
    "declareFields": ([("fields", [])], {"fields": []}),
    "commitBatch": ([("changedFiles", ["a.rb"]), ("nodes", []), ("edges", [])],
                    {"changedFiles": ["a.rb"], "nodes": [], "edges": [],
                     "deferIndex": False, "protectedTypes": []}),
    "deleteEdgesByTypeAndSource": ([("edgeType", "CALLS"), ("sourceTag", "p")],
                                   {"edgeType": "CALLS", "sourceTag": "p"}),
    "deleteNodesByTypeAndSource": ([("nodeType", "ISSUE"), ("sourceTag", "p")],
                                   {"nodeType": "ISSUE", "sourceTag": "p"}),
    "tagSnapshot": ([("version", 3), ("tags", {})], {"version": 3, "tags": {}}),
    "findSnapshot": ([("tagKey", "k"), ("tagValue", "v")], {"tagKey": "k", "tagValue": "v"}),
    "listSnapshots": ([], {}),
    "diffSnapshots": ([("fromVersion", 1), ("toVersion", 2)], {"fromVersion": 1, "toVersion": 2}),
    "queryEdges": ([("id", "1"), ("direction", "out")], {"id": "1", "direction": "out"}),
    "findDependentFiles": ([("id", "1")], {"id": "1"}),
    "cancelQuery": ([("requestId", "r9")], {"requestId": "r9"}),
    "subgraph": ([("entries", ["1"]), ("direction", "both"), ("maxDepth", 3)],
                 {"entries": ["1"], "direction": "both", "edgeTypes": [], "maxDepth": 3}),
}
assert len(MINIMAL) == 47
for number, cmd in enumerate(COMMANDS):
    pairs, fields = MINIMAL.get(cmd, ([], {}))
    rid = "r9" if cmd == "cancelQuery" else None
    # As a python dict (python3-msgpack's own map order) and by number.
    ok("every command: " + cmd, dict([("cmd", cmd)] + pairs), cmd, fields, rid)
    ok("every command by number: " + cmd, m(("cmd", number), *pairs), cmd, fields, rid)
    if cmd not in MINIMAL:
        ok("unit command ignores entries: " + cmd,
           m(("cmd", cmd), (5, True), (-1, None), ("x", {"a": [1]})), cmd)
    elif any(p for p in pairs):
        first_key = pairs[0][0]
        if cmd != "cancelQuery":
            err("first required field missing: " + cmd,
                m(("cmd", cmd), *pairs[1:]) if fields else req(cmd),
                "missing field `%s`" % first_key)

# --- envelope ---
ok("ping", {"cmd": "ping"}, "ping")
ok("nil request id", m(("requestId", None), ("cmd", "ping")), "ping")
ok("empty request id", m(("requestId", ""), ("cmd", "ping")), "ping", rid="")
ok("extra nested entry ignored", m(("cmd", "ping"), ("extra", {"a": [1, 2, {"b": None}]})), "ping")
ok("any order", m(("id", "42"), ("cmd", "getNode"), ("requestId", "r1")), "getNode", {"id": "42"}, "r1")
err("unknown command", {"cmd": "Ping"}, "unknown variant `Ping`, expected " + UNKNOWN_LIST)
err("unknown command bad utf8 bin", m(("cmd", binv(b"pi\xffng"))),
    "unknown variant `pi\ufffdng`, expected " + UNKNOWN_LIST)
err("empty map", {}, "missing field `cmd`")
err("cmd twice", m(("cmd", "ping"), ("cmd", "ping")), "duplicate field `cmd`")
err("request id error before cmd error", m(("cmd", "nope"), ("requestId", 5)),
    "invalid type: integer `5`, expected a string")
err("request id twice", m(("requestId", "a"), ("requestId", "b"), ("cmd", "ping")),
    "duplicate field `requestId`")
err("request id nil twice", m(("requestId", None), ("requestId", None), ("cmd", "ping")),
    "duplicate field `requestId`")
err("request id bad utf8", m(("requestId", badstr(b"\xc3")), ("cmd", "ping")),
    "invalid value: byte array, expected a string")
err("request id bad utf8 bin", m(("requestId", binv(b"\xff")), ("cmd", "ping")),
    "invalid value: byte array, expected a string")
ok("request id utf8 bin", m(("requestId", binv(b"r1")), ("cmd", "ping")), "ping", rid="r1")
ok("cmd by number 31", m(("cmd", 31)), "ping")
ok("cmd by number as uint 8", m(("cmd", u8(31))), "ping")
ok("cmd by number as uint 64", m(("cmd", u64(31))), "ping")
err("cmd number 66", m(("cmd", 66)), "invalid value: integer `66`, expected variant index 0 <= i < 66")
err("cmd number uint 64 huge", m(("cmd", u64(2**64 - 1))),
    "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 66")
err("cmd uint 16", m(("cmd", u16(31))), "invalid type: integer `31`, expected variant identifier")
err("cmd uint 32", m(("cmd", u32(31))), "invalid type: integer `31`, expected variant identifier")
err("cmd negative", m(("cmd", -1)), "invalid type: integer `-1`, expected variant identifier")
err("cmd true", m(("cmd", True)), "invalid type: boolean `true`, expected variant identifier")
err("cmd nil", m(("cmd", None)), "invalid type: unit value, expected variant identifier")
err("cmd float", m(("cmd", 1.5)), "invalid type: floating point `1.5`, expected variant identifier")
err("cmd array", m(("cmd", ["ping"])), "invalid type: sequence, expected variant identifier")
ok("bin key and bin value", m((binv(b"cmd"), binv(b"ping"))), "ping")
err("top-level array", ["ping"], "invalid type: sequence, expected struct RequestEnvelope")
err("top-level nil", None, "invalid type: unit value, expected struct RequestEnvelope")
err("top-level string", "ping", 'invalid type: string "ping", expected struct RequestEnvelope')
err("top-level integer", 7, "invalid type: integer `7`, expected struct RequestEnvelope")
err("empty body", Raw(b""), "IO error while reading marker: failed to fill whole buffer")
err("map of two with one entry", Raw(b"\x82" + enc("cmd") + enc("ping")),
    "IO error while reading marker: failed to fill whole buffer")
err("truncated map 16 header", Raw(b"\xde\x00"), "IO error while reading data: failed to fill whole buffer")
err("truncated uint 32", Raw(b"\x81" + enc("x") + b"\xce\x00\x00"),
    "IO error while reading data: failed to fill whole buffer")
err("truncated str", Raw(b"\x81" + enc("cmd") + b"\xa4pi"),
    "IO error while reading data: unexpected end of file")
err("truncated str 8 length", Raw(b"\x81" + enc("cmd") + b"\xd9"),
    "IO error while reading data: failed to fill whole buffer")
err("truncated bin 32", Raw(b"\x81" + enc("cmd") + b"\xc6\x00\x00\x10\x00ab"),
    "IO error while reading data: unexpected end of file")
err("reserved marker", Raw(b"\x81" + enc("x") + b"\xc1"), "wrong msgpack marker Reserved")
err("reserved marker after cmd error", Raw(b"\x82" + enc("cmd") + enc("nope") + enc("x") + b"\xc1"),
    "wrong msgpack marker Reserved")
CASES.append({"name": "trailing bytes ignored",
              "hex": (enc({"cmd": "ping"}) + b"\xc1\xc1garbage").hex(), "ok": {"cmd": "ping", "fields": {}}})
err("map key", Raw(b"\x81" + enc({"a": 1}) + enc(1)), "invalid type: map, expected field identifier")
err("array key", Raw(b"\x81" + enc([1]) + enc(1)), "invalid type: sequence, expected field identifier")


def nested_arrays(levels):
    return Raw(b"\x91" * (levels - 1) + b"\x90")


# The request map is container 1; an ignored value nesting arrays to the
# 1023rd container is accepted, the 1024th is not.
ok("nesting 1023 accepted", m(("cmd", "ping"), ("deep", nested_arrays(1022))), "ping")
err("nesting 1024 refused", m(("cmd", "ping"), ("deep", nested_arrays(1023))), "depth limit exceeded")
err("nesting 1024 maps refused", m(("cmd", "ping"), ("deep", Raw(b"\x81\xc0" * 1022 + b"\x80"))),
    "depth limit exceeded")
ok("nesting 1023 maps accepted", m(("cmd", "ping"), ("deep", Raw(b"\x81\xc0" * 1021 + b"\x80"))), "ping")
err("nesting error before missing cmd", m(("deep", nested_arrays(2000))), "depth limit exceeded")

# --- field rules ---
err("getNode without id", {"cmd": "getNode"}, "missing field `id`")
err("getNode id twice", req("getNode", ("id", "1"), ("id", "2")), "duplicate field `id`")
err("getNode id twice equal", req("getNode", ("id", "1"), ("id", "1")), "duplicate field `id`")
err("getNode id integer", req("getNode", ("id", 7)), "invalid type: integer `7`, expected a string")
err("getNode id nil", req("getNode", ("id", None)), "invalid type: unit value, expected a string")
err("getNode id float", req("getNode", ("id", 2.5)), "invalid type: floating point `2.5`, expected a string")
err("getNode id map", req("getNode", ("id", {"a": 1})), "invalid type: map, expected a string")
err("getNode id array", req("getNode", ("id", [1])), "invalid type: sequence, expected a string")
err("getNode id true", req("getNode", ("id", True)), "invalid type: boolean `true`, expected a string")
err("getNode id bad utf8 str", req("getNode", ("id", badstr(b"a\xffb"))),
    "invalid value: byte array, expected a string")
err("getNode id bad utf8 bin", req("getNode", ("id", binv(b"\xe2\x82"))),
    "invalid value: byte array, expected a string")
ok("getNode id utf8 bin", req("getNode", ("id", binv("héllo".encode()))), "getNode", {"id": "héllo"})
ok("getNode id unicode", req("getNode", ("id", "a->b::ü")), "getNode", {"id": "a->b::ü"})
ok("getNode key 0", req("getNode", (0, "42")), "getNode", {"id": "42"})
ok("getNode key uint 8 0", req("getNode", (u8(0), "42")), "getNode", {"id": "42"})
ok("getNode key uint 64 0", req("getNode", (u64(0), "42")), "getNode", {"id": "42"})
err("getNode key uint 16 0", req("getNode", (u16(0), "42")), "invalid type: integer `0`, expected field identifier")
err("getNode key uint 32 0", req("getNode", (u32(0), "42")), "invalid type: integer `0`, expected field identifier")
err("getNode key -1", req("getNode", (-1, "42")), "invalid type: integer `-1`, expected field identifier")
err("getNode key int 8 0", req("getNode", (i8(0), "42")), "invalid type: integer `0`, expected field identifier")
err("getNode key nil", req("getNode", (None, "42")), "invalid type: unit value, expected field identifier")
err("getNode key true", req("getNode", (True, "42")), "invalid type: boolean `true`, expected field identifier")
err("getNode key float", req("getNode", (1.0, "42")), "invalid type: floating point `1.0`, expected field identifier")
err("getNode key ext", req("getNode", (Raw(b"\xd4\x01\x00"), "42")), "invalid type: newtype struct, expected field identifier")
err("getNode key 0 and id", req("getNode", (0, "1"), ("id", "2")), "duplicate field `id`")
ok("getNode key past last field ignored", req("getNode", (1, "x"), ("id", "1")), "getNode", {"id": "1"})
ok("getNode unknown key deep value", req("getNode", ("x", nested_arrays(100)), ("id", "1")), "getNode", {"id": "1"})
ok("getNode key differs in case", req("getNode", ("ID", "9"), ("id", "1")), "getNode", {"id": "1"})
err("getNode only key differing in case", req("getNode", ("Id", "9")), "missing field `id`")
ok("getNode bin key", req("getNode", (binv(b"id"), "1")), "getNode", {"id": "1"})
ok("getNode requestId ignored as field", m(("requestId", "q"), ("cmd", "getNode"), ("id", "1")),
   "getNode", {"id": "1"}, "q")
err("value error before missing field", req("deleteEdge", ("src", 1)), "invalid type: integer `1`, expected a string")
err("value error in third entry with missing field", req("deleteEdge", ("x", 1), ("y", 2), ("src", 3)),
    "invalid type: integer `3`, expected a string")

ok("hello empty", {"cmd": "hello"}, "hello")
ok("hello both", req("hello", ("protocolVersion", 3), ("clientId", "c")), "hello",
   {"protocolVersion": 3, "clientId": "c"})
ok("hello version nil", req("hello", ("protocolVersion", None)), "hello")
err("hello version nil then value", req("hello", ("protocolVersion", None), ("protocolVersion", 3)),
    "duplicate field `protocolVersion`")
err("hello version 2^32", req("hello", ("protocolVersion", 4294967296)),
    "invalid value: integer `4294967296`, expected u32")
err("hello version -3", req("hello", ("protocolVersion", -3)), "invalid value: integer `-3`, expected u32")
ok("hello version max", req("hello", ("protocolVersion", 4294967295)), "hello", {"protocolVersion": 4294967295})
ok("hello version as uint 64", req("hello", ("protocolVersion", u64(5))), "hello", {"protocolVersion": 5})
ok("hello version as int 8", req("hello", ("protocolVersion", i8(7))), "hello", {"protocolVersion": 7})
ok("hello version as int 64", req("hello", ("protocolVersion", i64(70000))), "hello", {"protocolVersion": 70000})
err("hello version float", req("hello", ("protocolVersion", 1.0)), "invalid type: floating point `1.0`, expected u32")
err("hello version float 32", req("hello", ("protocolVersion", f32(0.5))), "invalid type: floating point `0.5`, expected u32")
err("hello version text", req("hello", ("protocolVersion", "3")), 'invalid type: string "3", expected u32')
err("hello version bool", req("hello", ("protocolVersion", True)), "invalid type: boolean `true`, expected u32")

ok("openDatabase default mode", {"cmd": "openDatabase", "name": "main"}, "openDatabase", {"name": "main", "mode": "rw"})
ok("openDatabase mode ro", req("openDatabase", ("name", "main"), ("mode", "ro")), "openDatabase", {"name": "main", "mode": "ro"})
err("openDatabase mode nil", req("openDatabase", ("name", "main"), ("mode", None)),
    "invalid type: unit value, expected a string")
err("createDatabase ephemeral 1", req("createDatabase", ("name", "x"), ("ephemeral", 1)),
    "invalid type: integer `1`, expected a boolean")
err("createDatabase ephemeral nil", req("createDatabase", ("name", "x"), ("ephemeral", None)),
    "invalid type: unit value, expected a boolean")
err("createDatabase ephemeral text", req("createDatabase", ("name", "x"), ("ephemeral", "true")),
    'invalid type: string "true", expected a boolean')
ok("createDatabase ephemeral true", req("createDatabase", ("name", "x"), ("ephemeral", True)),
   "createDatabase", {"name": "x", "ephemeral": True})
err("updateNodeVersion version integer", req("updateNodeVersion", ("id", "1"), ("version", 2)),
    "invalid type: integer `2`, expected a string")
err("deleteEdge without dst", req("deleteEdge", ("src", "1"), ("edgeType", "CALLS")), "missing field `dst`")
ok("deleteEdge extra weight", req("deleteEdge", ("src", "1"), ("dst", "2"), ("edgeType", "CALLS"), ("weight", 5)),
   "deleteEdge", {"src": "1", "dst": "2", "edgeType": "CALLS"})
err("deleteEdgesByTypeAndSource with source", req("deleteEdgesByTypeAndSource", ("edgeType", "CALLS"), ("source", "p")),
    "missing field `sourceTag`")
err("bfs without edgeTypes", req("bfs", ("startIds", ["1"]), ("maxDepth", 2)), "missing field `edgeTypes`")
err("bfs nothing", req("bfs"), "missing field `startIds`")
err("bfs edgeTypes nil", req("bfs", ("startIds", ["1"]), ("maxDepth", 2), ("edgeTypes", None)),
    "invalid type: unit value, expected a sequence")
ok("bfs key 1 is maxDepth, key 3 ignored", req("bfs", ("startIds", ["1"]), (1, 4), (3, "x"), ("edgeTypes", [])),
   "bfs", {"startIds": ["1"], "maxDepth": 4, "edgeTypes": []})
err("bfs maxDepth 2^32", req("bfs", ("startIds", []), ("maxDepth", 4294967296), ("edgeTypes", [])),
    "invalid value: integer `4294967296`, expected u32")
err("bfs maxDepth -1", req("bfs", ("startIds", []), ("maxDepth", -1), ("edgeTypes", [])),
    "invalid value: integer `-1`, expected u32")
err("bfs maxDepth int 64 min", req("bfs", ("startIds", []), ("maxDepth", i64(-2**63)), ("edgeTypes", [])),
    "invalid value: integer `-9223372036854775808`, expected u32")
ok("bfs maxDepth max", req("bfs", ("startIds", []), ("maxDepth", 4294967295), ("edgeTypes", [])),
   "bfs", {"startIds": [], "maxDepth": 4294967295, "edgeTypes": []})
err("bfs startIds element integer", req("bfs", ("startIds", ["1", 2]), ("maxDepth", 1), ("edgeTypes", [])),
    "invalid type: integer `2`, expected a string")
err("bfs startIds map", req("bfs", ("startIds", {"a": "1"}), ("maxDepth", 1), ("edgeTypes", [])),
    "invalid type: map, expected a sequence")
err("neighbors without edgeTypes", req("neighbors", ("id", "1")), "missing field `edgeTypes`")
ok("subgraph without edgeTypes", req("subgraph", ("entries", ["1"]), ("direction", "x"), ("maxDepth", 1)),
   "subgraph", {"entries": ["1"], "direction": "x", "edgeTypes": [], "maxDepth": 1})
err("subgraph edgeTypes nil", req("subgraph", ("entries", ["1"]), ("direction", "x"), ("maxDepth", 1), ("edgeTypes", None)),
    "invalid type: unit value, expected a sequence")
err("subgraph nothing", req("subgraph"), "missing field `entries`")
ok("subgraph key 3 is maxDepth, key 4 ignored", req("subgraph", ("entries", []), ("direction", "in"), (3, 9), (4, "x")),
   "subgraph", {"entries": [], "direction": "in", "edgeTypes": [], "maxDepth": 9})
ok("reachability backward true", req("reachability", ("startIds", []), ("maxDepth", 1), ("edgeTypes", []), ("backward", True)),
   "reachability", {"startIds": [], "maxDepth": 1, "edgeTypes": [], "backward": True})
err("reachability backward nil", req("reachability", ("startIds", []), ("maxDepth", 1), ("edgeTypes", []), ("backward", None)),
    "invalid type: unit value, expected a boolean")
err("reachability backward 1", req("reachability", ("startIds", []), ("maxDepth", 1), ("edgeTypes", []), ("backward", 1)),
    "invalid type: integer `1`, expected a boolean")
ok("getOutgoingEdges edgeTypes nil", req("getOutgoingEdges", ("id", "1"), ("edgeTypes", None)), "getOutgoingEdges", {"id": "1"})
ok("getOutgoingEdges edgeTypes", req("getOutgoingEdges", ("id", "1"), ("edgeTypes", ["A", "B"])),
   "getOutgoingEdges", {"id": "1", "edgeTypes": ["A", "B"]})
ok("countNodesByType types nil", req("countNodesByType", ("types", None)), "countNodesByType")
ok("countNodesByType types empty", req("countNodesByType", ("types", [])), "countNodesByType", {"types": []})
err("countNodesByType types nil twice", req("countNodesByType", ("types", None), ("types", None)), "duplicate field `types`")
err("getEdgesByType limit -5", req("getEdgesByType", ("edgeType", "CALLS"), ("limit", -5)),
    "invalid value: integer `-5`, expected usize")
err("getEdgesByType limit 2.0", req("getEdgesByType", ("edgeType", "CALLS"), ("limit", 2.0)),
    "invalid type: floating point `2.0`, expected usize")
ok("getEdgesByType limit 2^32", req("getEdgesByType", ("edgeType", "CALLS"), ("limit", 4294967296)),
   "getEdgesByType", {"edgeType": "CALLS", "limit": 4294967296})
ok("getEdgesByType limit max", req("getEdgesByType", ("edgeType", "CALLS"), ("limit", 2**64 - 1)),
   "getEdgesByType", {"edgeType": "CALLS", "limit": 2**64 - 1})
ok("getEdgesByType srcFilter", req("getEdgesByType", ("edgeType", "CALLS"), ("srcFilter", ["a.rb"])),
   "getEdgesByType", {"edgeType": "CALLS", "srcFilter": ["a.rb"]})
err("queryEdges limit 2^32", req("queryEdges", ("id", "1"), ("direction", "out"), ("limit", 4294967296)),
    "invalid value: integer `4294967296`, expected u32")
ok("queryEdges full", req("queryEdges", ("id", "1"), ("direction", "sideways"), ("edgeTypes", []), ("limit", 10)),
   "queryEdges", {"id": "1", "direction": "sideways", "edgeTypes": [], "limit": 10})

err("commitBatch empty", {"cmd": "commitBatch"}, "missing field `changedFiles`")
err("commitBatch changedFiles only", req("commitBatch", ("changedFiles", [])), "missing field `nodes`")
ok("commitBatch nodes first", req("commitBatch", ("nodes", []), ("edges", []), ("changedFiles", ["b"]), ("junk", 1)),
   "commitBatch", {"changedFiles": ["b"], "nodes": [], "edges": [], "deferIndex": False, "protectedTypes": []})
ok("commitBatch tags nil", req("commitBatch", ("changedFiles", []), ("nodes", []), ("edges", []), ("tags", None)),
   "commitBatch", {"changedFiles": [], "nodes": [], "edges": [], "deferIndex": False, "protectedTypes": []})
err("commitBatch protectedTypes nil", req("commitBatch", ("changedFiles", []), ("nodes", []), ("edges", []), ("protectedTypes", None)),
    "invalid type: unit value, expected a sequence")
ok("commitBatch everything",
   req("commitBatch", ("changedFiles", ["a.rb"]),
       ("nodes", [{"id": "1", "nodeType": "FUNCTION", "name": "f", "file": "a.rb", "exported": True,
                   "metadata": "{\"line\":3}", "semanticId": "a.rb->f"}]),
       ("edges", [{"src": "1", "dst": "2", "edgeType": "CALLS", "metadata": "{}"}]),
       ("tags", ["t"]), ("fileContext", "ctx"), ("deferIndex", True), ("protectedTypes", ["MODULE"])),
   "commitBatch",
   {"changedFiles": ["a.rb"],
    "nodes": [node("1", semanticId="a.rb->f", nodeType="FUNCTION", name="f", file="a.rb", exported=True,
                   metadata="{\"line\":3}")],
    "edges": [{"src": "1", "dst": "2", "edgeType": "CALLS", "metadata": "{}"}],
    "tags": ["t"], "fileContext": "ctx", "deferIndex": True, "protectedTypes": ["MODULE"]})
err("commitBatch edges twice", req("commitBatch", ("changedFiles", []), ("nodes", []), ("edges", []), ("edges", [])),
    "duplicate field `edges`")
err("addNodes without nodes", req("addNodes"), "missing field `nodes`")
err("addEdges skipValidation 1", req("addEdges", ("edges", []), ("skipValidation", 1)),
    "invalid type: integer `1`, expected a boolean")
ok("addEdges skipValidation true", req("addEdges", ("edges", []), ("skipValidation", True)),
   "addEdges", {"edges": [], "skipValidation": True})

err("checkGuarantee explain nil", req("checkGuarantee", ("ruleSource", "r"), ("explain", None)),
    "invalid type: unit value, expected a boolean")
err("datalogQuery explain 1", req("datalogQuery", ("query", "q"), ("explain", 1)),
    "invalid type: integer `1`, expected a boolean")
err("datalogQuery limit without query", req("datalogQuery", ("limit", 5)), "missing field `query`")
ok("datalogQuery limit ignored", req("datalogQuery", ("limit", 5), ("query", "q"), ("explain", True)),
   "datalogQuery", {"query": "q", "explain": True})
err("explainDatalogFact without key", req("explainDatalogFact", ("source", "s"), ("predicate", "p")), "missing field `key`")
err("explainDatalogFact without predicate", req("explainDatalogFact", ("source", "s"), ("key", [])), "missing field `predicate`")
err("simDatalog nodes nil", req("simDatalog", ("source", "s"), ("predicate", "p"), ("nodes", None)),
    "invalid type: unit value, expected a sequence")
ok("simDatalog nodes and edges",
   req("simDatalog", ("source", "s"), ("predicate", "p"),
       ("nodes", [{"id": "7", "nodeType": "FUNCTION"}, ["8", "CLASS"], ["9", "X", "n", "f"]]),
       ("edges", [{"src": "7", "dst": "8", "edgeType": "CALLS"}, ["8", "9", "E"]])),
   "simDatalog",
   {"source": "s", "predicate": "p",
    "nodes": [{"id": "7", "nodeType": "FUNCTION", "name": "", "file": ""},
              {"id": "8", "nodeType": "CLASS", "name": "", "file": ""},
              {"id": "9", "nodeType": "X", "name": "n", "file": "f"}],
    "edges": [{"src": "7", "dst": "8", "edgeType": "CALLS"}, {"src": "8", "dst": "9", "edgeType": "E"}]})
err("sim node one element", req("simDatalog", ("source", "s"), ("predicate", "p"), ("nodes", [["7"]])),
    "invalid length 1, expected struct WireSimNode with 4 elements")
err("sim node five elements", req("simDatalog", ("source", "s"), ("predicate", "p"), ("nodes", [["7", "T", "n", "f", "x"]])),
    "invalid length 5, expected 4 elements in sequence")
err("sim node without nodeType", req("simDatalog", ("source", "s"), ("predicate", "p"), ("nodes", [{"id": "7"}])),
    "missing field `nodeType`")
err("sim edge two elements", req("simDatalog", ("source", "s"), ("predicate", "p"), ("edges", [["1", "2"]])),
    "invalid length 2, expected struct WireSimEdge with 3 elements")
err("sim edge not a record", req("simDatalog", ("source", "s"), ("predicate", "p"), ("edges", ["x"])),
    'invalid type: string "x", expected struct WireSimEdge')

ok("tagSnapshot duplicate tag keeps later", req("tagSnapshot", ("version", 3), ("tags", m(("a", "1"), ("a", "2")))),
   "tagSnapshot", {"version": 3, "tags": {"a": "2"}})
err("tagSnapshot version text", req("tagSnapshot", ("version", "3"), ("tags", {})),
    'invalid type: string "3", expected u64')
err("tagSnapshot version -3", req("tagSnapshot", ("version", -3), ("tags", {})), "invalid value: integer `-3`, expected u64")
err("tagSnapshot version -1", req("tagSnapshot", ("version", -1), ("tags", {})), "invalid value: integer `-1`, expected u64")
ok("tagSnapshot version int 8", req("tagSnapshot", ("version", i8(7)), ("tags", {})), "tagSnapshot", {"version": 7, "tags": {}})
err("tagSnapshot version 1.5", req("tagSnapshot", ("version", 1.5), ("tags", {})), "invalid type: floating point `1.5`, expected u64")
ok("tagSnapshot version max", req("tagSnapshot", ("version", u64(2**64 - 1)), ("tags", {"k": "v"})),
   "tagSnapshot", {"version": 2**64 - 1, "tags": {"k": "v"}})
err("tagSnapshot tag value nil", req("tagSnapshot", ("version", 1), ("tags", {"k": None})),
    "invalid type: unit value, expected a string")
err("tagSnapshot tags array", req("tagSnapshot", ("version", 1), ("tags", ["k"])), "invalid type: sequence, expected a map")
err("tagSnapshot tags key integer", req("tagSnapshot", ("version", 1), ("tags", {1: "v"})),
    "invalid type: integer `1`, expected a string")
ok("listSnapshots filterTag nil", req("listSnapshots", ("filterTag", None)), "listSnapshots")
err("listSnapshots filterTag nil then value", req("listSnapshots", ("filterTag", None), ("filterTag", "x")),
    "duplicate field `filterTag`")
err("diffSnapshots nothing", req("diffSnapshots"), "missing field `fromVersion`")

ok("cancelQuery", m(("requestId", "r9"), ("cmd", "cancelQuery")), "cancelQuery", {"requestId": "r9"}, "r9")
err("cancelQuery without id", {"cmd": "cancelQuery"}, "missing field `requestId`")
err("cancelQuery nil id", m(("requestId", None), ("cmd", "cancelQuery")), "missing field `requestId`")

# --- request records ---
err("addNodes nil", req("addNodes", ("nodes", None)), "invalid type: unit value, expected a sequence")
err("addNodes single map", req("addNodes", ("nodes", {"id": "1"})), "invalid type: map, expected a sequence")
ok("node with id only", req("addNodes", ("nodes", [{"id": "1"}])), "addNodes", {"nodes": [node("1")]})
err("node without id", req("addNodes", ("nodes", [{"semanticId": "a->b"}])), "missing field `id`")
err("node integer element", req("addNodes", ("nodes", [5])), "invalid type: integer `5`, expected struct WireNode")
err("node nil element", req("addNodes", ("nodes", [None])), "invalid type: unit value, expected struct WireNode")
err("node exported nil", req("addNodes", ("nodes", [{"id": "1", "exported": None}])),
    "invalid type: unit value, expected a boolean")
err("node metadata map", req("addNodes", ("nodes", [{"id": "1", "metadata": {"k": 1}}])),
    "invalid type: map, expected a string")
ok("node array of seven", req("addNodes", ("nodes", [["1", None, None, None, None, True, None]])),
   "addNodes", {"nodes": [node("1", exported=True)]})
ok("node array full", req("addNodes", ("nodes", [["1", "s", "T", "n", "f", False, "{}"]])),
   "addNodes", {"nodes": [node("1", semanticId="s", nodeType="T", name="n", file="f", metadata="{}")]})
err("node array of six", req("addNodes", ("nodes", [["1", None, None, None, None, True]])),
    "invalid length 6, expected struct WireNode with 7 elements")
err("node array of eight", req("addNodes", ("nodes", [["1", None, None, None, None, True, None, 1]])),
    "invalid length 8, expected 7 elements in sequence")
err("node array of one", req("addNodes", ("nodes", [["1"]])), "invalid length 2, expected struct WireNode with 7 elements")
err("node array empty", req("addNodes", ("nodes", [[]])), "invalid length 0, expected struct WireNode with 7 elements")
err("node array id nil", req("addNodes", ("nodes", [[None, None, None, None, None, True, None]])),
    "invalid type: unit value, expected a string")
err("node array exported nil", req("addNodes", ("nodes", [["1", None, None, None, None, None, None]])),
    "invalid type: unit value, expected a boolean")
ok("node extra key line", req("addNodes", ("nodes", [{"id": "1", "line": 5}])), "addNodes", {"nodes": [node("1")]})
ok("node integer key 3 is name", req("addNodes", ("nodes", [{"id": "1", 3: "nm"}])),
   "addNodes", {"nodes": [node("1", name="nm")]})
err("node integer key 0 and id", req("addNodes", ("nodes", [{"id": "1", 0: "2"}])), "duplicate field `id`")
err("node key uint 16", req("addNodes", ("nodes", a(m(("id", "1"), (u16(3), "n"))))),
    "invalid type: integer `3`, expected field identifier")
err("node key map", req("addNodes", ("nodes", a(m(("id", "1"), (Raw(enc({})), "n"))))),
    "invalid type: map, expected field identifier")
err("second node fails", req("addNodes", ("nodes", [{"id": "1"}, {"id": 2}])), "invalid type: integer `2`, expected a string")
ok("edge without type", req("addEdges", ("edges", [{"src": "1", "dst": "2"}])),
   "addEdges", {"edges": [{"src": "1", "dst": "2"}], "skipValidation": False})
err("edge without dst", req("addEdges", ("edges", [{"src": "1"}])), "missing field `dst`")
err("edge empty map", req("addEdges", ("edges", [{}])), "missing field `src`")
err("edge array of three", req("addEdges", ("edges", [["1", "2", "CALLS"]])),
    "invalid length 3, expected struct WireEdge with 4 elements")
ok("edge array of four", req("addEdges", ("edges", [["1", "2", None, None]])),
   "addEdges", {"edges": [{"src": "1", "dst": "2"}], "skipValidation": False})
err("edge src twice", req("addEdges", ("edges", a(m(("src", "1"), ("src", "1"), ("dst", "2"))))),
    "duplicate field `src`")
ok("field decl name only", req("declareFields", ("fields", [{"name": "owner"}])),
   "declareFields", {"fields": [{"name": "owner"}]})
err("field decl nodeTypes text", req("declareFields", ("fields", [{"name": "owner", "nodeTypes": "FUNCTION"}])),
    'invalid type: string "FUNCTION", expected a sequence')
ok("field decl arrays", req("declareFields", ("fields", [["a"], ["b", "string"], ["c", None, ["F"]]])),
   "declareFields", {"fields": [{"name": "a"}, {"name": "b", "fieldType": "string"},
                                {"name": "c", "nodeTypes": ["F"]}]})
err("field decl array of four", req("declareFields", ("fields", [["a", None, None, 1]])),
    "invalid length 4, expected 3 elements in sequence")
err("field decl empty array", req("declareFields", ("fields", [[]])),
    "invalid length 0, expected struct WireFieldDecl with 3 elements")

# --- attribute query ---
ok("query node type only", req("findByAttr", ("query", {"nodeType": "FUNCTION"})),
   "findByAttr", {"query": attr(nodeType="FUNCTION")})
err("query substringMatch nil", req("findByAttr", ("query", {"substringMatch": None})),
    "invalid type: unit value, expected a boolean")
ok("query exported nil", req("findByAttr", ("query", {"exported": None})), "findByAttr", {"query": attr()})
ok("query all known", req("queryNodes", ("query", {"nodeType": "F*", "name": "x", "file": "a", "exported": False,
                                                    "substringMatch": True, "fuzzyNameFallback": False})),
   "queryNodes", {"query": attr(nodeType="F*", name="x", file="a", exported=False, substringMatch=True,
                                fuzzyNameFallback=False)})
err("query nodeType twice", req("findByAttr", ("query", m(("nodeType", "A"), ("nodeType", "A")))),
    "duplicate field `nodeType`")
ok("query extra twice keeps later", req("findByAttr", ("query", m(("k", "1"), ("k", "2")))),
   "findByAttr", {"query": attr(extra={"k": "2"})})
ok("query extra values", req("findByAttr", ("query", m(("a", True), ("b", 2), ("c", 2.0), ("d", "t"),
                                                      ("e", [1, "x"]), ("f", None), ("g", {"h": -1})))),
   "findByAttr", {"query": attr(extra={"a": True, "b": 2, "c": 2.0, "d": "t", "e": [1, "x"], "f": None,
                                       "g": {"h": -1}})})
ok("query extra nan is null", req("findByAttr", ("query", m(("a", float("nan")), ("b", f32(float("inf")))))),
   "findByAttr", {"query": attr(extra={"a": None, "b": None})})
err("query array", req("findByAttr", ("query", ["nodeType"])), "invalid type: sequence, expected struct WireAttrQuery")
err("query text", req("findByAttr", ("query", "FUNCTION")), 'invalid type: string "FUNCTION", expected struct WireAttrQuery')
err("query integer key", req("findByAttr", ("query", {1: "x"})), "invalid type: integer `1`, expected a string")
err("query boolean key", req("findByAttr", ("query", {True: "x"})), "invalid type: boolean `true`, expected field identifier")
err("query uint 16 key", req("findByAttr", ("query", m((u16(1), "x")))), "invalid type: integer `1`, expected field identifier")
err("query bad utf8 bin key", req("findByAttr", ("query", m((binv(b"\xff"), "x")))),
    "invalid value: byte array, expected a string")
err("query bin value", req("findByAttr", ("query", m(("k", binv(b"x"))))),
    "invalid type: byte array, expected any valid JSON value")
err("query extra error after known error", req("findByAttr", ("query", m(("k", binv(b"x")), ("name", 5)))),
    "invalid type: integer `5`, expected a string")
err("query extra error after known keys", req("findByAttr", ("query", m((1, "x"), ("name", "n")))),
    "invalid type: integer `1`, expected a string")
ok("query empty", req("findByAttr", ("query", {})), "findByAttr", {"query": attr()})
ok("query case-sensitive", req("findByAttr", ("query", {"NodeType": "F"})), "findByAttr", {"query": attr(extra={"NodeType": "F"})})
ok("query bin known key", req("findByAttr", ("query", m((binv(b"name"), "n")))), "findByAttr", {"query": attr(name="n")})
# Request map, query map, then arrays: the 1021st array is the 1023rd container.
err("query nested too deep", req("findByAttr", ("query", m(("k", nested_arrays(1022))))), "depth limit exceeded")
deep = []
for _ in range(1020):
    deep = [deep]
ok("query nested deep", req("findByAttr", ("query", m(("k", nested_arrays(1021))))), "findByAttr",
   {"query": attr(extra={"k": deep})})

for c in CASES:
    sys.stdout.write(json.dumps(c, ensure_ascii=True) + "\n")
