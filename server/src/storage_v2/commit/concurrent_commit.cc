#include "storage_v2/commit/concurrent_commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/shard/multi_shard_flush.h"
#include "storage_v2/commit/multi_shard_publish.h"
#include "storage_v2/commit/node_change_count.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_id_set.h"
#include "storage_v2/shard/routing.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnrichmentPrefix = "__enrichment__/";

bool is_enrichment_file(std::string_view path) { return path.starts_with(kEnrichmentPrefix); }

// A read snapshot of the published version whose version stays pinned until
// the object goes away, so that no collection removes what it lists. Taken
// without the engine mutex, which a group-commit pass holds through its file
// work: the preparation of a commit runs beside the pass.
class PinnedSnapshot {
 public:
  explicit PinnedSnapshot(EngineState engine) {
    const ManifestStore& ms = engine.manifest_store;
    const std::shared_ptr<const ManifestStore::Published> state = ms.published();
    pins_ = state->pins;
    pins_->pin(state->version);
    snapshot_.node_segments = state->node_segments;
    snapshot_.edge_segments = state->edge_segments;
    snapshot_.l1_node_segments = state->l1_node_segments;
    snapshot_.l1_edge_segments = state->l1_edge_segments;
    snapshot_.tombstones = state->tombstones;
    snapshot_.version = state->version;
    skip_sync_ = !wants_sync(ms);
  }
  ~PinnedSnapshot() { pins_->unpin(snapshot_.version); }
  PinnedSnapshot(const PinnedSnapshot&) = delete;
  PinnedSnapshot& operator=(const PinnedSnapshot&) = delete;

  const ReadSnapshot& snapshot() const { return snapshot_; }
  bool skip_sync() const { return skip_sync_; }

 private:
  ReadSnapshot snapshot_;
  std::shared_ptr<VersionPins> pins_;
  bool skip_sync_ = false;
};

// Counts the call in commits_in_flight while it lives.
class InFlight {
 public:
  explicit InFlight(CommitCounters& counters) : counters_(counters) {
    const uint64_t now = ++counters_.commits_in_flight;
    uint64_t peak = counters_.peak_commits_in_flight.load();
    while (peak < now && !counters_.peak_commits_in_flight.compare_exchange_weak(peak, now)) {
    }
  }
  ~InFlight() { --counters_.commits_in_flight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  CommitCounters& counters_;
};

using OldNodes = std::unordered_map<u128, NodeRecord, common::U128Hash>;

GraphResult<OldNodes> find_old_nodes(const SegmentSource& source, const ReadSnapshot& snapshot,
                                     const std::vector<std::string>& changed_files) {
  // One pass over the node segments for all the files, instead of one per
  // file (a commit of the directory tree names every folder).
  OldNodes old;
  TRY_ASSIGN(std::vector<NodeRecord> records, read_snapshot::nodes_of_files(source, snapshot, changed_files));
  for (NodeRecord& r : records) {
    const u128 id = r.id;
    old.insert_or_assign(id, std::move(r));
  }
  return old;
}

struct NodeTombstones {
  std::vector<u128> ids;
  NodeIdSet normal;
  NodeIdSet enrichment;
};

NodeTombstones node_tombstones(const OldNodes& old, const std::vector<std::string>& protected_types,
                               CommitPlacement& placement) {
  NodeTombstones t;
  for (const auto& [id, rec] : old) {
    if (std::find(protected_types.begin(), protected_types.end(), rec.node_type) != protected_types.end()) continue;
    t.ids.push_back(id);
    (is_enrichment_file(rec.file) ? t.enrichment : t.normal).insert(id);
    placement.removed_file_nodes.emplace_back(rec.file, id);
  }
  return t;
}

// The edges that go with the tombstoned nodes and the enrichment files, from
// the snapshot's edge segments only, each key once.
std::vector<EdgeKey> edge_tombstones(const MultiShardStore& store, const ReadSnapshot& snapshot,
                                     const NodeTombstones& nodes, const std::vector<std::string>& changed_files) {
  std::vector<EdgeKey> keys;
  const auto scan = [&](const EdgeSegmentProbe& probe) {
    store.scan_edge_segments(*snapshot.edge_segments, *snapshot.l1_edge_segments, probe);
  };
  if (!nodes.normal.empty())
    scan([&](const EdgeSegment& s) { keys_from_sources(s, nodes.normal, /*skip_file_context=*/true, keys); });
  if (!nodes.enrichment.empty())
    scan([&](const EdgeSegment& s) { keys_from_sources(s, nodes.enrichment, /*skip_file_context=*/false, keys); });
  for (const std::string& f : changed_files) {
    if (is_enrichment_file(f)) scan([&](const EdgeSegment& s) { keys_with_file_context(s, f, keys); });
  }
  // A key that older segments hold as well is found once per segment: it is
  // one edge, counted and tombstoned once.
  std::unordered_set<EdgeKey, EdgeKeyHash> seen;
  seen.reserve(keys.size());
  std::erase_if(keys, [&](const EdgeKey& k) { return !seen.insert(k).second; });
  return keys;
}

// The positions of a shard's list by record identity, in one flat table
// sized for the records the list will hold (linear probing, at most half
// full; a slot holds a list index plus one, 0 when free), so that finding a
// record named twice costs neither a node allocation nor a copy of its key.
class LatestPositions {
 public:
  explicit LatestPositions(size_t expected = 0) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, 0);
  }

  // Appends a record to list; a record the list already holds (same(held,
  // record)) is replaced in place instead. Readers take the first record of
  // an id in a segment, so only the later record of a batch may be written,
  // as the serial commit's buffers keep it. The list must hold no more
  // records than the table was sized for. The record is moved once, into
  // its place: a node record is five strings, and every record of a commit
  // passes here.
  template <class Record, class Same>
  void append_latest(std::vector<Record>& list, size_t hash, Record&& record, Same same) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        list.push_back(std::move(record));
        slots_[i] = list.size();
        return;
      }
      Record& held = list[slots_[i] - 1];
      if (same(held, record)) {
        held = std::move(record);
        return;
      }
    }
  }

  // The same for a list kept in place at the front of records: the first
  // `kept` records are the list, and records[from] (from >= kept, every
  // record before it already placed) joins it at records[kept] or replaces
  // the record it names again.
  template <class Record, class Same>
  void keep_latest(std::vector<Record>& records, size_t& kept, size_t from, size_t hash, Same same) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        if (kept != from) records[kept] = std::move(records[from]);
        slots_[i] = ++kept;
        return;
      }
      Record& held = records[slots_[i] - 1];
      if (same(held, records[from])) {
        held = std::move(records[from]);
        return;
      }
    }
  }

 private:
  std::vector<size_t> slots_;
};

// Distributes records over the shards' lists, each record named twice kept
// as its later one at the place of its first (shard_of(i): the shard of
// records[i], none for a record that goes nowhere; per_shard: how many
// records each shard receives). The shard that receives the most keeps the
// records' own vector, compacted in place; the others get lists of their
// own. A commit's records mostly go to one or two shards, and a list of
// thousands of fresh records is hundreds of fresh pages, each faulted in
// (about 11 us apiece on the benchmark machines, 0.7 ms for the edge list of
// a commit of 3,000 edges).
template <class Record, class ShardOf, class Hash, class Same>
void distribute(std::vector<Record> records, const std::vector<size_t>& per_shard, ShardOf shard_of, Hash hash,
                Same same, std::vector<std::vector<Record>>& lists) {
  const size_t shards = per_shard.size();
  const size_t in_place =
      static_cast<size_t>(std::max_element(per_shard.begin(), per_shard.end()) - per_shard.begin());
  std::vector<LatestPositions> positions(shards);
  for (size_t s = 0; s < shards; ++s) {
    positions[s] = LatestPositions(per_shard[s]);
    if (s != in_place) lists[s].reserve(per_shard[s]);
  }
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::optional<uint16_t> s = shard_of(i);
    if (!s) continue;
    const size_t h = hash(records[i]);
    if (*s == in_place) {
      positions[*s].keep_latest(records, kept, i, h, same);
    } else {
      positions[*s].append_latest(lists[*s], h, std::move(records[i]), same);
    }
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
  lists[in_place] = std::move(records);
}

// The node lists of a commit by shard, and each routed node's shard (its
// edges mostly start at nodes of the same batch).
struct RoutedNodes {
  std::vector<std::vector<NodeRecord>> lists;  // by shard, input order
  NodeShardMap shard_of;
};

// Each record's shard is found first, so that every shard's list and
// position map is sized once instead of growing record by record.
RoutedNodes route_nodes(const MultiShardStore& store, std::vector<NodeRecord> nodes, CommitPlacement& placement) {
  RoutedNodes routed;
  const size_t shards = store.shard_count();
  routed.lists.resize(shards);
  routed.shard_of.reserve(nodes.size());
  std::vector<uint16_t> node_shard(nodes.size());
  std::vector<size_t> per_shard(shards, 0);
  placement.node_shards.reserve(placement.node_shards.size() + nodes.size());
  // A file's nodes come together: its shard (a hash of its directory) is
  // computed once for each run of them.
  const std::string* last_file = nullptr;
  uint16_t last_shard = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeRecord& n = nodes[i];
    if (!last_file || *last_file != n.file) {
      last_file = &n.file;
      last_shard = store.planner.shard_for_file(n.file);
      placement.file_nodes.emplace_back(n.file, std::vector<u128>{});
    }
    placement.file_nodes.back().second.push_back(n.id);
    const uint16_t s = last_shard;
    node_shard[i] = s;
    ++per_shard[s];
    routed.shard_of[n.id] = s;
    placement.node_shards.emplace_back(n.id, s);
  }
  distribute(
      std::move(nodes), per_shard, [&](size_t i) { return std::optional<uint16_t>(node_shard[i]); },
      [](const NodeRecord& n) { return common::U128Hash{}(n.id); },
      [](const NodeRecord& a, const NodeRecord& b) { return a.id == b.id; }, routed.lists);
  return routed;
}

// An edge goes to the shard of the file its context names, else to its
// source node's: one of the batch, else the snapshot's.
GraphResult<std::vector<std::vector<EdgeRecord>>> route_edges(const MultiShardStore& store,
                                                               const SegmentSource& source,
                                                               const ReadSnapshot& snapshot,
                                                               std::vector<EdgeRecord> edges,
                                                               const NodeShardMap& node_shards,
                                                               CommitPlacement& placement) {
  const size_t shards = store.shard_count();
  std::vector<std::vector<EdgeRecord>> lists(shards);
  std::vector<size_t> per_shard(shards, 0);
  std::vector<std::optional<uint16_t>> edge_shard(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const EdgeRecord& e = edges[i];
    std::optional<uint16_t> s;
    if (const auto fc = file_context_from_metadata(e.metadata)) {
      s = store.planner.shard_for_file(*fc);
      placement.edge_shards.emplace_back(e.src, *s);
    } else if (const auto it = node_shards.find(e.src); it != node_shards.end()) {
      s = it->second;
    } else {
      TRY_ASSIGN(const std::optional<NodeRecord> src, read_snapshot::node_by_id(source, snapshot, e.src));
      if (src) s = store.planner.shard_for_file(src->file);
    }
    edge_shard[i] = s;
    if (s) {
      ++per_shard[*s];
    } else {
      ++placement.unroutable_edges;
    }
  }
  distribute(
      std::move(edges), per_shard, [&](size_t i) { return edge_shard[i]; },
      [](const EdgeRecord& e) { return EdgeKeyHash::of(e.src, e.dst, e.edge_type); },
      [](const EdgeRecord& a, const EdgeRecord& b) {
        return a.src == b.src && a.dst == b.dst && a.edge_type == b.edge_type;
      },
      lists);
  return lists;
}

// The records of a batch that the snapshot already holds exactly as sent.
// Writing them again would change nothing that a read returns, yet it would
// cost their segment bytes and put them among the keys written since any
// earlier version, which the derive deltas and the carried counts then look
// up one by one; a run re-sending a whole folder tree would rewrite it each
// time. So they are left out of the written segments, and a tombstone the
// commit would lay on one of them (a node of a changed file, an edge of such
// a node) is not laid either: the record stays live as it is. The edges are
// found as keys:
using EdgeKeySet = std::unordered_set<EdgeKey, EdgeKeyHash>;

// The nodes of a commit that the snapshot holds as sent, and the ids of all
// that it sends (its edges ask whether their source is sent changed).
struct UnchangedNodes {
  NodeIdSet same;
  read_snapshot_detail::FlatIdSet sent;
};

// A node counts when its live record in the snapshot equals the one sent:
// looked up among the old nodes of the changed files, or by id when the sent
// file is not a changed one (a node of a changed file that is not among the
// old ones has no live record of that file).
GraphResult<UnchangedNodes> find_unchanged_nodes(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                 const OldNodes& old, const std::vector<std::string>& changed_files,
                                                 const std::vector<std::vector<NodeRecord>>& routed) {
  const std::unordered_set<std::string_view> changed(changed_files.begin(), changed_files.end());
  size_t nodes = 0;
  for (const std::vector<NodeRecord>& list : routed) nodes += list.size();
  // Flat: a commit sends thousands of nodes, each one allocation in a
  // node-based set.
  UnchangedNodes out{{}, read_snapshot_detail::FlatIdSet(nodes)};
  std::vector<const NodeRecord*> elsewhere;
  for (const std::vector<NodeRecord>& list : routed) {
    for (const NodeRecord& n : list) {
      out.sent.insert(n.id);
      if (const auto it = old.find(n.id); it != old.end()) {
        if (it->second == n) out.same.insert(n.id);
      } else if (!changed.contains(n.file)) {
        elsewhere.push_back(&n);
      }
    }
  }
  if (!elsewhere.empty()) {
    std::vector<u128> ids;
    ids.reserve(elsewhere.size());
    for (const NodeRecord* n : elsewhere) ids.push_back(n->id);
    TRY_ASSIGN(const std::vector<std::optional<NodeRecord>> stored, read_snapshot::nodes_by_id(source, snapshot, ids));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (stored[i] && *stored[i] == *elsewhere[i]) out.same.insert(ids[i]);
    }
  }
  return out;
}

// An edge counts when it carries no file context, its live record equals the
// one sent and its source is not sent changed: a changed node's edges are
// written with it (so they follow the node to its shard), and they are seldom
// the same when it is not.
GraphResult<EdgeKeySet> find_unchanged_edges(
    const SegmentSource& source, const ReadSnapshot& snapshot, const UnchangedNodes& nodes,
    const std::vector<std::vector<EdgeRecord>>& routed) {
  EdgeKeySet same;
  std::vector<std::pair<EdgeKey, const EdgeRecord*>> candidates;
  NodeIdSet sources;
  for (const std::vector<EdgeRecord>& list : routed) {
    for (const EdgeRecord& e : list) {
      if (file_context_from_metadata(e.metadata)) continue;
      if (nodes.sent.contains(e.src) && !nodes.same.contains(e.src)) continue;
      sources.insert(e.src);
      EdgeKey key{e.src, e.dst, e.edge_type};
      candidates.emplace_back(std::move(key), &e);
    }
  }
  if (candidates.empty()) return same;
  std::unordered_map<EdgeKey, std::string, EdgeKeyHash> live;
  for (const u128 src : sources) {
    TRY_ASSIGN(std::vector<EdgeRecord> edges, read_snapshot::edges_by_src(source, snapshot, src));
    for (EdgeRecord& r : edges) live.emplace(EdgeKey{r.src, r.dst, std::move(r.edge_type)}, std::move(r.metadata));
  }
  for (auto& [key, e] : candidates) {
    const auto it = live.find(key);
    if (it != live.end() && it->second == e->metadata) same.insert(std::move(key));
  }
  return same;
}

// Takes the unchanged records out of the routed lists. The placement keeps
// them: filing a node again where it is changes nothing.
void drop_unchanged(std::vector<std::vector<NodeRecord>>& routed, const NodeIdSet& same) {
  if (same.empty()) return;
  for (std::vector<NodeRecord>& list : routed) {
    std::erase_if(list, [&](const NodeRecord& n) { return same.contains(n.id); });
  }
}

void drop_unchanged(std::vector<std::vector<EdgeRecord>>& routed, const EdgeKeySet& same) {
  if (same.empty()) return;
  for (std::vector<EdgeRecord>& list : routed) {
    std::erase_if(list, [&](const EdgeRecord& e) { return same.contains(EdgeKey{e.src, e.dst, e.edge_type}); });
  }
}

// The sorted ids of every segment the snapshot lists.
std::vector<uint64_t> snapshot_segment_ids(const ReadSnapshot& snapshot) {
  std::vector<uint64_t> ids;
  for (const SegmentList* list : {&snapshot.node_segments, &snapshot.edge_segments, &snapshot.l1_node_segments,
                                  &snapshot.l1_edge_segments}) {
    for (const SegmentDescriptor& d : **list) ids.push_back(d.segment_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Builds a segment, writes it through file (left open, for the sync) and
// opens it.
template <class Segment, class Record, class Write>
GraphResult<std::pair<std::shared_ptr<const Segment>, SegmentDescriptor>> write_segment(
    SegmentFileWriter& file, const fs::path& path, uint64_t id, uint16_t shard, std::vector<Record> records,
    Write write) {
  SegmentBuild<Record> build;
  build.records = std::move(records);
  // Encoded in memory and handed to the file in one write: streamed, each
  // section's position would cost a flush and a seek, every one a system call.
  ScratchImage image;
  TRY_ASSIGN(const SegmentWriteInfo info, write(image.bytes(), std::move(build)));
  TRY(file.append(image.bytes()));
  TRY(file.flush());
  TRY_ASSIGN(Segment segment, open_written_segment<Segment>(path, image.bytes().size()));
  return std::pair{std::make_shared<const Segment>(std::move(segment)), descriptor_from_info(info, id, shard)};
}

// One segment file of a commit: its id, shard and path, its records until it
// is written, the file created for it, then the opened segment and its
// descriptor.
template <class Segment, class Record>
struct SegmentSlot {
  uint64_t id = 0;
  uint16_t shard = 0;
  fs::path path;
  std::vector<Record> records;
  std::optional<SegmentFileWriter> file;
  std::optional<std::pair<std::shared_ptr<const Segment>, SegmentDescriptor>> written;
};

// About the length of the segment of records, before it is built, so that
// a file taken from the pool fits it: the fixed columns and the strings that
// differ from record to record (types and files repeat, and are stored
// once). It tends low, so that a pooled file is extended rather than cut.
uint64_t estimated_segment_size(const std::vector<NodeRecord>& records) {
  uint64_t bytes = 0;
  for (const NodeRecord& r : records) bytes += 44 + r.semantic_id.size() + r.name.size() + r.metadata.size();
  return bytes;
}

uint64_t estimated_segment_size(const std::vector<EdgeRecord>& records) {
  uint64_t bytes = 0;
  for (const EdgeRecord& r : records) bytes += 40 + r.metadata.size();
  return bytes;
}

// A slot per shard with records.
template <class Segment, class Record>
void add_slots(std::vector<std::vector<Record>>& by_shard, const fs::path& db_dir, EngineState engine,
               SegmentType type, std::vector<SegmentSlot<Segment, Record>>& slots) {
  for (size_t s = 0; s < by_shard.size(); ++s) {
    if (by_shard[s].empty()) continue;
    const auto shard = static_cast<uint16_t>(s);
    const uint64_t id = allocate_segment_id(engine);
    SegmentSlot<Segment, Record>& slot = slots.emplace_back();
    slot.id = id;
    slot.shard = shard;
    slot.path = Shard::directory_for(db_dir, shard) / segment_file_name(id, type);
    slot.records = std::move(by_shard[s]);
  }
}

// A job per slot: its file is created or taken from the pool, then the
// segment is built and written. Each job creates its own file, so that the
// files of a commit are created at once rather than one after another.
template <class Segment, class Record, class Write>
void add_jobs(std::vector<SegmentSlot<Segment, Record>>& slots, SegmentFilePool* pool, Write write,
              std::vector<std::function<GraphStatus()>>& jobs) {
  for (SegmentSlot<Segment, Record>& slot : slots) {
    jobs.emplace_back([&slot, pool, write]() -> GraphStatus {
      TRY_ASSIGN(SegmentFileWriter created,
                 SegmentFileWriter::create(slot.path, pool, estimated_segment_size(slot.records)));
      slot.file.emplace(std::move(created));
      TRY_ASSIGN(slot.written,
                 (write_segment<Segment>(*slot.file, slot.path, slot.id, slot.shard, std::move(slot.records), write)));
      return {};
    });
  }
}

// The files still open for writing and the shard directories of a commit.
struct SegmentFilesToSync {
  std::vector<SegmentFileWriter> files;
  std::set<fs::path> dirs;
};

// Syncs every file through the descriptor that wrote it, and every
// directory, all at once; closes the files.
GraphStatus sync_written(SegmentFilesToSync& written) {
  std::vector<std::function<GraphStatus()>> jobs;
  for (SegmentFileWriter& f : written.files) {
    jobs.emplace_back([&f]() -> GraphStatus {
      TRY(f.sync());
      return f.close();
    });
  }
  for (const fs::path& d : written.dirs) jobs.emplace_back([&d] { return fsync_directory(d); });
  return run_concurrently(jobs);
}

struct WrittenSegments {
  std::vector<SegmentDescriptor> node_descriptors;
  std::vector<SegmentDescriptor> edge_descriptors;
  std::vector<std::pair<uint64_t, NodeSegmentHandle>> node_segments;
  std::vector<std::pair<uint64_t, EdgeSegmentHandle>> edge_segments;
  std::vector<fs::path> files;
  std::shared_ptr<StartedJob> sync;  // with sync: the syncs of the files and their directories
};

// Up to this many records in all, a commit's segments are built and written
// one after the other on the committing thread: handing a segment to another
// thread costs two wakeups, each a system call and a switch, which is more
// than encoding a few thousand records takes.
constexpr size_t kInlineWriteRecords = 4096;

// The segment files of one commit: node segments of every shard first, then
// edge segments; shards in index order, so the segment ids follow it. Each
// file is created, built and written by a job of its own. Unless the commit
// is small, the node segments are written on other threads while the commit
// routes its edges, and the edge segments then beside them, the first on
// the committing thread. With sync, the syncs of the files and of their
// directories, which already hold their entries, are then started, and the
// group commit waits for them before anything names the files.
class CommitSegmentWriter {
 public:
  // records: about how many the commit writes, which decides whether its
  // segments are written on other threads.
  CommitSegmentWriter(const fs::path& db_dir, EngineState engine, SegmentFilePool* pool, size_t records)
      : db_dir_(db_dir), engine_(engine), pool_(pool), beside_(records > kInlineWriteRecords) {}
  // A commit that fails between the two halves still waits for the node jobs,
  // which write into its slots.
  ~CommitSegmentWriter() { (void)wait_for_nodes(); }
  CommitSegmentWriter(const CommitSegmentWriter&) = delete;
  CommitSegmentWriter& operator=(const CommitSegmentWriter&) = delete;

  // Allocates the node segments' ids and starts writing them (or writes them
  // at once, for a small commit).
  void start_nodes(std::vector<std::vector<NodeRecord>>& by_shard) {
    add_slots(by_shard, db_dir_, engine_, SegmentType::Nodes, node_slots_);
    std::vector<std::function<GraphStatus()>> jobs;
    add_jobs(node_slots_, pool_,
             [](std::vector<uint8_t>& out, NodeSegmentBuild b) { return write_node_segment(out, std::move(b)); }, jobs);
    for (const auto& job : jobs) {
      if (beside_) {
        node_jobs_.push_back(StartedJob::start_or_run_on_wait(job));
      } else if (node_status_.ok()) {
        node_status_ = job();
      }
    }
  }

  // Writes the edge segments, waits for the node segments and hands over
  // every file, in id order.
  GraphResult<WrittenSegments> finish(std::vector<std::vector<EdgeRecord>>& by_shard, bool sync) {
    if (!node_status_.ok()) return common::fail(node_status_.error());  // a small commit's, written already
    std::vector<SegmentSlot<EdgeSegment, EdgeRecord>> edge_slots;
    add_slots(by_shard, db_dir_, engine_, SegmentType::Edges, edge_slots);
    std::vector<std::function<GraphStatus()>> jobs;
    add_jobs(edge_slots, pool_,
             [](std::vector<uint8_t>& out, EdgeSegmentBuild b) { return write_edge_segment(out, std::move(b)); }, jobs);
    GraphStatus edges;
    if (beside_) {
      edges = run_concurrently(jobs);
    } else {
      for (const auto& job : jobs) {
        edges = job();
        if (!edges.ok()) break;
      }
    }
    TRY(wait_for_nodes());
    TRY(std::move(edges));

    WrittenSegments out;
    auto to_sync = std::make_shared<SegmentFilesToSync>();
    to_sync->files.reserve(node_slots_.size() + edge_slots.size());
    const auto take_file = [&](std::optional<SegmentFileWriter>& file, const fs::path& path) -> GraphStatus {
      out.files.push_back(path);
      if (!sync) return file->close();
      to_sync->dirs.insert(path.parent_path());
      to_sync->files.push_back(std::move(*file));
      return {};
    };
    for (auto& slot : node_slots_) {
      TRY(take_file(slot.file, slot.path));
      out.node_segments.emplace_back(slot.id, std::move(slot.written->first));
      out.node_descriptors.push_back(std::move(slot.written->second));
    }
    for (auto& slot : edge_slots) {
      TRY(take_file(slot.file, slot.path));
      out.edge_segments.emplace_back(slot.id, std::move(slot.written->first));
      out.edge_descriptors.push_back(std::move(slot.written->second));
    }
    if (sync) out.sync = StartedJob::start_or_run_on_wait([to_sync] { return sync_written(*to_sync); });
    return out;
  }

 private:
  // The first failure of the node jobs in job order, once all have ended.
  GraphStatus wait_for_nodes() {
    for (const std::shared_ptr<StartedJob>& job : node_jobs_) {
      GraphStatus status = job->wait();
      if (node_status_.ok() && !status.ok()) node_status_ = std::move(status);
    }
    node_jobs_.clear();
    return node_status_;
  }

  const fs::path& db_dir_;
  EngineState engine_;
  SegmentFilePool* const pool_;
  const bool beside_;
  std::vector<SegmentSlot<NodeSegment, NodeRecord>> node_slots_;
  std::vector<std::shared_ptr<StartedJob>> node_jobs_;
  GraphStatus node_status_;
};

}  // namespace

// The counter is atomic, so the id is taken without the engine mutex.
uint64_t allocate_segment_id(EngineState engine) { return engine.manifest_store.next_segment_id.fetch_add(1); }

GraphResult<CommitSummary> commit_batch(MultiShardStore& store, GroupCommit& group, EngineState engine,
                                        const std::vector<std::string>& changed_files, std::vector<NodeRecord> nodes,
                                        std::vector<EdgeRecord> edges, Tags tags,
                                        const std::vector<std::string>& protected_types,
                                        const BesideRecord& beside) {
  if (!store.db_dir) return common::fail(GraphError::invalid_format("commit_batch requires a disk-backed store"));
  const InFlight in_flight(*store.counters);
  const PinnedSnapshot pinned(engine);
  const ReadSnapshot& snapshot = pinned.snapshot();
  // A store on disk reads its segments through the cache only, never from
  // the shards, which the group commit's leader may be changing.
  const SegmentSource source{store.db_dir, {}, *store.segment_cache};

  PendingCommit pending;
  pending.changed_files = changed_files;
  pending.snapshot_version = snapshot.version;
  CommitSummary& summary = pending.summary;
  summary.changed_files = changed_files;

  TRY_ASSIGN(const OldNodes old, find_old_nodes(source, snapshot, changed_files));
  NodeTombstones dead = node_tombstones(old, protected_types, pending.placement);
  const std::vector<EdgeKey> dead_edges = edge_tombstones(store, snapshot, dead, changed_files);

  // A batch's records come in runs of one type: only a change of type is
  // looked up in the set.
  const auto add_types = [](std::set<std::string>& types, const auto& records, auto type_of) {
    const std::string* last = nullptr;
    for (const auto& r : records) {
      const std::string& type = type_of(r);
      if (last && *last == type) continue;
      last = &type;
      types.insert(type);
    }
  };
  add_types(summary.changed_node_types, old, [](const auto& entry) -> const std::string& { return entry.second.node_type; });
  add_types(summary.changed_node_types, nodes, [](const NodeRecord& n) -> const std::string& { return n.node_type; });
  add_types(summary.changed_edge_types, dead_edges, [](const EdgeKey& k) -> const std::string& { return k.edge_type; });
  add_types(summary.changed_edge_types, edges, [](const EdgeRecord& e) -> const std::string& { return e.edge_type; });

  EdgeTypeInterner interner;
  std::vector<uint64_t> new_aux;
  pending.new_node_ids.reserve(nodes.size());
  new_aux.reserve(nodes.size());
  for (const NodeRecord& n : nodes) {
    pending.new_node_ids.push_back(n.id);
    new_aux.push_back(n.aux);
  }
  pending.new_edge_keys.reserve(edges.size());
  for (const EdgeRecord& e : edges) {
    pending.new_edge_keys.push_back(EdgeKey{e.src, e.dst, e.edge_type});
  }
  if (engine.prepare_keys && *engine.prepare_keys) {
    try {
      (*engine.prepare_keys)(snapshot, pending.new_node_ids, pending.new_edge_keys);
    } catch (const std::exception&) {
      // The engine's own concern: the commit goes on without it.
    }
  }

  // The node segments are written while the edges are routed.
  RoutedNodes nodes_routed = route_nodes(store, std::move(nodes), pending.placement);
  TRY_ASSIGN(UnchangedNodes same_nodes,
             find_unchanged_nodes(source, snapshot, old, changed_files, nodes_routed.lists));
  drop_unchanged(nodes_routed.lists, same_nodes.same);
  size_t to_write = edges.size();
  for (const std::vector<NodeRecord>& list : nodes_routed.lists) to_write += list.size();
  // The files and their shard directories are on disk before any manifest
  // edit can name them.
  CommitSegmentWriter writer(*store.db_dir, engine, store.file_pool.get(), to_write);
  writer.start_nodes(nodes_routed.lists);
  TRY_ASSIGN(std::vector<std::vector<EdgeRecord>> edges_routed,
             route_edges(store, source, snapshot, std::move(edges), nodes_routed.shard_of, pending.placement));
  TRY_ASSIGN(const EdgeKeySet same_edges, find_unchanged_edges(source, snapshot, same_nodes, edges_routed));
  const NodeIdSet& same_node_ids = same_nodes.same;
  drop_unchanged(edges_routed, same_edges);
  pending.edge_tombstones.reserve(dead_edges.size());
  for (const EdgeKey& k : dead_edges) {
    if (same_edges.contains(k)) continue;
    pending.edge_tombstones.push_back(InternedEdgeKey{k.src, k.dst, intern_edge_type(interner, k.edge_type)});
  }
  if (!same_node_ids.empty() || !same_edges.empty()) {
    pending.unchanged_node_ids.assign(same_node_ids.begin(), same_node_ids.end());
    pending.unchanged_edge_keys.assign(same_edges.begin(), same_edges.end());
    pending.snapshot_segments = snapshot_segment_ids(snapshot);
  }
  TRY_ASSIGN(WrittenSegments written, writer.finish(edges_routed, !pinned.skip_sync()));
  pending.segment_files_synced = !pinned.skip_sync();

  const NodeChangeCount counted = count_node_changes(
      old, pending.new_node_ids.size(), [&](size_t i) { return pending.new_node_ids[i]; },
      [&](size_t i) { return new_aux[i]; });
  summary.nodes_added += counted.added;
  summary.nodes_modified += counted.modified;
  summary.removed_node_ids = dead.ids;
  summary.nodes_removed = dead.ids.size();
  summary.edges_removed = dead_edges.size();

  pending.added_node_segments = std::move(written.node_descriptors);
  pending.added_edge_segments = std::move(written.edge_descriptors);
  pending.opened_node_segments = std::move(written.node_segments);
  pending.opened_edge_segments = std::move(written.edge_segments);
  pending.segment_files = std::move(written.files);
  pending.segment_sync = std::move(written.sync);
  pending.node_tombstones = std::move(dead.ids);
  std::erase_if(pending.node_tombstones, [&](const u128 id) { return same_node_ids.contains(id); });
  pending.tags = std::move(tags);
  if (beside) {
    if (std::optional<PendingCommit> companion = beside())
      return group.commit_with(store, std::move(pending), std::move(*companion), engine);
  }
  return group.commit(store, std::move(pending), engine);
}

}  // namespace quor::storage
