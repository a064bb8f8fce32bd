// The bytes of every request the client sends: the envelope of a command
// with its parameters, and the batch-commit request with its nodes and edges.
//
// Every request is one MessagePack map with string keys, written in the
// shortest forms (msgpack_writer.h). Pure functions; the returned buffer
// belongs to the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "quor/msgpack_writer.h"
#include "quor/wire_records.h"

namespace tessary::quor {

// {"requestId", "cmd", then each entry of `params` in byte order of its
// keys}. `params` must be a JSON object (null counts as an empty one). Fails
// only for a JSON value that has no MessagePack form (a discarded value or a
// non-object `params`), with the encoder's own message.
common::Result<std::vector<uint8_t>, std::string> encode_request(std::string_view request_id,
                                                                 std::string_view cmd,
                                                                 const nlohmann::json& params);

// {"requestId", "cmd": "commitBatch", "changedFiles", "nodes", "edges",
// "deferIndex"}, written straight from the caller's lists. Cannot fail.
std::vector<uint8_t> encode_commit_batch(std::string_view request_id,
                                         std::span<const std::string> changed_files,
                                         std::span<const WireNode> nodes,
                                         std::span<const WireEdge> edges, bool defer_index);

// The records as one run each (write_wire_node, write_wire_edge).
std::vector<uint8_t> encode_node_run(std::span<const WireNode> nodes);
std::vector<uint8_t> encode_edge_run(std::span<const WireEdge> edges);

// What a batch-commit request holds around its encoded records: `head`
// through the nodes' array header, `middle` from the "edges" key through
// their array header, `tail` the rest. head, the node runs, middle, the edge
// runs and tail, in that order, are byte for byte what encode_commit_batch
// writes for the same records.
struct CommitFrame {
  std::vector<uint8_t> head;
  std::vector<uint8_t> middle;
  std::vector<uint8_t> tail;
};
CommitFrame encode_commit_frame(std::string_view request_id, std::span<const std::string> changed_files,
                                size_t node_count, size_t edge_count, bool defer_index);

// One JSON value: integers in their shortest signed or unsigned form, floats
// as float 64, objects as maps in byte order of their keys.
common::Result<void, std::string> write_json_value(MsgpackWriter& w, const nlohmann::json& value);

// A node as a map of "id", the present optional keys, "exported" sixth.
void write_wire_node(MsgpackWriter& w, const WireNode& node);
// An edge as a map of "src", "dst", "edgeType" and "metadata" when present.
void write_wire_edge(MsgpackWriter& w, const WireEdge& edge);

}  // namespace tessary::quor
