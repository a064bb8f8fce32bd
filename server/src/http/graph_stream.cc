#include "http/graph_stream.h"
#include "http/build_helper.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "http/hulls.h"
#include "http/json_out.h"
#include "http/node_index.h"
#include "log/log.h"

namespace quor::http {
namespace {

namespace ch = container_hierarchy;
using Clock = std::chrono::steady_clock;

// An index into a table of distinct texts, built in order of first use.
class TextTable {
 public:
  uint32_t add(std::string_view text) { return add(std::string(text)); }
  uint32_t add(const std::string& text) {
    const auto [it, inserted] = index_.try_emplace(text, static_cast<uint32_t>(texts_.size()));
    if (inserted) texts_.push_back(text);
    return it->second;
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> index_;
};

uint32_t slash_count(std::string_view path) { return static_cast<uint32_t>(std::count(path.begin(), path.end(), '/')); }

// Parents along CONTAINS edges that the layout did not write; the first
// edge read for a destination decides.
GraphStatus fill_parents(EdgeReads& reads, ParentOf& parents) {
  parents.clear();
  TRY_ASSIGN(const auto edges, reads.get("CONTAINS"));
  for (size_t i = 0; i < edges->size(); ++i) {
    if (edges->metadata(i).find(kLayoutSourceMarker) != std::string_view::npos) continue;
    parents.try_emplace(edges->dst(i), edges->src(i));
  }
  return {};
}

// Maps every unlisted node of a file that has listed nodes onto its nearest
// mapped CONTAINS ancestor, else onto the file's first listed node. A walk
// that meets an id twice is a cycle among unlisted nodes; it ends there and
// takes the file's first node.
void lift_by_containment(IndexOf& index_of, const std::vector<std::string>& files_in_order,
                         const std::unordered_map<std::string, std::vector<uint32_t>>& groups,
                         const ParentOf& parents, const FileToNodes& file_map) {
  std::vector<u128> chain;
  for (const std::string& file : files_in_order) {
    const auto ids = file_map.find(file);
    if (ids == file_map.end()) continue;
    const uint32_t first = groups.at(file).front();
    for (const u128 id : ids->second) {
      if (index_of.contains(id)) continue;
      std::optional<uint32_t> result;
      chain.assign(1, id);
      u128 current = id;
      for (;;) {
        const auto parent = parents.find(current);
        if (parent == parents.end()) break;
        if (const auto mapped = index_of.find(parent->second); mapped != index_of.end()) {
          result = mapped->second;
          break;
        }
        if (std::find(chain.begin(), chain.end(), parent->second) != chain.end()) break;
        current = parent->second;
        chain.push_back(current);
      }
      index_of.emplace(id, result.value_or(first));
    }
  }
}

std::vector<ch::ContainerLevel> stream_levels(const std::vector<IndexedNode>& nodes) {
  uint32_t deepest = 0;
  for (const IndexedNode& n : nodes) deepest = std::max(deepest, slash_count(n.file));
  const uint32_t n_levels = std::min<uint32_t>(std::max<uint32_t>(deepest, 1), 10);
  std::vector<ch::ContainerLevel> levels;
  for (uint32_t d = 1; d <= n_levels; ++d) levels.push_back({ch::PathPrefix{d}, fmt::format("dir{}", d)});
  levels.push_back({ch::NodeTypes{{"MODULE"}}, "file"});
  levels.push_back({ch::NodeTypes{{"FUNCTION", "CLASS", "METHOD", "VARIABLE", "INTERFACE"}}, "symbol"});
  return levels;
}

}  // namespace

void emit_region_tree(std::string& out, const LayoutRegion& root,
                      const std::unordered_map<u128, const LayoutRegion*, common::U128Hash>& regions,
                      const U128Map& contains) {
  // Written with an explicit stack: the tree may be deep, and the layout
  // reader has made sure that no region repeats under one root.
  struct Frame {
    const std::vector<u128>* children;
    size_t next;
    bool wrote_child;
  };
  static const std::vector<u128> kNone;
  std::vector<Frame> stack;
  const auto open = [&](const LayoutRegion& region) {
    out.append("{\"children\":[");
    const auto it = contains.find(region.id);
    stack.push_back(Frame{it == contains.end() ? &kNone : &it->second, 0, false});
  };
  const auto close = [&](const LayoutRegion& region) {
    out.append("],\"depth\":");
    append_uint(out, static_cast<uint64_t>(std::max(region.depth, 0)));
    out.append(",\"id\":");
    append_json_string(out, u128_hex(region.id));
    out.append(",\"kind\":");
    append_json_string(out, region.kind);
    out.append(",\"name\":");
    append_json_string(out, region.name);
    out.append(",\"path\":");
    append_json_string(out, region.path);
    out.push_back('}');
  };
  std::vector<const LayoutRegion*> open_regions{&root};
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children->size()) {
      close(*open_regions.back());
      open_regions.pop_back();
      stack.pop_back();
      continue;
    }
    const auto child = regions.find((*top.children)[top.next++]);
    if (child == regions.end()) continue;
    if (top.wrote_child) out.push_back(',');
    top.wrote_child = true;
    open_regions.push_back(child->second);
    open(*child->second);
  }
}

void emit_region_summary(std::string& out, const ch::Container& container) {
  out.append("{\"depth\":");
  append_uint(out, container.level);
  out.append(",\"path\":");
  append_json_string(out, container.name);
  out.append(",\"tileCount\":");
  append_uint(out, container.count);
  out.push_back('}');
}

void emit_overflow_file(std::string& out, const std::string& path, const FileOverflow& overflow) {
  out.append("{\"cap\":");
  append_uint(out, static_cast<uint64_t>(std::max<int64_t>(overflow.cap, 0)));
  out.append(",\"file\":");
  append_json_string(out, path);
  out.append(",\"skipped\":");
  append_uint(out, static_cast<uint64_t>(std::max<int64_t>(overflow.skipped, 0)));
  out.push_back('}');
}

common::Result<std::string, std::string> build_graph_stream(const ReadView& view, StreamCaches caches,
                                                            const GraphStreamRequest& request) {
  std::string body;
  auto written = write_graph_stream(view, caches, request, [&](std::string piece) { body.append(piece); });
  if (!written.ok()) return common::fail(std::move(written).error());
  return body;
}

common::Result<void, std::string> write_graph_stream(const ReadView& view, StreamCaches caches,
                                                     const GraphStreamRequest& request, const PieceSink& sink) {
  ViewScratch scratch;
  return write_graph_stream(view, caches, request, sink, scratch);
}

common::Result<void, std::string> write_graph_stream(const ReadView& view, StreamCaches caches,
                                                     const GraphStreamRequest& request, const PieceSink& sink,
                                                     ViewScratch& scratch) {
  const auto t0 = Clock::now();
  const graph::GraphStore& store = view.store();
  const auto read_failed = [](const GraphError& e) { return common::fail(e.message()); };

  // The reads that do not need one another run side by side: the node index
  // here; the file map and the persisted layout on threads of their own; and
  // the edges by type (CONTAINS for the parents and the layout, the layout's
  // positions, the visual types), each read once on a thread of its own from
  // the start, shared by the steps that need it. Each step notes how long it
  // took, for the log line that shows where a build's time before its first
  // line goes.
  EdgeReads reads(store);
  reads.prefetch("CONTAINS");
  if (!caches.layout.find(view.version())) reads.prefetch("LAYOUT_POSITION");
  for (const std::string_view type : kVisualEdgeTypes)
    if (selects_visual_type(type, request.edge_types)) reads.prefetch(type);
  uint64_t parents_ms = 0, files_ms = 0, layout_ms = 0;
  // The helper fills scratch.parents alone; this thread does not touch it
  // before the helper's result is taken.
  auto parents_read = build_helper([&] {
    const auto start = Clock::now();
    auto filled = fill_parents(reads, scratch.parents);
    parents_ms = elapsed_ms(start);
    return filled;
  });
  auto files_read = build_helper([&] {
    const auto start = Clock::now();
    auto files = build_file_to_nodes(caches.files, store, view.version());
    files_ms = elapsed_ms(start);
    return files;
  });
  auto layout_read = build_helper([&] {
    const auto start = Clock::now();
    auto layout = load_persisted_layout(caches.layout, caches.files, store, view.version(), &reads);
    layout_ms = elapsed_ms(start);
    return layout;
  });
  // (The futures of std::async wait for their threads when they go, before
  // `reads`, which was made first, goes.)
  const auto indexed =
      index_nodes_into(scratch.index, scratch.places, store, request.max_nodes, request.packages, request.node_types);
  const uint64_t index_ms = elapsed_ms(t0);
  if (!indexed.ok()) return read_failed(indexed.error());
  const NodeIndex& index = scratch.index;
  const std::vector<IndexedNode>& nodes = index.records;

  std::vector<std::string> files_in_order;
  std::unordered_map<std::string, std::vector<uint32_t>> groups;
  for (const IndexedNode& node : nodes) {
    auto [group, inserted] = groups.try_emplace(node.file);
    if (inserted) files_in_order.push_back(node.file);
    group->second.push_back(node.index);
  }
  const auto parents = parents_read.get();
  if (!parents.ok()) return read_failed(parents.error());
  auto file_map = files_read.get();
  if (!file_map.ok()) return read_failed(file_map.error());
  // Room for the listed nodes and every node the lift may map: those of
  // the files of listed nodes.
  size_t reach = nodes.size();
  for (const std::string& file : files_in_order)
    if (const auto ids = file_map.value()->find(file); ids != file_map.value()->end()) reach += ids->second.size();
  IndexOf& index_of = scratch.index_of;
  index_of.clear();
  index_of.reserve(reach);
  for (const IndexedNode& node : nodes) index_of.emplace(node.id, node.index);
  const auto lift_start = Clock::now();
  lift_by_containment(index_of, files_in_order, groups, scratch.parents, *file_map.value());
  const uint64_t lift_ms = elapsed_ms(lift_start);
  log::area(fmt::format("[http] edge-lift: {} visible, {} mapped via contains-walk", nodes.size(), index_of.size()));

  const auto edges_start = Clock::now();
  auto visual = collect_visual_edges(reads, index_of, request.edge_types);
  if (!visual.ok()) return read_failed(visual.error());
  auto loaded = layout_read.get();
  if (!loaded.ok()) return read_failed(loaded.error());
  log::area(fmt::format("[http] graph-stream reads: node index {}ms, parents {}ms, file map {}ms, layout {}ms, "
                        "lift {}ms, visual edges {}ms after {}ms",
                        index_ms, parents_ms, files_ms, layout_ms, lift_ms, elapsed_ms(edges_start),
                        elapsed_ms(t0) - elapsed_ms(edges_start)));
  const VisualEdgeSet& edges = visual.value();
  std::vector<uint32_t>& degree = scratch.degree;
  degree.assign(nodes.size(), 0);
  for (const VisualEdge& e : edges.edges) {
    ++degree[e.src];
    ++degree[e.dst];
  }

  const PersistedLayout& layout = *loaded.value();
  const bool layout_absent = !layout.meta.has_value();

  const auto t2 = Clock::now();
  // Each node's positions in the two tables, noted as they are made. A
  // directory first appears with the first node of one of its files, so it
  // is looked at only for a file met for the first time.
  TextTable file_table, dir_table;
  std::vector<uint32_t>& file_at = scratch.file_at;
  std::vector<uint32_t>& dir_at = scratch.dir_at;
  file_at.assign(nodes.size(), 0);
  dir_at.assign(nodes.size(), 0);
  {
    std::vector<uint32_t> dir_of_file;
    for (const IndexedNode& node : nodes) {
      const size_t files_before = file_table.texts().size();
      const uint32_t f = file_table.add(node.file);
      if (file_table.texts().size() > files_before) dir_of_file.push_back(dir_table.add(node_directory(node.file)));
      file_at[node.index] = f;
      dir_at[node.index] = dir_of_file[f];
    }
  }

  // Region list: the committed regions' trees, or container summaries of the
  // hierarchy, which is only needed (and only built) in that case.
  std::unordered_map<u128, const LayoutRegion*, common::U128Hash> region_by_id;
  for (const LayoutRegion& r : layout.regions) region_by_id.emplace(r.id, &r);
  std::vector<const LayoutRegion*> roots;
  for (const LayoutRegion& r : layout.regions)
    if (r.depth == 0) roots.push_back(&r);
  std::vector<ch::Container> containers;
  if (roots.empty()) {
    const auto t1 = Clock::now();
    ch::ContainerHierarchy& hierarchy = scratch.hierarchy;
    ch::build_into(hierarchy, stream_levels(nodes), nodes);
    log::area(fmt::format("[http] tree build: {}ms ({} nodes, {} edges)", elapsed_ms(t1), nodes.size(),
                          edges.edges.size()));
    uint32_t level = hierarchy.default_level;
    if (request.lod_level) {
      const auto& names = hierarchy.level_names;
      const auto it = std::find(names.begin(), names.end(), *request.lod_level);
      if (it != names.end()) level = static_cast<uint32_t>(it - names.begin());
    }
    // Containers come in no defined order; sorting them by key keeps the
    // body the same for the same data.
    for (const auto& [key, container] : hierarchy.containers_at(level)) containers.push_back(container);
    std::sort(containers.begin(), containers.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  }
  const size_t region_count = roots.empty() ? containers.size() : roots.size();

  // Lines go to the sink in pieces of about kPieceBytes; long lines (the
  // tables, the region trees, the hulls) are handed on element by element.
  PieceWriter writer(sink, scratch.pieces);
  std::string& out = writer.out();
  const auto string_array = [&](const std::vector<std::string>& texts) {
    out.push_back('[');
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_string(out, texts[i]);
      writer.maybe_flush();
    }
    out.push_back(']');
  };
  out.append("{\"edgeTypeTable\":");
  string_array(edges.edge_type_table);
  out.append(",\"fileTable\":");
  string_array(file_table.texts());
  out.append(",\"reasonTable\":[\"excluded\",\"missing_layout\",\"skipped_overflow\"],\"regionTable\":");
  string_array(dir_table.texts());
  out.append(",\"regions\":[");
  for (size_t i = 0; i < region_count; ++i) {
    if (i > 0) out.push_back(',');
    if (roots.empty()) {
      emit_region_summary(out, containers[i]);
    } else {
      emit_region_tree(out, *roots[i], region_by_id, layout.contains);
    }
    writer.maybe_flush();
  }
  out.append("],\"type\":\"header\",\"typeTable\":");
  string_array(index.type_table);
  out.append("}\n");

  out.append("{\"committed_at\":");
  if (layout.meta) {
    append_json_string(out, layout.meta->committed_at);
  } else {
    out.append("null");
  }
  out.append(",\"overflow_files\":[");
  std::vector<const std::pair<const std::string, FileOverflow>*> overflow;
  for (const auto& entry : layout.overflow) overflow.push_back(&entry);
  std::sort(overflow.begin(), overflow.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (size_t i = 0; i < overflow.size(); ++i) {
    if (i > 0) out.push_back(',');
    emit_overflow_file(out, overflow[i]->first, overflow[i]->second);
    writer.maybe_flush();
  }
  out.append("],\"source\":");
  out.append(layout.meta ? "\"committed\"" : "\"missing\"");
  out.append(",\"symbol_count\":");
  append_uint(out, layout.meta ? layout.meta->symbol_count : 0);
  out.append(",\"type\":\"layout_meta\",\"workspace_name\":");
  if (request.workspace_name) {
    append_json_string(out, *request.workspace_name);
  } else {
    out.append("null");
  }
  out.append("}\n");

  out.append("{\"edges\":");
  append_uint(out, request.no_edges ? 0 : edges.edges.size());
  out.append(",\"nodes\":");
  append_uint(out, nodes.size());
  out.append(",\"type\":\"totals\"}\n");
  writer.flush();  // the client knows the tables and totals before the hulls are made

  if (!layout.positions.empty()) {
    std::unordered_map<std::string_view, u128> file_regions;
    for (const LayoutRegion& r : layout.regions)
      if (r.kind == "file") file_regions.insert_or_assign(r.path, r.id);
    hulls::CellsByRegion cells;
    for (const IndexedNode& node : nodes) {
      const auto pos = layout.positions.find(node.id);
      if (pos == layout.positions.end()) continue;
      const auto region = file_regions.find(node.file);
      if (region != file_regions.end()) cells[region->second].push_back(pos->second);
    }
    hulls::IdSet listed;
    for (const LayoutRegion& r : layout.regions) listed.insert(r.id);
    const auto hull_list = hulls::compute_hulls(layout.regions, layout.contains, cells, listed);
    if (!hull_list.empty()) {
      out.append("{\"regions\":[");
      for (size_t i = 0; i < hull_list.size(); ++i) {
        if (i > 0) out.push_back(',');
        emit_hull(out, hull_list[i].first, hull_list[i].second);
        writer.maybe_flush();
      }
      out.append("],\"type\":\"hulls\"}\n");
      writer.flush();
    }
  }

  // Node lines, grouped into buckets by path depth. A bucket's count goes
  // before its lines, so the buckets are counted first and each bucket's
  // lines are then written straight into the body: holding the lines of
  // every bucket until the counts were known kept a whole copy of the node
  // lines (megabytes at a large view) for the length of the build. Each
  // node's layout reason and path depth are noted on the counting pass
  // (five bytes a node).
  enum : uint8_t { kExcluded = 0xff, kNoReason = 0xfe };
  std::vector<uint8_t>& reason_of = scratch.marks;
  std::vector<uint32_t>& depth_of = scratch.depth_of;
  reason_of.assign(nodes.size(), kNoReason);
  depth_of.assign(nodes.size(), 0);
  std::map<uint32_t, uint64_t> bucket_counts;
  std::vector<const IndexedNode*> excluded;
  uint64_t node_lines = 0;
  for (const IndexedNode& node : nodes) {
    const LayoutStatus status = classify_layout_status(node, layout, layout_absent);
    if (status.reason == LayoutReason::Excluded) {
      reason_of[node.index] = kExcluded;
      excluded.push_back(&node);
      continue;
    }
    if (status.reason) reason_of[node.index] = static_cast<uint8_t>(*status.reason);
    depth_of[node.index] = slash_count(node.file);
    ++bucket_counts[depth_of[node.index]];
    ++node_lines;
  }
  // The fields that node lines and excluded nodes share, from the opening
  // brace through the name; the two spell the degree's and the name's keys
  // differently.
  const auto open_node = [&](std::string_view degree_key, std::string_view name_key, const IndexedNode& node) {
    out.append(degree_key);
    append_uint(out, degree[node.index]);
    out.append(",\"f\":");
    append_uint(out, file_at[node.index]);
    out.append(",\"i\":");
    append_uint(out, node.index);
    out.append(",\"id\":\"");
    common::append_u128_decimal(out, node.id);
    out.append(name_key);
    append_json_string(out, node.name);
  };
  const auto type_number = [&](const IndexedNode& node) -> uint64_t {
    const auto type = index.type_index.find(node.type);
    return type == index.type_index.end() ? 0 : type->second;
  };
  const auto node_line = [&](const IndexedNode& node) {
    open_node("{\"degree\":", "\",\"name\":", node);
    out.append(",\"pos\":");
    const uint8_t reason = reason_of[node.index];
    const auto pos = reason == kNoReason ? layout.positions.find(node.id) : layout.positions.end();
    if (pos != layout.positions.end()) {
      out.append("{\"q\":");
      append_int(out, pos->second.q);
      out.append(",\"r\":");
      append_int(out, pos->second.r);
      out.push_back('}');
    } else {
      out.append("null");
    }
    out.append(",\"r\":");
    append_uint(out, dir_at[node.index]);
    if (reason != kNoReason) {
      out.append(",\"rs\":");
      append_uint(out, reason);
    }
    out.append(",\"t\":");
    append_uint(out, type_number(node));
    out.append(",\"type\":\"node\"}\n");
    writer.maybe_flush();
  };
  // The listed nodes in bucket order (a stable counting sort by depth, four
  // bytes a node), so that the lines of all buckets take one pass whatever
  // the number of distinct depths.
  std::vector<uint32_t>& in_buckets = scratch.in_buckets;
  in_buckets.assign(node_lines, 0);
  {
    std::map<uint32_t, uint64_t> next;
    uint64_t start = 0;
    for (const auto& [depth, count] : bucket_counts) {
      next.emplace(depth, start);
      start += count;
    }
    for (size_t i = 0; i < nodes.size(); ++i)
      if (reason_of[nodes[i].index] != kExcluded) in_buckets[next[depth_of[nodes[i].index]]++] = static_cast<uint32_t>(i);
  }
  size_t at = 0;
  for (const auto& [depth, count] : bucket_counts) {
    out.append("{\"count\":");
    append_uint(out, count);
    out.append(",\"depth\":");
    append_uint(out, depth);
    out.append(",\"type\":\"nodes_bucket_open\"}\n");
    for (const size_t end = at + count; at < end; ++at) node_line(nodes[in_buckets[at]]);
    out.append("{\"depth\":");
    append_uint(out, depth);
    out.append(",\"type\":\"nodes_bucket_close\"}\n");
  }
  // The depths go one by one through the writer: the block may already hold
  // a piece's worth of node lines, and thousands of distinct depths would
  // grow it past its size.
  out.append("{\"bucketDepths\":[");
  bool first_depth = true;
  for (const auto& entry : bucket_counts) {
    if (!first_depth) out.push_back(',');
    first_depth = false;
    append_uint(out, entry.first);
    writer.maybe_flush();
  }
  out.append("],\"count\":");
  append_uint(out, node_lines);
  out.append(",\"type\":\"nodes_done\"}\n");

  if (!excluded.empty() && !request.no_excluded) {
    out.append("{\"nodes\":[");
    for (size_t i = 0; i < excluded.size(); ++i) {
      const IndexedNode& node = *excluded[i];
      if (i > 0) out.push_back(',');
      open_node("{\"d\":", "\",\"n\":", node);
      out.append(",\"r\":");
      append_uint(out, dir_at[node.index]);
      out.append(",\"t\":");
      append_uint(out, type_number(node));
      out.push_back('}');
      writer.maybe_flush();
    }
    out.append("],\"rs\":0,\"type\":\"excluded_nodes\"}\n");
  }

  if (!request.no_edges) {
    for (const VisualEdge& e : edges.edges) {
      emit_edge_line(out, e);
      out.push_back('\n');
      writer.maybe_flush();
    }
  }

  const uint64_t elapsed = elapsed_ms(t0);
  out.append("{\"edgeCount\":");
  append_uint(out, edges.edges.size());
  out.append(",\"elapsed\":");
  append_uint(out, elapsed);
  out.append(",\"nodeCount\":");
  append_uint(out, nodes.size());
  out.append(",\"type\":\"done\"}\n");
  writer.flush();
  log::area(fmt::format("[http] graph-stream: {} nodes, {} edges, {} regions, {}ms (emit: {}ms)", nodes.size(),
                        edges.edges.size(), region_count, elapsed, elapsed_ms(t2)));
  return {};
}

}  // namespace quor::http
