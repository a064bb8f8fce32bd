// The edge stream: the body of GET /api/edges, the visual edges between the
// nodes that the committed code map has placed, as newline-delimited JSON:
// {"edgeTypeTable":[…],"type":"edges_header"}, {"edges":E,"type":"totals"},
// E edge lines and {"edgeCount":E,"elapsed":ms,"type":"done"}.
//
// A placed node (a placeable type with a committed cell) stands for itself;
// any other node is lifted to its nearest placed container along CONTAINS
// edges (at most 32 steps), else to the first placed node of its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/graph_stream.h"
#include "http/read_view.h"

namespace quor::http {

inline constexpr uint32_t kMaxLiftSteps = 32;

// The body for the requested edge types (none: every visual type), or an
// error text when the store cannot be read. Long-running: call it on a
// blocking thread.
common::Result<std::string, std::string> stream_edges(const ReadView& view, StreamCaches caches,
                                                      const std::optional<std::vector<std::string>>& types,
                                                      uint64_t max_nodes);

// The same body handed to `sink` in pieces (the header and totals first,
// then pieces of about kPieceBytes). The store is read before the first
// piece: an error never follows a piece.
common::Result<void, std::string> write_edge_stream(const ReadView& view, StreamCaches caches,
                                                    const std::optional<std::vector<std::string>>& types,
                                                    uint64_t max_nodes, const PieceSink& sink);
// The same with the build's working tables in `scratch` (overwritten), so
// that a caller that keeps it reuses their room.
common::Result<void, std::string> write_edge_stream(const ReadView& view, StreamCaches caches,
                                                    const std::optional<std::vector<std::string>>& types,
                                                    uint64_t max_nodes, const PieceSink& sink, ViewScratch& scratch);

}  // namespace quor::http
