#include "storage_v2/compaction/compaction_merge.h"

#include "storage_v2/snapshot/read_snapshot.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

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

// The kept records and tags of one kind, first occurrence of a key winning.
template <class Record, class Key, class Hash>
struct MergeTable {
  std::vector<Record> records;
  std::vector<uint64_t> sources;  // parallel to records: the id of the segment each came from
  std::vector<RecordTag> tags;    // parallel to records in a tagged merge
  std::unordered_map<Key, size_t, Hash> slots;
  bool tagged = false;

  // Room for n records, so that offering them moves no record already kept
  // and rehashes no slot: a level-0 merge offers tens of thousands.
  void reserve(size_t n) {
    records.reserve(n);
    sources.reserve(n);
    if (tagged) tags.reserve(n);
    slots.reserve(n);
  }

  // Adds record i of seg (segment id source) under key, or folds its tag
  // into the kept one.
  template <class Segment, class Decode>
  GraphStatus offer(const Segment& seg, uint64_t source, uint64_t i, Key key, Decode decode) {
    const auto [it, inserted] = slots.try_emplace(std::move(key), records.size());
    if (inserted) sources.push_back(source);
    if (!tagged) {
      if (inserted) records.push_back(decode(seg, i));
      return {};
    }
    TRY_ASSIGN(RecordTag tag, seg.tag_at(i));
    if (inserted) {
      records.push_back(decode(seg, i));
      tags.push_back(std::move(tag));
      return {};
    }
    RecordTag& kept = tags[it->second];
    TRY_ASSIGN(TagPayload folded, RecordTag::combine(kept, tag));
    kept.semiring_id = folded.semiring_id;
    kept.payload = std::move(folded.payload);
    return {};
  }

  // The surviving slots sorted by key, as a writer input; dead(key, source)
  // drops a slot.
  template <class Less, class Dead>
  SegmentBuild<Record> build(Less less, Dead dead) {
    std::vector<std::pair<const Key*, size_t>> order;
    order.reserve(slots.size());
    for (const auto& [key, slot] : slots) {
      if (!dead(key, sources[slot])) order.emplace_back(&key, slot);
    }
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return less(*a.first, *b.first); });
    SegmentBuild<Record> out;
    out.records.reserve(order.size());
    if (tagged) out.tags.reserve(order.size());
    for (const auto& [key, slot] : order) {
      out.records.push_back(std::move(records[slot]));
      if (tagged) out.tags.push_back(std::move(tags[slot]));
    }
    return out;
  }
};

struct EdgeKeyLess {
  bool operator()(const EdgeKey& a, const EdgeKey& b) const {
    if (a.src != b.src) return a.src < b.src;
    if (a.dst != b.dst) return a.dst < b.dst;
    return a.edge_type < b.edge_type;  // byte order, a proper prefix first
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
  for (const auto& [segment_id, seg] : nodes_) {
    if (segment_id <= than) return false;
    if (seg->bloom().may_contain(id) && seg->find_id(id)) return true;
  }
  return false;
}

bool OtherShardSegments::newer_edge(const EdgeKey& key, uint64_t than) const {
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

MergeResult merge_node_inputs(const std::vector<RankedSegment<NodeSegment>>& inputs, const TombstoneView* dropped,
                              const OtherShardSegments& others) {
  MergeTable<NodeRecord, u128, common::U128Hash> table;
  table.tagged = any_tagged(inputs);
  table.reserve(total_records(inputs));
  const auto decode = [](const NodeSegment& s, uint64_t i) { return s.record_at(i); };
  for (const auto& [source, seg] : inputs) {
    for (uint64_t i = 0; i < seg->record_count(); ++i) TRY(table.offer(*seg, source, i, seg->id_at(i), decode));
  }
  const bool check = dropped != nullptr && !dropped->node_ids.empty();
  NodeSegmentBuild build = table.build(std::less<u128>(), [&](u128 id, uint64_t source) {
    return (check && dropped->has_node(id)) || others.newer_node(id, source);
  });
  if (build.records.empty()) return std::optional<ShardMergeOutput>{};
  ShardMergeOutput out;
  TRY_ASSIGN(out.info, write_node_segment(out.image, std::move(build)));
  return std::optional<ShardMergeOutput>(std::move(out));
}

MergeResult merge_edge_inputs(const std::vector<RankedSegment<EdgeSegment>>& inputs, const TombstoneView* dropped,
                              const OtherShardSegments& others) {
  MergeTable<EdgeRecord, EdgeKey, EdgeKeyHash> table;
  table.tagged = any_tagged(inputs);
  table.reserve(total_records(inputs));
  const auto decode = [](const EdgeSegment& s, uint64_t i) { return s.edge_at(i); };
  for (const auto& [source, seg] : inputs) {
    for (uint64_t i = 0; i < seg->record_count(); ++i) {
      TRY(table.offer(*seg, source, i, EdgeKey{seg->src_at(i), seg->dst_at(i), std::string(seg->edge_type_at(i))},
                      decode));
    }
  }
  const bool check = dropped != nullptr && !dropped->edge_keys.empty();
  EdgeSegmentBuild build = table.build(EdgeKeyLess(), [&](const EdgeKey& k, uint64_t source) {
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
