// Query strings of the HTTP API: the records of /api/graph-stream,
// /api/layout-live and /api/edges, read from an
// application/x-www-form-urlencoded query, and the comma lists inside them.
//
// Pairs are split at "&" (empty ones skipped), a name from its value at the
// first "=", "+" reads as a space, percent escapes are decoded and invalid
// UTF-8 becomes U+FFFD. Names match exactly; unknown names are ignored; a
// known name given twice, or a "maxNodes" that is not an unsigned 64-bit
// decimal (an optional leading "+", digits only), refuses the query with a
// reason text. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quor::http {

struct GraphQuery {
  std::optional<std::string> packages;
  std::optional<std::string> node_types;
  std::optional<std::string> edge_types;
  std::optional<std::string> no_edges;
  std::optional<std::string> no_excluded;
  std::optional<uint64_t> max_nodes;
  std::optional<std::string> lod_level;
};

struct EdgesQuery {
  std::optional<std::string> types;
  std::optional<uint64_t> max_nodes;
};

// The decoded (name, value) pairs of a query string, in order.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query);

// The records, or the reason of the refusal ("duplicate field `maxNodes`",
// "invalid digit found in string", ...).
common::Result<GraphQuery, std::string> parse_graph_query(std::string_view query);
common::Result<EdgesQuery, std::string> parse_edges_query(std::string_view query);

// The text split at every comma, each piece trimmed of white space; empty
// pieces are kept.
std::vector<std::string> split_list(std::string_view text);

// A path segment with its percent escapes decoded, or none when the result
// is not valid UTF-8.
std::optional<std::string> decode_path_segment(std::string_view text);

// A flag parameter: true exactly for "true", "yes" or "1".
bool flag_value(const std::optional<std::string>& value);

}  // namespace quor::http
