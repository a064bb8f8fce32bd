/*
 * Converts nodes, edges and queries between their wire and engine forms, and applies the rules for
 * edge ends and metadata texts. Nodes arrive either as owned records, whose texts are moved, or as
 * views, whose texts are copied; both overloads derive ids alike. Resolving an edge end may read
 * the store, but nothing here changes it. The metadata helpers check nesting depth and add the
 * exported flag by editing the text.
 */
#include "handlers/wire_convert.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/json_nesting.h"
#include "graph/engine_v2.h"
#include "handlers/node_ids.h"

namespace quor::handlers {

using graph::AttrQuery;
using graph::EngineEdge;
using graph::EngineNode;
using protocol::WireEdge;
using protocol::WireNode;

WireNode wire_node_from_record(const EngineNode& node) {
  WireNode out;
  out.id = common::u128_to_decimal(node.id);
  out.semantic_id = node.semantic_id;
  out.node_type = node.node_type;
  out.name = node.name;
  out.file = node.file;
  out.exported = node.exported;
  out.metadata = node.metadata;
  return out;
}

WireEdge wire_edge_from_record(const EngineEdge& edge) {
  WireEdge out;
  out.src = common::u128_to_decimal(edge.src);
  out.dst = common::u128_to_decimal(edge.dst);
  out.edge_type = edge.edge_type;
  out.metadata = edge.metadata;
  return out;
}

std::vector<EngineNode> wire_nodes_to_engine_nodes(std::vector<WireNode> nodes) {
  std::vector<EngineNode> out;
  out.reserve(nodes.size());
  for (WireNode& wire : nodes) {
    EngineNode node;
    // The semantic id outranks the id field: a node sent with id "42" and semantic id "a->b" is
    // stored under the hash of "a->b", not under 42. This must run before the next line moves the
    // semantic id away.
    node.id = resolve_node_id(wire.semantic_id ? *wire.semantic_id : wire.id);
    node.semantic_id = std::move(wire.semantic_id);
    node.node_type = std::move(wire.node_type);
    node.name = std::move(wire.name);
    node.file = std::move(wire.file);
    node.metadata = std::move(wire.metadata);
    node.exported = wire.exported;
    out.push_back(std::move(node));
  }
  return out;
}

std::vector<EngineNode> wire_nodes_to_engine_nodes(std::span<const protocol::WireNodeView> nodes) {
  // The views refer to text owned elsewhere, while the engine record needs strings of its own. An
  // absent field stays absent and is kept distinct from an empty text.
  const auto owned_text = [](const std::optional<std::string_view>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return std::string(*text);
  };
  std::vector<EngineNode> out;
  out.reserve(nodes.size());
  for (const protocol::WireNodeView& wire : nodes) {
    EngineNode node;
    // Must stay the same rule as in the owning overload, or one node would get different ids
    // depending on how it was decoded.
    node.id = resolve_node_id(wire.semantic_id ? *wire.semantic_id : wire.id);
    node.semantic_id = owned_text(wire.semantic_id);
    node.node_type = owned_text(wire.node_type);
    node.name = owned_text(wire.name);
    node.file = owned_text(wire.file);
    node.metadata = owned_text(wire.metadata);
    node.exported = wire.exported;
    out.push_back(std::move(node));
  }
  return out;
}

AttrQuery attr_query_from_wire(protocol::WireAttrQuery query) {
  AttrQuery out;
  // Taken first, while the query is still whole; the lines below move its texts out.
  out.extra_filters = query.filter_texts();
  out.node_type = std::move(query.node_type);
  out.name = std::move(query.name);
  out.file = std::move(query.file);
  out.substring_match = query.substring_match;
  out.exported = query.exported;
  // A request that does not mention the fallback gets it switched on.
  out.fuzzy_name_fallback = query.fuzzy_name_fallback.value_or(true);
  return out;
}

AttrQuery file_query(std::string file) {
  AttrQuery out;
  out.file = std::move(file);
  // The engine's record has no "absent" for the fallback; with no name in
  // the query it plays no part either way.
  out.fuzzy_name_fallback = false;
  return out;
}

GraphResult<u128> resolve_edge_end(std::string_view text, const graph::GraphStore& store) {
  // A decimal text is returned without looking in the store, so the id may belong to no node.
  if (const std::optional<u128> id = parse_decimal_id(text)) return *id;
  const u128 hashed = node_id_from_semantic_id(text);
  TRY_ASSIGN(const std::optional<EngineNode> direct, store.get_node(hashed));
  if (direct) return hashed;
  // Nodes stored under a decimal id whose semantic id was filled another way
  // are found by their semantic-id column (over the engine), or else by
  // looking at every node.
  if (const graph::GraphEngineV2* engine = store.as_any()) {
    TRY_ASSIGN(const std::optional<u128> stored, engine->find_by_semantic_id(text));
    // With no stored match the hash is still returned: it is the id a node added later with this
    // semantic id would get.
    return stored.value_or(hashed);
  }
  TRY_ASSIGN(const std::vector<u128> all, store.find_by_attr(AttrQuery{}));
  // This path reads records one by one until a semantic id matches, so its cost grows with the
  // store; the first match in list order wins.
  for (const u128 id : all) {
    TRY_ASSIGN(const std::optional<EngineNode> node, store.get_node(id));
    if (node && node->semantic_id && *node->semantic_id == text) return id;
  }
  return hashed;
}

namespace {

// Whether metadata holds "__exported" as a key of its own object. A text that
// is no JSON object (or nests beyond the bound) is judged by the name alone,
// as it cannot be told apart.
bool carries_exported_key(const std::string& metadata) {
  const auto doc = common::parse_bounded_json(metadata);
  if (doc.is_discarded() || !doc.is_object()) return true;
  return doc.contains("__exported");
}

}  // namespace

GraphStatus check_metadata_nesting(const std::optional<std::string_view>& metadata, std::string_view subject) {
  // Absent metadata has nothing to nest and passes.
  if (!metadata || common::json_nesting_within(*metadata)) return {};
  return common::fail(GraphError::json(fmt::format("metadata of {} nests deeper than {} levels (recursion limit exceeded)",
                                                   subject, common::kMaxJsonNesting)));
}

// Edits the text instead of parsing and rewriting it, so existing keys keep their order, spacing
// and number formats. For example, {"a":1} becomes {"a":1,"__exported":true}.
std::string merge_exported_flag(std::string metadata) {
  if (metadata.empty() || metadata == "{}") return R"({"__exported":true})";
  // The plain search spares most texts a parse. A hit alone is not enough, since the name may sit
  // in a value or a nested object: {"a":"__exported"} still gets the flag. An existing key is left
  // with whatever value it has.
  if (metadata.find("__exported") != std::string::npos && carries_exported_key(metadata)) return metadata;
  // In a JSON object the last closing brace is the outermost one. A text without any is returned
  // unchanged.
  const size_t brace = metadata.rfind('}');
  if (brace == std::string::npos) return metadata;
  size_t before = brace;
  // Steps back over JSON whitespace to see whether the object is empty. In "{ }" it stops right
  // after the opening brace, so no comma is added; a leading comma there would make the JSON
  // invalid.
  while (before > 0 && (metadata[before - 1] == ' ' || metadata[before - 1] == '\t' ||
                        metadata[before - 1] == '\n' || metadata[before - 1] == '\r')) {
    --before;
  }
  const bool empty_object = before > 0 && metadata[before - 1] == '{';
  metadata.insert(brace, empty_object ? R"("__exported":true)" : R"(,"__exported":true)");
  return metadata;
}

}  // namespace quor::handlers
