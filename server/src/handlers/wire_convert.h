// Conversions between the socket protocol's records and the GraphStore's.
//
// Shared by every handler group: replies write engine records as wire
// records (ids as decimal text), mutations turn wire records into engine
// records (ids by resolve_node_id). Pure functions except resolve_edge_end,
// which reads the store under the lock its caller holds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/graph_error.h"
#include "graph/graph_store.h"
#include "protocol/request_attr_query.h"
#include "protocol/wire_records.h"

namespace quor::handlers {

// The node as a reply writes it: decimal id, optional texts copied as they
// are (absent stays absent, empty stays empty), the exported flag.
protocol::WireNode wire_node_from_record(const graph::EngineNode& node);

// The edge as a reply writes it: decimal endpoints, optional type and
// metadata copied.
protocol::WireEdge wire_edge_from_record(const graph::EngineEdge& edge);

// Each wire node as an engine node, in order. The id comes from the
// semantic id when one is given, else from "id" (resolve_node_id).
std::vector<graph::EngineNode> wire_nodes_to_engine_nodes(std::vector<protocol::WireNode> nodes);
// The same for the views of a batch commit; the texts are copied.
std::vector<graph::EngineNode> wire_nodes_to_engine_nodes(std::span<const protocol::WireNodeView> nodes);

// The engine's attribute query for a wire query: the three texts moved,
// the flags copied (an absent fuzzy fallback counts as on), the extra
// filters as value texts (filters that filter nothing dropped).
graph::AttrQuery attr_query_from_wire(protocol::WireAttrQuery query);

// The query that names one file and nothing else.
graph::AttrQuery file_query(std::string file);

// The node id an edge end text names: a decimal id as it is; else the hashed
// id when a node has it; else the first node (in an unrestricted attribute
// query's order) whose semantic id equals the text; else the hashed id.
// Fails only when the store does.
GraphResult<u128> resolve_edge_end(std::string_view text, const graph::GraphStore& store);

// Fails when a node's or edge's metadata text nests arrays or objects deeper
// than common::kMaxJsonNesting levels, with "JSON error: metadata of {subject}
// nests deeper than {limit} levels (recursion limit exceeded)". Requests that
// store metadata check it before they change anything.
GraphStatus check_metadata_nesting(const std::optional<std::string_view>& metadata, std::string_view subject);

// A node's metadata with the exported marker merged in, for a node whose
// exported flag is set: "" and "{}" become {"__exported":true}; a text that
// already mentions "__exported" stays; otherwise "__exported":true goes
// before the last closing brace (after a comma unless the object is empty);
// a text without a closing brace stays.
std::string merge_exported_flag(std::string metadata);

}  // namespace quor::handlers
