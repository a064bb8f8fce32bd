// The number of live nodes of each node type, from what each segment knows
// about itself.
//
// A snapshot's count is the sum of its segments' tallies (records per node
// type, each id once per segment), less the records that do not decide for
// their id: those whose id a newer segment of the snapshot also holds, and
// the newest record of each tombstoned id. Tallies and shadow lists are
// properties of immutable segments, so they are computed once and kept in
// each segment's memo; a count over segments met before costs a few lookups
// per segment pair, and one after a flush computes only the pairs the new
// segment forms.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/snapshot/read_snapshot_id_set.h"
#include "storage_v2/snapshot/read_snapshot_walk.h"
#include "storage_v2/segment/segment_bytes.h"

namespace quor::storage::read_snapshot {
namespace {

using read_snapshot_detail::FlatIdSet;
using read_snapshot_detail::newest_first;
using read_snapshot_detail::part_of;

uint32_t type_entry_of(const NodeSegment& segment, uint64_t i) {
  return load_le<uint32_t>(segment.image().data() + segment.columns().node_type + 4 * i);
}

// Above this many string-table entries per record the tally counts in a hash
// map instead of one counter per entry.
constexpr uint64_t kDenseEntriesPerRecord = 8;

NodeTypeTally make_tally(const NodeSegment& segment) {
  NodeTypeTally tally;
  tally.ids_sorted = segment.ids_sorted();
  tally.duplicate_ids = segment.duplicate_ids();
  const uint64_t count = segment.record_count();
  // Only the first record of an id in the segment can decide for it.
  auto counted = [&](uint64_t i) { return !tally.duplicate_ids || segment.find_id(segment.id_at(i)) == i; };
  const uint64_t entries = segment.string_table().size();
  if (entries <= kDenseEntriesPerRecord * count + 1024) {
    std::vector<uint64_t> per_entry(entries, 0);
    for (uint64_t i = 0; i < count; ++i) {
      if (counted(i)) ++per_entry[type_entry_of(segment, i)];
    }
    for (uint64_t e = 0; e < entries; ++e) {
      if (per_entry[e] != 0) tally.per_type_entry.emplace_back(static_cast<uint32_t>(e), per_entry[e]);
    }
    return tally;
  }
  std::unordered_map<uint32_t, uint64_t> per_entry;
  for (uint64_t i = 0; i < count; ++i) {
    if (counted(i)) ++per_entry[type_entry_of(segment, i)];
  }
  tally.per_type_entry.assign(per_entry.begin(), per_entry.end());
  std::sort(tally.per_type_entry.begin(), tally.per_type_entry.end());
  return tally;
}

const NodeTypeTally& tally_of(const NodeSegment& segment) {
  return segment.memo().tally([&] { return make_tally(segment); });
}

// The records of older (each the first of its id there) whose id newer also
// holds, ascending. Two sorted id columns are merged; otherwise the smaller
// segment's ids are looked up in the other behind its bloom filter.
RecordList shadowed_records(const NodeSegment& newer, const NodeTypeTally& newer_tally, const NodeSegment& older,
                            const NodeTypeTally& older_tally) {
  RecordList out;
  const uint64_t n = newer.record_count();
  const uint64_t m = older.record_count();
  if (n == 0 || m == 0) return out;
  if (newer_tally.ids_sorted && older_tally.ids_sorted) {
    uint64_t i = 0, j = 0;
    while (i < n && j < m) {
      const u128 a = newer.id_at(i);
      const u128 b = older.id_at(j);
      if (a < b) {
        ++i;
      } else if (b < a) {
        ++j;
      } else {
        out.push_back(j);  // the first of the run of b: the lowest record number
        while (j < m && older.id_at(j) == b) ++j;
        ++i;
      }
    }
    return out;
  }
  if (n <= m) {
    for (uint64_t i = 0; i < n; ++i) {
      const u128 id = newer.id_at(i);
      if (!older.bloom().may_contain(id)) continue;
      if (const auto at = older.find_id(id)) out.push_back(*at);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  for (uint64_t j = 0; j < m; ++j) {
    const u128 id = older.id_at(j);
    if (older_tally.duplicate_ids && older.find_id(id) != j) continue;
    if (newer.bloom().may_contain(id) && newer.find_id(id)) out.push_back(j);
  }
  return out;
}

}  // namespace
}  // namespace quor::storage::read_snapshot

namespace quor::storage::read_snapshot_detail {

std::shared_ptr<const RecordList> shadow_list(const NodeSegmentHandle& newer, const NodeSegment& older) {
  if (auto known = older.memo().shadowed_by(newer.get())) return known;
  auto list = std::make_shared<const RecordList>(read_snapshot::shadowed_records(
      *newer, read_snapshot::tally_of(*newer), older, read_snapshot::tally_of(older)));
  older.memo().remember(newer, list);
  return list;
}

}  // namespace quor::storage::read_snapshot_detail

namespace quor::storage::read_snapshot {
namespace {

using read_snapshot_detail::shadow_list;

using read_snapshot_detail::kPairPassesPerSeenSetRecord;

// The live nodes of each type among the ids of part `part` of `parts` (all
// of them when parts is 1), the segments read in visibility order: the
// first record of an id decides, tombstoned or not. The types are views into
// the segments' string tables.
void count_part_with_seen_set(const std::vector<NodeSegmentHandle>& segments, uint64_t expected,
                              const TombstoneView& tombstones, unsigned part, unsigned parts,
                              std::unordered_map<std::string_view, uint64_t>& counts) {
  FlatIdSet seen(expected);
  for (const NodeSegmentHandle& segment : segments) {
    const StringTable& strings = segment->string_table();
    bool have_entry = false;
    uint32_t last_entry = 0;
    uint64_t* last_count = nullptr;  // a map's elements stay where they are as it grows
    for (uint64_t i = 0; i < segment->record_count(); ++i) {
      const u128 id = segment->id_at(i);
      if (parts > 1 && part_of(common::U128Hash{}(id), parts) != part) continue;
      if (!seen.insert(id) || tombstones.has_node(id)) continue;
      const uint32_t entry = type_entry_of(*segment, i);
      if (!have_entry || entry != last_entry) {
        have_entry = true;
        last_entry = entry;
        last_count = &counts[strings.get_unchecked(entry)];
      }
      ++*last_count;
    }
  }
}

// The count with one seen set over every record of the segments (visibility
// order): for segments too large for an id lookup, and for many segments
// whose pairs are not known yet. A large one is split into parts by id hash,
// counted side by side.
std::unordered_map<std::string, uint64_t> count_with_seen_set(const std::vector<NodeSegmentHandle>& segments,
                                                              const TombstoneView& tombstones, unsigned parts) {
  uint64_t to_read = 0;
  for (const NodeSegmentHandle& segment : segments) to_read += segment->record_count();
  parts = read_snapshot_detail::count_parts(to_read, parts);
  std::vector<std::unordered_map<std::string_view, uint64_t>> per_part(parts);
  if (parts == 1) {
    count_part_with_seen_set(segments, to_read, tombstones, 0, 1, per_part[0]);
  } else {
    const uint64_t expected = to_read / parts + to_read / (8 * parts) + 64;
    read_snapshot_detail::for_each_part(parts, [&](unsigned part) {
      count_part_with_seen_set(segments, expected, tombstones, part, parts, per_part[part]);
    });
  }
  std::unordered_map<std::string, uint64_t> counts;
  for (const auto& part : per_part) {
    for (const auto& [type, n] : part) counts[std::string(type)] += n;
  }
  return counts;
}

}  // namespace

GraphResult<std::unordered_map<std::string, uint64_t>> count_node_types(const SegmentSource& source,
                                                                        const ReadSnapshot& snapshot, unsigned parts) {
  std::vector<NodeSegmentHandle> segments;  // visibility order
  bool id_lookups = true;
  for (const SegmentDescriptor* d : newest_first(snapshot.node_segments, snapshot.l1_node_segments)) {
    TRY_ASSIGN(NodeSegmentHandle segment, resolve_node_segment(source, *d));
    if (!segment) continue;
    id_lookups = id_lookups && KeyColumnLookup::has_index(segment->record_count());
    segments.push_back(std::move(segment));
  }
  if (!id_lookups) return count_with_seen_set(segments, *snapshot.tombstones, parts);
  // The shadow lists are kept per pair of segments, so that a count after a
  // few commits computes only the new pairs. A level 0 of hundreds of
  // segments that no count has seen (after a run of large commits, which no
  // merge touches) would compute every pair, each a pass over both: one
  // pass with a seen set over every record then costs far less.
  uint64_t records = 0;
  uint64_t unknown_pair_records = 0;
  for (size_t j = 0; j < segments.size(); ++j) {
    records += segments[j]->record_count();
    for (size_t i = 0; i < j; ++i) {
      if (!segments[j]->memo().shadowed_by(segments[i].get()))
        unknown_pair_records += segments[i]->record_count() + segments[j]->record_count();
    }
  }
  if (unknown_pair_records > kPairPassesPerSeenSetRecord * records)
    return count_with_seen_set(segments, *snapshot.tombstones, parts);
  // shadowed[j]: the records of segment j that do not decide for their id.
  std::vector<RecordList> shadowed(segments.size());
  std::vector<bool> needs_merge(segments.size(), false);
  for (size_t j = 1; j < segments.size(); ++j) {
    // A memo that holds far more lists than this segment has newer ones
    // here is mostly about segments long replaced.
    if (segments[j]->memo().entry_count() > 2 * j + 16)
      segments[j]->memo().keep_only(std::span<const NodeSegmentHandle>(segments.data(), j));
    for (size_t i = 0; i < j; ++i) {
      const auto list = shadow_list(segments[i], *segments[j]);
      if (list->empty()) continue;
      needs_merge[j] = needs_merge[j] || !shadowed[j].empty();
      shadowed[j].insert(shadowed[j].end(), list->begin(), list->end());
    }
  }
  // A tombstoned id is hidden from its newest record on; the older ones are
  // shadowed by that record already.
  for (const u128 id : snapshot.tombstones->node_ids) {
    for (size_t j = 0; j < segments.size(); ++j) {
      const NodeSegment& segment = *segments[j];
      if (!segment.bloom().may_contain(id)) continue;
      const auto at = segment.find_id(id);
      if (!at) continue;
      needs_merge[j] = needs_merge[j] || !shadowed[j].empty();
      shadowed[j].push_back(*at);
      break;
    }
  }
  std::unordered_map<std::string, uint64_t> counts;
  for (size_t j = 0; j < segments.size(); ++j) {
    const NodeSegment& segment = *segments[j];
    RecordList& hidden = shadowed[j];
    if (needs_merge[j]) {
      std::sort(hidden.begin(), hidden.end());
      hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
    }
    std::vector<std::pair<uint32_t, uint64_t>> live = tally_of(segment).per_type_entry;
    for (const uint64_t r : hidden) {
      const uint32_t entry = type_entry_of(segment, r);
      auto it = std::lower_bound(live.begin(), live.end(), std::pair<uint32_t, uint64_t>{entry, 0});
      // Every hidden record was tallied, so its entry is there with a count
      // of at least one.
      if (it != live.end() && it->first == entry && it->second > 0) --it->second;
    }
    const StringTable& strings = segment.string_table();
    for (const auto& [entry, n] : live) {
      if (n != 0) counts[std::string(strings.get_unchecked(entry))] += n;
    }
  }
  return counts;
}

}  // namespace quor::storage::read_snapshot
