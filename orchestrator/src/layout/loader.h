// The loader: the graph of the database as a layout problem. One leaf per
// placeable symbol (24 node types), grouped by the file that holds it, and
// one weighted link per pair of leaves that some code relation (19 link
// types) connects; a relation whose source is not placeable counts for the
// placeable node that CONTAINS it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/u128.h"
#include "config/log_event.h"
#include "layout/input.h"
#include "quor/client.h"
#include "support/error.h"

namespace tessary::layout::loader {

// Node types that become leaves, in query order (which decides the leaf
// numbering and which of two nodes with one key survives). The server's
// reader of committed layouts uses the same list.
inline constexpr std::array<std::string_view, 24> kPlaceableTypes = {
    "MODULE",       "FUNCTION",          "METHOD",          "CLASS",         "TYPE_ALIAS",
    "TYPE_SYNONYM", "TYPE_CLASS",        "DATA_TYPE",       "ENUM",          "STRUCT",
    "TRAIT",        "IMPL_BLOCK",        "INSTANCE",        "NAMESPACE",     "MACRO",
    "PROCESS",      "MESSAGE_TYPE",      "ASYNC_FUNCTION",  "GLOBAL_DEFINITION", "EXTERNAL_FUNCTION",
    "EXTERNAL_MODULE", "CLOSURE",        "LAMBDA",          "CONSTRUCTOR"};

// Edge types that become links, in query order.
inline constexpr std::array<std::string_view, 19> kLinkTypes = {
    "CALLS",         "READS_FROM",    "WRITES_TO",     "IMPORTS_FROM",   "DEPENDS_ON",
    "PASSES_ARGUMENT", "AWAITS",      "RETURNS",       "ITERATES_OVER",  "HAS_METHOD",
    "ASSIGNED_FROM", "IMPLEMENTS",    "EXTENDS",       "INHERITS_FROM",  "BROADCASTS_TO",
    "DISPATCHES_TO", "HANDLES_VARIANT", "THROWS",      "CATCHES"};

// The query for the CONTAINS rows, exactly.
inline constexpr std::string_view kContainsProgram = "contains(Src, Dst) :- edge(Src, Dst, \"CONTAINS\").";

struct TypedNodes {
  std::string_view type;
  std::vector<quor::WireNode> nodes;
};

struct TypedRows {
  std::string_view type;
  std::vector<quor::DatalogResult> rows;
};

// The node key of an id text: the first 16 bytes of its BLAKE3 digest,
// little-endian.
common::u128 node_key(std::string_view id);

// `lift(Src, Dst) :- edge(Src, Dst, "<type>").`
std::string link_program(std::string_view link_type);

// The client's error as an error value: its message, with the failure it
// wraps (if any) as the cause.
support::Error client_error(const quor::ClientError& error);

// Sends the 24 node queries, the 19 link queries and the CONTAINS query
// one after the other over the client (whose current database it reads)
// and builds the input. The first failure ends it: "Failed to query {}
// nodes", "Failed to query {} edges" or "Failed to query CONTAINS edges",
// with the client's error beneath.
common::Result<LayoutInput, support::Error> load_layout_input(
    quor::QuorClient& client, const config::LogSink& log = config::default_log_sink());

// Pure computation over the query replies; never fails. Malformed nodes
// and rows are skipped (see the log events).
LayoutInput build_layout_input(std::span<const TypedNodes> node_lists, std::span<const TypedRows> link_rows,
                               std::span<const quor::DatalogResult> contains_rows,
                               const config::LogSink& log = config::default_log_sink());

// (path, leaf, id) of leaves start..end-1, borrowed from the two lists.
std::vector<tree::LeafRef> collect_leaf_refs(std::span<const std::string> paths, std::span<const std::string> ids,
                                             size_t start, size_t end);

}  // namespace tessary::layout::loader
