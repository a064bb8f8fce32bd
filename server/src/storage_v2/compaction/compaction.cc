#include "storage_v2/compaction/compaction.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "storage_v2/compaction/compaction_merge.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/shard/heap_pages.h"
#include "storage_v2/shard/multi_shard_flush.h"
#include "storage_v2/commit/multi_shard_publish.h"
#include "sched/background_work.h"
#include "sched/request_threads.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

// The processor limit of a cgroup v2 quota ("max 100000" is none).
std::optional<uint32_t> cgroup_cpu_limit() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  uint64_t period = 0;
  if (!(in >> quota >> period) || quota == "max" || period == 0) return std::nullopt;
  char* end = nullptr;
  const double q = std::strtod(quota.c_str(), &end);
  if (end == quota.c_str() || q <= 0) return std::nullopt;
  return static_cast<uint32_t>(std::max(1.0, std::ceil(q / static_cast<double>(period))));
}

template <class Segment>
GraphResult<std::shared_ptr<const Segment>> materialize(const Shard& shard, uint64_t id, SegmentType type,
                                                        std::vector<uint8_t> image, std::vector<fs::path>& written) {
  if (shard.dir) {
    const fs::path path = *shard.dir / segment_file_name(id, type);
    TRY(write_whole_file(path, std::string_view(reinterpret_cast<const char*>(image.data()), image.size())));
    written.push_back(path);
    image = {};  // the segment maps its file
    TRY_ASSIGN(Segment seg, Segment::open(path));
    return std::make_shared<const Segment>(std::move(seg));
  }
  std::vector<uint8_t> exact(image.begin(), image.end());
  TRY_ASSIGN(Segment seg, Segment::parse(SegmentImage::from_bytes(std::move(exact))));
  return std::make_shared<const Segment>(std::move(seg));
}

// The three level-1 indexes and the token index of a node segment.
struct BuiltIndexes {
  std::optional<L1Index> type_index, file_index, name_index;
  std::optional<TokenIndex> token_index;
};

// The directory entries of a node segment's records, in record order.
void append_directory(const NodeSegment& seg, uint64_t segment_id, uint16_t shard, std::vector<NodeLocation>& out) {
  for (uint64_t i = 0; i < seg.record_count(); ++i)
    out.push_back(NodeLocation{seg.id_at(i), segment_id, static_cast<uint32_t>(i), shard});
}

// Built by the job of the shard, beside the other shards' jobs. Only the
// fields the indexes read are taken from the records (metadata stays in the
// file). Every shard's job builds at once, so each index is built and read
// in turn and its key lists and image are freed before the next: with all
// of them held together until the end, the index building of the
// compaction that ends a full run over 690,000 nodes held about 290 MiB at
// the server's highest point.
GraphStatus build_indexes(BuiltIndexes& built, const NodeSegment& seg, uint64_t segment_id, uint16_t shard) {
  const uint64_t count = seg.record_count();
  // An empty type or file is a key like any other; an empty name is no name.
  const auto index_of = [&](RecordKeyAt key_at, bool skip_empty) {
    return index_key_column(segment_id, shard, count, key_at, skip_empty);
  };
  TRY_ASSIGN(built.type_index, index_of([&](uint64_t i) { return seg.node_type_at(i); }, false));
  TRY_ASSIGN(built.file_index, index_of([&](uint64_t i) { return seg.file_at(i); }, false));
  TRY_ASSIGN(built.name_index, index_of([&](uint64_t i) { return seg.name_at(i); }, true));
  std::vector<uint8_t> token_image;
  {
    // The token index reads the ids and names alone.
    std::vector<NodeRecord> records(count);
    for (uint64_t i = 0; i < count; ++i) {
      records[i].id = seg.id_at(i);
      records[i].name = seg.name_at(i);
    }
    TRY_ASSIGN(token_image, TokenIndex::build(records));
  }
  TRY_ASSIGN(built.token_index, TokenIndex::read(token_image));
  // The passes above read every record through the map; readers touch few.
  seg.drop_mapped_pages();
  return {};
}

// Whether the merge of a chosen shard leaves its level 1 of a kind as it is:
// the kind has a level-1 segment and no level-0 segment, and the shard's
// tombstones hide none of its keys, so a merge would write the same records
// again (a full run's compaction before the rule packs finds only the
// resolvers' edges on top of a store merged beside them: rewriting every
// node with its indexes cost most of it). Records that a segment of another
// shard supersedes stay in it, as in a shard the compaction leaves out, and
// readers rank them as before. A merge that builds indexes keeps only a
// level 1 that has its indexes (`indexed`: the live shard had them when the
// merge was planned; the plan's copy of the shard holds no index).
bool keeps_level1(const Shard& s, SegmentType kind, bool with_indexes, bool indexed) {
  if (kind == SegmentType::Nodes) {
    return s.l1_node_segment && s.l1_node_descriptor && s.l0_node_segments.empty() &&
           s.l0_node_descriptors.empty() && (!s.tombstones || s.tombstones->node_ids.empty()) &&
           (!with_indexes || indexed);
  }
  return s.l1_edge_segment && s.l1_edge_descriptor && s.l0_edge_segments.empty() && s.l0_edge_descriptors.empty() &&
         (!s.tombstones || s.tombstones->edge_keys.empty());
}

// The segment ids the job of the k-th chosen shard may give its new level-1
// segments, node then edge: taken for all jobs before they start, so that
// they follow the shards' order whichever job ends first. An id whose merge
// keeps nothing stays unused.
struct JobIds {
  uint64_t node = 0;
  uint64_t edge = 0;
  static JobIds of(uint64_t first, size_t k) { return JobIds{first + 2 * k, first + 2 * k + 1}; }
};

// What the job of one shard produced, with the level-0 ids it merged: its new
// segments, written and opened (or parsed, for a store in memory) by the job
// itself, so that the image of each is freed as soon as its file holds it
// rather than once every shard is merged.
struct ShardCompactionOutput {
  // The kinds whose level 1 the job left as it was (keeps_level1).
  bool keeps_nodes = false;
  bool keeps_edges = false;
  NodeSegmentHandle node_segment;
  std::optional<SegmentDescriptor> node_descriptor;
  EdgeSegmentHandle edge_segment;
  std::optional<SegmentDescriptor> edge_descriptor;
  std::vector<fs::path> written;
  uint64_t tombstone_count = 0;
  std::set<uint64_t> merged_node_ids;
  std::set<uint64_t> merged_edge_ids;
  std::vector<NodeLocation> directory;  // of node_segment
  BuiltIndexes indexes;                 // of node_segment, unless left out
};

GraphResult<ShardCompactionOutput> run_job(const std::vector<Shard>& shards, const CrossShardKeys& cross_shard,
                                           uint16_t index, JobIds ids, bool with_indexes, bool indexed) {
  const Shard& shard = shards[index];
  ShardCompactionOutput out;
  out.tombstone_count = shard.tombstones->node_ids.size() + shard.tombstones->edge_keys.size();
  out.keeps_nodes = keeps_level1(shard, SegmentType::Nodes, with_indexes, indexed);
  out.keeps_edges = keeps_level1(shard, SegmentType::Edges, with_indexes, indexed);
  for (const auto& d : shard.l0_node_descriptors) out.merged_node_ids.insert(d.segment_id);
  for (const auto& d : shard.l0_edge_descriptors) out.merged_edge_ids.insert(d.segment_id);
  const OtherShardSegments others = OtherShardSegments::of(shards, index).only(&cross_shard);
  auto [nodes, edges] = [&]() -> std::pair<MergeResult, MergeResult> {
    const MergeResult none = std::optional<ShardMergeOutput>{};
    if (out.keeps_nodes && out.keeps_edges) return {none, none};
    if (out.keeps_nodes) return {none, merge_shard_edges(shard, others)};
    if (out.keeps_edges) return {merge_shard_nodes(shard, others), none};
    return compact_shard(shard, others);
  }();
  if (!nodes.ok()) return common::fail(std::move(nodes).error());
  if (!edges.ok()) return common::fail(std::move(edges).error());
  // A kept level 1 is named again by the next manifest as it is.
  if (out.keeps_nodes) out.node_descriptor = shard.l1_node_descriptor;
  if (out.keeps_edges) out.edge_descriptor = shard.l1_edge_descriptor;
  if (std::optional<ShardMergeOutput> merged = std::move(nodes).value()) {
    out.node_descriptor = descriptor_from_info(merged->info, ids.node, index);
    TRY_ASSIGN(out.node_segment, materialize<NodeSegment>(shard, ids.node, SegmentType::Nodes,
                                                          std::move(merged->image), out.written));
    out.directory.reserve(out.node_segment->record_count());
    append_directory(*out.node_segment, ids.node, index, out.directory);
    if (with_indexes) TRY(build_indexes(out.indexes, *out.node_segment, ids.node, index));
  }
  if (std::optional<ShardMergeOutput> merged = std::move(edges).value()) {
    out.edge_descriptor = descriptor_from_info(merged->info, ids.edge, index);
    TRY_ASSIGN(out.edge_segment, materialize<EdgeSegment>(shard, ids.edge, SegmentType::Edges,
                                                          std::move(merged->image), out.written));
    // The first read by destination would otherwise sort the whole new
    // segment on a request's path (after the compaction that ends a full
    // run, in the next run's rule packs); here the shards' jobs do it side
    // by side, beside the commits for a merge that runs beside them.
    out.edge_segment->prepare_lookups();
  }
  return out;
}

// A compacted shard's new level-1 parts, installed once the manifest names
// them.
struct StagedShard {
  uint16_t index = 0;
  bool keeps_nodes = false;  // the shard's level-1 nodes (and indexes) stay
  bool keeps_edges = false;  // the shard's level-1 edges stay
  NodeSegmentHandle node_segment;
  std::optional<SegmentDescriptor> node_descriptor;
  EdgeSegmentHandle edge_segment;
  std::optional<SegmentDescriptor> edge_descriptor;
  std::optional<L1Index> type_index, file_index, name_index;
  std::optional<TokenIndex> token_index;
  std::set<uint64_t> merged_node_ids;
  std::set<uint64_t> merged_edge_ids;
};

void read_ahead(const Shard& shard) {
  if (!shard.dir) return;
  auto advise = [&](const SegmentDescriptor& d) { advise_will_need(*shard.dir / segment_file_name(d.segment_id, d.segment_type)); };
  for (const auto& d : shard.l0_node_descriptors) advise(d);
  for (const auto& d : shard.l0_edge_descriptors) advise(d);
  if (shard.l1_node_descriptor) advise(*shard.l1_node_descriptor);
  if (shard.l1_edge_descriptor) advise(*shard.l1_edge_descriptor);
}

// Whether every shard's view held every tombstone of the manifest, so that
// merging every shard applied them all.
bool views_hold_all(const std::vector<Shard>& shards, const Manifest& m) {
  for (const Shard& s : shards) {
    for (const u128 id : m.tombstoned_node_ids) {
      if (!s.tombstones->has_node(id)) return false;
    }
    for (const EdgeKey& k : m.tombstoned_edge_keys) {
      if (!s.tombstones->has_edge(k)) return false;
    }
  }
  return true;
}

// Whether the shard holds a record of id (tombstoned or not) outside what a
// merge took: with taken, the level-0 segments of those ids and the level 1
// are passed over (the merge read them); without, every segment counts.
bool holds_node(const Shard& s, u128 id, const std::set<uint64_t>* taken) {
  if (s.node_buffer.contains(id)) return true;
  const auto in = [id](const NodeSegmentHandle& seg) {
    return seg && seg->bloom().may_contain(id) && seg->find_id(id).has_value();
  };
  for (size_t k = 0; k < s.l0_node_segments.size(); ++k) {
    if (taken && k < s.l0_node_descriptors.size() && taken->contains(s.l0_node_descriptors[k].segment_id)) continue;
    if (in(s.l0_node_segments[k])) return true;
  }
  return !taken && in(s.l1_node_segment);
}

// Whether the shard holds a record of the edge key, by the same rule.
bool holds_edge(const Shard& s, const EdgeKey& k, const std::set<uint64_t>* taken) {
  if (s.edge_key_set.contains(k)) return true;
  const auto in = [&k](const EdgeSegmentHandle& seg) {
    if (!seg || !seg->src_bloom().may_contain(k.src)) return false;
    bool found = false;
    seg->for_each_from(k.src, [&](uint64_t i) {
      found = found || (seg->dst_at(i) == k.dst && seg->edge_type_at(i) == k.edge_type);
    });
    return found;
  };
  for (size_t i = 0; i < s.l0_edge_segments.size(); ++i) {
    if (taken && i < s.l0_edge_descriptors.size() && taken->contains(s.l0_edge_descriptors[i].segment_id)) continue;
    if (in(s.l0_edge_segments[i])) return true;
  }
  return !taken && in(s.l1_edge_segment);
}

// Drops from the next manifest's tombstones those that hide nothing any more.
// The merged shards left out every record that the tombstones of applied
// hid (their views held every one), so such a tombstone stays only while a
// record of its key lies outside the merge: in a shard the merge left out,
// or in a segment a merged shard gained after the merge took its inputs (a
// commit beside a merge in the background). A tombstone applied did not
// hold (added beside the merge) stays. A store whose merges skip the shards
// without a level 0 would otherwise keep every tombstone until one merge
// takes every shard at once, and every commit reads and rebuilds the
// tombstone sets whole.
void keep_hiding_tombstones(Manifest& next, const std::vector<Shard>& shards, const std::vector<StagedShard>& staged,
                            const TombstoneView& applied) {
  std::vector<const std::set<uint64_t>*> node_taken(shards.size(), nullptr), edge_taken(shards.size(), nullptr);
  std::vector<bool> merged(shards.size(), false);
  for (const StagedShard& st : staged) {
    merged[st.index] = true;
    node_taken[st.index] = &st.merged_node_ids;
    edge_taken[st.index] = &st.merged_edge_ids;
  }
  const auto held_elsewhere_node = [&](u128 id) {
    for (size_t i = 0; i < shards.size(); ++i) {
      if (holds_node(shards[i], id, merged[i] ? node_taken[i] : nullptr)) return true;
    }
    return false;
  };
  const auto held_elsewhere_edge = [&](const EdgeKey& k) {
    for (size_t i = 0; i < shards.size(); ++i) {
      if (holds_edge(shards[i], k, merged[i] ? edge_taken[i] : nullptr)) return true;
    }
    return false;
  };
  std::erase_if(next.tombstoned_node_ids, [&](u128 id) { return applied.has_node(id) && !held_elsewhere_node(id); });
  std::erase_if(next.tombstoned_edge_keys,
                [&](const EdgeKey& k) { return applied.has_edge(k) && !held_elsewhere_edge(k); });
}

std::vector<SegmentDescriptor> without_ids(const SegmentList& list, const std::set<uint64_t>& ids) {
  std::vector<SegmentDescriptor> out;
  for (const auto& d : *list) {
    if (!ids.contains(d.segment_id)) out.push_back(d);
  }
  return out;
}

void drop_merged(std::vector<NodeSegmentHandle>& segs, std::vector<SegmentDescriptor>& descs,
                 const std::set<uint64_t>& ids) {
  std::vector<NodeSegmentHandle> keep_segs;
  std::vector<SegmentDescriptor> keep_descs;
  for (size_t i = 0; i < descs.size(); ++i) {
    if (ids.contains(descs[i].segment_id)) continue;
    keep_segs.push_back(std::move(segs[i]));
    keep_descs.push_back(std::move(descs[i]));
  }
  segs = std::move(keep_segs);
  descs = std::move(keep_descs);
}

void drop_merged(std::vector<EdgeSegmentHandle>& segs, std::vector<SegmentDescriptor>& descs,
                 const std::set<uint64_t>& ids) {
  std::vector<EdgeSegmentHandle> keep_segs;
  std::vector<SegmentDescriptor> keep_descs;
  for (size_t i = 0; i < descs.size(); ++i) {
    if (ids.contains(descs[i].segment_id)) continue;
    keep_segs.push_back(std::move(segs[i]));
    keep_descs.push_back(std::move(descs[i]));
  }
  segs = std::move(keep_segs);
  descs = std::move(keep_descs);
}

uint64_t unix_millis_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

MemoryInfo system_memory_info() {
  MemoryInfo info;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long avail = ::sysconf(_SC_AVPHYS_PAGES);
  if (page > 0 && pages > 0) info.total_bytes = static_cast<uint64_t>(page) * static_cast<uint64_t>(pages);
  if (page > 0 && avail > 0) info.available_bytes = static_cast<uint64_t>(page) * static_cast<uint64_t>(avail);
  cpu_set_t set;
  CPU_ZERO(&set);
  uint32_t threads = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) threads = static_cast<uint32_t>(CPU_COUNT(&set));
  if (threads == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    threads = online > 0 ? static_cast<uint32_t>(online) : 1;
  }
  if (const auto limit = cgroup_cpu_limit()) threads = std::min(threads, *limit);
  info.hardware_threads = std::max<uint32_t>(threads, 1);
  return info;
}

size_t compaction_pool_threads(const MemoryInfo& machine, size_t chosen_shards) {
  const double gib = static_cast<double>(machine.total_bytes) * std::ldexp(1.0, -30);
  if (gib < 4.0 || machine.hardware_threads < 4 || chosen_shards < 2) return 0;
  return std::max<size_t>(machine.hardware_threads / 2, 1);
}

namespace {

// Which shards take part, and what the kept shards carry into the new
// level-1 lists; directory gathers the merged shards' entries.
struct Selection {
  std::vector<uint16_t> chosen;
  std::vector<SegmentDescriptor> l1_nodes, l1_edges;
  std::vector<NodeLocation> directory;
};

// Whether the shard's level 0 holds at least 1/l1_share of the records its
// level 1 holds (always with l1_share 0).
bool level0_share_reached(const Shard& s, uint64_t l1_share) {
  if (l1_share == 0) return true;
  uint64_t l0 = 0;
  for (const SegmentDescriptor& d : s.l0_node_descriptors) l0 += d.record_count;
  for (const SegmentDescriptor& d : s.l0_edge_descriptors) l0 += d.record_count;
  uint64_t l1 = 0;
  if (s.l1_node_descriptor) l1 += s.l1_node_descriptor->record_count;
  if (s.l1_edge_descriptor) l1 += s.l1_edge_descriptor->record_count;
  return l0 >= l1 / l1_share;
}

Selection select_shards(const std::vector<Shard>& shards, uint64_t min_l0_segments, uint64_t l1_share,
                        uint64_t enough_l0_segments) {
  Selection sel;
  for (size_t i = 0; i < shards.size(); ++i) {
    const Shard& s = shards[i];
    const auto index = static_cast<uint16_t>(i);
    const uint64_t l0_segments = s.l0_node_segments.size() + s.l0_edge_segments.size();
    if (l0_segments >= min_l0_segments &&
        (level0_share_reached(s, l1_share) || (enough_l0_segments > 0 && l0_segments >= enough_l0_segments))) {
      sel.chosen.push_back(index);
      continue;
    }
    if (s.l1_node_descriptor) sel.l1_nodes.push_back(*s.l1_node_descriptor);
    if (s.l1_edge_descriptor) sel.l1_edges.push_back(*s.l1_edge_descriptor);
  }
  return sel;
}

bool by_id(const NodeLocation& a, const NodeLocation& b) { return a.id < b.id; }

// The entries of the shards a compaction leaves as they are, sorted by id and,
// for an id in several shards, by shard and position: the directory before
// the compaction holds them already when it lists exactly each such shard's
// level-1 records, so they are taken from it rather than read from every
// kept segment and sorted again with the whole store's ids under the
// exclusive lock (a bulk load compacts often). Otherwise they are read from
// the segments.
std::vector<NodeLocation> kept_directory(const std::vector<Shard>& shards, const std::vector<uint16_t>& chosen,
                                         const std::optional<std::vector<NodeLocation>>& before) {
  std::vector<bool> merged(shards.size(), false);
  for (const uint16_t i : chosen) merged[i] = true;
  std::vector<NodeLocation> kept;
  bool usable = before.has_value();
  if (usable) {
    std::vector<uint64_t> listed(shards.size(), 0);
    for (const NodeLocation& loc : *before) {
      if (loc.shard >= shards.size()) {
        usable = false;
        break;
      }
      if (merged[loc.shard]) continue;
      const Shard& s = shards[loc.shard];
      if (!s.l1_node_segment || !s.l1_node_descriptor || s.l1_node_descriptor->segment_id != loc.segment_id) {
        usable = false;
        break;
      }
      ++listed[loc.shard];
      kept.push_back(loc);
    }
    for (size_t i = 0; usable && i < shards.size(); ++i) {
      if (merged[i]) continue;
      const Shard& s = shards[i];
      const uint64_t records = s.l1_node_segment ? s.l1_node_segment->record_count() : 0;
      usable = listed[i] == records && (records == 0 || s.l1_node_descriptor);
    }
  }
  if (usable) {
    for (auto run = kept.begin(); run != kept.end();) {
      const auto end = std::find_if(run, kept.end(), [&](const NodeLocation& l) { return l.id != run->id; });
      if (end - run > 1) {
        std::sort(run, end, [](const NodeLocation& a, const NodeLocation& b) {
          return a.shard != b.shard ? a.shard < b.shard : a.index < b.index;
        });
      }
      run = end;
    }
    return kept;
  }
  kept.clear();
  for (size_t i = 0; i < shards.size(); ++i) {
    const Shard& s = shards[i];
    if (merged[i] || !s.l1_node_segment) continue;
    append_directory(*s.l1_node_segment, s.l1_node_descriptor ? s.l1_node_descriptor->segment_id : 0,
                     static_cast<uint16_t>(i), kept);
  }
  std::stable_sort(kept.begin(), kept.end(), by_id);
  return kept;
}

// Runs job(k) for each k < count on up to `threads` threads that run below
// every other thread of the machine (sched::become_background_thread), so
// that a merge beside other work takes only the processors that work leaves;
// the pool's workers would keep their priority for the work after it. Each
// thread runs the data-parallel work its jobs start itself. Jobs no thread
// took (none could be started) run on the caller.
template <class Job>
GraphStatus run_below_requests(size_t count, size_t threads, std::string_view what, const Job& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_mu;
  const auto take_jobs = [&] {
    try {
      tbb::task_arena alone(1);
      alone.execute([&] {
        for (size_t k = next++; k < count; k = next++) job(k);
      });
    } catch (const std::exception& e) {
      std::lock_guard lock(failure_mu);
      if (!failed.exchange(true)) failure = e.what();
    }
  };
  std::vector<std::thread> workers;
  for (size_t t = 0; t < std::min(threads, count); ++t) {
    try {
      workers.emplace_back([&] {
        sched::become_background_thread();
        take_jobs();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  for (std::thread& w : workers) w.join();
  if (next.load() < count) take_jobs();
  if (failed.load()) return common::fail(GraphError::compaction(fmt::format("{} worker failed: {}", what, failure)));
  return {};
}

// Runs job(k) for each k < count: one after the other on the process-wide
// pool, or all at once on a pool built for this call. `what` names the work
// in the error of a pool that fails.
// With `below`, the jobs run on threads of their own at the background
// priority instead (as many as the pool would have, at least one), each
// running what its job hands the pool itself.
template <class Job>
GraphStatus run_on_pool(size_t count, std::string_view what, const Job& job, bool below = false) {
  // The jobs hand work to the data-parallel pool, whose workers take the
  // processors of the thread that starts them.
  const sched::EveryProcessor every;
  const size_t pool_threads = compaction_pool_threads(system_memory_info(), count);
  if (below) return run_below_requests(count, std::max<size_t>(pool_threads, 1), what, job);
  if (pool_threads == 0) {
    for (size_t k = 0; k < count; ++k) job(k);
    return {};
  }
  try {
    tbb::task_arena arena(static_cast<int>(pool_threads));
    arena.execute([&] { tbb::parallel_for(size_t{0}, count, job); });
  } catch (const std::exception& e) {
    return common::fail(GraphError::compaction(fmt::format("{} worker pool failed: {}", what, e.what())));
  }
  return {};
}

using JobResults = std::vector<std::optional<GraphResult<ShardCompactionOutput>>>;

// Runs the jobs of the chosen shards (run_on_pool). A job that has not begun
// when `stopped` is set is left out: its result stays empty.
GraphResult<JobResults> run_jobs(const std::vector<Shard>& shards, const CrossShardKeys& cross_shard,
                                 const std::vector<uint16_t>& chosen, uint64_t first_id, bool with_indexes,
                                 const std::vector<bool>& indexed, bool below, const std::atomic<bool>& stopped) {
  JobResults results(chosen.size());
  // A job frees its merge tables and segment images when it ends, in the
  // heap of its worker; the next jobs run on other workers and heaps, so
  // that memory stayed resident until the compaction was over (in the one
  // that ends a full run over 10,000 files, the resident memory grew by
  // about 550 MiB while what the jobs held grew by about 120 MiB). It goes
  // back while the other jobs run.
  const auto job = [&](size_t k) {
    if (stopped.load(std::memory_order_acquire)) return;
    results[k].emplace(
        run_job(shards, cross_shard, chosen[k], JobIds::of(first_id, k), with_indexes, indexed[chosen[k]]));
    return_free_heap_pages_soon();
  };
  TRY(run_on_pool(chosen.size(), "compaction", job, below));
  return results;
}

// Takes over the new level-1 segments of one job and the indexes it built.
StagedShard stage_output(uint16_t index, ShardCompactionOutput out, Selection& sel,
                                      CompactionStats& stats, std::vector<fs::path>& written) {
  StagedShard st;
  st.index = index;
  st.merged_node_ids = std::move(out.merged_node_ids);
  st.merged_edge_ids = std::move(out.merged_edge_ids);
  written.insert(written.end(), out.written.begin(), out.written.end());
  st.keeps_nodes = out.keeps_nodes;
  st.keeps_edges = out.keeps_edges;
  if (out.keeps_nodes) {
    sel.l1_nodes.push_back(*out.node_descriptor);
    stats.l1_node_records += out.node_descriptor->record_count;
  }
  if (out.keeps_edges) {
    sel.l1_edges.push_back(*out.edge_descriptor);
    stats.l1_edge_records += out.edge_descriptor->record_count;
  }
  if (out.node_segment) {
    st.node_segment = std::move(out.node_segment);
    st.node_descriptor = std::move(out.node_descriptor);
    st.type_index = std::move(out.indexes.type_index);
    st.file_index = std::move(out.indexes.file_index);
    st.name_index = std::move(out.indexes.name_index);
    st.token_index = std::move(out.indexes.token_index);
    sel.directory.insert(sel.directory.end(), out.directory.begin(), out.directory.end());
    sel.l1_nodes.push_back(*st.node_descriptor);
    stats.l1_node_records += st.node_descriptor->record_count;
  }
  if (out.edge_segment) {
    st.edge_segment = std::move(out.edge_segment);
    st.edge_descriptor = std::move(out.edge_descriptor);
    sel.l1_edges.push_back(*st.edge_descriptor);
    stats.l1_edge_records += st.edge_descriptor->record_count;
  }
  stats.tombstones_purged += out.tombstone_count;
  stats.compacted_shards.push_back(index);
  return st;
}

// The next manifest: exactly the merged level-0 segments leave it (a segment
// another writer added meanwhile stays listed), the level-1 lists are
// replaced, and the tombstones the merge applied go once nothing outside it
// holds their keys (only when every shard's view held every one).
GraphResult<Manifest> next_manifest(const ManifestStore& manifest_store, const std::vector<Shard>& shards,
                                    const std::vector<StagedShard>& staged, Selection& sel,
                                    const TombstoneView* applied) {
  std::set<uint64_t> merged_nodes, merged_edges;
  for (const StagedShard& st : staged) {
    merged_nodes.insert(st.merged_node_ids.begin(), st.merged_node_ids.end());
    merged_edges.insert(st.merged_edge_ids.begin(), st.merged_edge_ids.end());
  }
  const Manifest& current = manifest_store.manifest;
  TRY_ASSIGN(Manifest next, Manifest::next_version(current, without_ids(current.node_segments, merged_nodes),
                                                   without_ids(current.edge_segments, merged_edges), std::nullopt));
  next.l1_node_segments = make_segment_list(std::move(sel.l1_nodes));
  next.l1_edge_segments = make_segment_list(std::move(sel.l1_edges));
  next.last_compaction = CompactionInfo{next.version, unix_millis_now(), static_cast<uint32_t>(staged.size())};
  if (applied) keep_hiding_tombstones(next, shards, staged, *applied);
  return next;
}

void install(Shard& shard, StagedShard st, std::shared_ptr<const TombstoneView> view) {
  if (st.keeps_nodes) {
    st.node_segment = shard.l1_node_segment;
    st.node_descriptor = shard.l1_node_descriptor;
    st.type_index = std::move(shard.l1_type_index);
    st.file_index = std::move(shard.l1_file_index);
    st.name_index = std::move(shard.l1_name_index);
    st.token_index = std::move(shard.l1_token_index);
  }
  if (st.keeps_edges) {
    st.edge_segment = shard.l1_edge_segment;
    st.edge_descriptor = shard.l1_edge_descriptor;
  }
  shard.assemble(std::move(st.node_segment), std::move(st.node_descriptor), std::move(st.edge_segment),
                 std::move(st.edge_descriptor));
  shard.l1_type_index = std::move(st.type_index);
  shard.l1_file_index = std::move(st.file_index);
  shard.l1_name_index = std::move(st.name_index);
  shard.l1_token_index = std::move(st.token_index);
  drop_merged(shard.l0_node_segments, shard.l0_node_descriptors, st.merged_node_ids);
  drop_merged(shard.l0_edge_segments, shard.l0_edge_descriptors, st.merged_edge_ids);
  // The merge applied this shard's view; what stays in force is the new
  // manifest's (empty once every shard applied every tombstone).
  shard.tombstones = std::move(view);
}

}  // namespace

// What a compaction took from the store when it was planned, and what its
// merge made of it. The copies of the shards hold their segments, level-1
// parts and tombstone views only (handles and shared views: cheap to take,
// and the live shards may change beside the merge).
struct CompactionPlan::Work {
  std::chrono::steady_clock::time_point started;
  std::vector<Shard> shards;
  std::vector<bool> indexed;  // by shard: its level-1 nodes had their indexes
  CrossShardKeys cross_shard;
  std::optional<std::vector<NodeLocation>> directory_before;
  Selection sel;
  uint64_t first_id = 0;
  // The manifest's tombstones when every shard's view held them all (the
  // merge then applied each one), else null.
  std::shared_ptr<const TombstoneView> applied;
  bool merged = false;
  bool with_indexes = true;
  bool below_requests = false;
  // Set by stop(), from any thread: the merge starts no more jobs.
  std::atomic<bool> stopped{false};
  std::optional<GraphError> error;
  std::vector<StagedShard> staged;
  std::vector<fs::path> written;
  CompactionStats stats;
  std::optional<std::vector<NodeLocation>> directory_after;
};

CompactionPlan::CompactionPlan() : work_(std::make_unique<Work>()) {}
CompactionPlan::~CompactionPlan() = default;

bool CompactionPlan::empty() const { return work_->sel.chosen.empty(); }

const std::vector<uint16_t>& CompactionPlan::chosen() const { return work_->sel.chosen; }

uint64_t CompactionPlan::input_records() const {
  uint64_t n = 0;
  for (const uint16_t i : work_->sel.chosen) {
    const Shard& s = work_->shards[i];
    for (const SegmentDescriptor& d : s.l0_node_descriptors) n += d.record_count;
    for (const SegmentDescriptor& d : s.l0_edge_descriptors) n += d.record_count;
    if (s.l1_node_descriptor) n += s.l1_node_descriptor->record_count;
    if (s.l1_edge_descriptor) n += s.l1_edge_descriptor->record_count;
  }
  return n;
}

void CompactionPlan::merge() {
  Work& w = *work_;
  if (w.merged) return;
  w.merged = true;
  if (w.sel.chosen.empty()) return;
  // A shard whose level-1 nodes stay keeps its directory entries too.
  std::vector<uint16_t> nodes_merged;
  for (const uint16_t i : w.sel.chosen) {
    if (!keeps_level1(w.shards[i], SegmentType::Nodes, w.with_indexes, w.indexed[i])) nodes_merged.push_back(i);
  }
  const std::vector<NodeLocation> kept = kept_directory(w.shards, nodes_merged, w.directory_before);
  w.directory_before.reset();
  for (const uint16_t i : w.sel.chosen) read_ahead(w.shards[i]);
  auto results = run_jobs(w.shards, w.cross_shard, w.sel.chosen, w.first_id, w.with_indexes, w.indexed,
                          w.below_requests, w.stopped);
  if (!results.ok()) {
    w.error = std::move(results).error();
    return;
  }
  for (size_t k = 0; k < w.sel.chosen.size(); ++k) {
    std::optional<GraphResult<ShardCompactionOutput>>& out = results.value()[k];
    if (!out) {
      // Left out by stop(): the plan installs nothing.
      if (!w.error) w.error = GraphError::compaction("merge stopped before every chosen shard was merged");
      continue;
    }
    if (!out->ok()) {
      // The jobs that did write keep their files listed for abandon().
      if (!w.error) w.error = std::move(*out).error();
      continue;
    }
    w.staged.push_back(stage_output(w.sel.chosen[k], std::move(*out).value(), w.sel, w.stats, w.written));
  }
  if (w.error || w.staged.empty()) return;
  if (!kept.empty() || !w.sel.directory.empty()) {
    // The kept shards' entries come first among those of one id, then the
    // merged shards' in the order of their jobs, as one stable sort of both
    // in that order would place them.
    std::stable_sort(w.sel.directory.begin(), w.sel.directory.end(), by_id);
    std::vector<NodeLocation> directory;
    directory.reserve(kept.size() + w.sel.directory.size());
    std::merge(kept.begin(), kept.end(), w.sel.directory.begin(), w.sel.directory.end(),
               std::back_inserter(directory), by_id);
    w.directory_after = std::move(directory);
  }
  w.sel.directory = {};
}

void CompactionPlan::leave_out_indexes() { work_->with_indexes = false; }

void CompactionPlan::merge_below_requests() { work_->below_requests = true; }

void CompactionPlan::stop() { work_->stopped.store(true, std::memory_order_release); }

void CompactionPlan::abandon() {
  Work& w = *work_;
  // No manifest names these files: removing them now spares the next
  // collection (a failure leaves them to it).
  w.staged.clear();
  for (const fs::path& path : w.written) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  w.written.clear();
}

void CompactionPlan::disown() {
  Work& w = *work_;
  w.staged.clear();
  w.written.clear();
}

namespace {

std::optional<uint64_t> id_of(const std::optional<SegmentDescriptor>& d) {
  return d ? std::optional<uint64_t>(d->segment_id) : std::nullopt;
}

// A copy of the parts of live that a merge reads.
Shard segments_of(const Shard& live) {
  Shard s = Shard::empty(live.shard_id, live.dir);
  s.l0_node_segments = live.l0_node_segments;
  s.l0_node_descriptors = live.l0_node_descriptors;
  s.l0_edge_segments = live.l0_edge_segments;
  s.l0_edge_descriptors = live.l0_edge_descriptors;
  s.l1_node_segment = live.l1_node_segment;
  s.l1_node_descriptor = live.l1_node_descriptor;
  s.l1_edge_segment = live.l1_edge_segment;
  s.l1_edge_descriptor = live.l1_edge_descriptor;
  s.tombstones = live.tombstones;
  return s;
}

bool holds_every(const std::vector<SegmentDescriptor>& live, const std::set<uint64_t>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](uint64_t id) {
    return std::any_of(live.begin(), live.end(), [id](const SegmentDescriptor& d) { return d.segment_id == id; });
  });
}

// Whether the store still holds what the plan merged: the same level-1
// segments in every shard (so no other compaction ran since, and the level-1
// directory is the one the merge extended) and every merged level-0 segment.
bool still_fits(const std::vector<Shard>& live, const std::vector<Shard>& planned,
                const std::vector<StagedShard>& staged) {
  if (live.size() != planned.size()) return false;
  for (size_t i = 0; i < live.size(); ++i) {
    if (id_of(live[i].l1_node_descriptor) != id_of(planned[i].l1_node_descriptor) ||
        id_of(live[i].l1_edge_descriptor) != id_of(planned[i].l1_edge_descriptor)) {
      return false;
    }
  }
  return std::all_of(staged.begin(), staged.end(), [&](const StagedShard& st) {
    return holds_every(live[st.index].l0_node_descriptors, st.merged_node_ids) &&
           holds_every(live[st.index].l0_edge_descriptors, st.merged_edge_ids);
  });
}

}  // namespace

std::unique_ptr<CompactionPlan> MultiShardStore::plan_compaction(ManifestStore& manifest_store,
                                                                 uint64_t min_l0_segments, uint64_t l1_share,
                                                                 uint64_t enough_l0_segments) {
  auto plan = std::unique_ptr<CompactionPlan>(new CompactionPlan());
  CompactionPlan::Work& w = *plan->work_;
  w.started = std::chrono::steady_clock::now();
  w.sel = select_shards(shards, min_l0_segments, l1_share, enough_l0_segments);
  if (w.sel.chosen.empty()) return plan;
  w.shards.reserve(shards.size());
  for (const Shard& s : shards) {
    w.shards.push_back(segments_of(s));
    w.indexed.push_back(s.l1_type_index.has_value());
  }
  w.cross_shard = cross_shard;
  w.directory_before = l1_node_directory;
  w.first_id = manifest_store.next_segment_id.fetch_add(2 * w.sel.chosen.size());
  if (views_hold_all(shards, manifest_store.manifest)) w.applied = manifest_store.tombstones;
  return plan;
}

GraphResult<std::optional<CompactionStats>> MultiShardStore::install_compaction(ManifestStore& manifest_store,
                                                                                CompactionPlan& plan) {
  CompactionPlan::Work& w = *plan.work_;
  auto finish = [&] {
    w.stats.duration_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - w.started).count());
  };
  plan.merge();
  if (w.error) {
    plan.abandon();
    return common::fail(*w.error);
  }
  if (w.staged.empty()) {
    finish();
    return std::optional<CompactionStats>(w.stats);
  }
  if (!still_fits(shards, w.shards, w.staged)) {
    plan.abandon();
    return std::optional<CompactionStats>();
  }
  if (wants_sync(manifest_store)) TRY(sync_segment_files(w.written));

  TRY_ASSIGN(Manifest next, next_manifest(manifest_store, shards, w.staged, w.sel, w.applied.get()));
  const uint64_t version = next.version;
  const GraphStatus committed = manifest_store.commit_manifest(std::move(next));
  if (!published(manifest_store, version)) return common::fail(committed.error());

  // The segments the new version no longer lists: the merged level-0 ones
  // and the level-1 ones replaced.
  std::vector<uint64_t> replaced;
  for (StagedShard& st : w.staged) {
    const Shard& shard = shards[st.index];
    replaced.insert(replaced.end(), st.merged_node_ids.begin(), st.merged_node_ids.end());
    replaced.insert(replaced.end(), st.merged_edge_ids.begin(), st.merged_edge_ids.end());
    if (st.node_segment && shard.l1_node_descriptor) replaced.push_back(shard.l1_node_descriptor->segment_id);
    if (st.edge_segment && shard.l1_edge_descriptor) replaced.push_back(shard.l1_edge_descriptor->segment_id);
    // Readers resolve the new segments through the cache: handing them the
    // ones just opened keeps a second parsed copy (filters, string tables,
    // lookups) of each out of memory.
    if (db_dir) {
      if (st.node_segment) segment_cache->insert_node_segment(st.node_descriptor->segment_id, st.node_segment);
      if (st.edge_segment) segment_cache->insert_edge_segment(st.edge_descriptor->segment_id, st.edge_segment);
    }
    install(shards[st.index], std::move(st), manifest_store.tombstones);
  }
  // Their files stay until garbage collection (an older pinned version may
  // still name them, and a reader of it opens them again), but the cache
  // lets them go now: the merge read every page of them, and a bulk load
  // that compacts many times without collecting would otherwise keep every
  // earlier level-1 segment mapped. Readers holding a handle keep theirs.
  if (db_dir) segment_cache->forget(replaced);
  // With every record of the store merged into one level-1 segment per
  // shard, no key has records in two shards any more. A shard this merge
  // left out keeps its level 1 as it was, older records of moved keys
  // included, unless it has none.
  // A level 1 kept as it was holds records of moved keys only when keys of
  // its kind were noted in two shards since the merge that wrote it.
  const bool nodes_noted = w.cross_shard.unknown || !w.cross_shard.node_ids.empty();
  const bool edges_noted = w.cross_shard.unknown || !w.cross_shard.edge_sources.empty();
  std::vector<bool> merged(shards.size(), false);
  for (const StagedShard& st : w.staged) {
    merged[st.index] = !(st.keeps_nodes && nodes_noted) && !(st.keeps_edges && edges_noted);
  }
  bool single = true;
  for (size_t i = 0; i < shards.size() && single; ++i) {
    const Shard& s = shards[i];
    single = s.l0_node_segments.empty() && s.l0_edge_segments.empty() && s.node_buffer.empty() &&
             s.edge_buffer.empty() && (merged[i] || (!s.l1_node_segment && !s.l1_edge_segment));
  }
  if (single) cross_shard.reset();
  if (w.directory_after) l1_node_directory = std::move(w.directory_after);
  w.staged.clear();
  w.written.clear();
  finish();
  if (!committed.ok()) return common::fail(committed.error());
  return std::optional<CompactionStats>(w.stats);
}

GraphStatus MultiShardStore::build_missing_level1_indexes() {
  std::vector<uint16_t> lacking;
  for (size_t i = 0; i < shards.size(); ++i) {
    const Shard& s = shards[i];
    if (s.l1_node_segment && s.l1_node_descriptor && !s.l1_type_index) lacking.push_back(static_cast<uint16_t>(i));
  }
  if (lacking.empty()) return {};
  std::vector<std::optional<GraphResult<BuiltIndexes>>> built(lacking.size());
  const auto job = [&](size_t k) {
    const Shard& s = shards[lacking[k]];
    BuiltIndexes indexes;
    GraphStatus status = build_indexes(indexes, *s.l1_node_segment, s.l1_node_descriptor->segment_id, lacking[k]);
    if (status.ok()) {
      built[k].emplace(std::move(indexes));
    } else {
      built[k].emplace(common::fail(std::move(status).error()));
    }
    return_free_heap_pages_soon();
  };
  TRY(run_on_pool(lacking.size(), "index", job));
  std::optional<GraphError> first_error;
  for (size_t k = 0; k < lacking.size(); ++k) {
    if (!built[k] || !built[k]->ok()) {
      if (!first_error && built[k]) first_error = std::move(*built[k]).error();
      continue;
    }
    BuiltIndexes& indexes = built[k]->value();
    Shard& s = shards[lacking[k]];
    s.l1_type_index = std::move(indexes.type_index);
    s.l1_file_index = std::move(indexes.file_index);
    s.l1_name_index = std::move(indexes.name_index);
    s.l1_token_index = std::move(indexes.token_index);
  }
  if (first_error) return common::fail(std::move(*first_error));
  return {};
}

GraphResult<CompactionStats> MultiShardStore::compact(ManifestStore& manifest_store, uint64_t min_l0_segments,
                                                      uint64_t l1_share, uint64_t enough_l0_segments) {
  const std::unique_ptr<CompactionPlan> plan =
      plan_compaction(manifest_store, min_l0_segments, l1_share, enough_l0_segments);
  TRY_ASSIGN(std::optional<CompactionStats> stats, install_compaction(manifest_store, *plan));
  // Nothing changes between the plan and its install here.
  if (!stats) return common::fail(GraphError::compaction("compaction: the store changed under its merge"));
  return *stats;
}

}  // namespace quor::storage
