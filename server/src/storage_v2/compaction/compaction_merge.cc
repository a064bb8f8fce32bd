#include "storage_v2/compaction/compaction_merge.h"

#include "storage_v2/snapshot/read_snapshot.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>

namespace quor::storage {

namespace {

template <class Segment>
using Input = RankedSegment<Segment>;

// The rank of a shard's level-1 segment as the readers order it: the rule of
// read_snapshot::level1_rank, given this shard's level-0 segments.
uint64_t shard_level1_rank(const std::optional<SegmentDescriptor>& l1, const std::vector<SegmentDescriptor>& l0) {
  if (!l1) return 0;
  std::vector<uint64_t> lowest(l1->shard_id.value_or(0) + size_t{1}, UINT64_MAX);
  for (const SegmentDescriptor& d : l0) lowest.back() = std::min(lowest.back(), d.segment_id);
  return read_snapshot::level1_rank(*l1, lowest);
}

// The inputs of a kind in priority order: level 0 by segment id, highest
// first (equal ids, of segments without a descriptor, newest first), then the
// level-1 segment, which is older than every level-0 segment of its shard.
// Each input carries its rank.
template <class Handle>
std::vector<Input<std::remove_const_t<typename Handle::element_type>>> by_priority(const std::vector<Handle>& l0,
                                                              const std::vector<SegmentDescriptor>& l0_descriptors,
                                                              const Handle& l1,
                                                              const std::optional<SegmentDescriptor>& l1_descriptor) {
  std::vector<Input<std::remove_const_t<typename Handle::element_type>>> out;
  for (size_t k = l0.size(); k-- > 0;) {
    if (l0[k]) out.push_back({k < l0_descriptors.size() ? l0_descriptors[k].segment_id : 0, l0[k].get()});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rank > b.rank; });
  if (l1) out.push_back({shard_level1_rank(l1_descriptor, l0_descriptors), l1.get()});
  return out;
}

template <class Segment>
bool any_tagged(const std::vector<Input<Segment>>& inputs) {
  return std::any_of(inputs.begin(), inputs.end(),
                     [](const Input<Segment>& in) { return in.segment->tag_layout().has_value(); });
}

template <class Segment>
size_t total_records(const std::vector<Input<Segment>>& inputs) {
  size_t n = 0;
  for (const Input<Segment>& in : inputs) n += in.segment->record_count();
  return n;
}

template <class Segment>
void add_others(const std::vector<std::shared_ptr<const Segment>>& l0, const std::vector<SegmentDescriptor>& descs,
                const std::shared_ptr<const Segment>& l1, const std::optional<SegmentDescriptor>& l1_desc,
                std::vector<std::pair<uint64_t, const Segment*>>& out) {
  for (size_t k = 0; k < l0.size() && k < descs.size(); ++k) {
    if (l0[k]) out.emplace_back(descs[k].segment_id, l0[k].get());
  }
  if (l1 && l1_desc) out.emplace_back(shard_level1_rank(l1_desc, descs), l1.get());
}

// How a merge table finds the key of a record of a kind: a node by its id,
// an edge by (src, dst, edge_type). Keys are offered as views, so an edge's
// type is copied only when its record is kept.
struct NodeKeys {
  using Record = NodeRecord;
  using Key = u128;
  static uint64_t hash(u128 id) { return common::U128Hash{}(id); }
  static bool same(const NodeRecord& r, u128 id) { return r.id == id; }
  static bool less(const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; }
  static u128 key_of(const NodeRecord& r) { return r.id; }
};

struct EdgeKeyView {
  u128 src = 0;
  u128 dst = 0;
  std::string_view edge_type;
};

struct EdgeKeys {
  using Record = EdgeRecord;
  using Key = EdgeKeyView;
  static uint64_t hash(const EdgeKeyView& k) { return EdgeKeyHash::of(k.src, k.dst, k.edge_type); }
  static bool same(const EdgeRecord& r, const EdgeKeyView& k) {
    return r.src == k.src && r.dst == k.dst && r.edge_type == k.edge_type;
  }
  // Sorted by src, dst, then type bytes (a proper prefix first).
  static bool less(const EdgeRecord& a, const EdgeRecord& b) {
    if (a.src != b.src) return a.src < b.src;
    if (a.dst != b.dst) return a.dst < b.dst;
    return a.edge_type < b.edge_type;
  }
  static EdgeKey key_of(const EdgeRecord& r) { return EdgeKey{r.src, r.dst, r.edge_type}; }
};

// The kept records and tags of one kind, first occurrence of a key winning.
// A merge holds every record of a shard at once, so the table adds little to
// them: its index is an open-addressing table (linear probing, at most half
// full) of record numbers, whose keys are read from the records themselves,
// and the survivors are sorted in place.
template <class Keys>
struct MergeTable {
  using Record = typename Keys::Record;
  static constexpr uint32_t kFree = UINT32_MAX;

  std::vector<Record> records;
  std::vector<uint64_t> sources;  // parallel to records: the id of the segment each came from
  std::vector<RecordTag> tags;    // parallel to records in a tagged merge
  std::vector<uint32_t> slots;    // record numbers, kFree where none
  bool tagged = false;

  // Room for n records, so that offering them moves no record already kept
  // and never grows the index: a level-0 merge offers tens of thousands.
  GraphStatus reserve(size_t n) {
    if (n >= kFree) return common::fail(GraphError::compaction("too many records for one merge"));
    records.reserve(n);
    sources.reserve(n);
    if (tagged) tags.reserve(n);
    slots.assign(std::bit_ceil(std::max<size_t>(2 * n, 16)), kFree);
    return {};
  }

  // Adds record i of seg (segment id source) under key, or folds its tag
  // into the kept one.
  template <class Segment, class Decode>
  GraphStatus offer(const Segment& seg, uint64_t source, uint64_t i, const typename Keys::Key& key, Decode decode) {
    const size_t mask = slots.size() - 1;
    // Mixed before masking, so that every bit of the hash counts.
    uint64_t h = Keys::hash(key);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    size_t at = static_cast<size_t>(h) & mask;
    while (slots[at] != kFree && !Keys::same(records[slots[at]], key)) at = (at + 1) & mask;
    const bool inserted = slots[at] == kFree;
    if (inserted) {
      slots[at] = static_cast<uint32_t>(records.size());
      sources.push_back(source);
      records.push_back(decode(seg, i));
    }
    if (!tagged) return {};
    TRY_ASSIGN(RecordTag tag, seg.tag_at(i));
    if (inserted) {
      tags.push_back(std::move(tag));
      return {};
    }
    RecordTag& kept = tags[slots[at]];
    TRY_ASSIGN(TagPayload folded, RecordTag::combine(kept, tag));
    kept.semiring_id = folded.semiring_id;
    kept.payload = std::move(folded.payload);
    return {};
  }

  // The survivors sorted by key, as a writer input; dead(key, source) drops
  // a record. The table is left empty: its records move into the result in
  // place, each to its rank, the dropped ones to the end.
  template <class Dead>
  SegmentBuild<Record> build(Dead dead) {
    slots = {};
    const auto n = static_cast<uint32_t>(records.size());
    std::vector<uint32_t> order;
    order.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (!dead(Keys::key_of(records[i]), sources[i])) order.push_back(i);
    }
    sources = {};
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return Keys::less(records[a], records[b]); });
    const auto kept = static_cast<uint32_t>(order.size());
    // rank[i]: where record i goes.
    std::vector<uint32_t> rank(n, kFree);
    for (uint32_t r = 0; r < kept; ++r) rank[order[r]] = r;
    order = {};
    uint32_t next_dropped = kept;
    for (uint32_t& r : rank) {
      if (r == kFree) r = next_dropped++;
    }
    for (uint32_t i = 0; i < n; ++i) {
      while (rank[i] != i) {
        const uint32_t to = rank[i];
        std::swap(records[i], records[to]);
        if (tagged) std::swap(tags[i], tags[to]);
        std::swap(rank[i], rank[to]);
      }
    }
    records.resize(kept);
    if (tagged) tags.resize(kept);
    SegmentBuild<Record> out;
    out.records = std::move(records);
    if (tagged) out.tags = std::move(tags);
    records = {};
    tags = {};
    return out;
  }
};


}  // namespace

OtherShardSegments OtherShardSegments::of(const std::vector<Shard>& shards, size_t except) {
  OtherShardSegments out;
  for (size_t s = 0; s < shards.size(); ++s) {
    if (s == except) continue;
    const Shard& shard = shards[s];
    add_others(shard.l0_node_segments, shard.l0_node_descriptors, shard.l1_node_segment, shard.l1_node_descriptor,
               out.nodes_);
    add_others(shard.l0_edge_segments, shard.l0_edge_descriptors, shard.l1_edge_segment, shard.l1_edge_descriptor,
               out.edges_);
  }
  const auto higher_id = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::sort(out.nodes_.begin(), out.nodes_.end(), higher_id);
  std::sort(out.edges_.begin(), out.edges_.end(), higher_id);
  return out;
}

bool OtherShardSegments::newer_node(u128 id, uint64_t than) const {
  if (keys_ && !keys_->may_span_node(id)) return false;
  for (const auto& [segment_id, seg] : nodes_) {
    if (segment_id <= than) return false;
    if (seg->bloom().may_contain(id) && seg->find_id(id)) return true;
  }
  return false;
}

bool OtherShardSegments::newer_edge(const EdgeKey& key, uint64_t than) const {
  if (keys_ && !keys_->may_span_edge(key.src)) return false;
  for (const auto& entry : edges_) {
    if (entry.first <= than) return false;
    const EdgeSegment& seg = *entry.second;
    if (!seg.src_bloom().may_contain(key.src)) continue;
    bool found = false;
    seg.for_each_from(key.src, [&](uint64_t i) {
      found = found || (seg.dst_at(i) == key.dst && seg.edge_type_at(i) == key.edge_type);
    });
    if (found) return true;
  }
  return false;
}

OtherShardSegments OtherShardSegments::of(std::vector<std::pair<uint64_t, const NodeSegment*>> nodes,
                                          std::vector<std::pair<uint64_t, const EdgeSegment*>> edges) {
  OtherShardSegments out;
  out.nodes_ = std::move(nodes);
  out.edges_ = std::move(edges);
  const auto higher_id = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::sort(out.nodes_.begin(), out.nodes_.end(), higher_id);
  std::sort(out.edges_.begin(), out.edges_.end(), higher_id);
  return out;
}

// Each input's records (texts and tags copied out) are in the merge's table
// once its pass ends, and the merge reads it no more, so the pages that pass
// mapped are given back then: left mapped, the inputs of the merge that ends
// a full run stay resident beside the decoded records and the output's
// image, a few hundred MiB at the server's highest point. A reader of the
// same segment meanwhile maps again the pages it touches, from the page cache.
MergeResult merge_node_inputs(const std::vector<RankedSegment<NodeSegment>>& inputs, const TombstoneView* dropped,
                              const OtherShardSegments& others) {
  MergeTable<NodeKeys> table;
  table.tagged = any_tagged(inputs);
  TRY(table.reserve(total_records(inputs)));
  const auto decode = [](const NodeSegment& s, uint64_t i) { return s.record_at(i); };
  for (const auto& [source, seg] : inputs) {
    for (uint64_t i = 0; i < seg->record_count(); ++i) TRY(table.offer(*seg, source, i, seg->id_at(i), decode));
    seg->drop_pages_after_pass();  // decoded: see merge_node_inputs
  }
  const bool check = dropped != nullptr && !dropped->node_ids.empty();
  NodeSegmentBuild build = table.build([&](u128 id, uint64_t source) {
    return (check && dropped->has_node(id)) || others.newer_node(id, source);
  });
  if (build.records.empty()) return std::optional<ShardMergeOutput>{};
  ShardMergeOutput out;
  TRY_ASSIGN(out.info, write_node_segment(out.image, std::move(build)));
  return std::optional<ShardMergeOutput>(std::move(out));
}

MergeResult merge_edge_inputs(const std::vector<RankedSegment<EdgeSegment>>& inputs, const TombstoneView* dropped,
                              const OtherShardSegments& others) {
  MergeTable<EdgeKeys> table;
  table.tagged = any_tagged(inputs);
  TRY(table.reserve(total_records(inputs)));
  const auto decode = [](const EdgeSegment& s, uint64_t i) { return s.edge_at(i); };
  for (const auto& [source, seg] : inputs) {
    for (uint64_t i = 0; i < seg->record_count(); ++i) {
      TRY(table.offer(*seg, source, i, EdgeKeyView{seg->src_at(i), seg->dst_at(i), seg->edge_type_at(i)}, decode));
    }
    seg->drop_pages_after_pass();  // decoded: see merge_node_inputs
  }
  const bool check = dropped != nullptr && !dropped->edge_keys.empty();
  EdgeSegmentBuild build = table.build([&](const EdgeKey& k, uint64_t source) {
    return (check && dropped->has_edge(k)) || others.newer_edge(k, source);
  });
  if (build.records.empty()) return std::optional<ShardMergeOutput>{};
  ShardMergeOutput out;
  TRY_ASSIGN(out.info, write_edge_segment(out.image, std::move(build)));
  return std::optional<ShardMergeOutput>(std::move(out));
}

MergeResult merge_shard_nodes(const Shard& shard, const OtherShardSegments& others) {
  return merge_node_inputs(
      by_priority(shard.l0_node_segments, shard.l0_node_descriptors, shard.l1_node_segment, shard.l1_node_descriptor),
      shard.tombstones.get(), others);
}

MergeResult merge_shard_edges(const Shard& shard, const OtherShardSegments& others) {
  return merge_edge_inputs(
      by_priority(shard.l0_edge_segments, shard.l0_edge_descriptors, shard.l1_edge_segment, shard.l1_edge_descriptor),
      shard.tombstones.get(), others);
}

std::pair<MergeResult, MergeResult> compact_shard(const Shard& shard, const OtherShardSegments& others) {
  std::optional<MergeResult> nodes;
  std::optional<MergeResult> edges;
  tbb::parallel_invoke([&] { nodes.emplace(merge_shard_nodes(shard, others)); },
                       [&] { edges.emplace(merge_shard_edges(shard, others)); });
  return {std::move(*nodes), std::move(*edges)};
}

}  // namespace quor::storage
