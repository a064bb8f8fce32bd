/*
 * Answers node and edge queries over facts held in memory and over one view stacked on another,
 * and supplies default bulk operations that other views inherit. Those defaults are built from
 * simpler queries such as node, facts and node_metadata, so a view overrides them only when it has
 * a better way. Ordered scans share one rule: compare_facts defines the order, a source hands over
 * runs already sorted by it, and FactIter merges the runs without dropping duplicates. LayeredView
 * asks its base and its overlay and joins the answers; which layer wins a clash depends on the
 * question.
 */
#include "derive/store_view.h"

#include "common/siphash.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

namespace quor::derive {

namespace {

// Three-way comparison from operator< alone: negative, zero or positive.
template <class T>
int cmp_key(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The type is compared between the two ends: source, type, destination, or destination, type,
// source when by_dst. The edges of one type at one node are therefore adjacent in either order.
int compare_edges(const ViewEdge& a, const ViewEdge& b, bool by_dst) {
  const int first = by_dst ? cmp_key(a.dst, b.dst) : cmp_key(a.src, b.src);
  if (first != 0) return first;
  const int type = a.edge_type.compare(b.edge_type);
  if (type != 0) return type < 0 ? -1 : 1;
  return by_dst ? cmp_key(a.src, b.src) : cmp_key(a.dst, b.dst);
}

std::vector<FactRecord> drain(FactIter it) {
  std::vector<FactRecord> out;
  while (auto f = it.next()) out.push_back(std::move(*f));
  return out;
}

}  // namespace

// Records of the kind the order does not cover sort after the others and tie among themselves, so
// the comparison stays consistent for mixed input: in an edge order a node follows every edge, in
// the node order an edge follows every node.
int compare_facts(const FactRecord& a, const FactRecord& b, uint8_t order) {
  const auto* na = std::get_if<ViewNode>(&a);
  const auto* nb = std::get_if<ViewNode>(&b);
  if (order == kOrderOut || order == kOrderIn) {
    if (na && nb) return 0;
    if (na) return 1;
    if (nb) return -1;
    return compare_edges(std::get<ViewEdge>(a), std::get<ViewEdge>(b), order == kOrderIn);
  }
  if (!na && !nb) return 0;
  if (!na) return 1;
  if (!nb) return -1;
  return cmp_key(na->id, nb->id);
}

// Each run must already be sorted by order; the iterator only merges and does not check.
FactIter::FactIter(std::vector<std::vector<FactRecord>> runs, uint8_t order) : runs_(std::move(runs)), order_(order) {}

// Equal records are ordered by run number, so the earlier run comes out first. LayeredView relies
// on this to give base records before equal overlay ones.
bool FactIter::later(const Head& a, const Head& b) const {
  const int c = compare_facts(runs_[a.run][a.at], runs_[b.run][b.at], order_);
  if (c != 0) return c > 0;
  return a.run > b.run;
}

// A k-way merge with one heap entry per unfinished run. Runs with ids {1, 4} and {2, 4} give 1, 2,
// 4 from the first run, then 4 from the second: equal records are all returned.
std::optional<FactRecord> FactIter::next() {
  // The standard heap keeps its largest element on top, so passing "later" as the less-than puts
  // the earliest record there.
  auto greater = [this](const Head& a, const Head& b) { return later(a, b); };
  if (!started_) {
    started_ = true;
    for (size_t r = 0; r < runs_.size(); ++r) {
      if (!runs_[r].empty()) heap_.push_back(Head{r, 0});
    }
    std::make_heap(heap_.begin(), heap_.end(), greater);
  }
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  const Head head = heap_.back();
  heap_.pop_back();
  // The record is moved out only after its head has left the heap, as later() reads records
  // through the heads still in it.
  FactRecord out = std::move(runs_[head.run][head.at]);
  if (head.at + 1 < runs_[head.run].size()) {
    heap_.push_back(Head{head.run, head.at + 1});
    std::push_heap(heap_.begin(), heap_.end(), greater);
  }
  return out;
}

// The edge type is not compared, so edges with equal ends keep their input order.
void sort_edges(std::vector<ViewEdge>& edges, bool incoming) {
  std::stable_sort(edges.begin(), edges.end(), [incoming](const ViewEdge& a, const ViewEdge& b) {
    return incoming ? std::tie(a.dst, a.src) < std::tie(b.dst, b.src) : std::tie(a.src, a.dst) < std::tie(b.src, b.dst);
  });
}

// One answer per id, in the order asked: repeated ids are looked up again, unknown ones give an
// empty slot.
std::vector<std::optional<ViewNode>> StoreView::nodes(std::span<const u128> ids) const {
  std::vector<std::optional<ViewNode>> out;
  out.reserve(ids.size());
  for (const u128 id : ids) out.push_back(node(id));
  return out;
}

std::vector<std::optional<std::string>> StoreView::node_metadatas(std::span<const u128> ids) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (const u128 id : ids) out.push_back(node_metadata(id));
  return out;
}

std::vector<ViewNode> StoreView::all_nodes() const {
  std::vector<ViewNode> out;
  FactIter it = facts(false, kOrderNodes);
  while (auto f = it.next()) {
    if (auto* n = std::get_if<ViewNode>(&*f)) out.push_back(std::move(*n));
  }
  return out;
}

// Collects all nodes first, so reserve gets the exact count here rather than an upper bound, and
// gets it before the first visit.
bool StoreView::visit_all_nodes(const std::function<void(uint64_t)>& reserve, const NodeVisit& visit) const {
  const std::vector<ViewNode> nodes = all_nodes();
  reserve(nodes.size());
  for (const ViewNode& n : nodes) visit(n.id, n.node_type, n.name, n.file);
  return true;
}

// Two separate hashes of the text, the second mixed with its length by wrapping multiplication.
// std::hash promises equal values only within one run of the program, so digests are not meant to
// be stored and compared later.
MetadataDigest MetadataDigest::of(std::string_view text) {
  return MetadataDigest{common::siphash13(text), std::hash<std::string_view>{}(text) ^ (text.size() * 0x9E3779B97F4A7C15ull)};
}

// A node without metadata gets the digest of empty text, the same as one whose metadata is empty.
// An id listed twice gets the same digest both times, since the metadata is looked up by id, so
// dropping the repeat loses nothing.
std::vector<NodeMetadataDigest> StoreView::node_metadata_digests() const {
  std::vector<NodeMetadataDigest> out;
  for (const ViewNode& n : all_nodes()) out.push_back(NodeMetadataDigest{n.id, MetadataDigest::of(node_metadata(n.id).value_or(""))});
  sort_metadata_digests(out);
  return out;
}

std::vector<EdgeMetadataDigest> StoreView::edge_metadata_digests() const {
  std::vector<EdgeMetadataDigest> out;
  FactIter it = facts(true, kOrderOut);
  while (auto f = it.next()) {
    if (auto* e = std::get_if<ViewEdge>(&*f)) {
      // Must be read before the key below moves edge_type out of the record.
      const auto text = edge_metadata(e->src, e->dst, e->edge_type);
      out.push_back(EdgeMetadataDigest{EdgeFactKey{e->src, std::move(e->edge_type), e->dst}, MetadataDigest::of(text.value_or(""))});
    }
  }
  sort_metadata_digests(out);
  return out;
}

void sort_metadata_digests(std::vector<NodeMetadataDigest>& digests) {
  std::sort(digests.begin(), digests.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  digests.erase(std::unique(digests.begin(), digests.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
                digests.end());
}

// Unlike the node version, digests of equal keys are combined rather than dropped. Sorting leaves
// equal keys in no particular order, so the result is repeatable only if combine does not depend
// on order.
void sort_metadata_digests(std::vector<EdgeMetadataDigest>& digests) {
  std::sort(digests.begin(), digests.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  // Compacts in place, with the first kept slots finished. For keys A, A, B the second A is
  // combined into slot 0, B moves from 2 to 1, and the vector shrinks to 2.
  size_t kept = 0;
  for (size_t i = 0; i < digests.size(); ++i) {
    if (kept > 0 && digests[kept - 1].key == digests[i].key) {
      digests[kept - 1].digest.combine(digests[i].digest);
    } else {
      if (kept != i) digests[kept] = std::move(digests[i]);
      ++kept;
    }
  }
  digests.resize(kept);
}

// The first of each pair is the end the edges are sorted by: the destination when incoming, else
// the source.
StoreView::EdgePairs StoreView::edge_pairs(std::string_view edge_type, bool incoming) const {
  EdgePairs out;
  for (const ViewEdge& e : edges_of_type(edge_type, incoming)) {
    if (incoming) {
      out.emplace_back(e.dst, e.src);
    } else {
      out.emplace_back(e.src, e.dst);
    }
  }
  return out;
}

// ---------------------------------------------------------------- overlay

OverlayView OverlayView::from_facts(const std::vector<std::vector<datalog::Value>>& node_facts,
                                    const std::vector<std::vector<datalog::Value>>& edge_facts) {
  using K = datalog::Value::Kind;
  OverlayView view;
  for (const auto& t : node_facts) {
    // A tuple of the wrong size or with a value of the wrong kind is skipped silently, so the view
    // can hold fewer facts than were passed in.
    if (t.size() != 4 || t[0].kind() != K::Id || t[1].kind() != K::Str || t[2].kind() != K::Str ||
        t[3].kind() != K::Str) {
      continue;
    }
    view.insert_node(ViewNode{t[0].as_id(), std::string(t[1].as_str()), std::string(t[2].as_str()), std::string(t[3].as_str())});
  }
  for (const auto& t : edge_facts) {
    if (t.size() != 3 || t[0].kind() != K::Id || t[1].kind() != K::Str || t[2].kind() != K::Id) continue;
    // An edge fact carries its type between the two ends, while ViewEdge takes it last, hence 0,
    // 2, 1.
    view.insert_edge(ViewEdge{t[0].as_id(), t[2].as_id(), std::string(t[1].as_str())});
  }
  return view;
}

// A later node with the same id replaces the earlier one.
void OverlayView::insert_node(ViewNode node) {
  const u128 id = node.id;
  nodes_.insert_or_assign(id, std::move(node));
}

void OverlayView::insert_edge(ViewEdge edge) {
  // The key takes its own copy of the type, so it has to be built before the edge is moved into
  // the map.
  EdgeMapKey key{edge.src, edge.edge_type, edge.dst};
  edges_.insert_or_assign(std::move(key), std::move(edge));
}

// Only the incoming order is sorted here. The other two use the maps' own iteration order, which
// must match compare_facts: nodes by id, edges by source, type, destination. An order that does
// not fit the kind asked for gives an empty run, which FactIter skips.
FactIter OverlayView::facts(bool edges, uint8_t order) const {
  std::vector<FactRecord> run;
  if (!edges && order == kOrderNodes) {
    for (const auto& [id, n] : nodes_) run.emplace_back(n);
  } else if (edges && (order == kOrderOut || order == kOrderIn)) {
    for (const auto& [key, e] : edges_) run.emplace_back(e);
    if (order == kOrderIn) {
      std::stable_sort(run.begin(), run.end(),
                       [](const FactRecord& a, const FactRecord& b) { return compare_facts(a, b, kOrderIn) < 0; });
    }
  }
  std::vector<std::vector<FactRecord>> runs;
  runs.push_back(std::move(run));
  return FactIter(std::move(runs), order);
}

std::vector<ViewNode> OverlayView::nodes_of_type(std::string_view node_type) const {
  std::vector<ViewNode> out;
  for (const auto& [id, n] : nodes_) {
    if (n.node_type == node_type) out.push_back(n);
  }
  return out;
}

std::vector<ViewEdge> OverlayView::edges_of_type(std::string_view edge_type, bool incoming) const {
  std::vector<ViewEdge> out;
  for (const auto& [key, e] : edges_) {
    if (e.edge_type == edge_type) out.push_back(e);
  }
  sort_edges(out, incoming);
  return out;
}

// Scans every edge of the overlay, so the cost grows with its size and not with the node's degree.
std::vector<ViewEdge> OverlayView::out_edges(u128 id, std::string_view edge_type) const {
  std::vector<ViewEdge> out;
  for (const auto& [key, e] : edges_) {
    if (e.src == id && e.edge_type == edge_type) out.push_back(e);
  }
  return out;
}

std::vector<ViewEdge> OverlayView::in_edges(u128 id, std::string_view edge_type) const {
  std::vector<ViewEdge> out;
  for (const auto& [key, e] : edges_) {
    if (e.dst == id && e.edge_type == edge_type) out.push_back(e);
  }
  // The scan yields edges in map order; sorting by source is enough, as destination and type are
  // the same for all of them.
  std::stable_sort(out.begin(), out.end(), [](const ViewEdge& a, const ViewEdge& b) { return a.src < b.src; });
  return out;
}

std::optional<ViewNode> OverlayView::node(u128 id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<ViewNode> OverlayView::nodes_with_attr(std::string_view key, std::string_view value) const {
  std::vector<ViewNode> out;
  // Any other key matches nothing, whatever the value.
  if (key != "name" && key != "file" && key != "type") return out;
  for (const auto& [id, n] : nodes_) {
    const std::string& field = key == "name" ? n.name : (key == "file" ? n.file : n.node_type);
    if (field == value) out.push_back(n);
  }
  return out;
}

// Metadata lives in a map of its own, which insert_edge does not touch: an edge can be present and
// still answer nothing here.
std::optional<std::string> OverlayView::edge_metadata(u128 src, u128 dst, std::string_view edge_type) const {
  auto it = edge_meta_.find(EdgeMapKey{src, std::string(edge_type), dst});
  if (it == edge_meta_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> OverlayView::node_metadata(u128 id) const {
  auto it = node_meta_.find(id);
  if (it == node_meta_.end()) return std::nullopt;
  return it->second;
}

std::vector<ViewEdgeMeta> OverlayView::edges_with_metadata(std::string_view edge_type) const {
  std::vector<ViewEdgeMeta> out;
  for (const auto& [key, text] : edge_meta_) {
    if (std::get<1>(key) == edge_type) out.push_back(ViewEdgeMeta{std::get<0>(key), std::get<2>(key), text});
  }
  return out;
}

// ---------------------------------------------------------------- layered

namespace {

template <class T>
std::vector<T> concat(std::vector<T> a, std::vector<T> b) {
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  return a;
}

}  // namespace

// Reads both layers completely before the first record is returned. A fact held by both appears
// twice, the base's copy first.
FactIter LayeredView::facts(bool edges, uint8_t order) const {
  std::vector<std::vector<FactRecord>> runs;
  runs.push_back(drain(base_.facts(edges, order)));
  runs.push_back(drain(overlay_.facts(edges, order)));
  return FactIter(std::move(runs), order);
}

// Overlay nodes follow the base's without a new sort or a check for repeats.
std::vector<ViewNode> LayeredView::nodes_of_type(std::string_view node_type) const {
  return concat(base_.nodes_of_type(node_type), overlay_.nodes_of_type(node_type));
}

std::vector<ViewEdge> LayeredView::edges_of_type(std::string_view edge_type, bool incoming) const {
  auto out = concat(base_.edges_of_type(edge_type, incoming), overlay_.edges_of_type(edge_type, incoming));
  // Joining two sorted lists does not give a sorted one, so the order is restored here; on equal
  // ends the base's edge stays first.
  sort_edges(out, incoming);
  return out;
}

std::vector<ViewEdge> LayeredView::out_edges(u128 id, std::string_view edge_type) const {
  return concat(base_.out_edges(id, edge_type), overlay_.out_edges(id, edge_type));
}

std::vector<ViewEdge> LayeredView::in_edges(u128 id, std::string_view edge_type) const {
  return concat(base_.in_edges(id, edge_type), overlay_.in_edges(id, edge_type));
}

// The overlay wins for the node itself, whereas the metadata lookups below prefer the base.
std::optional<ViewNode> LayeredView::node(u128 id) const {
  if (auto n = overlay_.node(id)) return n;
  return base_.node(id);
}

std::vector<ViewNode> LayeredView::nodes_with_attr(std::string_view key, std::string_view value) const {
  return concat(base_.nodes_with_attr(key, value), overlay_.nodes_with_attr(key, value));
}

std::optional<std::string> LayeredView::edge_metadata(u128 src, u128 dst, std::string_view edge_type) const {
  if (auto m = base_.edge_metadata(src, dst, edge_type)) return m;
  return overlay_.edge_metadata(src, dst, edge_type);
}

// Any base answer wins, even an empty string; the overlay is asked only when the base has none.
std::optional<std::string> LayeredView::node_metadata(u128 id) const {
  if (auto m = base_.node_metadata(id)) return m;
  return overlay_.node_metadata(id);
}

std::vector<ViewEdgeMeta> LayeredView::edges_with_metadata(std::string_view edge_type) const {
  std::vector<ViewEdgeMeta> out = base_.edges_with_metadata(edge_type);
  // The type is fixed by the query, so the two ends identify an edge. Overlay entries for an edge
  // the base already answered are dropped, which agrees with edge_metadata; the rest follow the
  // base's.
  std::set<std::pair<u128, u128>> seen;
  for (const ViewEdgeMeta& m : out) seen.emplace(m.src, m.dst);
  for (ViewEdgeMeta& m : overlay_.edges_with_metadata(edge_type)) {
    if (!seen.contains({m.src, m.dst})) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quor::derive
