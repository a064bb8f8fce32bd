// One reply per case, covering every reply shape and sub-record, with the
// bytes it must encode to. The envelope test checks the bytes; the Python
// test decodes the same replies with python3-msgpack (reply_decode_check.py
// holds its own expectation per case name).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/reply_envelope.h"
#include "reply_test_bytes.h"

namespace quor::protocol::testing {

// Pairs each reply with a hand-written byte string of its MessagePack form, so an encoder can be
// checked against bytes it did not produce. reply_cases() builds the table from small helpers that
// supply a sample value and its bytes side by side, and larger cases embed those helpers. Map and
// array headers carry literal entry counts, so adding a field means raising the count as well as
// writing the key in its place. The name doubles as a file stem in the Python test, so it must be
// unique and fit for a file name.
struct ReplyCase {
  std::string name;
  ResponseEnvelope envelope;
  Bytes bytes;
};

// Leaves the request id unset, so the expected map starts with the reply's own first key.
inline ResponseEnvelope Env(Response reply) { return ResponseEnvelope{std::nullopt, std::move(reply)}; }
// With an id, the expected map begins with requestId and its header counts one more pair: hello
// has four fields of its own and opens with 0x85.
inline ResponseEnvelope Env(std::string id, Response reply) {
  return ResponseEnvelope{std::move(id), std::move(reply)};
}

inline WireNode full_node() {
  return WireNode{"42", "a.rs->FUNCTION->f", "FUNCTION", "f", "a.rs", true, "{\"k\":1}"};
}
// metadata travels as a string that holds JSON text, not as a nested map, hence S() around the raw
// characters. All seven fields are set, which gives 0x87.
inline Bytes full_node_bytes() {
  return B({0x87}) + KV("id", S("42")) + KV("semanticId", S("a.rs->FUNCTION->f")) +
         KV("nodeType", S("FUNCTION")) + KV("name", S("f")) + KV("file", S("a.rs")) +
         KV("exported", B({0xc3})) + KV("metadata", S("{\"k\":1}"));
}

// Unset optional fields lose their key altogether, while exported is written even when false. That
// leaves two pairs, 0x82.
inline WireNode min_node() { return WireNode{"7", {}, {}, {}, {}, false, {}}; }
inline Bytes min_node_bytes() { return B({0x82}) + KV("id", S("7")) + KV("exported", B({0xc2})); }

// An empty name is present; the other optional fields are left out.
inline WireNode empty_name_node() { return WireNode{"8", {}, {}, "", {}, false, "{}"}; }
// Four pairs: semanticId, nodeType and file are unset and get neither a key nor a nil.
inline Bytes empty_name_node_bytes() {
  return B({0x84}) + KV("id", S("8")) + KV("name", S("")) + KV("exported", B({0xc2})) +
         KV("metadata", S("{}"));
}

// The unset metadata drops out, so three pairs remain; meta_edge() sets it and has four.
inline WireEdge typed_edge() { return WireEdge{"1", "2", "CALLS", {}}; }
inline Bytes typed_edge_bytes() {
  return B({0x83}) + KV("src", S("1")) + KV("dst", S("2")) + KV("edgeType", S("CALLS"));
}
inline WireEdge meta_edge() { return WireEdge{"1", "3", "IMPORTS_FROM", "{\"x\":true}"}; }
inline Bytes meta_edge_bytes() {
  return B({0x84}) + KV("src", S("1")) + KV("dst", S("3")) + KV("edgeType", S("IMPORTS_FROM")) +
         KV("metadata", S("{\"x\":true}"));
}
// With neither type nor metadata, only the two endpoints are written.
inline WireEdge bare_edge() { return WireEdge{"4", "5", {}, {}}; }
inline Bytes bare_edge_bytes() { return B({0x82}) + KV("src", S("4")) + KV("dst", S("5")); }

inline DerivedFact edge_fact() { return DerivedFact{"edge", {"1", "2"}}; }
// The tuple is an array of strings: 0x92 opens two elements, and "1" is the text 0xa1 0x31, not
// the integer 0x01.
inline Bytes edge_fact_bytes() {
  return B({0x82}) + KV("predicate", S("edge")) + KV("tuple", B({0x92}) + S("1") + S("2"));
}

// The small counters run from 1 to 11 without a repeat, so two swapped fields change the bytes and
// cannot cancel out.
inline ShardStats shard_300() {
  ShardStats s;
  s.shard_id = 300;
  s.node_count = 128;
  s.edge_count = 65536;
  s.write_buffer_nodes = 1;
  s.write_buffer_edges = 2;
  s.compacted = true;
  s.l0_node_segment_count = 3;
  s.l0_edge_segment_count = 4;
  s.l1_node_records = 5;
  s.l1_edge_records = 6;
  s.tombstone_node_count = 7;
  s.tombstone_edge_count = 8;
  s.has_l1_by_type = true;
  s.has_l1_by_file = false;
  s.has_l1_by_name = true;
  s.l1_by_type_keys = 9;
  s.l1_by_file_keys = 10;
  s.l1_by_name_keys = 11;
  s.has_l1_edge_type_index = false;
  return s;
}
// Integers are expected in the shortest form that fits. 128 is one past the single-byte limit of
// 127 and takes 0xcc, 300 takes 0xcd with two bytes, and 65536 is one past the 16-bit limit and
// takes 0xce with four.
inline Bytes shard_300_bytes() {
  // Nineteen pairs are more than the 15 a fixmap can hold, so the header is a map 16: 0xde, then
  // the count as two big-endian bytes, 0x0013.
  return B({0xde, 0x00, 0x13}) + KV("shardId", B({0xcd, 0x01, 0x2c})) +
         KV("nodeCount", B({0xcc, 0x80})) + KV("edgeCount", B({0xce, 0x00, 0x01, 0x00, 0x00})) +
         KV("writeBufferNodes", B({0x01})) + KV("writeBufferEdges", B({0x02})) +
         KV("compacted", B({0xc3})) + KV("l0NodeSegmentCount", B({0x03})) +
         KV("l0EdgeSegmentCount", B({0x04})) + KV("l1NodeRecords", B({0x05})) +
         KV("l1EdgeRecords", B({0x06})) + KV("tombstoneNodeCount", B({0x07})) +
         KV("tombstoneEdgeCount", B({0x08})) + KV("hasL1ByType", B({0xc3})) +
         KV("hasL1ByFile", B({0xc2})) + KV("hasL1ByName", B({0xc3})) +
         KV("l1ByTypeKeys", B({0x09})) + KV("l1ByFileKeys", B({0x0a})) +
         KV("l1ByNameKeys", B({0x0b})) + KV("hasL1EdgeTypeIndex", B({0xc2}));
}

// 5,000,000,000 is 0x12a05f200, above the 32-bit limit of 4,294,967,295, so it takes 0xcf and
// eight big-endian bytes.
inline const Bytes kFiveBillion = B({0xcf, 0x00, 0x00, 0x00, 0x01, 0x2a, 0x05, 0xf2, 0x00});

// The flush counters are not assigned here; stats_body() expects zero for them in the filled and
// the empty case alike.
inline Stats full_stats() {
  Stats s;
  s.node_count = 5'000'000'000ULL;
  s.edge_count = 300;
  s.delta_size = 0;
  s.disk_bytes = 70000;
  // 42.5 has an exact float value, so the expected bytes 0xca 42 2a 00 00 involve no rounding.
  s.memory_percent = 42.5f;
  s.query_count = 12;
  s.slow_query_count = 1;
  s.query_p50_ms = 2;
  s.query_p95_ms = 99;
  s.query_p99_ms = 150;
  s.top_slow_queries = {QueryStat{"GetNode", 150, 70000}};
  s.timed_out_count = 0;
  s.cancelled_count = 1;
  s.uptime_secs = 3600;
  s.shard_diagnostics = {shard_300()};
  return s;
}

// Returns the nineteen pairs without a map header, because the count depends on whether requestId
// goes in front: 0x14 with it, 0x13 without. The caller passes memory, slow and shards ready-made,
// since their empty forms are a float and two arrays, not the integer zero.
inline Bytes stats_body(const Bytes& memory, const Bytes& slow, const Bytes& shards, bool full) {
  // When full is false, each value passed through u() becomes 0x00. The counters written below as
  // a plain 0x00 are zero in full_stats() as well, so they need no switch.
  auto u = [full](Bytes value) { return full ? value : B({0x00}); };
  return KV("nodeCount", u(kFiveBillion)) + KV("edgeCount", u(B({0xcd, 0x01, 0x2c}))) +
         KV("deltaSize", B({0x00})) + KV("diskBytes", u(B({0xce, 0x00, 0x01, 0x11, 0x70}))) +
         KV("memoryPercent", memory) + KV("queryCount", u(B({0x0c}))) +
         KV("slowQueryCount", u(B({0x01}))) + KV("queryP50Ms", u(B({0x02}))) +
         KV("queryP95Ms", u(B({0x63}))) + KV("queryP99Ms", u(B({0xcc, 0x96}))) +
         KV("flushCount", B({0x00})) + KV("lastFlushMs", B({0x00})) +
         KV("lastFlushNodes", B({0x00})) + KV("lastFlushEdges", B({0x00})) +
         KV("topSlowQueries", slow) + KV("timedOutCount", B({0x00})) +
         KV("cancelledCount", u(B({0x01}))) + KV("uptimeSecs", u(B({0xcd, 0x0e, 0x10}))) +
         KV("shardDiagnostics", shards);
}

// Each call builds and returns a new vector, so even a caller that wants just the size pays for
// the whole table. A new case also needs an expectation under the same name in
// reply_decode_check.py.
inline std::vector<ReplyCase> reply_cases() {
  // rid and ok are whole key-value pairs, not bare values. Each one placed in an expected map
  // counts as one entry in that map's header.
  const Bytes rid = [](std::string id) { return KV("requestId", S(id)); }("r1");
  const Bytes ok = KV("ok", B({0xc3}));
  std::vector<ReplyCase> cases;

  cases.push_back({"hello", Env("r1", Hello{true, 3, "0.1.0", {"datalogDerive", "streaming"}}),
                   B({0x85}) + rid + ok + KV("protocolVersion", B({0x03})) +
                       KV("serverVersion", S("0.1.0")) +
                       KV("features", B({0x92}) + S("datalogDerive") + S("streaming"))});
  cases.push_back({"database_created", Env(DatabaseCreated{true, "db1"}),
                   B({0x82}) + ok + KV("databaseId", S("db1"))});
  // The two counts need different widths: 5,000,000,000 is a uint 64, while 70000, 0x11170, fits a
  // uint 32.
  cases.push_back({"database_opened_large_counts",
                   Env("r1", DatabaseOpened{true, "db1", "rw", 5'000'000'000ULL, 70000}),
                   B({0x86}) + rid + ok + KV("databaseId", S("db1")) + KV("mode", S("rw")) +
                       KV("nodeCount", kFiveBillion) +
                       KV("edgeCount", B({0xce, 0x00, 0x01, 0x11, 0x70}))});
  // 0x92 opens the list, and each database then brings its own 0x85 header. Zero counts and false
  // flags are written out, so both elements have the same five keys.
  cases.push_back(
      {"database_list",
       Env(DatabaseList{{DatabaseInfo{"default", false, 300, 0, 2}, DatabaseInfo{"tmp", true, 0, 0, 0}}}),
       B({0x81}) +
           KV("databases",
              B({0x92}) + B({0x85}) + KV("name", S("default")) + KV("ephemeral", B({0xc2})) +
                  KV("nodeCount", B({0xcd, 0x01, 0x2c})) + KV("edgeCount", B({0x00})) +
                  KV("connectionCount", B({0x02})) + B({0x85}) + KV("name", S("tmp")) +
                  KV("ephemeral", B({0xc3})) + KV("nodeCount", B({0x00})) +
                  KV("edgeCount", B({0x00})) + KV("connectionCount", B({0x00})))});
  // Without a current database both keys stay and hold nil, 0xc0, in contrast to a node's unset
  // fields, whose keys disappear.
  cases.push_back({"current_database_none", Env(CurrentDatabase{}),
                   B({0x82}) + KV("database", B({0xc0})) + KV("mode", B({0xc0}))});
  cases.push_back({"current_database", Env(CurrentDatabase{"default", "rw"}),
                   B({0x82}) + KV("database", S("default")) + KV("mode", S("rw"))});
  cases.push_back({"coded_error", Env("r1", CodedError{"No database selected", "NO_DATABASE_SELECTED"}),
                   B({0x83}) + rid + KV("error", S("No database selected")) +
                       KV("code", S("NO_DATABASE_SELECTED"))});
  cases.push_back(
      {"batch_committed",
       Env(BatchCommitted{true, CommitDelta{{"a.rs"}, 2, 1, 300, 0, {"FUNCTION"}, {}}}),
       B({0x82}) + ok +
           KV("delta", B({0x87}) + KV("changedFiles", B({0x91}) + S("a.rs")) +
                           KV("nodesAdded", B({0x02})) + KV("nodesRemoved", B({0x01})) +
                           KV("edgesAdded", B({0xcd, 0x01, 0x2c})) + KV("edgesRemoved", B({0x00})) +
                           KV("changedNodeTypes", B({0x91}) + S("FUNCTION")) +
                           KV("changedEdgeTypes", B({0x90})))});
  // A default delta still has all seven keys, with 0x90 for the empty lists and zeros for the
  // counts, so a reader finds the same shape whether or not anything changed.
  cases.push_back(
      {"batch_committed_nothing_changed", Env(BatchCommitted{true, CommitDelta{}}),
       B({0x82}) + ok +
           KV("delta", B({0x87}) + KV("changedFiles", B({0x90})) + KV("nodesAdded", B({0x00})) +
                           KV("nodesRemoved", B({0x00})) + KV("edgesAdded", B({0x00})) +
                           KV("edgesRemoved", B({0x00})) + KV("changedNodeTypes", B({0x90})) +
                           KV("changedEdgeTypes", B({0x90})))});
  cases.push_back({"edges_deleted", Env(EdgesDeleted{true, 128}),
                   B({0x82}) + ok + KV("deleted", B({0xcc, 0x80}))});
  // 4294967296 is 2^32, the first value too large for a uint 32, so it moves to 0xcf with eight
  // bytes.
  cases.push_back({"nodes_deleted", Env(NodesDeleted{true, 65536, 4294967296ULL}),
                   B({0x83}) + ok + KV("deletedNodes", B({0xce, 0x00, 0x01, 0x00, 0x00})) +
                       KV("deletedOutgoingEdges",
                          B({0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}))});
  // The two-argument Env() sets the optional whatever the text is, so requestId is written and the
  // map has two pairs, against one in the next case.
  cases.push_back({"ok_empty_request_id", Env("", Ok{}),
                   B({0x82}) + KV("requestId", S("")) + ok});
  cases.push_back({"ok", Env(Ok{}), B({0x81}) + ok});
  // The message has 36 characters, over the fixstr limit of 31, so T() chooses str 8: 0xd9, the
  // length 0x24, then the text.
  cases.push_back({"error_without_code", Env(Error{"Invalid request: missing field `cmd`"}),
                   B({0x81}) + KV("error", T("Invalid request: missing field `cmd`"))});
  // A reply without a node is a nil under the node key, not a missing key or an error reply.
  cases.push_back({"node_missing", Env("r7", NodeReply{}),
                   B({0x82}) + KV("requestId", S("r7")) + KV("node", B({0xc0}))});
  cases.push_back({"node", Env(NodeReply{full_node()}), B({0x81}) + KV("node", full_node_bytes())});
  cases.push_back({"node_chunk_first", Env("r1", NodeChunk{{min_node()}, false, 0}),
                   B({0x84}) + rid + KV("nodes", B({0x91}) + min_node_bytes()) +
                       KV("done", B({0xc2})) + KV("chunkIndex", B({0x00}))});
  // The last chunk may be empty: nodes is 0x90 and done is true. done and chunkIndex are written
  // in the first chunk too, where they are false and zero, so both maps have four pairs.
  cases.push_back({"node_chunk_last", Env("r1", NodeChunk{{}, true, 300}),
                   B({0x84}) + rid + KV("nodes", B({0x90})) + KV("done", B({0xc3})) +
                       KV("chunkIndex", B({0xcd, 0x01, 0x2c}))});
  // Nodes with seven, two and four pairs share one array. Every element has its own header, so its
  // omitted fields do not affect where the next one starts.
  cases.push_back({"node_list", Env(NodeList{{full_node(), min_node(), empty_name_node()}}),
                   B({0x81}) + KV("nodes", B({0x93}) + full_node_bytes() + min_node_bytes() +
                                               empty_name_node_bytes())});
  cases.push_back({"edge_list", Env(EdgeList{{typed_edge(), meta_edge(), bare_edge()}}),
                   B({0x81}) + KV("edges", B({0x93}) + typed_edge_bytes() + meta_edge_bytes() +
                                               bare_edge_bytes())});
  cases.push_back({"id_list_empty", Env(IdList{}), B({0x81}) + KV("ids", B({0x90}))});
  // Ids are sent as text. The second is 2^128 - 1, larger than a MessagePack integer can hold; its
  // 39 digits also exceed a fixstr, so T() writes 0xd9, 0x27 first.
  cases.push_back({"id_list", Env(IdList{{"1", "340282366920938463463374607431768211455"}}),
                   B({0x81}) + KV("ids", B({0x92}) + S("1") +
                                             T("340282366920938463463374607431768211455"))});
  cases.push_back({"flag", Env(Flag{true}), B({0x81}) + KV("value", B({0xc3}))});
  cases.push_back({"count_large", Env(Count{5'000'000'000ULL}), B({0x81}) + KV("count", kFiveBillion)});
  cases.push_back({"counts_empty", Env(Counts{}), B({0x81}) + KV("counts", B({0x80}))});
  // The counts form a map keyed by type name, with CLASS before FUNCTION in the expected bytes.
  cases.push_back({"counts", Env(Counts{{{"CLASS", 2}, {"FUNCTION", 300}}}),
                   B({0x81}) + KV("counts", B({0x82}) + KV("CLASS", B({0x02})) +
                                                KV("FUNCTION", B({0xcd, 0x01, 0x2c})))});
  cases.push_back({"pong", Env("r1", Pong{true, "0.1.0"}),
                   B({0x83}) + rid + KV("pong", B({0xc3})) + KV("version", S("0.1.0"))});
  // 0x91, 0x81 opens an array of one element and that element's one-pair map. A result without
  // variables keeps its bindings key, with the empty map 0x80.
  cases.push_back({"violations_empty_bindings", Env(Violations{{DatalogResult{}}}),
                   B({0x81}) + KV("violations", B({0x91, 0x81}) + KV("bindings", B({0x80})))});
  cases.push_back({"identifier_none", Env(Identifier{}), B({0x81}) + KV("identifier", B({0xc0}))});
  cases.push_back({"identifier", Env(Identifier{"a.rs->FUNCTION->f"}),
                   B({0x81}) + KV("identifier", S("a.rs->FUNCTION->f"))});
  cases.push_back({"datalog_results", Env(DatalogResults{{DatalogResult{{{"X", "1"}, {"Y", "b"}}}}}),
                   B({0x81}) + KV("results", B({0x91, 0x81}) +
                                                 KV("bindings", B({0x82}) + KV("X", S("1")) +
                                                                    KV("Y", S("b"))))});
  {
    ExplainedResults r;
    // A row here is the variable map itself, so the bytes are 0x91, 0x81 and then X, without the
    // inner bindings key that datalog_results has.
    r.bindings = {{{"X", "1"}}};
    r.stats = ExplainStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, {3, 300}};
    r.profile = ExplainProfile{1000, {{"edge", 20}}, 300, 5};
    r.explain_steps = {ExplainStep{0, "scan", "node", {"X", "FUNCTION"}, 2, 15, {}},
                       ExplainStep{1, "join", "edge", {}, 1, 5, "hash join"}};
    r.warnings = {"slow"};
    // Eleven pairs, 0x8b. The ten counters run from 1 to 10 so that a swap shows, and
    // intermediateCounts is an array that mixes a one-byte 3 with a three-byte 300.
    const Bytes stats =
        B({0x8b}) + KV("nodesVisited", B({0x01})) + KV("edgesTraversed", B({0x02})) +
        KV("findByTypeCalls", B({0x03})) + KV("getNodeCalls", B({0x04})) +
        KV("outgoingEdgeCalls", B({0x05})) + KV("incomingEdgeCalls", B({0x06})) +
        KV("allEdgesCalls", B({0x07})) + KV("bfsCalls", B({0x08})) +
        KV("totalResults", B({0x09})) + KV("ruleEvaluations", B({0x0a})) +
        KV("intermediateCounts", B({0x92, 0x03, 0xcd, 0x01, 0x2c}));
    // predicateTimes is a map from predicate name to time, nested as 0x81 with edge at 20, 0x14.
    const Bytes profile = B({0x84}) + KV("totalDurationUs", B({0xcd, 0x03, 0xe8})) +
                          KV("predicateTimes", B({0x81}) + KV("edge", B({0x14}))) +
                          KV("ruleEvalTimeUs", B({0xcd, 0x01, 0x2c})) +
                          KV("projectionTimeUs", B({0x05}));
    // Both steps have seven pairs. The first has no details and the key holds nil, while the
    // second has no args and the key holds 0x90.
    const Bytes steps =
        B({0x92}) + B({0x87}) + KV("step", B({0x00})) + KV("operation", S("scan")) +
        KV("predicate", S("node")) + KV("args", B({0x92}) + S("X") + S("FUNCTION")) +
        KV("resultCount", B({0x02})) + KV("durationUs", B({0x0f})) + KV("details", B({0xc0})) +
        B({0x87}) + KV("step", B({0x01})) + KV("operation", S("join")) +
        KV("predicate", S("edge")) + KV("args", B({0x90})) + KV("resultCount", B({0x01})) +
        KV("durationUs", B({0x05})) + KV("details", S("hash join"));
    cases.push_back({"explained_results", Env(std::move(r)),
                     B({0x85}) + KV("bindings", B({0x91, 0x81}) + KV("X", S("1"))) +
                         KV("stats", stats) + KV("profile", profile) +
                         KV("explainSteps", steps) + KV("warnings", B({0x91}) + S("slow"))});
  }
  cases.push_back({"fact_explanation_none", Env(FactExplanation{}),
                   B({0x81}) + KV("witness", B({0xc0}))});
  cases.push_back({"fact_explanation", Env(FactExplanation{FactWitness{"abc", {edge_fact()}}}),
                   B({0x81}) + KV("witness", B({0x82}) + KV("ruleAstHash", S("abc")) +
                                                 KV("body", B({0x91}) + edge_fact_bytes()))});
  // 0x92, 0x92 opens two rows and then the two cells of the first. The empty second row still
  // appears as 0x90, so the number of rows is kept.
  cases.push_back({"sim_rows", Env(SimRows{{{"1", "a"}, {}}}),
                   B({0x81}) + KV("rows", B({0x92, 0x92}) + S("1") + S("a") + B({0x90}))});
  cases.push_back({"gap_explanation_none", Env(GapExplanation{}),
                   B({0x81}) + KV("witness", B({0xc0}))});
  // This reply shares the witness key with fact_explanation, so the keys inside tell the two
  // apart: satisfied and the two failing ones here, body there.
  cases.push_back({"gap_explanation", Env(GapExplanation{GapWitness{"h", {edge_fact()}, "node", true}}),
                   B({0x81}) + KV("witness", B({0x84}) + KV("ruleAstHash", S("h")) +
                                                 KV("satisfied", B({0x91}) + edge_fact_bytes()) +
                                                 KV("failingPredicate", S("node")) +
                                                 KV("failingIsNegative", B({0xc3})))});
  {
    // nlohmann::json keeps object keys sorted by default, so a comes first in the expected bytes
    // although b is inserted first.
    nlohmann::json object = nlohmann::json::object();
    object["b"] = 1;
    object["a"] = nlohmann::json::array({2, -129});
    // The final 4 is set by hand and not derived from the rows, so a row added here also needs
    // this number, the rowCount byte and the 0x94 header changed.
    CypherResult r{{"a", "b"},
                   {{1, -1}, {-33, 1.0}, {"x", nullptr}, {true, object}},
                   4};
    // -1 fits the one-byte form as 0xff. -33 is one below that form's limit of -32 and becomes int
    // 8, 0xd0 0xdf; -129 is one below int 8 and becomes int 16, 0xd1 0xff 0x7f. 1.0 stays a
    // double, 0xcb, and is not shortened to the integer 1.
    const Bytes rows = B({0x94}) + B({0x92, 0x01, 0xff}) +
                       B({0x92, 0xd0, 0xdf, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}) +
                       B({0x92}) + S("x") + B({0xc0}) + B({0x92, 0xc3, 0x82}) +
                       KV("a", B({0x92, 0x02, 0xd1, 0xff, 0x7f})) + KV("b", B({0x01}));
    cases.push_back({"cypher_result", Env(std::move(r)),
                     B({0x83}) + KV("columns", B({0x92}) + S("a") + S("b")) + KV("rows", rows) +
                         KV("rowCount", B({0x04}))});
  }
  cases.push_back({"batch_started", Env(BatchStarted{true, "batch-1"}),
                   B({0x82}) + ok + KV("batchId", S("batch-1"))});
  // No version is nil, which a reader can tell apart from a version number of zero.
  cases.push_back({"snapshot_version_none", Env(SnapshotVersion{}),
                   B({0x81}) + KV("version", B({0xc0}))});
  cases.push_back({"snapshot_version", Env(SnapshotVersion{300}),
                   B({0x81}) + KV("version", B({0xcd, 0x01, 0x2c}))});
  // 1,700,000,000,000 is 0x18bcfe56800, wider than 32 bits, hence 0xcf. The second snapshot keeps
  // all five keys, with its missing tags as the empty map 0x80.
  cases.push_back(
      {"snapshot_list",
       Env(SnapshotList{{WireSnapshotInfo{1, 1'700'000'000'000ULL, {{"release", "v1"}}, 10, 20},
                         WireSnapshotInfo{2, 0, {}, 0, 0}}}),
       B({0x81}) +
           KV("snapshots",
              B({0x92}) + B({0x85}) + KV("version", B({0x01})) +
                  KV("createdAt", B({0xcf, 0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00})) +
                  KV("tags", B({0x81}) + KV("release", S("v1"))) + KV("totalNodes", B({0x0a})) +
                  KV("totalEdges", B({0x14})) + B({0x85}) + KV("version", B({0x02})) +
                  KV("createdAt", B({0x00})) + KV("tags", B({0x80})) +
                  KV("totalNodes", B({0x00})) + KV("totalEdges", B({0x00})))});
  {
    // Used for both statsFrom and statsTo: a default diff holds two-pair maps of zeros there, not
    // nil.
    const Bytes totals0 = B({0x82}) + KV("totalNodes", B({0x00})) + KV("totalEdges", B({0x00}));
    cases.push_back({"snapshot_diff_zero", Env(SnapshotDiffReply{}),
                     B({0x81}) + KV("diff", B({0x88}) + KV("fromVersion", B({0x00})) +
                                                KV("toVersion", B({0x00})) +
                                                KV("addedNodeSegments", B({0x00})) +
                                                KV("removedNodeSegments", B({0x00})) +
                                                KV("addedEdgeSegments", B({0x00})) +
                                                KV("removedEdgeSegments", B({0x00})) +
                                                KV("statsFrom", totals0) + KV("statsTo", totals0))});
    // The initialiser is positional: versions 3 and 5, node segments added 2 and removed 1, edge
    // segments added 4 and removed 0, then node and edge totals for each side. Reordering the
    // struct's fields would shift these values without a compile error where the types agree.
    cases.push_back(
        {"snapshot_diff",
         Env(SnapshotDiffReply{SnapshotDiff{3, 5, 2, 1, 4, 0, {10, 20}, {128, 300}}}),
         B({0x81}) +
             KV("diff", B({0x88}) + KV("fromVersion", B({0x03})) + KV("toVersion", B({0x05})) +
                            KV("addedNodeSegments", B({0x02})) +
                            KV("removedNodeSegments", B({0x01})) +
                            KV("addedEdgeSegments", B({0x04})) +
                            KV("removedEdgeSegments", B({0x00})) +
                            KV("statsFrom", B({0x82}) + KV("totalNodes", B({0x0a})) +
                                                KV("totalEdges", B({0x14}))) +
                            KV("statsTo", B({0x82}) + KV("totalNodes", B({0xcc, 0x80})) +
                                              KV("totalEdges", B({0xcd, 0x01, 0x2c}))))});
  }
  cases.push_back({"file_list", Env(FileList{{"a.rs", "b.rs"}}),
                   B({0x81}) + KV("files", B({0x92}) + S("a.rs") + S("b.rs"))});
  // The last initialiser is the frontier; an empty one is still written, as 0x90.
  cases.push_back({"subgraph", Env(Subgraph{true, {min_node()}, {typed_edge()}, {}}),
                   B({0x84}) + ok + KV("nodes", B({0x91}) + min_node_bytes()) +
                       KV("edges", B({0x91}) + typed_edge_bytes()) + KV("frontier", B({0x90}))});
  cases.push_back(
      {"identity",
       Env(Identity{true, "/p", 12, 5'000'000'000ULL, 7, "1.0", "0.1.0", false}),
       B({0x88}) + ok + KV("root", S("/p")) + KV("fileCount", B({0x0c})) +
           KV("nodeCount", kFiveBillion) + KV("edgeCount", B({0x07})) +
           KV("analyzerVersion", S("1.0")) + KV("serverVersion", S("0.1.0")) +
           KV("federated", B({0xc2}))});
  // 0x14 is twenty pairs: requestId and the nineteen from stats_body(). The slow query is an array
  // of one three-pair map, 0x91, 0x83, whose 150 takes 0xcc 0x96.
  cases.push_back(
      {"stats", Env("r1", full_stats()),
       B({0xde, 0x00, 0x14}) + rid +
           stats_body(B({0xca, 0x42, 0x2a, 0x00, 0x00}),
                      B({0x91, 0x83}) + KV("operation", S("GetNode")) +
                          KV("durationMs", B({0xcc, 0x96})) +
                          KV("timestampMs", B({0xce, 0x00, 0x01, 0x11, 0x70})),
                      B({0x91}) + shard_300_bytes(), true)});
  // Nothing is dropped from a default Stats. memoryPercent must stay a float, 0xca and four zero
  // bytes, because a plain 0x00 would reach the decoder as an integer; the two lists are 0x90.
  cases.push_back({"stats_without_database_or_metrics", Env(Stats{}),
                   B({0xde, 0x00, 0x13}) +
                       stats_body(B({0xca, 0x00, 0x00, 0x00, 0x00}), B({0x90}), B({0x90}), false)});
  return cases;
}

}  // namespace quor::protocol::testing
