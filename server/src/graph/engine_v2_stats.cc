// Counts, shard statistics, disk size and the derive view.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "graph/engine_v2.h"
#include "graph/engine_v2_walk.h"
#include "sched/background_work.h"
#include "sched/request_threads.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"

namespace quor::graph {

namespace fs = std::filesystem;
using storage::EdgeKey;
using storage::EdgeKeyHash;
using storage::Shard;

namespace {

ShardDiagnostics diagnose(const Shard& shard, uint16_t index) {
  ShardDiagnostics row;
  row.shard_id = index;
  const auto& tombstones = *shard.tombstones;

  std::unordered_set<common::u128, common::U128Hash> nodes;
  auto visit_node = [&](common::u128 id) {
    if (nodes.insert(id).second && !tombstones.has_node(id)) ++row.node_count;
  };
  for (const auto& [id, record] : shard.node_buffer) visit_node(id);
  for (auto it = shard.l0_node_segments.rbegin(); it != shard.l0_node_segments.rend(); ++it) {
    if (!*it) continue;
    for (uint64_t i = 0; i < (*it)->record_count(); ++i) visit_node((*it)->id_at(i));
  }
  if (shard.l1_node_segment) {
    for (uint64_t i = 0; i < shard.l1_node_segment->record_count(); ++i) visit_node(shard.l1_node_segment->id_at(i));
  }

  std::unordered_set<EdgeKey, EdgeKeyHash> edges;
  auto visit_edge = [&](EdgeKey key) {
    const bool hidden = tombstones.has_edge(key);
    if (edges.insert(std::move(key)).second && !hidden) ++row.edge_count;
  };
  for (const storage::EdgeRecord& e : shard.edge_buffer) visit_edge(EdgeKey{e.src, e.dst, e.edge_type});
  auto visit_segment = [&](const storage::EdgeSegment& s) {
    for (uint64_t i = 0; i < s.record_count(); ++i) {
      visit_edge(EdgeKey{s.src_at(i), s.dst_at(i), std::string(s.edge_type_at(i))});
    }
  };
  for (auto it = shard.l0_edge_segments.rbegin(); it != shard.l0_edge_segments.rend(); ++it) {
    if (*it) visit_segment(**it);
  }
  if (shard.l1_edge_segment) visit_segment(*shard.l1_edge_segment);

  row.write_buffer_nodes = shard.node_buffer.size();
  row.write_buffer_edges = shard.edge_buffer.size();
  row.compacted = shard.l1_node_segment != nullptr || shard.l1_edge_segment != nullptr;
  row.l0_node_segment_count = shard.l0_node_segments.size();
  row.l0_edge_segment_count = shard.l0_edge_segments.size();
  row.l1_node_records = shard.l1_node_segment ? shard.l1_node_segment->record_count() : 0;
  row.l1_edge_records = shard.l1_edge_segment ? shard.l1_edge_segment->record_count() : 0;
  row.tombstone_node_count = tombstones.node_ids.size();
  row.tombstone_edge_count = tombstones.edge_keys.size();
  row.has_l1_by_type = shard.l1_type_index.has_value();
  row.has_l1_by_file = shard.l1_file_index.has_value();
  row.has_l1_by_name = shard.l1_name_index.has_value();
  row.l1_by_type_keys = shard.l1_type_index ? shard.l1_type_index->key_count() : 0;
  row.l1_by_file_keys = shard.l1_file_index ? shard.l1_file_index->key_count() : 0;
  row.l1_by_name_keys = shard.l1_name_index ? shard.l1_name_index->key_count() : 0;
  // The reply keeps the flag its readers know: level-1 edges can be read by
  // type exactly when a level-1 edge segment is installed.
  row.has_l1_edge_type_index = shard.l1_edge_segment != nullptr;
  return row;
}

}  // namespace

std::vector<ShardDiagnostics> collect_shard_diagnostics(const std::vector<Shard>& shards) {
  std::vector<ShardDiagnostics> rows;
  rows.reserve(shards.size());
  for (size_t i = 0; i < shards.size(); ++i) rows.push_back(diagnose(shards[i], static_cast<uint16_t>(i)));
  return rows;
}

uint64_t dir_size(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      total += dir_size(it->path());
    } else if (fs::is_symlink(status)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    } else {
      const uintmax_t size = fs::file_size(it->path(), ec);
      if (!ec) total += size;
      ec.clear();
    }
  }
  return total;
}

namespace {

// ---- counts carried from an earlier version

// Counting afresh reads every record the version lists; the carry looks each
// key that changed up in every segment of both versions, spread over the
// cores. The carry is taken while the records that differ stay below a share
// of the store (and never below kCarriedRecords): above it, counting afresh
// costs about as much.
constexpr uint64_t kCarriedRecords = 16384;
constexpr uint64_t kCarriedShareOfStore = 4;
// Keys looked up per parallel task.
constexpr size_t kLookupGrain = 2048;
// The lookups of commits in preparation kept (prepare_counts): commits that
// run at once are prepared from the same version or the one before.
constexpr size_t kEarlierLookupsKept = 2;

using storage::ReadSnapshot;
using storage::SegmentDescriptor;
using storage::SegmentList;

uint64_t listed_records(const ReadSnapshot& s) {
  uint64_t n = 0;
  for (const SegmentList* list : {&s.node_segments, &s.l1_node_segments, &s.edge_segments, &s.l1_edge_segments}) {
    for (const SegmentDescriptor& d : **list) n += d.record_count;
  }
  return n;
}

// The most records (and tombstones) that may differ between two versions
// for their counts to be carried.
uint64_t carried_record_bound(const ReadSnapshot& before, const ReadSnapshot& after) {
  return std::max(kCarriedRecords, std::max(listed_records(before), listed_records(after)) / kCarriedShareOfStore);
}

std::unordered_set<uint64_t> segment_ids(const SegmentList& level0, const SegmentList& level1) {
  std::unordered_set<uint64_t> ids;
  ids.reserve(level0->size() + level1->size());
  for (const auto* list : {&level0, &level1}) {
    for (const SegmentDescriptor& d : **list) ids.insert(d.segment_id);
  }
  return ids;
}

// The segments of one kind that only one of two versions lists, each side's
// apart, or nothing when the segments both list are not in the same
// visibility order in both (a level-1 segment's rank follows the level 0 of
// its shard).
struct SegmentChange {
  std::vector<const SegmentDescriptor*> only_before;
  std::vector<const SegmentDescriptor*> only_after;

  uint64_t records() const {
    uint64_t n = 0;
    for (const auto* side : {&only_before, &only_after}) {
      for (const SegmentDescriptor* d : *side) n += d->record_count;
    }
    return n;
  }
};

std::optional<SegmentChange> segment_change(const SegmentList& before0, const SegmentList& before1,
                                            const SegmentList& after0, const SegmentList& after1) {
  const std::unordered_set<uint64_t> before_ids = segment_ids(before0, before1);
  const std::unordered_set<uint64_t> after_ids = segment_ids(after0, after1);
  SegmentChange change;
  std::vector<uint64_t> shared_before, shared_after;
  for (const SegmentDescriptor* d : storage::read_snapshot::visibility_order(before0, before1)) {
    if (after_ids.contains(d->segment_id)) {
      shared_before.push_back(d->segment_id);
    } else {
      change.only_before.push_back(d);
    }
  }
  for (const SegmentDescriptor* d : storage::read_snapshot::visibility_order(after0, after1)) {
    if (before_ids.contains(d->segment_id)) {
      shared_after.push_back(d->segment_id);
    } else {
      change.only_after.push_back(d);
    }
  }
  if (shared_before != shared_after) return std::nullopt;
  return change;
}

// Takes the segments of level-0 merges out of a change of one kind: a
// merged segment that only the later version lists, together with the
// inputs of its merge, and the inputs of a merge that wrote no segment, when
// every input is a segment only the earlier version lists or itself the
// merged segment of such a merge in between. A merge keeps the newest record
// of each key of its inputs and leaves out only those a segment ranked above
// them holds, so these records change no key's state: a key a commit changed
// is looked up through the commit's own segments (or a merge of them, which
// stays in the change), or its tombstone. A merge the lineage no longer
// holds stays in the change, as does one whose inputs include a segment the
// earlier version does not list.
void leave_out_merges(SegmentChange& change, const storage::SegmentLineage::Merges& merges,
                      storage::SegmentType kind) {
  if (merges.empty() || change.only_before.empty()) return;
  using Merge = storage::SegmentLineage::Merge;
  std::unordered_map<uint64_t, const Merge*> by_merged;
  for (const Merge& m : merges) {
    if (m.kind == kind) by_merged.emplace(m.merged, &m);
  }
  if (by_merged.empty()) return;
  std::unordered_set<uint64_t> before;
  for (const SegmentDescriptor* d : change.only_before) before.insert(d->segment_id);
  // The segments of the earlier version that the merges producing merged
  // took in, appended to out; false when one of them came from elsewhere.
  // A merged segment's id is drawn after those of its inputs, so the walk
  // ends.
  const auto inputs_before = [&](const auto& self, uint64_t merged, std::vector<uint64_t>& out) -> bool {
    const auto it = by_merged.find(merged);
    if (it == by_merged.end()) return false;
    for (const uint64_t input : it->second->inputs) {
      if (before.contains(input)) {
        out.push_back(input);
      } else if (input >= merged || !self(self, input, out)) {
        return false;
      }
    }
    return true;
  };
  std::unordered_set<uint64_t> left_out;
  std::vector<uint64_t> inputs;
  const auto leave_out = [&](uint64_t merged) {
    inputs.clear();
    if (!inputs_before(inputs_before, merged, inputs)) return false;
    left_out.insert(inputs.begin(), inputs.end());
    return true;
  };
  for (const SegmentDescriptor* d : change.only_after) {
    const auto it = by_merged.find(d->segment_id);
    if (it != by_merged.end() && it->second->written && leave_out(d->segment_id)) left_out.insert(d->segment_id);
  }
  for (const auto& [merged, m] : by_merged) {
    if (!m->written) (void)leave_out(merged);
  }
  if (left_out.empty()) return;
  const auto kept = [&](std::vector<const SegmentDescriptor*>& side) {
    std::erase_if(side, [&](const SegmentDescriptor* d) { return left_out.contains(d->segment_id); });
  };
  kept(change.only_before);
  kept(change.only_after);
}

// What one of two tombstone sets holds and the other does not, both ways,
// appended to out; false when that is more than limit.
template <class Set, class Key>
bool set_difference_both_ways(const Set& a, const Set& b, std::vector<Key>& out, size_t limit) {
  if (&a == &b) return true;
  size_t added = 0;
  for (const auto& [from, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    for (const auto& item : *from) {
      if (other->contains(item)) continue;
      out.push_back(item);
      if (++added > limit) return false;
    }
  }
  return true;
}

// Whether resolved holds a handle for every segment its snapshot lists: the
// walks below pair each descriptor in visibility order with the handle at the
// same position.
bool resolves_every_segment(const storage::ResolvedSegments& resolved) {
  const ReadSnapshot& s = resolved.snapshot;
  return resolved.nodes.size() == s.node_segments->size() + s.l1_node_segments->size() &&
         resolved.edges.size() == s.edge_segments->size() + s.l1_edge_segments->size();
}

// The lookups below go segment by segment through a slice of sorted keys,
// each segment in visibility order asked for the keys no segment before it
// held: a segment's filter and key column stay in the cache while the slice
// passes through them, where asking every segment for one key after another
// fetched each filter and column again for every key.

// The type of the live record of each of ids (the first in visibility
// order), or nothing, into types (one per id).
void live_node_types(const storage::ResolvedSegments& resolved, std::span<const u128> ids,
                     std::vector<std::optional<std::string_view>>& types) {
  types.assign(ids.size(), std::nullopt);
  std::vector<uint32_t> open;
  open.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!resolved.snapshot.tombstones->has_node(ids[i])) open.push_back(static_cast<uint32_t>(i));
  }
  for (const auto& segment : resolved.nodes) {
    if (open.empty()) break;
    size_t kept = 0;
    for (const uint32_t i : open) {
      if (segment->bloom().may_contain(ids[i])) {
        if (const auto at = segment->find_id(ids[i])) {
          types[i] = segment->node_type_at(*at);
          continue;
        }
      }
      open[kept++] = i;
    }
    open.resize(kept);
  }
}

// Whether some record holds each of keys and no tombstone hides it, into
// live (one per key).
void live_edges(const storage::ResolvedSegments& resolved, std::span<const EdgeKey> keys, std::vector<bool>& live) {
  live.assign(keys.size(), false);
  std::vector<uint32_t> open;
  open.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!resolved.snapshot.tombstones->has_edge(keys[i])) open.push_back(static_cast<uint32_t>(i));
  }
  for (const auto& segment : resolved.edges) {
    if (open.empty()) break;
    size_t kept = 0;
    for (const uint32_t i : open) {
      const EdgeKey& key = keys[i];
      bool found = false;
      if (segment->src_bloom().may_contain(key.src)) {
        segment->for_each_from(key.src, [&](uint64_t r) {
          found = found || (segment->dst_at(r) == key.dst && segment->edge_type_at(r) == key.edge_type);
        });
      }
      if (found) {
        live[i] = true;
      } else {
        open[kept++] = i;
      }
    }
    open.resize(kept);
  }
}

// What the keys of one slice change in the counts.
struct CountChange {
  std::unordered_map<std::string_view, int64_t> node_types;
  int64_t nodes = 0;
  int64_t edges = 0;
};

template <class Key>
void sort_unique(std::vector<Key>& keys, bool parallel) {
  if (parallel) {
    tbb::parallel_sort(keys.begin(), keys.end());
  } else {
    std::sort(keys.begin(), keys.end());
  }
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// The states of ids in was: those earlier holds (looked up in was's version
// while the commit was prepared), the rest looked up.
void earlier_node_types(const storage::ResolvedSegments& was, const EarlierKeyStates* earlier,
                        std::span<const u128> ids, std::vector<std::optional<std::string_view>>& types) {
  if (!earlier) return live_node_types(was, ids, types);
  types.assign(ids.size(), std::nullopt);
  std::vector<u128> rest;
  std::vector<uint32_t> rest_at;
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto it = std::lower_bound(earlier->node_ids.begin(), earlier->node_ids.end(), ids[i]);
    if (it != earlier->node_ids.end() && *it == ids[i]) {
      if (const std::optional<std::string>& type = earlier->node_types[it - earlier->node_ids.begin()]) types[i] = *type;
      continue;
    }
    rest.push_back(ids[i]);
    rest_at.push_back(static_cast<uint32_t>(i));
  }
  if (rest.empty()) return;
  std::vector<std::optional<std::string_view>> found;
  live_node_types(was, rest, found);
  for (size_t j = 0; j < rest.size(); ++j) types[rest_at[j]] = found[j];
}

void earlier_edges(const storage::ResolvedSegments& was, const EarlierKeyStates* earlier,
                   std::span<const EdgeKey> keys, std::vector<bool>& live) {
  if (!earlier) return live_edges(was, keys, live);
  live.assign(keys.size(), false);
  std::vector<EdgeKey> rest;
  std::vector<uint32_t> rest_at;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto it = std::lower_bound(earlier->edge_keys.begin(), earlier->edge_keys.end(), keys[i]);
    if (it != earlier->edge_keys.end() && *it == keys[i]) {
      live[i] = earlier->edges_live[it - earlier->edge_keys.begin()] != 0;
      continue;
    }
    rest.push_back(keys[i]);
    rest_at.push_back(static_cast<uint32_t>(i));
  }
  if (rest.empty()) return;
  std::vector<bool> found;
  live_edges(was, rest, found);
  for (size_t j = 0; j < rest.size(); ++j) live[rest_at[j]] = found[j];
}

// Sorts the keys of states, makes each one once and looks them up in was,
// every core taking slices of them.
void look_up_earlier(const storage::ResolvedSegments& was, EarlierKeyStates& states) {
  const sched::EveryProcessor every;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke([&] { sort_unique(states.node_ids, true); }, [&] { sort_unique(states.edge_keys, true); });
    states.node_types.assign(states.node_ids.size(), std::nullopt);
    states.edges_live.assign(states.edge_keys.size(), 0);
    const size_t node_slices = (states.node_ids.size() + kLookupGrain - 1) / kLookupGrain;
    const size_t edge_slices = (states.edge_keys.size() + kLookupGrain - 1) / kLookupGrain;
    tbb::parallel_for(size_t{0}, node_slices + edge_slices, [&](size_t slice) {
      if (slice < node_slices) {
        const size_t first = slice * kLookupGrain;
        const std::span<const u128> ids(states.node_ids.data() + first,
                                        std::min(states.node_ids.size() - first, kLookupGrain));
        std::vector<std::optional<std::string_view>> types;
        live_node_types(was, ids, types);
        for (size_t i = 0; i < ids.size(); ++i) {
          if (types[i]) states.node_types[first + i] = std::string(*types[i]);
        }
        return;
      }
      const size_t first = (slice - node_slices) * kLookupGrain;
      const std::span<const EdgeKey> keys(states.edge_keys.data() + first,
                                          std::min(states.edge_keys.size() - first, kLookupGrain));
      std::vector<bool> live;
      live_edges(was, keys, live);
      for (size_t i = 0; i < keys.size(); ++i) states.edges_live[first + i] = live[i] ? 1 : 0;
    });
  });
}

// The counts of after from those of before (counted), when the two differ
// in few records: a node id or edge key can count differently only when a
// segment that one version has and the other not holds a record of it, or
// when its tombstone changed, so each of those is looked up in both versions
// and its old contribution is replaced by its new one; every other key has
// the same records in segments of the same order and the same tombstone in
// both. The segments of the level-0 merges published in between are left
// out (see leave_out_merges). Nothing when the difference is too large or a
// segment could not be resolved; the caller then counts afresh.
std::optional<DeriveView> counts_by_delta(const storage::ResolvedSegments& was, const DeriveView& counted,
                                          const storage::ResolvedSegments& is,
                                          const storage::SegmentLineage::Merges& merges,
                                          const EarlierKeyStates* earlier) {
  if (!resolves_every_segment(was) || !resolves_every_segment(is)) return std::nullopt;
  const ReadSnapshot& before = was.snapshot;
  const ReadSnapshot& after = is.snapshot;
  const uint64_t limit = carried_record_bound(before, after);
  auto nodes = segment_change(before.node_segments, before.l1_node_segments, after.node_segments,
                              after.l1_node_segments);
  if (!nodes) return std::nullopt;
  auto edges = segment_change(before.edge_segments, before.l1_edge_segments, after.edge_segments,
                              after.l1_edge_segments);
  if (!edges) return std::nullopt;
  leave_out_merges(*nodes, merges, storage::SegmentType::Nodes);
  leave_out_merges(*edges, merges, storage::SegmentType::Edges);
  if (nodes->records() + edges->records() > limit) return std::nullopt;

  std::vector<u128> node_keys;
  std::vector<EdgeKey> edge_keys;
  if (!set_difference_both_ways(before.tombstones->node_ids, after.tombstones->node_ids, node_keys, limit) ||
      !set_difference_both_ways(before.tombstones->edge_keys, after.tombstones->edge_keys, edge_keys, limit))
    return std::nullopt;
  // The segments that only one version has, resolved with the rest.
  const auto changed_node_segments = [&](const storage::ResolvedSegments& resolved,
                                         const std::vector<const SegmentDescriptor*>& only) {
    const ReadSnapshot& snapshot = resolved.snapshot;
    size_t k = 0;
    for (const SegmentDescriptor* d :
         storage::read_snapshot::visibility_order(snapshot.node_segments, snapshot.l1_node_segments)) {
      if (std::find(only.begin(), only.end(), d) != only.end()) {
        const storage::NodeSegment& seg = *resolved.nodes[k];
        for (uint64_t i = 0; i < seg.record_count(); ++i) node_keys.push_back(seg.id_at(i));
      }
      ++k;
    }
  };
  const auto changed_edge_segments = [&](const storage::ResolvedSegments& resolved,
                                         const std::vector<const SegmentDescriptor*>& only) {
    const ReadSnapshot& snapshot = resolved.snapshot;
    size_t k = 0;
    for (const SegmentDescriptor* d :
         storage::read_snapshot::visibility_order(snapshot.edge_segments, snapshot.l1_edge_segments)) {
      if (std::find(only.begin(), only.end(), d) != only.end()) {
        const storage::EdgeSegment& seg = *resolved.edges[k];
        for (uint64_t i = 0; i < seg.record_count(); ++i)
          edge_keys.push_back(EdgeKey{seg.src_at(i), seg.dst_at(i), std::string(seg.edge_type_at(i))});
      }
      ++k;
    }
  };
  changed_node_segments(was, nodes->only_before);
  changed_node_segments(is, nodes->only_after);
  changed_edge_segments(was, edges->only_before);
  changed_edge_segments(is, edges->only_after);
  // The pool's workers take the processors of the thread that hands them
  // work, and a commit's thread may be kept to one. Isolated, so that a
  // thread waiting here under the leader's lock runs no other work. A small
  // commit's keys fit one slice: no pool, no change of processors.
  const bool parallel = node_keys.size() + edge_keys.size() > kLookupGrain;
  std::optional<sched::EveryProcessor> every;
  if (parallel) every.emplace();
  // Sorted (the edge keys compare by their type names), so that each slice's
  // lookups go through a segment's key column in order.
  if (parallel) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { sort_unique(node_keys, true); }, [&] { sort_unique(edge_keys, true); });
    });
  } else {
    sort_unique(node_keys, false);
    sort_unique(edge_keys, false);
  }

  // Each slice of keys is looked up in both versions on a core of its own;
  // the slices' changes are summed after. The type names point into the
  // segments, which both resolutions keep open meanwhile.
  const size_t node_slices = (node_keys.size() + kLookupGrain - 1) / kLookupGrain;
  const size_t edge_slices = (edge_keys.size() + kLookupGrain - 1) / kLookupGrain;
  std::vector<CountChange> changes(node_slices + edge_slices);
  const auto count_slice = [&](size_t slice) {
    CountChange& change = changes[slice];
    if (slice < node_slices) {
      const size_t first = slice * kLookupGrain;
      const std::span<const u128> ids(node_keys.data() + first, std::min(node_keys.size() - first, kLookupGrain));
      std::vector<std::optional<std::string_view>> old_types, new_types;
      earlier_node_types(was, earlier, ids, old_types);
      live_node_types(is, ids, new_types);
      for (size_t i = 0; i < ids.size(); ++i) {
        const std::optional<std::string_view>& old_type = old_types[i];
        const std::optional<std::string_view>& new_type = new_types[i];
        if (old_type == new_type) continue;
        if (old_type) {
          --change.node_types[*old_type];
          --change.nodes;
        }
        if (new_type) {
          ++change.node_types[*new_type];
          ++change.nodes;
        }
      }
      return;
    }
    const size_t first = (slice - node_slices) * kLookupGrain;
    const std::span<const EdgeKey> keys(edge_keys.data() + first, std::min(edge_keys.size() - first, kLookupGrain));
    std::vector<bool> was_live, is_live;
    earlier_edges(was, earlier, keys, was_live);
    live_edges(is, keys, is_live);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (was_live[i] != is_live[i]) change.edges += is_live[i] ? 1 : -1;
    }
  };
  if (parallel) {
    tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, changes.size(), count_slice); });
  } else {
    for (size_t slice = 0; slice < changes.size(); ++slice) count_slice(slice);
  }

  DeriveView view = counted;
  std::unordered_map<std::string_view, int64_t> by_type;
  int64_t node_change = 0;
  int64_t edge_change = 0;
  for (const CountChange& change : changes) {
    for (const auto& [type, n] : change.node_types) by_type[type] += n;
    node_change += change.nodes;
    edge_change += change.edges;
  }
  for (const auto& [type, n] : by_type) {
    if (n == 0) continue;
    const auto it = view.node_type_counts.find(std::string(type));
    const int64_t had = it == view.node_type_counts.end() ? 0 : static_cast<int64_t>(it->second);
    // A count that would fall below zero means the counts carried from were
    // not those of their version.
    if (had + n < 0) return std::nullopt;
    if (had + n == 0) {
      view.node_type_counts.erase(it);
    } else if (it == view.node_type_counts.end()) {
      view.node_type_counts.emplace(std::string(type), static_cast<uint64_t>(n));
    } else {
      it->second = static_cast<uint64_t>(had + n);
    }
  }
  if (static_cast<int64_t>(view.nodes_counted) + node_change < 0 ||
      static_cast<int64_t>(view.edges_counted) + edge_change < 0)
    return std::nullopt;
  view.nodes_counted = static_cast<uint64_t>(static_cast<int64_t>(view.nodes_counted) + node_change);
  view.edges_counted = static_cast<uint64_t>(static_cast<int64_t>(view.edges_counted) + edge_change);
  return view;
}

}  // namespace

// The live nodes of the snapshot, each id once under its newest record: the
// sum of the per-type counts, which come from the tallies each segment keeps
// of itself instead of a set of every id met.
// Both counts come from the derive view of the current version, computed
// once per version: a client that asks for both (opening a database does)
// pays one pass, and edges are counted without copying their records.
GraphResult<uint64_t> GraphEngineV2::node_count() const {
  TRY_ASSIGN(const DeriveView view, derive_view(snapshot()));
  return view.nodes_counted;
}

GraphResult<uint64_t> GraphEngineV2::edge_count() const {
  TRY_ASSIGN(const DeriveView view, derive_view(snapshot()));
  return view.edges_counted;
}

std::vector<ShardDiagnostics> GraphEngineV2::shard_diagnostics() const {
  return collect_shard_diagnostics(store_.shards);
}

uint64_t GraphEngineV2::disk_bytes() const { return db_dir_ ? dir_size(*db_dir_) : 0; }

GraphResult<DeriveView> GraphEngineV2::derive_view(const SnapshotGuard& snap) const {
  // The carry a commit started is usually the view asked for.
  wait_for_carry();
  std::optional<DeriveCache> base;
  {
    std::lock_guard lock(derive_mu_);
    counts_asked_version_ = std::max(counts_asked_version_, snap.version());
    for (const DeriveCache* kept : {&derive_cache_, &derive_cache_before_}) {
      if (kept->tombstones != nullptr && kept->version == snap.version() && kept->tombstones == snap.tombstones())
        return kept->view;
    }
    if (derive_cache_.tombstones != nullptr && derive_cache_.snapshot) base = derive_cache_;
  }
  const storage::SegmentSource source = store_.segment_source();
  // A database on disk names each segment by an id that never names another
  // one, so the counts of an earlier version can be carried forward.
  std::optional<DeriveView> carried;
  // The current version's segments are those its reads resolve.
  if (base && db_dir_) {
    auto was = storage::ResolvedSegments::resolve(source, *base->snapshot);
    auto is = resolved_segments(snap);
    const std::shared_ptr<const EarlierKeyStates> earlier = earlier_states(*base->snapshot);
    if (was.ok() && is.ok())
      carried = counts_by_delta(*was.value(), base->view, *is.value(), *store_.lineage->merges(), earlier.get());
  }
  DeriveView view;
  if (carried) {
    view = std::move(*carried);
  } else {
    TRY_ASSIGN(view.node_type_counts, storage::read_snapshot::count_node_types(source, snap.view()));
    for (const auto& [type, n] : view.node_type_counts) view.nodes_counted += n;
    TRY_ASSIGN(view.edges_counted, storage::read_snapshot::count_edges(source, snap.view()));
  }
  std::lock_guard lock(derive_mu_);
  keep_derive_view(DeriveCache{snap.tombstones(), snap.version(), view, snap.view()});
  ++derive_computations_;
  return view;
}

void GraphEngineV2::offer_derive_view(const SnapshotGuard& snapshot, DeriveView view) const {
  std::lock_guard lock(derive_mu_);
  counts_asked_version_ = std::max(counts_asked_version_, snapshot.version());
  if (derive_cache_.tombstones != nullptr && derive_cache_.version >= snapshot.version()) return;
  keep_derive_view(DeriveCache{snapshot.tombstones(), snapshot.version(), std::move(view), snapshot.view()});
}

void GraphEngineV2::keep_derive_view(DeriveCache cache) const {
  if (derive_cache_.tombstones == nullptr || derive_cache_.version <= cache.version) {
    // The newest: the one it replaces is kept beside it when it is of an
    // older version.
    DeriveCache previous = std::exchange(derive_cache_, std::move(cache));
    if (previous.tombstones != nullptr && previous.version < derive_cache_.version)
      derive_cache_before_ = std::move(previous);
    return;
  }
  // A reader still on the version before the one a commit has just prepared
  // keeps the newest view for the readers of the prepared version, and shares
  // its own with those of its version.
  if (derive_cache_before_.tombstones == nullptr || derive_cache_before_.version <= cache.version)
    derive_cache_before_ = std::move(cache);
}

void GraphEngineV2::carry_derive_view(const storage::ManifestStore::Published& compacted,
                                      const storage::ManifestStore::Published& result) const {
  // A compaction lays the live records out anew and keeps exactly them, so
  // the counts of the version it compacted are those of the one it
  // publishes: the first count after a compaction need not read the store.
  std::lock_guard lock(derive_mu_);
  if (derive_cache_.tombstones == nullptr || derive_cache_.version != compacted.version ||
      derive_cache_.tombstones != compacted.tombstones || result.tombstones == nullptr ||
      result.version <= compacted.version)
    return;
  derive_cache_ = DeriveCache{result.tombstones, result.version, derive_cache_.view, Snapshot::view_of(result)};
}

void GraphEngineV2::wait_for_carry() const {
  std::shared_ptr<storage::StartedJob> job;
  {
    std::lock_guard lock(derive_mu_);
    job = carry_job_;
  }
  if (job) (void)job->wait();  // a failed carry has kept nothing
}

void GraphEngineV2::prepare_reads(const storage::ReadSnapshot& next) const {
  std::shared_ptr<const storage::ResolvedSegments> previous;
  {
    std::lock_guard lock(resolved_mu_);
    previous = resolved_;
  }
  auto is = resolved_segments(next);
  if (!is.ok() || !db_dir_) return;
  // A count afresh in flight is not waited for under the leader's lock: the
  // first reader of a later version waits for it and carries its counts on.
  if (counting_afresh_.load(std::memory_order_acquire)) return;
  // One carry at a time: the one before may be keeping the view this one
  // starts from.
  wait_for_carry();
  std::optional<DeriveCache> base;
  uint64_t generation = 0;
  bool count_behind = false;
  {
    std::lock_guard lock(derive_mu_);
    // Counts nobody has asked for lately are not carried: a long run of
    // commits that nobody counts in between pays nothing for them.
    if (derive_cache_.tombstones == nullptr || !derive_cache_.snapshot ||
        next.version > counts_asked_version_ + kPreparedCountVersions)
      return;
    if (derive_cache_.version == next.version && derive_cache_.tombstones == next.tombstones) return;
    base = derive_cache_;
    generation = derive_generation_;
    // Counted afresh behind the commit only while a reader follows the
    // versions (asked for the counts of the one carried from, or a later
    // one): a run of large commits after one question pays for one count.
    count_behind = counts_asked_version_ >= base->version;
  }
  // The version before next is usually the one the shared resolution served.
  // Resolved here, under the leader's lock: the carry reads only what it is
  // given, never the store, which a clear may replace meanwhile.
  std::shared_ptr<const storage::ResolvedSegments> was = previous;
  if (!was || !was->serves(*base->snapshot)) {
    auto resolved = storage::ResolvedSegments::resolve(store_.segment_source(), *base->snapshot);
    if (!resolved.ok()) return;
    was = std::move(resolved).value();
  }
  // The merges published up to next, this pass's among them, and the
  // earlier states of the keys of its commits, if they were looked up.
  std::shared_ptr<const storage::SegmentLineage::Merges> merges = store_.lineage->merges();
  std::optional<EarlierLookup> lookup;
  {
    std::lock_guard lock(derive_mu_);
    for (auto it = earlier_lookups_.rbegin(); it != earlier_lookups_.rend(); ++it) {
      if (it->version == base->snapshot->version && it->tombstones == base->snapshot->tombstones) {
        lookup = *it;
        break;
      }
    }
  }
  // Behind the commit, counts that cannot be carried (a commit of more
  // records than the carry takes) are counted afresh there, so that the
  // first reader waits for that count instead of making its own. The count
  // reads the segments through the cache alone, never the shards.
  auto carry = [this, base = std::move(*base), was = std::move(was), is = std::move(is).value(), next, generation,
                merges = std::move(merges), lookup = std::move(lookup), db_dir = store_.db_dir,
                cache = store_.segment_cache, count_behind](bool behind) -> GraphStatus {
    const bool looked_up = lookup && lookup->job->wait().ok();
    std::optional<DeriveView> carried =
        counts_by_delta(*was, base.view, *is, *merges, looked_up ? lookup->states.get() : nullptr);
    bool counted = false;
    if (!carried) {
      if (!behind || !count_behind) return {};
      counting_afresh_.store(true, std::memory_order_release);
      const struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false, std::memory_order_release); }
      } done{counting_afresh_};
      const storage::SegmentSource source{db_dir, {}, *cache};
      DeriveView view;
      TRY_ASSIGN(view.node_type_counts, storage::read_snapshot::count_node_types(source, next));
      for (const auto& [type, n] : view.node_type_counts) view.nodes_counted += n;
      TRY_ASSIGN(view.edges_counted, storage::read_snapshot::count_edges(source, next));
      carried = std::move(view);
      counted = true;
    }
    std::lock_guard lock(derive_mu_);
    if (derive_generation_ != generation) return {};
    keep_derive_view(DeriveCache{next.tombstones, next.version, std::move(*carried), next});
    ++(counted ? derive_computations_ : derive_prepared_);
    return {};
  };
  // Beside reads the carry is done before the version is published, as the
  // readers who ask for counts would otherwise wait for it.
  if (sched::answering_requests(sched::kReadsBesideCommit)) {
    (void)carry(false);
    return;
  }
  std::shared_ptr<storage::StartedJob> job =
      storage::StartedJob::start([carry = std::move(carry)] { return carry(true); });
  std::lock_guard lock(derive_mu_);
  carry_job_ = std::move(job);
}

std::shared_ptr<const EarlierKeyStates> GraphEngineV2::earlier_states(const storage::ReadSnapshot& snapshot) const {
  std::optional<EarlierLookup> lookup;
  {
    std::lock_guard lock(derive_mu_);
    for (auto it = earlier_lookups_.rbegin(); it != earlier_lookups_.rend(); ++it) {
      if (it->version == snapshot.version && it->tombstones == snapshot.tombstones) {
        lookup = *it;
        break;
      }
    }
  }
  if (!lookup || !lookup->job->wait().ok()) return nullptr;
  return lookup->states;
}

void GraphEngineV2::prepare_counts(const storage::ReadSnapshot& from, std::span<const u128> node_ids,
                                   std::span<const EdgeKey> edge_keys) const {
  const uint64_t keys = node_ids.size() + edge_keys.size();
  // A commit of more records than the carry takes is counted afresh.
  if (!db_dir_ || keys <= kLookupGrain || keys > carried_record_bound(from, from)) return;
  {
    std::lock_guard lock(derive_mu_);
    // As for the carry: only while counts are asked for.
    if (derive_cache_.tombstones == nullptr || from.version > counts_asked_version_ + kPreparedCountVersions) return;
  }
  // The shared resolution of from, or one made through the segment cache
  // alone: the leader of a pass may be changing the shards meanwhile.
  std::shared_ptr<const storage::ResolvedSegments> was;
  {
    std::lock_guard lock(resolved_mu_);
    if (resolved_ && resolved_->serves(from)) {
      was = resolved_;
    } else if (resolved_before_ && resolved_before_->serves(from)) {
      was = resolved_before_;
    }
  }
  if (!was) {
    auto made = storage::ResolvedSegments::resolve(
        storage::SegmentSource{store_.db_dir, {}, *store_.segment_cache}, from);
    if (!made.ok()) return;
    was = std::move(made).value();
  }
  if (!resolves_every_segment(*was)) return;
  auto states = std::make_shared<EarlierKeyStates>();
  states->node_ids.assign(node_ids.begin(), node_ids.end());
  states->edge_keys.assign(edge_keys.begin(), edge_keys.end());
  std::shared_ptr<storage::StartedJob> job =
      storage::StartedJob::start([states, was = std::move(was)]() -> GraphStatus {
        look_up_earlier(*was, *states);
        return {};
      });
  std::lock_guard lock(derive_mu_);
  earlier_lookups_.push_back(EarlierLookup{from.version, from.tombstones, std::move(states), std::move(job)});
  while (earlier_lookups_.size() > kEarlierLookupsKept) earlier_lookups_.pop_front();
}

}  // namespace quor::graph
