#include "http/node_index.h"
#include "http/build_helper.h"

#include <algorithm>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "http/file_to_nodes.h"
#include "http/json_out.h"
#include "http/snapshot_store.h"

namespace quor::http {
namespace {

bool starts_with_any(std::string_view text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return text.starts_with(p); });
}

// The display name of a node named `name` in `file`, written over `out`.
void assign_display_name(std::string& out, std::string_view name, std::string_view file) {
  const size_t slash = file.rfind('/');
  if (name.find('/') == std::string_view::npos || file.empty() || slash == std::string_view::npos) {
    out.assign(name);
  } else {
    out.assign(file.substr(slash + 1));
  }
}

GraphResult<std::vector<u128>> candidate_ids(const graph::GraphStore& store,
                                             const std::optional<std::vector<std::string>>& node_types) {
  if (!node_types) {
    // Every node, in ascending id, as the segment scan takes them.
    TRY_ASSIGN(auto ids, store.find_by_attr(graph::AttrQuery{}));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<u128> ids;
  std::unordered_set<u128, common::U128Hash> seen;
  for (const std::string& type : *node_types) {
    TRY_ASSIGN(const auto found, store.find_by_type(type));
    for (const u128 id : found)
      if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// The (source, destination, type) triples taken so far: one open-addressing
// table (linear probing, at most half full) instead of a node per triple, as
// a view takes up to millions of them.
class TakenTriples {
 public:
  // Adds the triple; true when it was not there yet.
  bool insert(const VisualEdge& e) {
    if (2 * (size_ + 1) > slots_.size()) rehash(std::max<size_t>(64, slots_.size() * 2));
    return place(Slot{(static_cast<uint64_t>(e.src) << 32) | e.dst, e.type, 1});
  }

 private:
  struct Slot {
    uint64_t ends = 0;
    uint32_t type = 0;
    uint32_t used = 0;
  };
  static uint64_t hash(const Slot& s) {
    uint64_t h = s.ends ^ (static_cast<uint64_t>(s.type) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
  }
  bool place(const Slot& slot) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash(slot) & mask;; at = (at + 1) & mask) {
      Slot& here = slots_[at];
      if (!here.used) {
        here = slot;
        ++size_;
        return true;
      }
      if (here.ends == slot.ends && here.type == slot.type) return false;
    }
  }
  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    size_ = 0;
    for (const Slot& slot : old)
      if (slot.used) place(slot);
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace

bool is_placeable(std::string_view node_type) {
  return std::find(kPlaceableNodeTypes.begin(), kPlaceableNodeTypes.end(), node_type) != kPlaceableNodeTypes.end();
}

std::string_view reason_text(LayoutReason reason) {
  switch (reason) {
    case LayoutReason::Excluded: return "excluded";
    case LayoutReason::MissingLayout: return "missing_layout";
    case LayoutReason::SkippedOverflow: return "skipped_overflow";
  }
  return "excluded";
}

std::string_view node_directory(std::string_view file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return file;
  return file.substr(0, slash);
}

GraphResult<NodeIndex> index_nodes(const graph::GraphStore& store, uint64_t max_nodes,
                                   const std::optional<std::vector<std::string>>& packages,
                                   const std::optional<std::vector<std::string>>& node_types) {
  NodeIndex index;
  std::vector<NodePlace> places;
  TRY(index_nodes_into(index, places, store, max_nodes, packages, node_types));
  return index;
}

GraphStatus index_nodes_into(NodeIndex& index, std::vector<NodePlace>& places, const graph::GraphStore& store,
                             uint64_t max_nodes, const std::optional<std::vector<std::string>>& packages,
                             const std::optional<std::vector<std::string>>& node_types) {
  index.type_table.clear();
  index.type_index.clear();
  places.clear();
  if (max_nodes == 0) {
    index.records.clear();
    return {};
  }
  // Takes one node in candidate order; false once the index is full.
  const auto take = [&](u128 id, graph::EngineNode& node) {
    std::string type = node.node_type.value_or("UNKNOWN");
    std::string file = node.file.value_or("");
    if (type == "REGION") return true;
    if (packages && !starts_with_any(file, *packages)) return true;
    if (node_types && std::find(node_types->begin(), node_types->end(), type) == node_types->end()) return true;
    if (!index.type_index.contains(type)) {
      index.type_index.emplace(type, static_cast<uint32_t>(index.type_table.size()));
      index.type_table.push_back(type);
    }
    std::string name;
    assign_display_name(name, node.name.value_or(""), file);
    const auto position = static_cast<uint32_t>(index.records.size());
    index.records.push_back(IndexedNode{id, std::move(type), std::move(file), std::move(name), std::nullopt, position});
    return index.records.size() < max_nodes;
  };
  if (const auto* snapshot = dynamic_cast<const SnapshotStore*>(&store); snapshot && !node_types) {
    // One pass over the segments instead of a lookup by id each. The order
    // in which the segments list their records depends on when the store
    // flushed them, so the nodes are taken in ascending id instead: the same
    // data gives the same list (and, under a cap, the same nodes) whenever
    // it is read. The pass notes where each record is and reads only the
    // type and file columns; whole nodes are made only for the taken ones.
    // A scan may hand over segments made for it alone (records not yet
    // flushed), so the pass keeps a handle on each segment it notes.
    std::vector<storage::NodeSegmentHandle> segments;
    TRY(snapshot->scan_nodes([&](const storage::NodeSegmentHandle& segment, uint64_t i) {
      if (segment->node_type_at(i) == "REGION") return true;
      if (packages && !starts_with_any(segment->file_at(i), *packages)) return true;
      if (segments.empty() || segments.back() != segment) segments.push_back(segment);
      places.push_back(NodePlace{segment->id_at(i), static_cast<uint32_t>(segments.size() - 1), i});
      return true;
    }));
    const auto by_id = [](const NodePlace& a, const NodePlace& b) { return a.id < b.id; };
    if (places.size() > max_nodes) {
      std::nth_element(places.begin(), places.begin() + static_cast<ptrdiff_t>(max_nodes), places.end(), by_id);
      places.resize(max_nodes);
    }
    std::sort(places.begin(), places.end(), by_id);
    // Every noted node is taken (the scan applied the filters): the records
    // are made in parallel over slices, the type table then in list order.
    // Only the three columns a record holds are read (a stored node always
    // has its type, name and file texts, empty or not). The texts are
    // written over those of the records already there, whose room a kept
    // index thus reuses.
    index.records.resize(places.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, places.size(), 8192), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const storage::NodeSegment& segment = *segments[places[i].segment];
        const uint64_t row = places[i].row;
        IndexedNode& record = index.records[i];
        record.id = places[i].id;
        record.type.assign(segment.node_type_at(row));
        record.file.assign(segment.file_at(row));
        assign_display_name(record.name, segment.name_at(row), record.file);
        record.metadata.reset();
        record.index = static_cast<uint32_t>(i);
      }
    });
    for (const IndexedNode& record : index.records) {
      if (index.type_index.contains(record.type)) continue;
      index.type_index.emplace(record.type, static_cast<uint32_t>(index.type_table.size()));
      index.type_table.push_back(record.type);
    }
    return {};
  }
  index.records.clear();
  TRY_ASSIGN(const std::vector<u128> ids, candidate_ids(store, node_types));
  // Nodes are fetched in slices, so that a small limit reads few of them.
  constexpr size_t kSlice = 8192;
  bool more = true;
  for (size_t begin = 0; begin < ids.size() && more; begin += kSlice) {
    const std::vector<u128> slice(ids.begin() + static_cast<ptrdiff_t>(begin),
                                  ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), begin + kSlice)));
    TRY_ASSIGN(auto nodes, fetch_nodes(store, slice));
    for (size_t i = 0; i < slice.size() && more; ++i) {
      if (nodes[i]) more = take(slice[i], *nodes[i]);
    }
  }
  return {};
}

LayoutStatus classify_layout_status(const IndexedNode& node, const PersistedLayout& layout, bool layout_absent) {
  const bool placeable = is_placeable(node.type);
  if (const auto it = layout.positions.find(node.id); it != layout.positions.end()) {
    if (placeable) return LayoutStatus{it->second, std::nullopt};
    return LayoutStatus{std::nullopt, LayoutReason::Excluded};
  }
  if (!placeable) return LayoutStatus{std::nullopt, LayoutReason::Excluded};
  return LayoutStatus{std::nullopt, layout_absent ? LayoutReason::MissingLayout : LayoutReason::SkippedOverflow};
}

// A read's future comes from std::async: the last copy of it waits for the
// read to end when it is destroyed, so no read outlives the holder (or the
// store it reads).
EdgeReads::~EdgeReads() = default;

namespace {

// Whether a snapshot's edge segments may hold edges of `type`: a segment
// whose type list is known and lacks it is passed over by every read.
bool may_hold_edges(const graph::GraphStore& store, std::string_view type) {
  const auto* snapshot = dynamic_cast<const SnapshotStore*>(&store);
  if (!snapshot) return true;
  const storage::ReadSnapshot& view = snapshot->snapshot().view();
  for (const storage::SegmentList* list : {&view.edge_segments, &view.l1_edge_segments})
    for (const storage::SegmentDescriptor& d : **list)
      if (d.edge_types.empty() || d.edge_types.contains(type)) return true;
  return false;
}

}  // namespace

std::shared_future<EdgeReads::Read> EdgeReads::start(std::string_view type) {
  // Under mutex_, held by the caller.
  if (const auto it = reads_.find(type); it != reads_.end()) return it->second;
  if (!may_hold_edges(store_, type)) {
    // Known to be empty: no thread for it.
    std::promise<Read> none;
    none.set_value(Read{std::make_shared<const EdgeList>(), std::nullopt});
    std::shared_future<Read> read = none.get_future().share();
    reads_.emplace(std::string(type), read);
    return read;
  }
  std::shared_future<Read> read =
      build_helper([this, type = std::string(type)] {
        Read r;
        if (const auto* snapshot = dynamic_cast<const SnapshotStore*>(&store_)) {
          auto rows = snapshot->edge_rows_of_type(type);
          if (rows.ok()) {
            r.edges = std::make_shared<const EdgeList>(std::move(rows).value());
          } else {
            r.error = std::move(rows).error();
          }
          return r;
        }
        auto edges = store_.get_edges_by_type(type);
        if (edges.ok()) {
          r.edges = std::make_shared<const EdgeList>(std::move(edges).value());
        } else {
          r.error = std::move(edges).error();
        }
        return r;
      }).share();
  reads_.emplace(std::string(type), read);
  return read;
}

GraphResult<EdgeReads::Edges> EdgeReads::result_of(const Read& read) {
  if (read.error) return common::fail(*read.error);
  return read.edges;
}

void EdgeReads::prefetch(std::string_view type) {
  std::lock_guard<std::mutex> lock(mutex_);
  (void)start(type);
}

GraphResult<EdgeReads::Edges> EdgeReads::get(std::string_view type) {
  std::shared_future<Read> read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read = start(type);
  }
  return result_of(read.get());
}

GraphResult<EdgeReads::Edges> EdgeReads::take(std::string_view type) {
  std::shared_future<Read> read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read = start(type);
    reads_.erase(reads_.find(type));
  }
  return result_of(read.get());
}

bool selects_visual_type(std::string_view type, const std::optional<std::vector<std::string>>& edge_types) {
  return !edge_types || std::find(edge_types->begin(), edge_types->end(), type) != edge_types->end();
}

namespace {

// Adds the visual edges of one vocabulary type. The two ends are looked up
// in parallel over slices of the list (the lookups are most of the work);
// the edges are then taken in list order.
void add_visual_edges(VisualEdgeSet& set, TakenTriples& taken, std::string_view type, const EdgeList& edges,
                      const IndexOf& index_of) {
  if (index_of.empty() || edges.size() == 0) return;
  struct Mapped {
    uint32_t src;
    uint32_t dst;
    size_t at;  // position in `edges`
  };
  constexpr size_t kSlice = 65536;
  std::vector<std::vector<Mapped>> slices((edges.size() + kSlice - 1) / kSlice);
  const auto map_slice = [&](size_t k) {
    std::vector<Mapped>& out = slices[k];
    const size_t end = std::min(edges.size(), (k + 1) * kSlice);
    for (size_t i = k * kSlice; i < end; ++i) {
      const auto src = index_of.find(edges.src(i));
      if (src == index_of.end()) continue;
      const auto dst = index_of.find(edges.dst(i));
      if (dst == index_of.end() || src->second == dst->second) continue;
      out.push_back(Mapped{src->second, dst->second, i});
    }
  };
  if (slices.size() == 1) {
    map_slice(0);
  } else {
    tbb::parallel_for(size_t{0}, slices.size(), map_slice);
  }
  std::optional<uint32_t> type_position;
  for (const std::vector<Mapped>& slice : slices) {
    for (const Mapped& m : slice) {
      // Every edge read for a type carries that type, so one table entry per
      // vocabulary type serves them all.
      const std::string_view edge_type = edges.type(m.at);
      uint32_t position = 0;
      if (type_position && edge_type == type) {
        position = *type_position;
      } else {
        const auto at = std::find(set.edge_type_table.begin(), set.edge_type_table.end(), edge_type);
        position = static_cast<uint32_t>(at - set.edge_type_table.begin());
        if (at == set.edge_type_table.end()) set.edge_type_table.emplace_back(edge_type);
        if (edge_type == type) type_position = position;
      }
      const VisualEdge visual{position, m.src, m.dst};
      if (!taken.insert(visual)) continue;
      set.edges.push_back(visual);
    }
  }
}

}  // namespace

GraphResult<VisualEdgeSet> collect_visual_edges(const graph::GraphStore& store, const IndexOf& index_of,
                                                const std::optional<std::vector<std::string>>& edge_types) {
  VisualEdgeSet set;
  TakenTriples taken;
  for (const std::string_view type : kVisualEdgeTypes) {
    if (!selects_visual_type(type, edge_types)) continue;
    TRY_ASSIGN(auto edges, store.get_edges_by_type(std::string(type)));
    add_visual_edges(set, taken, type, EdgeList(std::move(edges)), index_of);
  }
  return set;
}

GraphResult<VisualEdgeSet> collect_visual_edges(EdgeReads& reads, const IndexOf& index_of,
                                                const std::optional<std::vector<std::string>>& edge_types) {
  // Each type's edges are mapped on a thread of their own, into a set of
  // their own: the deduplication key holds the type, so no two types share
  // an edge, and the sets are joined in vocabulary order as one pass would
  // have made them.
  std::vector<std::string_view> selected;
  for (const std::string_view type : kVisualEdgeTypes)
    if (selects_visual_type(type, edge_types)) {
      reads.prefetch(type);
      selected.push_back(type);
    }
  const auto map_type = [&](std::string_view type) -> GraphResult<VisualEdgeSet> {
    VisualEdgeSet one;
    TakenTriples taken;
    TRY_ASSIGN(const auto edges, reads.take(type));
    add_visual_edges(one, taken, type, *edges, index_of);
    return one;
  };
  // Types with few edges (most of them have none) are mapped here.
  std::vector<std::future<GraphResult<VisualEdgeSet>>> mapped;
  for (const std::string_view type : selected) {
    TRY_ASSIGN(const auto edges, reads.get(type));
    const auto policy = edges->size() >= 16384 ? std::launch::async : std::launch::deferred;
    mapped.push_back(build_helper(policy, [&map_type, type] { return map_type(type); }));
  }
  VisualEdgeSet set;
  std::optional<GraphError> failure;
  for (auto& one : mapped) {
    auto part = one.get();
    if (!part.ok()) {
      if (!failure) failure = std::move(part).error();
      continue;
    }
    VisualEdgeSet& p = part.value();
    // Positions in the part's own table become positions in the joined one.
    std::vector<uint32_t> position_of;
    for (const std::string& type : p.edge_type_table) {
      const auto at = std::find(set.edge_type_table.begin(), set.edge_type_table.end(), type);
      position_of.push_back(static_cast<uint32_t>(at - set.edge_type_table.begin()));
      if (at == set.edge_type_table.end()) set.edge_type_table.push_back(type);
    }
    if (set.edges.empty()) {
      set.edges = std::move(p.edges);
      for (VisualEdge& e : set.edges) e.type = position_of[e.type];
    } else {
      set.edges.reserve(set.edges.size() + p.edges.size());
      for (VisualEdge e : p.edges) {
        e.type = position_of[e.type];
        set.edges.push_back(e);
      }
    }
  }
  if (failure) return common::fail(std::move(*failure));
  return set;
}

void emit_edge_line(std::string& out, const VisualEdge& edge) {
  out.append("{\"d\":");
  append_uint(out, edge.dst);
  out.append(",\"s\":");
  append_uint(out, edge.src);
  out.append(",\"t\":");
  append_uint(out, edge.type);
  out.append(",\"type\":\"edge\"}");
}

}  // namespace quor::http
