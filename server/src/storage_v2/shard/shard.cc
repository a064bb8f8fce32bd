#include "storage_v2/shard/shard.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/bounded_json.h"

namespace quor::storage {
namespace {

std::optional<NodeRecord> find_in_segment(const NodeSegment& segment, u128 id) {
  if (!segment.bloom().may_contain(id)) return std::nullopt;
  const auto at = segment.find_id(id);
  if (!at) return std::nullopt;
  return segment.record_at(*at);
}

bool admits_any(const BloomFilter& bloom, const NodeIdSet& ids) {
  for (const u128 id : ids) {
    if (bloom.may_contain(id)) return true;
  }
  return false;
}

void collect_keys_from(const EdgeSegment& segment, const NodeIdSet& ids, bool skip_file_context,
                       std::vector<EdgeKey>& out) {
  if (!admits_any(segment.src_bloom(), ids)) return;
  for_each_record_from(segment, ids, [&](uint64_t i) {
    if (skip_file_context && has_file_context(segment.metadata_at(i))) return;
    out.push_back(EdgeKey{segment.src_at(i), segment.dst_at(i), std::string(segment.edge_type_at(i))});
  });
}

EdgeTypeCounts count_edge_types(const EdgeSegment& segment, const TombstoneView& tombstones) {
  const bool check_tombstones = !tombstones.edge_keys.empty();
  const uint64_t count = segment.record_count();
  // Counted under views of the segment's texts, each type copied once.
  std::map<std::string_view, uint64_t> per_type;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string_view type = segment.edge_type_at(i);
    if (check_tombstones && tombstones.has_edge(EdgeKey{segment.src_at(i), segment.dst_at(i), std::string(type)})) {
      continue;
    }
    ++per_type[type];
  }
  // A type whose every edge is deleted is not counted.
  EdgeTypeCounts counts;
  for (const auto& [type, n] : per_type) counts.emplace(std::string(type), n);
  return counts;
}

}  // namespace

std::vector<uint64_t> records_from_sources(const EdgeSegment& segment, const NodeIdSet& ids) {
  std::vector<uint64_t> at;
  const uint64_t count = segment.record_count();
  if (ids.size() < count / kRecordsPerIdForLookup) {
    for (const u128 id : ids) {
      if (segment.src_bloom().may_contain(id)) segment.for_each_from(id, [&](uint64_t i) { at.push_back(i); });
    }
    std::sort(at.begin(), at.end());
    return at;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (ids.contains(segment.src_at(i))) at.push_back(i);
  }
  return at;
}

bool has_file_context(std::string_view metadata) {
  // Most metadata never names a file context; only those texts are parsed.
  if (metadata.find("__file_context") == std::string_view::npos) return false;
  const nlohmann::json doc = common::parse_bounded_json(metadata);
  if (!doc.is_object()) return false;
  const auto it = doc.find("__file_context");
  return it != doc.end() && it->is_string();
}

Shard Shard::empty(std::optional<uint16_t> shard_id, std::optional<std::filesystem::path> dir) {
  Shard shard;
  shard.shard_id = shard_id;
  shard.dir = std::move(dir);
  shard.tombstones = TombstoneView::empty();
  return shard;
}

std::filesystem::path Shard::directory_for(const std::filesystem::path& db_dir, uint16_t index) {
  return db_dir / "segments" / fmt::format("{:02}", index);
}

Shard Shard::on_disk(const std::filesystem::path& db_dir, uint16_t index) {
  return empty(index, directory_for(db_dir, index));
}

void Shard::assemble(NodeSegmentHandle node_segment, std::optional<SegmentDescriptor> node_descriptor,
                     EdgeSegmentHandle edge_segment, std::optional<SegmentDescriptor> edge_descriptor) {
  l1_node_segment = std::move(node_segment);
  l1_node_descriptor = std::move(node_descriptor);
  std::optional<EdgeTypeCounts> counts;
  if (edge_segment) counts = count_edge_types(*edge_segment, *tombstones);
  l1_edge_type_counts = std::move(counts);
  l1_edge_segment = std::move(edge_segment);
  l1_edge_descriptor = std::move(edge_descriptor);
}

std::optional<NodeRecord> Shard::find_node(u128 id) const {
  if (tombstones->has_node(id)) return std::nullopt;
  if (const auto it = node_buffer.find(id); it != node_buffer.end()) return it->second;
  for (auto it = l0_node_segments.rbegin(); it != l0_node_segments.rend(); ++it) {
    if (!*it) continue;
    if (auto found = find_in_segment(**it, id)) return found;
  }
  if (l1_node_segment) return find_in_segment(*l1_node_segment, id);
  return std::nullopt;
}

std::vector<EdgeKey> Shard::outgoing_edge_keys(const NodeIdSet& ids, bool skip_file_context) const {
  std::vector<EdgeKey> out;
  if (ids.empty()) return out;
  for (const auto& segment : l0_edge_segments) {
    if (segment) collect_keys_from(*segment, ids, skip_file_context, out);
  }
  if (l1_edge_segment) collect_keys_from(*l1_edge_segment, ids, skip_file_context, out);
  for (const EdgeRecord& edge : edge_buffer) {
    if (!ids.contains(edge.src)) continue;
    if (skip_file_context && has_file_context(edge.metadata)) continue;
    out.push_back(EdgeKey{edge.src, edge.dst, edge.edge_type});
  }
  return out;
}

}  // namespace quor::storage
