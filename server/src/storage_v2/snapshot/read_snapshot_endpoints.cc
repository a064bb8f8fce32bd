#include "storage_v2/snapshot/read_snapshot_endpoints.h"

#include <algorithm>
#include <string>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "sched/request_threads.h"
#include "storage_v2/snapshot/read_snapshot_id_set.h"
#include "storage_v2/snapshot/read_snapshot_walk.h"
#include "storage_v2/segment/segment_bytes.h"

namespace quor::storage::read_snapshot {
namespace {

using read_snapshot_detail::FlatEdgeKeySet;
using read_snapshot_detail::newest_first;
using read_snapshot_detail::part_of;

// The string-table entry holding record i's edge type. Records of one type
// share an entry when the writer interned it, so a scan compares entry
// numbers and looks at the text only when the number changes.
uint32_t edge_type_entry(const EdgeSegment& segment, uint64_t i) {
  return load_le<uint32_t>(segment.image().data() + segment.columns().edge_type + 4 * i);
}

// Whether the snapshot's tombstones hide the key; probe is scratch space
// whose type the caller has set.
bool endpoints_tombstoned(const TombstoneView& tombstones, EdgeKey& probe, u128 src, u128 dst) {
  if (tombstones.edge_keys.empty()) return false;
  probe.src = src;
  probe.dst = dst;
  return tombstones.has_edge(probe);
}

}  // namespace

GraphResult<std::vector<EdgeEndpoints>> edge_pairs_by_type(const SegmentSource& source,
                                                           const ReadSnapshot& snapshot, std::string_view edge_type) {
  const std::string wanted(edge_type);
  const TombstoneView& tombstones = *snapshot.tombstones;
  std::vector<EdgeSegmentHandle> segments;
  for (const SegmentDescriptor* d : newest_first(snapshot.edge_segments, snapshot.l1_edge_segments)) {
    // A segment without the type holds no record of its keys, so it can
    // neither add a pair nor hide one.
    if (!d->edge_types.empty() && !d->edge_types.contains(wanted)) continue;
    TRY_ASSIGN(EdgeSegmentHandle segment, resolve_edge_segment(source, *d));
    if (segment && segment->zone_map().contains("edge_type", edge_type)) segments.push_back(std::move(segment));
  }
  // fn(i) for each record i of the segment whose type is the wanted one.
  auto for_each_of_type = [&](const EdgeSegment& segment, auto&& fn) {
    const StringTable& strings = segment.string_table();
    bool have_entry = false;
    uint32_t last_entry = 0;
    bool last_matches = false;
    const uint64_t count = segment.record_count();
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t entry = edge_type_entry(segment, i);
      if (!have_entry || entry != last_entry) {
        have_entry = true;
        last_entry = entry;
        last_matches = strings.get_unchecked(entry) == edge_type;
      }
      if (last_matches) fn(i);
    }
  };
  // Counted first (the type column alone), so that the result is allocated
  // once at its size rather than grown and copied.
  uint64_t matching = 0;
  for (const auto& segment : segments) for_each_of_type(*segment, [&](uint64_t) { ++matching; });
  std::vector<EdgeEndpoints> out;
  out.reserve(matching);
  EdgeKey probe{0, 0, wanted};
  for (const auto& segment : segments) {
    for_each_of_type(*segment, [&](uint64_t i) {
      const u128 src = segment->src_at(i);
      const u128 dst = segment->dst_at(i);
      if (!endpoints_tombstoned(tombstones, probe, src, dst)) out.emplace_back(src, dst);
    });
    // The pairs are the caller's now; the pages of the pass need not stay
    // mapped (see SegmentSections::drop_pages_after_pass).
    segment->drop_pages_after_pass();
  }
  // Every record of a key has the key's endpoints, so whichever record is
  // the live one, the key gives one pair: sorting and dropping repeats
  // leaves exactly the live keys, with no per-record seen set.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The live keys among those of part `part` of `parts` (all of them when parts
// is 1), each segment read in visibility order: the first record of a key
// decides, as in the record scans.
uint64_t count_part(const std::vector<EdgeSegmentHandle>& segments, uint64_t expected, const TombstoneView& tombstones,
                    unsigned part, unsigned parts) {
  FlatEdgeKeySet seen(expected);
  EdgeKey probe;
  uint64_t live = 0;
  for (const EdgeSegmentHandle& segment : segments) {
    seen.begin_segment(segment);
    const StringTable& strings = segment->string_table();
    const uint64_t count = segment->record_count();
    bool have_entry = false;
    uint32_t last_entry = 0;
    std::string_view type;
    uint64_t type_digest = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const u128 src = segment->src_at(i);
      const u128 dst = segment->dst_at(i);
      const uint32_t entry = edge_type_entry(*segment, i);
      if (!have_entry || entry != last_entry) {
        have_entry = true;
        last_entry = entry;
        type = strings.get_unchecked(entry);
        type_digest = FlatEdgeKeySet::type_hash(type);
      }
      const uint64_t h = FlatEdgeKeySet::key_hash(src, dst, type_digest);
      if (parts > 1 && part_of(h, parts) != part) continue;
      if (!seen.insert_hashed(i, src, dst, type, h)) continue;
      if (!tombstones.edge_keys.empty()) probe.edge_type.assign(type);
      if (!endpoints_tombstoned(tombstones, probe, src, dst)) ++live;
    }
  }
  return live;
}

}  // namespace

GraphResult<uint64_t> count_edges(const SegmentSource& source, const ReadSnapshot& snapshot, unsigned parts) {
  std::vector<EdgeSegmentHandle> segments;  // visibility order
  uint64_t to_read = 0;
  for (const SegmentDescriptor* d : newest_first(snapshot.edge_segments, snapshot.l1_edge_segments)) {
    TRY_ASSIGN(EdgeSegmentHandle segment, resolve_edge_segment(source, *d));
    if (!segment) continue;
    to_read += segment->record_count();
    segments.push_back(std::move(segment));
  }
  const TombstoneView& tombstones = *snapshot.tombstones;
  parts = read_snapshot_detail::count_parts(to_read, parts);
  if (parts == 1) return count_part(segments, to_read, tombstones, 0, 1);
  // Every part reads every record, but the seen-set inserts, which miss the
  // cache and take most of a count, are split among them.
  std::vector<uint64_t> live(parts, 0);
  // Room for a part's share of the keys and a little more, as the parts are
  // never quite even; a part that outgrows it grows.
  const uint64_t expected = to_read / parts + to_read / (8 * parts) + 64;
  read_snapshot_detail::for_each_part(
      parts, [&](unsigned part) { live[part] = count_part(segments, expected, tombstones, part, parts); });
  uint64_t total = 0;
  for (const uint64_t n : live) total += n;
  return total;
}

}  // namespace quor::storage::read_snapshot

namespace quor::storage::read_snapshot_detail {

unsigned count_parts(uint64_t records, unsigned asked) {
  if (asked == 0) {
    if (records < kPartedCountRecords) return 1;
    asked = static_cast<unsigned>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  }
  return std::clamp(asked, 1u, kMostCountParts);
}

void for_each_part(unsigned parts, const std::function<void(unsigned)>& fn) {
  const sched::EveryProcessor every;
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(0u, parts, [&](unsigned part) { fn(part); }); });
}

}  // namespace quor::storage::read_snapshot_detail
