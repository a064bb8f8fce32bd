// Response: the closed set of the 36 reply shapes that command handlers
// return.
//
// Each shape is a record whose fields are written, in declaration order, as
// the keys of the reply map; the shape's name never reaches the wire (a
// client tells shapes apart by their keys). kKeys is the number of keys a
// shape always writes: no top-level key is ever left out, absent values are
// written as nil. Plain values: copyable, movable, shareable across threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/reply_records.h"
#include "protocol/wire_records.h"

namespace quor::protocol {

struct Hello {
  static constexpr size_t kKeys = 4;
  bool ok = true;
  uint32_t protocol_version = 3;
  std::string server_version;
  std::vector<std::string> features;
};

struct DatabaseCreated {
  static constexpr size_t kKeys = 2;
  bool ok = true;
  std::string database_id;
};

// The counts are 64-bit so that a database above 2^32 records reports its
// full size; values below 2^32 have the same bytes either way.
struct DatabaseOpened {
  static constexpr size_t kKeys = 5;
  bool ok = true;
  std::string database_id;
  std::string mode;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

struct DatabaseList {
  static constexpr size_t kKeys = 1;
  std::vector<DatabaseInfo> databases;
};

// Both nil when the session has no database.
struct CurrentDatabase {
  static constexpr size_t kKeys = 2;
  std::optional<std::string> database;
  std::optional<std::string> mode;
};

// A failure with an upper-case code ("NO_DATABASE_SELECTED", "E-FMT-003").
struct CodedError {
  static constexpr size_t kKeys = 2;
  std::string error;
  std::string code;
};

struct BatchCommitted {
  static constexpr size_t kKeys = 2;
  bool ok = true;
  CommitDelta delta;
};

struct EdgesDeleted {
  static constexpr size_t kKeys = 2;
  bool ok = true;
  uint64_t deleted = 0;
};

struct NodesDeleted {
  static constexpr size_t kKeys = 3;
  bool ok = true;
  uint64_t deleted_nodes = 0;
  uint64_t deleted_outgoing_edges = 0;
};

struct Ok {
  static constexpr size_t kKeys = 1;
  bool ok = true;
};

// A failure without a code.
struct Error {
  static constexpr size_t kKeys = 1;
  std::string error;
};

// nil when the node does not exist.
struct NodeReply {
  static constexpr size_t kKeys = 1;
  std::optional<WireNode> node;
};

// One chunk of a streamed queryNodes answer; done only on the last.
struct NodeChunk {
  static constexpr size_t kKeys = 3;
  std::vector<WireNode> nodes;
  bool done = false;
  uint32_t chunk_index = 0;
};

struct NodeList {
  static constexpr size_t kKeys = 1;
  std::vector<WireNode> nodes;
};

struct EdgeList {
  static constexpr size_t kKeys = 1;
  std::vector<WireEdge> edges;
};

struct IdList {
  static constexpr size_t kKeys = 1;
  std::vector<std::string> ids;
};

struct Flag {
  static constexpr size_t kKeys = 1;
  bool value = false;
};

// Also the answer to nodeCount and edgeCount, hence 64 bits: a count is
// never cut to 32 bits (the bytes of smaller values are unchanged).
struct Count {
  static constexpr size_t kKeys = 1;
  uint64_t count = 0;
};

struct Counts {
  static constexpr size_t kKeys = 1;
  std::map<std::string, uint64_t> counts;
};

struct Pong {
  static constexpr size_t kKeys = 2;
  bool pong = true;
  std::string version;
};

struct Violations {
  static constexpr size_t kKeys = 1;
  std::vector<DatalogResult> violations;
};

struct Identifier {
  static constexpr size_t kKeys = 1;
  std::optional<std::string> identifier;
};

struct DatalogResults {
  static constexpr size_t kKeys = 1;
  std::vector<DatalogResult> results;
};

struct ExplainedResults {
  static constexpr size_t kKeys = 5;
  std::vector<Bindings> bindings;
  ExplainStats stats;
  ExplainProfile profile;
  std::vector<ExplainStep> explain_steps;
  std::vector<std::string> warnings;
};

struct FactExplanation {
  static constexpr size_t kKeys = 1;
  std::optional<FactWitness> witness;
};

struct SimRows {
  static constexpr size_t kKeys = 1;
  std::vector<std::vector<std::string>> rows;
};

struct GapExplanation {
  static constexpr size_t kKeys = 1;
  std::optional<GapWitness> witness;
};

// Rows hold one JSON-like cell per column.
struct CypherResult {
  static constexpr size_t kKeys = 3;
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  uint64_t row_count = 0;
};

struct BatchStarted {
  static constexpr size_t kKeys = 2;
  bool ok = true;
  std::string batch_id;
};

struct SnapshotVersion {
  static constexpr size_t kKeys = 1;
  std::optional<uint64_t> version;
};

struct SnapshotList {
  static constexpr size_t kKeys = 1;
  std::vector<WireSnapshotInfo> snapshots;
};

struct SnapshotDiffReply {
  static constexpr size_t kKeys = 1;
  SnapshotDiff diff;
};

struct FileList {
  static constexpr size_t kKeys = 1;
  std::vector<std::string> files;
};

struct Subgraph {
  static constexpr size_t kKeys = 4;
  bool ok = true;
  std::vector<WireNode> nodes;
  std::vector<WireEdge> edges;
  std::vector<WireEdge> frontier;
};

struct Identity {
  static constexpr size_t kKeys = 8;
  bool ok = true;
  std::string root;
  uint64_t file_count = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  std::string analyzer_version;
  std::string server_version;
  bool federated = false;
};

// getStats. Without request metrics the metric fields stay zero.
struct Stats {
  static constexpr size_t kKeys = 19;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t delta_size = 0;
  uint64_t disk_bytes = 0;
  float memory_percent = 0;
  uint64_t query_count = 0;
  uint64_t slow_query_count = 0;
  uint64_t query_p50_ms = 0;
  uint64_t query_p95_ms = 0;
  uint64_t query_p99_ms = 0;
  uint64_t flush_count = 0;
  uint64_t last_flush_ms = 0;
  uint64_t last_flush_nodes = 0;
  uint64_t last_flush_edges = 0;
  std::vector<QueryStat> top_slow_queries;
  uint64_t timed_out_count = 0;
  uint64_t cancelled_count = 0;
  uint64_t uptime_secs = 0;
  std::vector<ShardStats> shard_diagnostics;
};

// The variants in their fixed order.
using ResponseVariant =
    std::variant<Hello, DatabaseCreated, DatabaseOpened, DatabaseList, CurrentDatabase, CodedError,
                 BatchCommitted, EdgesDeleted, NodesDeleted, Ok, Error, NodeReply, NodeChunk,
                 NodeList, EdgeList, IdList, Flag, Count, Counts, Pong, Violations, Identifier,
                 DatalogResults, ExplainedResults, FactExplanation, SimRows, GapExplanation,
                 CypherResult, BatchStarted, SnapshotVersion, SnapshotList, SnapshotDiffReply,
                 FileList, Subgraph, Identity, Stats>;

// A reply shape. A class of its own rather than the bare variant so that
// moving, copying and destroying it are compiled once, in reply_shapes.cc,
// instead of in every handler that returns one. It is used as the variant
// itself (std::visit, std::get, index()).
struct Response : ResponseVariant {
  using ResponseVariant::ResponseVariant;
  Response();
  Response(const Response& other);
  Response(Response&& other) noexcept;
  Response& operator=(const Response& other);
  Response& operator=(Response&& other) noexcept;
  ~Response();
};

static_assert(std::variant_size_v<ResponseVariant> == 36);

}  // namespace quor::protocol
