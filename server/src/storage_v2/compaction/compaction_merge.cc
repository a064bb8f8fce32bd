#include "storage_v2/compaction/compaction_merge.h"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace quor::storage {

namespace {

// The inputs of a kind in priority order: level 0 newest first, then level 1.
template <class Handle>
std::vector<const typename Handle::element_type*> by_priority(const std::vector<Handle>& l0, const Handle& l1) {
  std::vector<const typename Handle::element_type*> out;
  for (auto it = l0.rbegin(); it != l0.rend(); ++it) {
    if (*it) out.push_back(it->get());
  }
  if (l1) out.push_back(l1.get());
  return out;
}

template <class Segment>
bool any_tagged(const std::vector<const Segment*>& inputs) {
  return std::any_of(inputs.begin(), inputs.end(), [](const Segment* s) { return s->tag_layout().has_value(); });
}

// The kept records and tags of one kind, first occurrence of a key winning.
template <class Record, class Key, class Hash>
struct MergeTable {
  std::vector<Record> records;
  std::vector<RecordTag> tags;  // parallel to records in a tagged merge
  std::unordered_map<Key, size_t, Hash> slots;
  bool tagged = false;

  // Adds record i of seg under key, or folds its tag into the kept one.
  template <class Segment, class Decode>
  GraphStatus offer(const Segment& seg, uint64_t i, Key key, Decode decode) {
    const auto [it, inserted] = slots.try_emplace(std::move(key), records.size());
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

  // The surviving slots sorted by key, as a writer input.
  template <class Less, class Dead>
  SegmentBuild<Record> build(Less less, Dead dead) {
    std::vector<std::pair<const Key*, size_t>> order;
    order.reserve(slots.size());
    for (const auto& [key, slot] : slots) {
      if (!dead(key)) order.emplace_back(&key, slot);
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

MergeResult merge_shard_nodes(const Shard& shard) {
  const auto inputs = by_priority(shard.l0_node_segments, shard.l1_node_segment);
  MergeTable<NodeRecord, u128, common::U128Hash> table;
  table.tagged = any_tagged(inputs);
  const auto decode = [](const NodeSegment& s, uint64_t i) { return s.record_at(i); };
  for (const NodeSegment* seg : inputs) {
    for (uint64_t i = 0; i < seg->record_count(); ++i) TRY(table.offer(*seg, i, seg->id_at(i), decode));
  }
  const TombstoneView& tomb = *shard.tombstones;
  const bool check = !tomb.node_ids.empty();
  NodeSegmentBuild build = table.build(std::less<u128>(), [&](u128 id) { return check && tomb.has_node(id); });
  if (build.records.empty()) return std::optional<ShardMergeOutput>{};
  ShardMergeOutput out;
  TRY_ASSIGN(out.info, write_node_segment(out.image, std::move(build)));
  return std::optional<ShardMergeOutput>(std::move(out));
}

MergeResult merge_shard_edges(const Shard& shard) {
  const auto inputs = by_priority(shard.l0_edge_segments, shard.l1_edge_segment);
  MergeTable<EdgeRecord, EdgeKey, EdgeKeyHash> table;
  table.tagged = any_tagged(inputs);
  const auto decode = [](const EdgeSegment& s, uint64_t i) { return s.edge_at(i); };
  for (const EdgeSegment* seg : inputs) {
    for (uint64_t i = 0; i < seg->record_count(); ++i) {
      TRY(table.offer(*seg, i, EdgeKey{seg->src_at(i), seg->dst_at(i), std::string(seg->edge_type_at(i))}, decode));
    }
  }
  const TombstoneView& tomb = *shard.tombstones;
  const bool check = !tomb.edge_keys.empty();
  EdgeSegmentBuild build = table.build(EdgeKeyLess(), [&](const EdgeKey& k) { return check && tomb.has_edge(k); });
  if (build.records.empty()) return std::optional<ShardMergeOutput>{};
  ShardMergeOutput out;
  TRY_ASSIGN(out.info, write_edge_segment(out.image, std::move(build)));
  return std::optional<ShardMergeOutput>(std::move(out));
}

std::pair<MergeResult, MergeResult> compact_shard(const Shard& shard) {
  std::optional<MergeResult> nodes;
  std::optional<MergeResult> edges;
  tbb::parallel_invoke([&] { nodes.emplace(merge_shard_nodes(shard)); },
                       [&] { edges.emplace(merge_shard_edges(shard)); });
  return {std::move(*nodes), std::move(*edges)};
}

}  // namespace quor::storage
