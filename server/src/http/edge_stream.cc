/*
 * Writes the visual edges of a view as lines of JSON, with edge ends expressed as positions in the
 * node list. The file map, the persisted layout and the CONTAINS parents are read on helper
 * threads while the calling thread indexes the nodes. From these, build fills index_of in three
 * passes: placed nodes stand for themselves, other listed nodes for a placed ancestor, and
 * remaining ids of a file for that file's first placed node. Edges are collected only once this
 * map is complete. The public functions wrap build, differing in who supplies the sink and the
 * scratch.
 */
#include "http/edge_stream.h"
#include "http/build_helper.h"

#include <chrono>
#include <future>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "error/graph_error.h"
#include "http/json_out.h"
#include "http/node_index.h"
#include "log/log.h"

namespace quor::http {
namespace {

// For the log line only: an absent filter shows as None, while a given list, even an empty one,
// shows as Some(...).
std::string debug_types(const std::optional<std::vector<std::string>>& types) {
  return types ? "Some(" + render_quoted_list(*types) + ")" : "None";
}

// Works in the caller's scratch, whose index, maps and marks are overwritten, so one scratch must
// not serve two builds at the same time.
GraphStatus build(const ReadView& view, StreamCaches caches, const std::optional<std::vector<std::string>>& types,
                  uint64_t max_nodes, std::chrono::steady_clock::time_point start, const PieceSink& sink,
                  ViewScratch& scratch) {
  const graph::GraphStore& store = view.store();
  // The visual types are read from the start, beside the layout and the
  // node index; CONTAINS serves the lift and the visual edges, read once.
  // The file map and the layout are read on threads of their own beside the
  // node index, the layout through this build's reads.
  EdgeReads reads(store);
  reads.prefetch("CONTAINS");
  // The positions need no prefetch when the layout of this version is already cached.
  if (!caches.layout.find(view.version())) reads.prefetch("LAYOUT_POSITION");
  for (const std::string_view type : kVisualEdgeTypes)
    if (selects_visual_type(type, types)) reads.prefetch(type);
  auto files_read =
      build_helper([&] { return build_file_to_nodes(caches.files, store, view.version()); });
  auto layout_read = build_helper([&] {
    return load_persisted_layout(caches.layout, caches.files, store, view.version(), &reads);
  });
  // Parents along CONTAINS edges that the layout did not write; the first
  // edge read for a destination decides. The helper fills scratch.parents
  // alone; this thread reads it once the helper's result is taken.
  ParentOf& parent_of = scratch.parents;
  auto parents_read = build_helper([&]() -> GraphStatus {
    parent_of.clear();
    // A failed read leaves only this helper; it reaches the caller through the future and is
    // returned by TRY(parents) below.
    TRY_ASSIGN(const auto contains, reads.get("CONTAINS"));
    for (size_t i = 0; i < contains->size(); ++i) {
      if (contains->metadata(i).find(kLayoutSourceMarker) != std::string_view::npos) continue;
      parent_of.try_emplace(contains->dst(i), contains->src(i));
    }
    return {};
  });
  // (The futures wait for their threads when they go, before `reads`.)
  auto indexed = index_nodes_into(scratch.index, scratch.places, store, max_nodes, std::nullopt, std::nullopt);
  // All three results are taken before any is checked, so no helper is still working when an error
  // returns early. If several parts fail, the node index's error is returned first, then the
  // layout's, the file map's and the parents'.
  auto loaded = layout_read.get();
  auto files = files_read.get();
  auto parents = parents_read.get();
  TRY(indexed);
  TRY_ASSIGN(const auto layout, std::move(loaded));
  TRY_ASSIGN(const auto file_map, std::move(files));
  TRY(parents);
  const NodeIndex& index = scratch.index;

  // Maps a node id to the list index that stands for it in the output. Later passes only add ids
  // that are still absent, so a node's own place wins over an ancestor's, and an ancestor's over
  // its file's.
  IndexOf& index_of = scratch.index_of;
  index_of.clear();
  index_of.reserve(index.records.size());
  std::unordered_map<std::string, std::vector<uint32_t>> placed_by_file;
  std::vector<std::string> placed_files;
  // Which nodes have a cell, looked up in parallel (a lookup each in a map
  // of every position); the lists are then made in list order.
  std::vector<uint8_t>& placed = scratch.marks;
  // One byte per node lets the parallel loop write neighbouring marks without a data race, which
  // the packed bits of a vector<bool> would not allow.
  placed.assign(index.records.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, placed.size(), 16384), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i)
      placed[i] = !classify_layout_status(index.records[i], *layout, !layout->meta.has_value()).reason;
  });
  for (const IndexedNode& node : index.records) {
    // The marks were written by list position and are read here by node.index, so the two must
    // agree.
    if (!placed[node.index]) continue;
    auto [list, inserted] = placed_by_file.try_emplace(node.file);
    // Files are remembered in the order of their first placed node, because iterating the hash map
    // would give no defined order.
    if (inserted) placed_files.push_back(node.file);
    list->second.push_back(node.index);
    index_of.emplace(node.id, node.index);
  }

  if (!parent_of.empty()) {
    // Only nodes placed before lifting are lift targets.
    scratch.placed_ids = index_of;
    // The lookup uses a copy because index_of grows in the loop below. Otherwise a walk could end
    // at a node that was itself just lifted, and the step limit would depend on list order.
    const IndexOf& placed_ids = scratch.placed_ids;
    for (const IndexedNode& node : index.records) {
      if (index_of.contains(node.id)) continue;
      u128 current = node.id;
      // The limit also ends the walk when CONTAINS edges form a cycle. For a method in a class in
      // a file node, with only the file node placed at index 7, the walk passes the class and maps
      // the method to 7. A chain that ends or runs out of steps leaves the node to the file pass.
      for (uint32_t step = 0; step < kMaxLiftSteps; ++step) {
        const auto parent = parent_of.find(current);
        if (parent == parent_of.end()) break;
        current = parent->second;
        if (const auto placed = placed_ids.find(current); placed != placed_ids.end()) {
          index_of.emplace(node.id, placed->second);
          break;
        }
      }
    }
  }

  // An upper bound for the reserve, since ids that are already mapped are counted again.
  size_t reach = index_of.size();
  for (const std::string& file : placed_files)
    if (const auto ids = file_map->find(file); ids != file_map->end()) reach += ids->second.size();
  index_of.reserve(reach);
  for (const std::string& file : placed_files) {
    const auto ids = file_map->find(file);
    if (ids == file_map->end()) continue;
    // With placed nodes 4 and 9 in a file, its remaining ids all map to 4. An id listed under two
    // files keeps the one handled first.
    const uint32_t first = placed_by_file.at(file).front();
    for (const u128 id : ids->second) index_of.try_emplace(id, first);
  }

  TRY_ASSIGN(const VisualEdgeSet edges, collect_visual_edges(reads, index_of, types));
  // No error is returned past this point, so a build that reports failure has handed nothing to
  // the sink. The edges are complete by now, which lets the totals line give their number ahead of
  // them.
  PieceWriter writer(sink, scratch.pieces);
  std::string& out = writer.out();
  out.append("{\"edgeTypeTable\":[");
  for (size_t i = 0; i < edges.edge_type_table.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, edges.edge_type_table[i]);
  }
  out.append("],\"type\":\"edges_header\"}\n{\"edges\":");
  append_uint(out, edges.edges.size());
  out.append(",\"type\":\"totals\"}\n");
  // Flushing here lets the header and totals go out without waiting for edge lines to fill a
  // piece.
  writer.flush();
  for (const VisualEdge& e : edges.edges) {
    emit_edge_line(out, e);
    out.push_back('\n');
    writer.maybe_flush();
  }
  // Taken after the edge lines are written, so the time spent in the sink for them is included.
  const uint64_t elapsed = elapsed_ms(start);
  out.append("{\"edgeCount\":");
  append_uint(out, edges.edges.size());
  out.append(",\"elapsed\":");
  append_uint(out, elapsed);
  out.append(",\"type\":\"done\"}\n");
  writer.flush();
  log::area(fmt::format("[http] /api/edges: types={} \u2192 {} edges, {}ms", debug_types(types), edges.edges.size(),
                        elapsed));
  return {};
}

}  // namespace

common::Result<std::string, std::string> stream_edges(const ReadView& view, StreamCaches caches,
                                                      const std::optional<std::vector<std::string>>& types,
                                                      uint64_t max_nodes) {
  std::string body;
  // Joins the pieces into one string; on failure the string is dropped and only the message is
  // returned.
  auto written = write_edge_stream(view, caches, types, max_nodes, [&](std::string piece) { body.append(piece); });
  if (!written.ok()) return common::fail(std::move(written).error());
  return body;
}

common::Result<void, std::string> write_edge_stream(const ReadView& view, StreamCaches caches,
                                                    const std::optional<std::vector<std::string>>& types,
                                                    uint64_t max_nodes, const PieceSink& sink) {
  // Scratch for a single build, freed on return; callers that build repeatedly can pass their own
  // to the overload below.
  ViewScratch scratch;
  return write_edge_stream(view, caches, types, max_nodes, sink, scratch);
}

common::Result<void, std::string> write_edge_stream(const ReadView& view, StreamCaches caches,
                                                    const std::optional<std::vector<std::string>>& types,
                                                    uint64_t max_nodes, const PieceSink& sink, ViewScratch& scratch) {
  // The clock starts here, so the reported time covers the reads as well as the writing.
  auto written = build(view, caches, types, max_nodes, std::chrono::steady_clock::now(), sink, scratch);
  if (!written.ok()) return common::fail(written.error().message());
  return {};
}

}  // namespace quor::http
