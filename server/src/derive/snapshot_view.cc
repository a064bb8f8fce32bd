/*
 * Answers a rule evaluation's questions about nodes and edges out of one snapshot, whose guard the
 * view holds, so the lookups read the same state of the graph. Most reads go through take, which
 * turns a store error into an empty answer and keeps the first message. A caller therefore has to
 * ask read_failure before it takes an empty result to mean that nothing matched. The lazily filled
 * answers and the failure text are shared between threads, each behind its own mutex. The free
 * functions at the end collect the planner's counts and run a program's text over such a view.
 */
#include "derive/snapshot_view.h"

#include <algorithm>

#include <tbb/parallel_for.h>

#include "derive/exec.h"
#include "sched/request_threads.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/snapshot/read_snapshot_id_set.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"
#include "storage_v2/segment/segment_cache.h"

namespace quor::derive {

namespace rs = storage::read_snapshot;

namespace {

// Copies the id and the three texts and leaves the rest of the record behind; a caller that needs
// metadata goes through the metadata methods instead.
ViewNode view_node(const storage::NodeRecord& r) { return ViewNode{r.id, r.node_type, r.name, r.file}; }
// The same from a record that is not read again: its texts move.
ViewNode view_node(storage::NodeRecord&& r) {
  return ViewNode{r.id, std::move(r.node_type), std::move(r.name), std::move(r.file)};
}
ViewEdge view_edge(const storage::EdgeRecord& r) { return ViewEdge{r.src, r.dst, r.edge_type}; }

}  // namespace

SnapshotView::SnapshotView(const graph::GraphEngineV2& engine, graph::SnapshotGuard snapshot)
    : engine_(engine), snapshot_(std::move(snapshot)) {}

// Unwraps a store result: a value is moved out without touching the lock, an error becomes
// nullopt. It is const and locked because const lookups call it, also from several pool threads at
// once in node_metadatas.
template <class T>
std::optional<T> SnapshotView::take(GraphResult<T> result) const {
  if (result.ok()) return std::move(result).value();
  std::lock_guard lock(failure_mu_);
  // Only the first message stays; later errors do not overwrite it.
  if (!failure_) failure_ = result.error().message();
  return std::nullopt;
}

std::optional<std::string> SnapshotView::read_failure() const {
  std::lock_guard lock(failure_mu_);
  return failure_;
}

// Builds the whole answer in memory as one run sorted for the order asked. Nodes are served in
// kOrderNodes and edges in kOrderOut or kOrderIn; another combination, like a failed read, gives
// an iterator over one empty run.
FactIter SnapshotView::facts(bool edges, uint8_t order) const {
  const auto& source = engine_.store().segment_source();
  std::vector<FactRecord> run;
  if (!edges && order == kOrderNodes) {
    auto nodes = take(rs::nodes_by_type_file(source, snapshot_.view(), std::nullopt, std::nullopt));
    if (nodes) {
      std::sort(nodes->begin(), nodes->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      run.reserve(nodes->size());
      for (const auto& n : *nodes) run.emplace_back(view_node(n));
    }
  } else if (edges && (order == kOrderOut || order == kOrderIn)) {
    if (auto all = take(rs::all_edges(source, snapshot_.view()))) {
      run.reserve(all->size());
      for (const auto& e : *all) run.emplace_back(view_edge(e));
      // Sorting happens after the conversion because compare_facts works on FactRecord and knows
      // which end of an edge leads in the given order.
      std::sort(run.begin(), run.end(),
                [order](const FactRecord& a, const FactRecord& b) { return compare_facts(a, b, order) < 0; });
    }
  }
  std::vector<std::vector<FactRecord>> runs;
  runs.push_back(std::move(run));
  return FactIter(std::move(runs), order);
}

// The node scan's visibility without its records: segments in visibility
// order (read_snapshot::visibility_order), the first record of an id decides,
// tombstoned ids are hidden. Only the columns a caller asks for are read,
// where the store's scan copies whole records (semantic id and metadata
// included).
template <class Reserve, class Visit>
bool SnapshotView::visit_visible_nodes(Reserve&& reserve, Visit&& visit) const {
  const storage::ReadSnapshot& snap = snapshot_.view();
  const std::vector<const storage::SegmentDescriptor*> order =
      storage::read_snapshot::visibility_order(snap.node_segments, snap.l1_node_segments);
  // The sum counts shadowed and tombstoned records too, so it is an upper bound. With segments of
  // 100 and 20 records where the 20 repeat ids of the 100, room is made for 120 and at most 100
  // are visited.
  uint64_t records = 0;
  for (const auto* d : order) records += d->record_count;
  storage::read_snapshot_detail::FlatIdSet seen(records);
  const storage::TombstoneView& tombstones = *snap.tombstones;
  const auto& source = engine_.store().segment_source();
  reserve(records);
  for (const auto* d : order) {
    // A failed segment ends the pass after earlier segments may already have been visited, so on
    // false the caller has to throw away what it gathered.
    auto segment = take(storage::resolve_node_segment(source, *d));
    if (!segment) return false;
    // A segment can resolve without error and still be absent; it adds no rows and the pass goes
    // on.
    if (!*segment) continue;
    const storage::NodeSegment& s = **segment;
    const uint64_t count = s.record_count();
    for (uint64_t i = 0; i < count; ++i) {
      const u128 id = s.id_at(i);
      // The insert has to run for each record, as it both tests and marks the id. If id 7 stands
      // in two segments, the first insert succeeds and the row is visited, the second fails and
      // the row is skipped.
      if (!seen.insert(id) || tombstones.has_node(id)) continue;
      // The segment handle lives for one turn of the outer loop, so a visitor copies whatever text
      // it wants to keep, as all_nodes does.
      visit(s, i, id);
    }
    // The pass mapped most of the segment's pages, which stay resident in
    // the process (and count in its memory) while the rule packs that follow
    // read few of them: what the pass needed is in the caller's table now.
    s.drop_pages_after_pass();
  }
  return true;
}

// Nullopt means the pair of segment and suffix has no recorded answer, which differs from a
// recorded false. A missing shard is keyed as -1, which no 16-bit shard number can equal once
// widened.
std::optional<bool> FileEndingMemo::find(std::optional<uint16_t> shard, uint64_t segment,
                                         std::string_view suffix) const {
  std::lock_guard lock(mu_);
  auto it = by_segment_.find({shard ? int32_t{*shard} : -1, segment});
  if (it == by_segment_.end()) return std::nullopt;
  auto answer = it->second.find(suffix);
  if (answer == it->second.end()) return std::nullopt;
  return answer->second;
}

// Answers are kept by shard and segment id alone, so the memo relies on that pair standing for the
// same contents each time it is asked.
void FileEndingMemo::record(std::optional<uint16_t> shard, uint64_t segment, std::string_view suffix, bool found) {
  std::lock_guard lock(mu_);
  // At the limit the whole map is emptied rather than one entry evicted. That loses only saved
  // work, since a missing answer is worked out again from the string table.
  if (by_segment_.size() >= kMaxSegments) by_segment_.clear();
  by_segment_[{shard ? int32_t{*shard} : -1, segment}].insert_or_assign(std::string(suffix), found);
}

// Tells whether some text in the snapshot's segments ends in the suffix. The test runs over whole
// string tables, so a name, or a text of a hidden record, can make it true; true means only that a
// matching file is possible. The lock is held for the entire scan, so threads asking at the same
// time wait and then find the stored answer.
bool SnapshotView::may_hold_file_ending(std::string_view suffix) const {
  std::lock_guard lock(suffix_mu_);
  if (auto it = suffixes_.find(suffix); it != suffixes_.end()) return it->second;
  bool found = false;
  const storage::ReadSnapshot& snap = snapshot_.view();
  const auto& source = engine_.store().segment_source();
  for (const auto* d : storage::read_snapshot::visibility_order(snap.node_segments, snap.l1_node_segments)) {
    if (memo_ != nullptr) {
      if (const std::optional<bool> known = memo_->find(d->shard_id, d->segment_id, suffix)) {
        // A remembered true settles the question for the whole snapshot; a remembered false only
        // spares this segment's scan.
        found = *known;
        if (found) break;
        continue;
      }
    }
    auto segment = storage::resolve_node_segment(source, *d);
    // A segment that cannot be read here is read (and its failure
    // recorded) by the evaluation itself.
    if (!segment.ok() || !segment.value()) {
      // A read error counts as a possible match, so that the evaluation is not skipped; an absent
      // segment adds nothing. Neither is put in the memo, since the segment's strings were not
      // looked at.
      found = found || !segment.ok();
      if (found) break;
      continue;
    }
    const storage::StringTable& strings = segment.value()->string_table();
    const uint64_t entries = strings.size();
    for (uint64_t i = 0; i < entries && !found; ++i) {
      // The unchecked access relies on the loop keeping i below the table's size.
      found = strings.get_unchecked(static_cast<uint32_t>(i)).ends_with(suffix);
    }
    // Since the loop breaks on true, found was false when this segment began, so the value belongs
    // to this segment alone. A false comes from a complete scan, while a true may stop early.
    if (memo_ != nullptr) memo_->record(d->shard_id, d->segment_id, suffix, found);
    if (found) break;
  }
  suffixes_.emplace(std::string(suffix), found);
  return found;
}

std::vector<ViewNode> SnapshotView::all_nodes() const {
  std::vector<ViewNode> out;
  const bool ok = visit_visible_nodes([&](uint64_t records) { out.reserve(records); },
                                      [&](const storage::NodeSegment& s, uint64_t i, u128 id) {
                                        out.push_back(ViewNode{id, std::string(s.node_type_at(i)), std::string(s.name_at(i)), std::string(s.file_at(i))});
                                      });
  // Rows gathered before a failed segment are dropped, so the result is either complete or empty.
  if (!ok) return {};
  return out;
}

// Hands out each visible row without building a list. On false the visitor may already have
// received some rows, and unlike all_nodes nothing here takes them back.
bool SnapshotView::visit_all_nodes(const std::function<void(uint64_t)>& reserve, const NodeVisit& visit) const {
  return visit_visible_nodes(reserve, [&](const storage::NodeSegment& s, uint64_t i, u128 id) {
    visit(id, s.node_type_at(i), s.name_at(i), s.file_at(i));
  });
}

// Digests are taken straight from the segment's metadata column during the pass, so the records
// themselves are not copied into a list first.
std::vector<NodeMetadataDigest> SnapshotView::node_metadata_digests() const {
  std::vector<NodeMetadataDigest> out;
  const bool ok = visit_visible_nodes([&](uint64_t records) { out.reserve(records); },
                                      [&](const storage::NodeSegment& s, uint64_t i, u128 id) {
                                        out.push_back(NodeMetadataDigest{id, MetadataDigest::of(s.metadata_at(i))});
                                      });
  if (!ok) return {};
  sort_metadata_digests(out);
  return out;
}

std::vector<EdgeMetadataDigest> SnapshotView::edge_metadata_digests() const {
  std::vector<EdgeMetadataDigest> out;
  auto all = take(rs::all_edges(engine_.store().segment_source(), snapshot_.view()));
  if (!all) return out;
  out.reserve(all->size());
  for (auto& e : *all) {
    // The type text can be moved because the record is not used again; the metadata is only read
    // for its digest. Edges with empty metadata get an entry too.
    out.push_back(EdgeMetadataDigest{EdgeFactKey{e.src, std::move(e.edge_type), e.dst}, MetadataDigest::of(e.metadata)});
  }
  sort_metadata_digests(out);
  return out;
}

// Returns nodes in the order the store gives them; no sort is applied here.
std::vector<ViewNode> SnapshotView::nodes_of_type(std::string_view node_type) const {
  std::vector<ViewNode> out;
  auto nodes = take(rs::nodes_by_type_file(engine_.store().segment_source(), snapshot_.view(), node_type, std::nullopt));
  if (!nodes) return out;
  out.reserve(nodes->size());
  for (auto& n : *nodes) out.push_back(view_node(std::move(n)));
  return out;
}

std::vector<ViewEdge> SnapshotView::edges_of_type(std::string_view edge_type, bool incoming) const {
  std::vector<ViewEdge> out;
  auto edges = take(rs::edges_by_type(engine_.store().segment_source(), snapshot_.view(), edge_type));
  if (!edges) return out;
  out.reserve(edges->size());
  for (const auto& e : *edges) out.push_back(view_edge(e));
  // The incoming flag does not change which edges are returned, only how they are sorted.
  sort_edges(out, incoming);
  return out;
}

StoreView::EdgePairs SnapshotView::edge_pairs(std::string_view edge_type, bool incoming) const {
  auto pairs = take(rs::edge_pairs_by_type(engine_.store().segment_source(), snapshot_.view(), edge_type));
  if (!pairs) return {};
  if (incoming) {
    // Each pair is turned round in place, (3, 9) becoming (9, 3), while the pairs themselves stay
    // in the store's order.
    for (auto& [first, second] : *pairs) std::swap(first, second);
  }
  // The explicit move is needed: returning the contents of a local optional would otherwise copy
  // the whole vector.
  return std::move(*pairs);
}

std::vector<ViewEdge> SnapshotView::out_edges(u128 id, std::string_view edge_type) const {
  // The store takes a list of types, so the single type is wrapped in a local array that outlives
  // the call.
  const std::string types[] = {std::string(edge_type)};
  std::vector<ViewEdge> out;
  if (auto edges = take(rs::edges_by_src(engine_.store().segment_source(), snapshot_.view(), id, types))) {
    for (const auto& e : *edges) out.push_back(view_edge(e));
  }
  return out;
}

std::vector<ViewEdge> SnapshotView::in_edges(u128 id, std::string_view edge_type) const {
  const std::string types[] = {std::string(edge_type)};
  std::vector<ViewEdge> out;
  if (auto edges = take(rs::edges_by_dst(engine_.store().segment_source(), snapshot_.view(), id, types))) {
    for (const auto& e : *edges) out.push_back(view_edge(e));
  }
  return out;
}

// Two layers are unwrapped: the outer one is empty when the read failed, the inner one when the id
// has no node. Both come back as nullopt, and only the failed read leaves a message in
// read_failure.
std::optional<ViewNode> SnapshotView::node(u128 id) const {
  auto found = take(rs::node_by_id(engine_.store().segment_source(), snapshot_.view(), id));
  if (!found || !*found) return std::nullopt;
  return view_node(**found);
}

// Nullopt means the counts could not be had, while 0 means they are known and do not list this
// type. An error here is not recorded in read_failure.
std::optional<uint64_t> SnapshotView::node_type_count(std::string_view node_type) const {
  const std::lock_guard lock(counts_mu_);
  if (!counts_asked_) {
    // Set before the call so that the engine is asked once per view; after a failure later calls
    // get nullopt without another try.
    counts_asked_ = true;
    auto view = engine_.derive_view(snapshot_);
    if (view.ok()) counts_ = std::move(view->node_type_counts);
  }
  if (!counts_) return std::nullopt;
  const auto it = counts_->find(std::string(node_type));
  return it == counts_->end() ? 0 : it->second;
}

// Adds up the record counts in the segment descriptors without opening a segment. Repeated and
// tombstoned records are included, so the real number of nodes can be lower but not higher.
uint64_t SnapshotView::node_count_bound() const {
  const storage::ReadSnapshot& snap = snapshot_.view();
  uint64_t total = 0;
  for (const auto* d : storage::read_snapshot::visibility_order(snap.node_segments, snap.l1_node_segments)) {
    total += d->record_count;
  }
  return total;
}

// The answer at position i belongs to ids[i], and an id without a node leaves its slot empty.
// After a failed read the slots are all empty, but the vector still has one per id.
std::vector<std::optional<ViewNode>> SnapshotView::nodes(std::span<const u128> ids) const {
  std::vector<std::optional<ViewNode>> out(ids.size());
  auto found = take(rs::nodes_by_id(engine_.store().segment_source(), snapshot_.view(), ids));
  if (!found) return out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if ((*found)[i]) out[i] = view_node(std::move(*(*found)[i]));
  }
  return out;
}

// Finds, for each text, the ids of the nodes whose name, file or type equals it. Nullopt means
// this view does not serve the question, so the caller has to find the nodes another way. A failed
// read is different: it gives one empty list per text and records the message.
std::optional<std::vector<std::vector<u128>>> SnapshotView::node_ids_with(std::string_view key,
                                                                          std::span<const std::string> texts,
                                                                          std::optional<std::string_view> of_type) const {
  if (!index_names_ || (key != "name" && key != "file" && key != "type")) return std::nullopt;
  const storage::MultiShardStore& store = engine_.store();
  const auto& source = store.segment_source();
  std::vector<std::vector<u128>> out(texts.size());
  auto failed = [&](const std::string& message) {
    std::lock_guard lock(failure_mu_);
    if (!failure_) failure_ = message;
    return std::vector<std::vector<u128>>(texts.size());
  };
  if (key == "file") {
    auto records = rs::nodes_of_files(source, snapshot_.view(), texts);
    if (!records.ok()) return failed(records.error().message());
    // Leads from a record's file back to the position of its text; the keys are views into texts,
    // which outlives the map.
    std::map<std::string_view, size_t> at;
    for (size_t k = 0; k < texts.size(); ++k) at.emplace(texts[k], k);
    for (const storage::NodeRecord& r : *records) {
      if (of_type && r.node_type != *of_type) continue;
      if (auto it = at.find(r.file); it != at.end()) out[it->second].push_back(r.id);
    }
  } else {
    // A shard's index serves the snapshot only while its level-1 segment is
    // the one the snapshot lists; other segments are read record by record
    // (the answer is the same either way).
    const auto shard_of = [&store](uint64_t segment_id) -> const storage::Shard* {
      for (const storage::Shard& shard : store.shards) {
        if (shard.l1_node_descriptor && shard.l1_node_descriptor->segment_id == segment_id) return &shard;
      }
      return nullptr;
    };
    // The name indexes made behind the opening serve the segments the shards
    // keep none of.
    const std::shared_ptr<const graph::GraphEngineV2::NameIndexes> warm = engine_.warm_name_indexes();
    for (size_t k = 0; k < texts.size(); ++k) {
      // A node has one type, so a text that differs from the type filter cannot match. With texts
      // A and B and the filter A, only the first list is filled.
      if (key == "type" && of_type && texts[k] != *of_type) continue;
      rs::NodeQuery query;
      if (of_type) query.node_type = std::string(*of_type);
      if (key == "name") {
        query.name = texts[k];
        query.name_index = [&](uint64_t segment_id) -> const storage::L1Index* {
          const storage::Shard* shard = shard_of(segment_id);
          // The shard's own index comes first, then the warm one; a null answer leaves the segment
          // to be read record by record.
          if (shard && shard->l1_name_index) return &*shard->l1_name_index;
          if (warm) {
            // The raw pointer handed out stays valid because the shared pointer to the warm
            // indexes is held until the loop over the texts is done.
            if (auto it = warm->find(segment_id); it != warm->end()) return it->second.get();
          }
          return nullptr;
        };
      } else {
        query.node_type = texts[k];
        query.type_index = [&](uint64_t segment_id) -> const storage::L1Index* {
          const storage::Shard* shard = shard_of(segment_id);
          return shard && shard->l1_type_index ? &*shard->l1_type_index : nullptr;
        };
      }
      auto status = rs::query_nodes(source, snapshot_.view(), query, [&](std::span<const u128> chunk) {
        out[k].insert(out[k].end(), chunk.begin(), chunk.end());
        return true;
      });
      if (!status.ok()) return failed(status.error().message());
    }
  }
  // Whichever path filled the lists, they leave in ascending id order and without repeats.
  for (std::vector<u128>& ids : out) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return out;
}

// Writes the far ends of the keys' edges into one flat vector, with ends[k] marking where key k's
// run stops. Starting from an empty out, keys with 2, 0 and 3 edges give ends of 2, 2 and 5. New
// ids are appended to what out already holds, so the first run begins at its size on entry. False
// means this view does not serve the question.
bool SnapshotView::edge_ends(std::span<const u128> keys, std::string_view edge_type, bool by_source,
                             std::vector<u128>& out, std::vector<size_t>& ends) const {
  if (!index_names_) return false;
  ends.clear();
  ends.reserve(keys.size());
  auto resolved = take(engine_.resolved_segments(snapshot_));
  if (!resolved) {
    // The read failure is recorded; the evaluation reports it.
    ends.assign(keys.size(), out.size());
    return true;
  }
  const storage::ResolvedSegments& segments = **resolved;
  const std::string types[] = {std::string(edge_type)};
  for (const u128 key : keys) {
    const size_t from = out.size();
    if (by_source) {
      rs::destinations_from(segments, key, types, out);
    } else {
      for (const storage::EdgeRecord& e : rs::edges_to_over(segments, key, types)) out.push_back(e.src);
    }
    // Only the part this key added is sorted; sorting from the beginning would mix it into the
    // runs that ends already marks.
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    ends.push_back(out.size());
  }
  return true;
}

// Nullopt stands for a failed read and must not be taken as false. With at_dst the id is matched
// as the edge's target, otherwise as its source.
std::optional<bool> SnapshotView::has_edge_at(u128 id, std::string_view edge_type, bool at_dst) const {
  auto resolved = take(engine_.resolved_segments(snapshot_));
  if (!resolved) return std::nullopt;
  const storage::ResolvedSegments& segments = **resolved;
  const std::string types[] = {std::string(edge_type)};
  if (at_dst) return !rs::edges_to_over(segments, id, types).empty();
  std::vector<u128> ends;
  rs::destinations_from(segments, id, types, ends);
  return !ends.empty();
}

// Maps the four built-in keys to their own query fields and treats any other key as a metadata
// filter. The query yields ids only, so each node is then looked up by itself.
std::vector<ViewNode> SnapshotView::nodes_with_attr(std::string_view key, std::string_view value) const {
  std::vector<ViewNode> out;
  rs::NodeQuery query;
  if (key == "exported") {
    // Other spellings match nothing and return before the store is read; without this test they
    // would be queried as false.
    if (value != "true" && value != "false") return out;
    query.exported = value == "true";
  } else if (key == "name") {
    query.name = std::string(value);
  } else if (key == "file") {
    query.file = std::string(value);
  } else if (key == "type") {
    query.node_type = std::string(value);
  } else {
    query.metadata_filters.emplace_back(std::string(key), std::string(value));
  }
  const auto& source = engine_.store().segment_source();
  std::vector<u128> ids;
  auto status = rs::query_nodes(source, snapshot_.view(), query, [&](std::span<const u128> chunk) {
    ids.insert(ids.end(), chunk.begin(), chunk.end());
    return true;
  });
  if (!status.ok()) {
    std::lock_guard lock(failure_mu_);
    // The same first-message rule as in take, applied by hand to a query whose rows arrive through
    // the callback.
    if (!failure_) failure_ = status.error().message();
    return out;
  }
  // Sorting the ids first makes the nodes come out in ascending id order.
  std::sort(ids.begin(), ids.end());
  for (const u128 id : ids) {
    // A node whose lookup fails is left out while the rest go on, so the list can be partial with
    // the message recorded.
    if (auto n = node(id)) out.push_back(std::move(*n));
  }
  return out;
}

// Walks the source's outgoing edges of the type until one reaches dst with metadata that is not
// empty. A missing edge, empty metadata and a failed read all give nullopt.
std::optional<std::string> SnapshotView::edge_metadata(u128 src, u128 dst, std::string_view edge_type) const {
  const std::string types[] = {std::string(edge_type)};
  auto edges = take(rs::edges_by_src(engine_.store().segment_source(), snapshot_.view(), src, types));
  if (!edges) return std::nullopt;
  for (const auto& e : *edges) {
    if (e.dst == dst && !e.metadata.empty()) return e.metadata;
  }
  return std::nullopt;
}

std::optional<std::string> SnapshotView::node_metadata(u128 id) const {
  auto found = take(rs::node_by_id(engine_.store().segment_source(), snapshot_.view(), id));
  // Empty metadata is reported like a missing node, so a returned text is never empty.
  if (!found || !*found || (*found)->metadata.empty()) return std::nullopt;
  return (*found)->metadata;
}

std::vector<std::optional<std::string>> SnapshotView::node_metadatas(std::span<const u128> ids) const {
  std::vector<std::optional<std::string>> out(ids.size());
  // Each part of the ids is one walk over the segments, the parts on the
  // data-parallel pool: the first look-up of every call's metadata in a
  // rule pack is otherwise one thread's walk over a large project's calls
  // (each record is found and copied out alone, whichever part holds it).
  constexpr size_t kPartIds = 8192;
  const auto& source = engine_.store().segment_source();
  // Parts may run at the same time without a lock on out: the vector has its full size already and
  // each part writes only its own range of slots.
  auto read_part = [&](size_t part) {
    const size_t from = part * kPartIds;
    // The last part may be short. For 20000 ids there are three parts, starting at 0, 8192 and
    // 16384, and the last one holds 3616 ids.
    const std::span<const u128> these = ids.subspan(from, std::min(kPartIds, ids.size() - from));
    auto found = take(rs::nodes_by_id(source, snapshot_.view(), these));
    // A failed part leaves its own slots empty and does not stop the others.
    if (!found) return;
    for (size_t i = 0; i < these.size(); ++i) {
      if ((*found)[i] && !(*found)[i]->metadata.empty()) out[from + i] = std::move((*found)[i]->metadata);
    }
  };
  const size_t parts = (ids.size() + kPartIds - 1) / kPartIds;
  // Up to 8192 ids are read on the calling thread without using the pool, and an empty list reads
  // nothing.
  if (parts <= 1) {
    if (parts == 1) read_part(0);
    return out;
  }
  // It has to be a named local so that it lasts until the parallel loop has returned.
  const sched::EveryProcessor every;  // the pool's workers take the caller's processors
  tbb::parallel_for(size_t{0}, parts, read_part);
  return out;
}

// Edges without metadata are left out, so the list can be shorter than the one edges_of_type gives
// for the same type.
std::vector<ViewEdgeMeta> SnapshotView::edges_with_metadata(std::string_view edge_type) const {
  std::vector<ViewEdgeMeta> out;
  auto edges = take(rs::edges_by_type(engine_.store().segment_source(), snapshot_.view(), edge_type));
  if (!edges) return out;
  for (auto& e : *edges) {
    if (!e.metadata.empty()) out.push_back(ViewEdgeMeta{e.src, e.dst, std::move(e.metadata)});
  }
  return out;
}

// Here a store error is returned to the caller as a DeriveError, since there is no view whose
// read_failure could hold it.
DeriveResult<PlanStats> plan_stats(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& snapshot) {
  auto view = engine.derive_view(snapshot);
  if (!view.ok()) return common::fail(DeriveError::store(view.error().message()));
  PlanStats stats;
  stats.node_type_counts = std::move(view.value().node_type_counts);
  stats.node_count = view.value().nodes_counted;
  stats.edge_count = view.value().edges_counted;
  return stats;
}

// Evaluates the program under the default memory limit and passes on only the relations from the
// output. An evaluation error returns early through TRY_ASSIGN.
DeriveResult<DerivedRelations> run_derive_program(const StoreView& view, std::string_view text, const PlanStats& stats,
                                                  datalog::QueryLimits limits, std::optional<FactCacheSlot> cache) {
  EvalOptions options;
  options.memory_limit_bytes = default_memory_limit_bytes();
  TRY_ASSIGN(EvalOutput out, exec::evaluate_source(view, text, stats, std::move(limits), cache, options));
  // The move is spelled out because a member of a local is not moved on return by itself.
  return std::move(out.relations);
}

// The form for callers without a fact cache; it passes an empty slot to the overload above.
DeriveResult<DerivedRelations> run_derive_program(const StoreView& view, std::string_view text, const PlanStats& stats,
                                                  datalog::QueryLimits limits) {
  return run_derive_program(view, text, stats, std::move(limits), std::nullopt);
}

}  // namespace quor::derive
