/*
 * Encodes a reply as one MessagePack map, or a long row list as a series of such maps. encode() is
 * the shared path: it writes the header from a count given in advance, then the optional request
 * id, then lets a callback write the remaining entries. For a Response, both the count and the
 * callback come from visiting the same variant, so the two must agree for each shape. Size and
 * memory failures surface when the writer finishes, and serialize_row_chunks answers an oversized
 * slice by retrying with fewer rows.
 */
#include "protocol/reply_envelope.h"

#include <algorithm>
#include <cassert>
#include <variant>

#include <fmt/format.h>

namespace quor::protocol {

namespace {

// Writes the keys of each shape in their wire order.
struct ShapeWriter {
  // A reference, so the const overloads can still write into the caller's map. std::visit picks
  // the overload by the alternative held, and an alternative that no overload accepts does not
  // compile. Adding or removing a field in an overload needs the same change in that shape's
  // kKeys, because the header has already been written by then.
  ReplyMap& m;

  void operator()(const Hello& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_u32(m, "protocolVersion", r.protocol_version);
    write_field_str(m, "serverVersion", r.server_version);
    write_field_str_list(m, "features", r.features);
  }
  void operator()(const DatabaseCreated& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_str(m, "databaseId", r.database_id);
  }
  void operator()(const DatabaseOpened& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_str(m, "databaseId", r.database_id);
    write_field_str(m, "mode", r.mode);
    write_field_u64(m, "nodeCount", r.node_count);
    write_field_u64(m, "edgeCount", r.edge_count);
  }
  void operator()(const DatabaseList& r) const { serialize_list(r.databases, m.key("databases")); }
  void operator()(const CurrentDatabase& r) const {
    write_field_opt_str(m, "database", r.database);
    write_field_opt_str(m, "mode", r.mode);
  }
  void operator()(const CodedError& r) const {
    write_field_str(m, "error", r.error);
    write_field_str(m, "code", r.code);
  }
  void operator()(const BatchCommitted& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_delta(m, r.delta);
  }
  void operator()(const EdgesDeleted& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_u64(m, "deleted", r.deleted);
  }
  void operator()(const NodesDeleted& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_u64(m, "deletedNodes", r.deleted_nodes);
    write_field_u64(m, "deletedOutgoingEdges", r.deleted_outgoing_edges);
  }
  void operator()(const Ok& r) const { write_field_bool(m, "ok", r.ok); }
  void operator()(const Error& r) const { write_field_str(m, "error", r.error); }
  void operator()(const NodeReply& r) const { optional_record("node", r.node); }
  // serialize_node_chunk writes these same three fields from a span, so a change of name or order
  // here has to be made there as well.
  void operator()(const NodeChunk& r) const {
    write_field_nodes(m, r.nodes);
    write_field_bool(m, "done", r.done);
    write_field_u32(m, "chunkIndex", r.chunk_index);
  }
  void operator()(const NodeList& r) const { write_field_nodes(m, r.nodes); }
  void operator()(const EdgeList& r) const { write_field_edges(m, r.edges); }
  void operator()(const IdList& r) const { write_field_str_list(m, "ids", r.ids); }
  void operator()(const Flag& r) const { write_field_bool(m, "value", r.value); }
  void operator()(const Count& r) const { write_field_u64(m, "count", r.count); }
  void operator()(const Counts& r) const { serialize(r.counts, m.key("counts")); }
  void operator()(const Pong& r) const {
    write_field_bool(m, "pong", r.pong);
    write_field_str(m, "version", r.version);
  }
  void operator()(const Violations& r) const {
    write_field_result_rows(m, "violations", r.violations);
  }
  void operator()(const Identifier& r) const {
    write_field_opt_str(m, "identifier", r.identifier);
  }
  void operator()(const DatalogResults& r) const {
    write_field_result_rows(m, "results", r.results);
  }
  void operator()(const ExplainedResults& r) const {
    serialize_list(r.bindings, m.key("bindings"));
    serialize(r.stats, m.key("stats"));
    serialize(r.profile, m.key("profile"));
    serialize_list(r.explain_steps, m.key("explainSteps"));
    write_field_str_list(m, "warnings", r.warnings);
  }
  void operator()(const FactExplanation& r) const { optional_record("witness", r.witness); }
  void operator()(const SimRows& r) const {
    // A list of lists: the outer header is written by hand and each row then adds its own list.
    // Two rows start with 0x92, no rows give the single byte 0x90.
    MsgpackWriter& w = m.key("rows");
    w.write_array_header(r.rows.size());
    for (const auto& row : r.rows) serialize_list(row, w);
  }
  void operator()(const GapExplanation& r) const { optional_record("witness", r.witness); }
  void operator()(const CypherResult& r) const {
    write_field_str_list(m, "columns", r.columns);
    write_field_rows(m, r.rows);
    write_field_row_count(m, r.row_count);
  }
  void operator()(const BatchStarted& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_str(m, "batchId", r.batch_id);
  }
  void operator()(const SnapshotVersion& r) const {
    MsgpackWriter& w = m.key("version");
    // An absent version is sent as nil under its key, which keeps the entry count fixed and keeps
    // version 0 distinct from no version.
    if (r.version) {
      w.write_uint(*r.version);
    } else {
      w.write_nil();
    }
  }
  void operator()(const SnapshotList& r) const { serialize_list(r.snapshots, m.key("snapshots")); }
  void operator()(const SnapshotDiffReply& r) const { serialize(r.diff, m.key("diff")); }
  void operator()(const FileList& r) const { write_field_str_list(m, "files", r.files); }
  void operator()(const Subgraph& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_nodes(m, r.nodes);
    write_field_edges(m, r.edges);
    write_field_frontier(m, r.frontier);
  }
  void operator()(const Identity& r) const {
    write_field_bool(m, "ok", r.ok);
    write_field_str(m, "root", r.root);
    write_field_u64(m, "fileCount", r.file_count);
    write_field_u64(m, "nodeCount", r.node_count);
    write_field_u64(m, "edgeCount", r.edge_count);
    write_field_str(m, "analyzerVersion", r.analyzer_version);
    write_field_str(m, "serverVersion", r.server_version);
    write_field_bool(m, "federated", r.federated);
  }
  // Nineteen fields, too many for the one-byte map header, which ends at 15 entries. With a
  // request id the count is 20 and the header is de 00 14.
  void operator()(const Stats& r) const {
    write_field_u64(m, "nodeCount", r.node_count);
    write_field_u64(m, "edgeCount", r.edge_count);
    write_field_u64(m, "deltaSize", r.delta_size);
    write_field_u64(m, "diskBytes", r.disk_bytes);
    write_field_memory_percent(m, r.memory_percent);
    write_field_u64(m, "queryCount", r.query_count);
    write_field_u64(m, "slowQueryCount", r.slow_query_count);
    write_field_u64(m, "queryP50Ms", r.query_p50_ms);
    write_field_u64(m, "queryP95Ms", r.query_p95_ms);
    write_field_u64(m, "queryP99Ms", r.query_p99_ms);
    write_field_u64(m, "flushCount", r.flush_count);
    write_field_u64(m, "lastFlushMs", r.last_flush_ms);
    write_field_u64(m, "lastFlushNodes", r.last_flush_nodes);
    write_field_u64(m, "lastFlushEdges", r.last_flush_edges);
    write_field_top_slow_queries(m, r.top_slow_queries);
    write_field_u64(m, "timedOutCount", r.timed_out_count);
    write_field_u64(m, "cancelledCount", r.cancelled_count);
    write_field_u64(m, "uptimeSecs", r.uptime_secs);
    write_field_shard_diagnostics(m, r.shard_diagnostics);
  }

  template <class T>
  void optional_record(std::string_view key, const std::optional<T>& record) const {
    // The key is written whether or not there is a record, since the header has already counted
    // it; leaving it out would make a decoder take the following bytes for the missing entry.
    MsgpackWriter& w = m.key(key);
    if (record) {
      serialize(*record, w);
    } else {
      w.write_nil();
    }
  }
};

size_t key_count(const Response& reply) {
  // kKeys belongs to the type, not the value, so the visit serves only to find which alternative
  // is held. decay_t strips the const reference that `auto&` adds, as a member cannot be named
  // through a reference type.
  return std::visit([](const auto& shape) { return std::decay_t<decltype(shape)>::kKeys; }, reply);
}

// The reply map's header is written first: every shape writes a fixed
// number of keys, so the count is known before the entries are; the
// assertion guards that the shape writer agrees with kKeys.
template <class WriteBody>
GraphResult<ByteBuffer> encode(std::optional<std::string_view> request_id,
                                         size_t shape_keys, size_t byte_limit,
                                         WriteBody&& write_body) {
  MsgpackWriter writer(128, byte_limit);
  // The request id is an entry of the same map: a shape with three keys gives 4 with an id and 3
  // without.
  const size_t expected = shape_keys + (request_id ? 1 : 0);
  writer.write_map_header(expected);
  ReplyMap map(writer);
  if (request_id) write_field_str(map, "requestId", *request_id);
  write_body(map);
  assert(map.entries() == expected);
  // The body runs to its end even after a write has failed, so an error about the limit can name
  // the full size of the reply.
  return writer.finish();
}

}  // namespace

// Writes the entries alone. The caller must already have written a map header that counts them, as
// encode() does.
void serialize_response(const Response& reply, ReplyMap& map) {
  std::visit(ShapeWriter{map}, reply);
}

GraphResult<ByteBuffer> ResponseEnvelope::serialize(size_t byte_limit) const {
  // A view of the envelope's own id, needed only until encode() returns.
  std::optional<std::string_view> id;
  if (request_id) id = *request_id;
  return encode(id, key_count(reply), byte_limit,
                [this](ReplyMap& map) { serialize_response(reply, map); });
}

GraphResult<ByteBuffer> serialize_node_chunk(std::optional<std::string_view> request_id,
                                                       std::span<const WireNode> nodes, bool done,
                                                       uint32_t chunk_index, size_t byte_limit) {
  return encode(request_id, NodeChunk::kKeys, byte_limit, [&](ReplyMap& map) {
    write_field_nodes(map, nodes);
    write_field_bool(map, "done", done);
    write_field_u32(map, "chunkIndex", chunk_index);
  });
}

// Sends the rows in order as maps holding the list under `key`, a done flag and a chunk index
// counted from 0. Each chunk goes out before the next is encoded, so an error may be returned
// after earlier chunks were sent. The call stops at the first chunk that `send` refuses.
GraphStatus serialize_row_chunks(std::optional<std::string_view> request_id, std::string_view key,
                                 std::span<const DatalogResult> rows, const ChunkSender& send,
                                 size_t byte_limit) {
  // Rows differ in size: the slice length follows the bytes per row seen so
  // far, aiming at kRowChunkBytes (or the limit, when that is smaller), and
  // halves when a slice does not fit.
  const size_t aim = std::min(kRowChunkBytes, byte_limit);
  size_t next = 0;
  size_t take = 1024;
  uint32_t index = 0;
  do {
    // Empty input still passes through once and sends an empty list with done set. It needs its
    // own case because clamp requires the upper bound to be no lower than 1; with rows present,
    // the loop condition keeps at least one left.
    take = rows.empty() ? 0 : std::clamp<size_t>(take, 1, rows.size() - next);
    const std::span<const DatalogResult> slice = rows.subspan(next, take);
    // Worked out again on each try, since a slice that reached the last row no longer does so
    // after halving.
    const bool done = next + take == rows.size();
    auto bytes = encode(request_id, NodeChunk::kKeys, byte_limit, [&](ReplyMap& map) {
      serialize_list(slice, map.key(key));
      write_field_bool(map, "done", done);
      write_field_u32(map, "chunkIndex", index);
    });
    if (!bytes.ok()) {
      // Fewer rows help only against the byte limit. Running out of memory is reported as another
      // error kind and returned at once, as is a single row that does not fit by itself.
      if (take <= 1 || bytes.error().kind() != ErrorKind::Serialization) return common::fail(bytes.error());
      take /= 2;
      // Jumps to the loop condition, which still holds because at least two rows were left. `next`
      // and `index` have not moved, so the retry starts at the same row with the same chunk index.
      continue;
    }
    // Read before the buffer is moved into `send`.
    const size_t size = bytes->size();
    if (!send(std::move(bytes).value())) {
      return common::fail(GraphError::io_message(fmt::format("chunk {} of a streamed reply was not sent", index)));
    }
    next += take;
    ++index;
    // Scales the row count by aim over actual size: 1000 rows that took 400000 bytes against an
    // aim of 100000 give 250 next. The outer max keeps at least one row when rows are larger than
    // the aim, and the clamp above cuts the result to the rows left.
    take = std::max<size_t>(1, take * aim / std::max<size_t>(size, 1));
  } while (next < rows.size());
  return {};
}

}  // namespace quor::protocol
