// The graph stream: the body of GET /api/graph-stream, the visible graph of
// the default database with its committed code map, as newline-delimited
// JSON (one compact object per line, keys in ascending byte order).
//
// Lines, in order: "header" (type, file, directory, edge type and reason
// tables, and the region trees or container summaries), "layout_meta",
// "totals", "hulls" (with a committed layout), the "node" lines grouped into
// buckets by path depth between "nodes_bucket_open" and "nodes_bucket_close",
// "nodes_done", "excluded_nodes", the "edge" lines and "done".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/container_hierarchy.h"
#include "http/file_to_nodes.h"
#include "http/persisted_layout.h"
#include "http/piece_writer.h"
#include "http/read_view.h"
#include "http/view_scratch.h"

namespace quor::http {

// What one graph stream shows.
struct GraphStreamRequest {
  uint64_t max_nodes = 5000;
  std::optional<std::vector<std::string>> packages;
  std::optional<std::vector<std::string>> node_types;
  std::optional<std::vector<std::string>> edge_types;
  std::optional<std::string> lod_level;       // container level of the fallback region list
  std::optional<std::string> workspace_name;  // the server's, for "layout_meta"
  bool no_edges = false;
  bool no_excluded = false;
};

// The caches a build reads and fills.
struct StreamCaches {
  LayoutSlot& layout;
  FileToNodesCache& files;
};

// The complete body for the view, or an error text (a store that cannot be
// read). Long-running: call it on a blocking thread. Nodes outside the list
// are lifted onto listed ones (their nearest listed CONTAINS ancestor, else
// the first listed node of their file) so that their edges can be drawn.
common::Result<std::string, std::string> build_graph_stream(const ReadView& view, StreamCaches caches,
                                                            const GraphStreamRequest& request);

// The same body handed to `sink` in pieces as it is made (the first piece
// once the header's tables are known, then pieces of about kPieceBytes,
// which may end inside a line), so that it can be sent while the rest is
// made, and so that no block of the body outgrows a piece. The store is read
// before the first piece: an error never follows a piece.
common::Result<void, std::string> write_graph_stream(const ReadView& view, StreamCaches caches,
                                                     const GraphStreamRequest& request, const PieceSink& sink);
// The same with the build's working tables in `scratch` (overwritten), so
// that a caller that keeps it reuses their room.
common::Result<void, std::string> write_graph_stream(const ReadView& view, StreamCaches caches,
                                                     const GraphStreamRequest& request, const PieceSink& sink,
                                                     ViewScratch& scratch);

// The emitters of the header's region list and of "layout_meta".
void emit_region_tree(std::string& out, const LayoutRegion& root,
                      const std::unordered_map<u128, const LayoutRegion*, common::U128Hash>& regions,
                      const U128Map& contains);
void emit_region_summary(std::string& out, const container_hierarchy::Container& container);
void emit_overflow_file(std::string& out, const std::string& path, const FileOverflow& overflow);

}  // namespace quor::http
