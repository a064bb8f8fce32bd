/*
 * Encodes commands and graph records as MessagePack, appending to a MsgpackWriter whose buffer is
 * handed over by take(). A map or array header states its count before the entries follow, so each
 * function must write exactly as many entries as its header promised. JSON parameters go through
 * the recursive write_json_value, which can fail; the commit path works on typed records and has
 * no failure result. A commit is split into head, middle and tail writers, shared by
 * encode_commit_batch and encode_commit_frame, so that both give the same bytes around the
 * records.
 */
#include "quor/request_encoding.h"

namespace tessary::quor {

namespace {

// An absent value leaves out the key as well, so the caller's map header must count only the
// present ones.
void write_optional_entry(MsgpackWriter& w, std::string_view key,
                          const std::optional<std::string>& value) {
  if (!value) return;
  w.write_str(key);
  w.write_str(*value);
}

// Bytes a commit request will need, so the buffer grows once.
size_t estimate_commit_size(std::span<const std::string> files, std::span<const WireNode> nodes,
                            std::span<const WireEdge> edges) {
  // The total only sizes the buffer. The 128 leaves room for the envelope, and the additions per
  // string cover its length header, which takes at most 5 bytes.
  size_t total = 128;
  for (const auto& f : files) total += f.size() + 5;
  for (const auto& n : nodes) {
    total += 40 + n.id.size();
    for (const auto* field : {&n.semantic_id, &n.node_type, &n.name, &n.file, &n.metadata}) {
      // The longest optional key, "semanticId", takes 11 bytes with its header, and the value's
      // header at most 5, which makes 16.
      if (*field) total += (*field)->size() + 16;
    }
  }
  for (const auto& e : edges) {
    total += 40 + e.src.size() + e.dst.size() + e.edge_type.size();
    if (e.metadata) total += e.metadata->size() + 16;
  }
  return total;
}

}  // namespace

// Recurses once per nesting level. On failure the bytes already written stay in `w`, so the caller
// must drop the buffer.
common::Result<void, std::string> write_json_value(MsgpackWriter& w, const nlohmann::json& value) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null: w.write_nil(); return {};
    case V::boolean: w.write_bool(value.get<bool>()); return {};
    // Unsigned numbers have a case of their own because values above INT64_MAX would not survive
    // the signed one.
    case V::number_unsigned: w.write_uint(value.get<uint64_t>()); return {};
    case V::number_integer: w.write_int(value.get<int64_t>()); return {};
    case V::number_float: w.write_float64(value.get<double>()); return {};
    case V::string: w.write_str(value.get_ref<const std::string&>()); return {};
    case V::binary: {
      const auto& bin = value.get_binary();
      w.write_bin(std::span<const uint8_t>(bin.data(), bin.size()));
      return {};
    }
    case V::array:
      w.write_array_header(static_cast<uint32_t>(value.size()));
      for (const auto& element : value) TRY(write_json_value(w, element));
      return {};
    case V::object:
      // nlohmann's object keeps its keys in std::less order, i.e. byte order.
      w.write_map_header(static_cast<uint32_t>(value.size()));
      for (const auto& [key, element] : value.items()) {
        w.write_str(key);
        TRY(write_json_value(w, element));
      }
      return {};
    case V::discarded: break;
  }
  return common::fail(std::string("a discarded JSON value has no MessagePack form"));
}

common::Result<std::vector<uint8_t>, std::string> encode_request(std::string_view request_id,
                                                                 std::string_view cmd,
                                                                 const nlohmann::json& params) {
  // Null passes here and later counts as no parameters; arrays and scalars are refused because
  // they have no keys to merge into the envelope.
  if (!params.is_object() && !params.is_null()) {
    return common::fail(std::string("request parameters must be a JSON object"));
  }
  MsgpackWriter w(128);
  // The size of a null value is 0, so the header says 2; parameters {"a":1,"b":2} make it 4.
  w.write_map_header(static_cast<uint32_t>(2 + params.size()));
  w.write_str("requestId");
  w.write_str(request_id);
  w.write_str("cmd");
  w.write_str(cmd);
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      w.write_str(key);
      // A failure leaves the function before take(), so a half-written request never reaches the
      // caller.
      TRY(write_json_value(w, value));
    }
  }
  return w.take();
}

void write_wire_node(MsgpackWriter& w, const WireNode& node) {
  // Must count the same five fields that are written below. A node with only a name and a file
  // gives 2, and the map header then says 4, for "id" and "exported" as well.
  const uint32_t optional_present = (node.semantic_id ? 1 : 0) + (node.node_type ? 1 : 0) +
                                    (node.name ? 1 : 0) + (node.file ? 1 : 0) +
                                    (node.metadata ? 1 : 0);
  w.write_map_header(2 + optional_present);
  w.write_str("id");
  w.write_str(node.id);
  write_optional_entry(w, "semanticId", node.semantic_id);
  write_optional_entry(w, "nodeType", node.node_type);
  write_optional_entry(w, "name", node.name);
  write_optional_entry(w, "file", node.file);
  w.write_str("exported");
  w.write_bool(node.exported);
  write_optional_entry(w, "metadata", node.metadata);
}

void write_wire_edge(MsgpackWriter& w, const WireEdge& edge) {
  w.write_map_header(edge.metadata ? 4 : 3);
  w.write_str("src");
  w.write_str(edge.src);
  w.write_str("dst");
  w.write_str(edge.dst);
  w.write_str("edgeType");
  w.write_str(edge.edge_type);
  write_optional_entry(w, "metadata", edge.metadata);
}

namespace {

// Opens the map of six entries but completes only three. It stops after the header of the "nodes"
// array, so exactly `node_count` encoded nodes must follow, then the middle, the edges and the
// tail.
void write_commit_head(MsgpackWriter& w, std::string_view request_id, std::span<const std::string> changed_files,
                       size_t node_count) {
  w.write_map_header(6);
  w.write_str("requestId");
  w.write_str(request_id);
  w.write_str("cmd");
  w.write_str("commitBatch");
  w.write_str("changedFiles");
  w.write_array_header(static_cast<uint32_t>(changed_files.size()));
  for (const auto& file : changed_files) w.write_str(file);
  w.write_str("nodes");
  w.write_array_header(static_cast<uint32_t>(node_count));
}

// Valid only once the last node is written, since the "edges" key would otherwise be taken for a
// node element.
void write_commit_middle(MsgpackWriter& w, size_t edge_count) {
  w.write_str("edges");
  w.write_array_header(static_cast<uint32_t>(edge_count));
}

void write_commit_tail(MsgpackWriter& w, bool defer_index) {
  w.write_str("deferIndex");
  w.write_bool(defer_index);
}

}  // namespace

std::vector<uint8_t> encode_commit_batch(std::string_view request_id,
                                         std::span<const std::string> changed_files,
                                         std::span<const WireNode> nodes,
                                         std::span<const WireEdge> edges, bool defer_index) {
  // The estimate walks all the records once before they are encoded, trading that pass for fewer
  // buffer growths.
  MsgpackWriter w(estimate_commit_size(changed_files, nodes, edges));
  write_commit_head(w, request_id, changed_files, nodes.size());
  for (const auto& node : nodes) write_wire_node(w, node);
  write_commit_middle(w, edges.size());
  for (const auto& edge : edges) write_wire_edge(w, edge);
  write_commit_tail(w, defer_index);
  return w.take();
}

// Writes the nodes back to back with no array header, so that several runs can be joined under the
// single header in the commit's head.
std::vector<uint8_t> encode_node_run(std::span<const WireNode> nodes) {
  MsgpackWriter w(estimate_commit_size({}, nodes, {}));
  for (const auto& node : nodes) write_wire_node(w, node);
  return w.take();
}

std::vector<uint8_t> encode_edge_run(std::span<const WireEdge> edges) {
  MsgpackWriter w(estimate_commit_size({}, {}, edges));
  for (const auto& edge : edges) write_wire_edge(w, edge);
  return w.take();
}

// The counts must be the totals over all runs: node runs of 3 and 2 records need a `node_count` of
// 5. A wrong count would make the reader take later bytes for records, or records for later keys.
CommitFrame encode_commit_frame(std::string_view request_id, std::span<const std::string> changed_files,
                                size_t node_count, size_t edge_count, bool defer_index) {
  CommitFrame frame;
  MsgpackWriter head(128);
  write_commit_head(head, request_id, changed_files, node_count);
  frame.head = head.take();
  // Enough without growth: "edges" takes 6 bytes and an array header at most 5. The tail needs 12,
  // 11 for its key and 1 for the flag.
  MsgpackWriter middle(16);
  write_commit_middle(middle, edge_count);
  frame.middle = middle.take();
  MsgpackWriter tail(16);
  write_commit_tail(tail, defer_index);
  frame.tail = tail.take();
  return frame;
}

}  // namespace tessary::quor
