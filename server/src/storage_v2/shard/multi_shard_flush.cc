/*
 * Turns records into level-0 segments and hands them to the shards. Segment ids are reserved shard
 * by shard, the shards are then written in parallel, and the results wait in a StagedFlush with
 * the shards still untouched. A flush lists the staged descriptors in the next manifest and
 * attaches the segments to the shards once that version is published. Write buffers and ready-made
 * builds share this path and differ only in where the records come from. Separate background jobs
 * enlarge the node map, or prepare the memory of its next table, before its room runs out.
 */
#include "storage_v2/shard/multi_shard_flush.h"

#include <fmt/format.h>

#include <set>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "sched/request_threads.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/commit/multi_shard_publish.h"
#include "storage_v2/shard/routing.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

// Writes one segment and reads it back through the normal reader, so a segment that cannot be
// opened fails here, before any manifest names it. A shard with a directory gets a file; one
// without gets a byte image that the segment owns.
template <class Segment, class Build, class WriteFile, class WriteMemory>
GraphResult<std::pair<std::shared_ptr<const Segment>, SegmentWriteInfo>> write_one(
    const Shard& shard, uint64_t segment_id, SegmentType type, Build build, WriteFile write_file,
    WriteMemory write_memory, std::optional<fs::path>& path_out) {
  if (shard.dir) {
    const fs::path path = *shard.dir / segment_file_name(segment_id, type);
    TRY_ASSIGN(SegmentFileWriter file, SegmentFileWriter::create(path));
    TRY_ASSIGN(SegmentWriteInfo info, write_file(file, std::move(build)));
    // The file is closed before it is opened for reading, so a failure while finishing it is
    // returned instead of being met later by the reader.
    TRY(file.close());
    TRY_ASSIGN(Segment segment, Segment::open(path));
    // Set only after the segment has opened: a failed write leaves path_out empty, and so does an
    // in-memory shard.
    path_out = path;
    return std::pair{std::make_shared<const Segment>(std::move(segment)), std::move(info)};
  }
  std::vector<uint8_t> bytes;
  TRY_ASSIGN(SegmentWriteInfo info, write_memory(bytes, std::move(build)));
  // The image is kept for the life of the segment: copy it to its exact size.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  TRY_ASSIGN(Segment segment, Segment::parse(SegmentImage::from_bytes(std::move(exact))));
  return std::pair{std::make_shared<const Segment>(std::move(segment)), std::move(info)};
}

}  // namespace

// The lists are copied, not moved, because the same info is used again: once for the descriptor
// the shard keeps and once for the one the manifest lists.
SegmentDescriptor descriptor_from_info(const SegmentWriteInfo& info, uint64_t segment_id,
                                       std::optional<uint16_t> shard_id) {
  SegmentDescriptor d;
  d.segment_id = segment_id;
  d.segment_type = info.segment_type;
  d.shard_id = shard_id;
  d.record_count = info.record_count;
  d.byte_size = info.byte_size;
  d.node_types = info.node_types;
  d.file_paths = info.file_paths;
  d.edge_types = info.edge_types;
  return d;
}

namespace {

// Writes the given builds as the shard's node and edge segments; an empty
// build writes nothing. With both sides, the two files are written at once
// (each its own file, its own buffers); a failing node side names the error
// before the edge side.
GraphResult<std::optional<ShardFlushOutput>> write_builds(const Shard& shard, NodeSegmentBuild nodes,
                                                          EdgeSegmentBuild edges,
                                                          std::optional<uint64_t> node_segment_id,
                                                          std::optional<uint64_t> edge_segment_id) {
  if (nodes.records.empty() && edges.records.empty()) return std::optional<ShardFlushOutput>{};
  // Both ids are checked before either side starts, so a missing id is reported without a file
  // having been created.
  if (!nodes.records.empty() && !node_segment_id)
    return common::fail(GraphError::invalid_format("node_segment_id required when buffer has nodes"));
  if (!edges.records.empty() && !edge_segment_id)
    return common::fail(GraphError::invalid_format("edge_segment_id required when buffer has edges"));
  ShardFlushOutput out;
  using NodeWritten = GraphResult<std::pair<std::shared_ptr<const NodeSegment>, SegmentWriteInfo>>;
  using EdgeWritten = GraphResult<std::pair<std::shared_ptr<const EdgeSegment>, SegmentWriteInfo>>;
  // Each result stays empty unless its side ran, which is how the code after the writes tells a
  // side without records from one that failed.
  std::optional<NodeWritten> node_written;
  std::optional<EdgeWritten> edge_written;
  // The two lambdas may run at the same time without a lock: each moves from its own build and
  // fills its own result and its own path in out. Each may run only once, since it gives its
  // records away.
  const auto write_nodes = [&] {
    node_written.emplace(write_one<NodeSegment>(
        shard, *node_segment_id, SegmentType::Nodes, std::move(nodes),
        [](SegmentFileWriter& f, NodeSegmentBuild b) { return write_node_segment_to_file(f, std::move(b)); },
        [](std::vector<uint8_t>& v, NodeSegmentBuild b) { return write_node_segment(v, std::move(b)); },
        out.node_path));
  };
  const auto write_edges = [&] {
    edge_written.emplace(write_one<EdgeSegment>(
        shard, *edge_segment_id, SegmentType::Edges, std::move(edges),
        [](SegmentFileWriter& f, EdgeSegmentBuild b) { return write_edge_segment_to_file(f, std::move(b)); },
        [](std::vector<uint8_t>& v, EdgeSegmentBuild b) { return write_edge_segment(v, std::move(b)); },
        out.edge_path));
  };
  // Decided before any write starts, because the lambdas move the records out and the builds can
  // no longer be asked afterwards.
  const bool both = !nodes.records.empty() && !edges.records.empty();
  if (both) {
    // Isolated: the waiting thread runs only these two writes.
    tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(write_nodes, write_edges); });
  } else if (!nodes.records.empty()) {
    write_nodes();
  } else {
    write_edges();
  }
  if (node_written) {
    if (!node_written->ok()) return common::fail(std::move(*node_written).error());
    auto written = std::move(*node_written).value();
    out.node_segment = std::move(written.first);
    out.node_descriptor = descriptor_from_info(written.second, *node_segment_id, shard.shard_id);
    out.node_info = std::move(written.second);
  }
  if (edge_written) {
    if (!edge_written->ok()) return common::fail(std::move(*edge_written).error());
    auto written = std::move(*edge_written).value();
    out.edge_segment = std::move(written.first);
    out.edge_descriptor = descriptor_from_info(written.second, *edge_segment_id, shard.shard_id);
    out.edge_info = std::move(written.second);
  }
  return std::optional<ShardFlushOutput>(std::move(out));
}

}  // namespace

// Copies the buffered records and leaves the shard as it is, so the buffers are still complete if
// a later step, such as the manifest commit, fails. The price is a second copy of the records
// while the segments are written.
GraphResult<std::optional<ShardFlushOutput>> write_shard_buffers(const Shard& shard,
                                                                 std::optional<uint64_t> node_segment_id,
                                                                 std::optional<uint64_t> edge_segment_id) {
  if (!has_buffered(shard)) return std::optional<ShardFlushOutput>{};
  NodeSegmentBuild nodes;
  nodes.records.reserve(shard.node_buffer.size());
  for (const auto& [id, rec] : shard.node_buffer) nodes.records.push_back(rec);
  EdgeSegmentBuild edges;
  edges.records = shard.edge_buffer;
  return write_builds(shard, std::move(nodes), std::move(edges), node_segment_id, edge_segment_id);
}

// The buffers are replaced rather than cleared: a cleared hash table keeps
// the bucket array of its largest size, which after a bulk load is sized for
// every record the shard took.
void clear_write_buffer(Shard& shard) {
  shard.node_buffer = {};
  shard.edge_key_set = {};
  shard.edge_type_index = {};
  shard.edge_buffer = {};
}

// Segments and descriptors are parallel lists: entry i of one belongs to entry i of the other, so
// they must grow together. The write buffers are dropped as well, so the output must already hold
// all they contained.
void attach_flush_output(Shard& shard, ShardFlushOutput output) {
  if (output.node_segment) {
    shard.l0_node_segments.push_back(std::move(output.node_segment));
    shard.l0_node_descriptors.push_back(std::move(*output.node_descriptor));
  }
  if (output.edge_segment) {
    shard.l0_edge_segments.push_back(std::move(output.edge_segment));
    shard.l0_edge_descriptors.push_back(std::move(*output.edge_descriptor));
  }
  clear_write_buffer(shard);
}

// Writes and attaches in one step, without a manifest commit or a call to sync_segment_files; both
// are left to the caller. On an error, or with nothing buffered, the shard is unchanged.
GraphResult<std::optional<ShardFlushOutput>> flush_shard_with_ids(Shard& shard,
                                                                  std::optional<uint64_t> node_segment_id,
                                                                  std::optional<uint64_t> edge_segment_id) {
  TRY_ASSIGN(std::optional<ShardFlushOutput> out, write_shard_buffers(shard, node_segment_id, edge_segment_id));
  // A copy is attached because the caller also receives the output; the shard and the caller then
  // share the same segment objects.
  if (out) attach_flush_output(shard, *out);
  return out;
}

// Adds nothing for an in-memory shard, whose outputs carry no paths.
void collect_output_paths(const ShardFlushOutput& output, std::vector<fs::path>& out) {
  if (output.node_path) out.push_back(*output.node_path);
  if (output.edge_path) out.push_back(*output.edge_path);
}

// A new file's name lives in its directory, so the directory must be synced too or the file could
// be missing after a crash. The set names each directory once: two files in segments/00 and one in
// segments/01 give three files but two directories.
GraphStatus sync_segment_files(const std::vector<fs::path>& files) {
  std::set<fs::path> dirs;
  for (const fs::path& f : files) dirs.insert(f.parent_path());
  // The files and their directories are synced at once: the system overlaps
  // the waits, and all of them end before the caller goes on.
  return fsync_all(files, std::vector<fs::path>(dirs.begin(), dirs.end()));
}

GraphResult<size_t> MultiShardStore::flush(ManifestStore& manifest_store) {
  TRY_ASSIGN(StagedFlush staged, write_all_buffers(shards, manifest_store));
  if (staged.shards_written == 0) return size_t{0};
  const Manifest& current = manifest_store.manifest;
  // The next manifest is a full one, so it must repeat the segments already listed; leaving one
  // out would drop its records from the new version. The new descriptors go at the end.
  std::vector<SegmentDescriptor> node_list(current.node_segments->begin(), current.node_segments->end());
  std::vector<SegmentDescriptor> edge_list(current.edge_segments->begin(), current.edge_segments->end());
  node_list.insert(node_list.end(), staged.node_descriptors.begin(), staged.node_descriptors.end());
  edge_list.insert(edge_list.end(), staged.edge_descriptors.begin(), staged.edge_descriptors.end());
  TRY_ASSIGN(Manifest next, Manifest::next_version(current, std::move(node_list), std::move(edge_list), std::nullopt));
  // Kept aside because next is moved into the commit, and the check below needs the number.
  const uint64_t version = next.version;
  const GraphStatus committed = manifest_store.commit_manifest(std::move(next));
  // The shards follow what was published, not the commit's status. If the commit reports an error
  // although the version took effect, the segments are still attached, since the buffers would
  // otherwise write the same records again; the error is returned after that.
  if (!published(manifest_store, version)) return common::fail(committed.error());
  for (size_t s = 0; s < shards.size(); ++s) {
    if (staged.outputs[s]) attach_flush_output(shards[s], std::move(*staged.outputs[s]));
  }
  if (!committed.ok()) return common::fail(committed.error());
  return staged.shards_written;
}

}  // namespace quor::storage

namespace quor::storage {

namespace {

// The buffers of every shard written as level-0 segments, the shards at once:
// each writes its own files. The segment ids are taken first in shard order
// (node before edge), so they are those a one-by-one write would take.
// has_nodes(s) and has_edges(s) say which sides of shard s have records.
template <class ShardSpan, class HasNodes, class HasEdges, class WriteShard>
GraphResult<StagedFlush> write_every_shard(ShardSpan shards, ManifestStore& manifest_store, HasNodes has_nodes,
                                           HasEdges has_edges, WriteShard write_shard) {
  StagedFlush staged;
  staged.outputs.resize(shards.size());
  // Indexed by shard, while busy lists only the shards with records. If the next id is 40, shard 0
  // has nodes and edges, shard 1 nothing and shard 2 only edges, then shard 0 gets 40 and 41,
  // shard 2 gets 42, and busy is {0, 2}. Ids taken by a write that fails are not given back, so
  // gaps can occur.
  std::vector<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> ids(shards.size());
  std::vector<size_t> busy;
  for (size_t s = 0; s < shards.size(); ++s) {
    const bool nodes = has_nodes(s);
    const bool edges = has_edges(s);
    if (nodes) ids[s].first = manifest_store.next_segment_id.fetch_add(1);
    if (edges) ids[s].second = manifest_store.next_segment_id.fetch_add(1);
    if (nodes || edges) busy.push_back(s);
  }
  // Sized before the writers start, so each fills its own slot without a lock and no slot moves.
  std::vector<std::optional<GraphResult<std::optional<ShardFlushOutput>>>> written(shards.size());
  const auto write = [&](size_t i) {
    const size_t s = busy[i];
    written[s].emplace(write_shard(s, ids[s].first, ids[s].second));
  };
  // Isolated: while it waits, the committing thread, which holds the store,
  // runs only these writes, never another caller's work. The committing
  // thread may be pinned to one processor: the writers must not share it.
  const sched::EveryProcessor every;
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, busy.size(), write); });
  std::vector<fs::path> files;
  // Runs after all writers have ended and in shard order, so the descriptor order does not depend
  // on which finished first, and of several failures the one of the lowest shard is returned.
  for (const size_t s : busy) {
    GraphResult<std::optional<ShardFlushOutput>>& result = *written[s];
    if (!result.ok()) return common::fail(std::move(result).error());
    std::optional<ShardFlushOutput> out = std::move(result).value();
    if (!out) continue;
    const auto index = static_cast<uint16_t>(s);
    // Built anew with the shard's index instead of taking the output's own descriptor, whose
    // shard_id is absent when the shard has no identity, as in an in-memory store.
    if (out->node_info) staged.node_descriptors.push_back(descriptor_from_info(*out->node_info, *ids[s].first, index));
    if (out->edge_info) staged.edge_descriptors.push_back(descriptor_from_info(*out->edge_info, *ids[s].second, index));
    collect_output_paths(*out, files);
    staged.outputs[s] = std::move(out);
    ++staged.shards_written;
  }
  // Must come before the return: the caller commits a manifest naming these files next, and a
  // crash must not leave it pointing at files that never reached the disk.
  if (wants_sync(manifest_store)) TRY(sync_segment_files(files));
  return staged;
}

}  // namespace

// The job reads from and writes the map member from another thread. Until it ends, from must
// neither change nor go away, and this object must stay at its address.
GrowingNodeShards::GrowingNodeShards(const NodeShardMap& from, size_t entries) {
  job = StartedJob::start([this, &from, entries]() -> GraphStatus {
    map = from.with_room_for(entries);
    return {};
  });
}

// Waits because the job still uses this object and the source map.
GrowingNodeShards::~GrowingNodeShards() { (void)job->wait(); }

// Waits for the job before looking at its result. The map stays owned by this object, so the
// pointer lasts no longer than it does; null means the job left no map.
NodeShardMap* GrowingNodeShards::take() {
  (void)job->wait();
  return map ? &*map : nullptr;
}

// Acts in two stages. Without room for filed more entries, a larger copy of the map is started at
// once in growing, and store.node_shards must then stay unchanged until that job ends. With room,
// but only just, the memory of the next table is prepared ahead.
void prepare_node_map_growth(MultiShardStore& store, size_t filed, std::optional<GrowingNodeShards>& growing) {
  if (!store.node_shards.has_room_for(filed)) {
    growing.emplace(store.node_shards, filed);
    return;
  }
  // True when filed exceeds seven eighths of the room: with room 800, 701 entries start the
  // preparation (5608 > 5600) and 700 do not. The recorded capacity keeps later calls from
  // preparing the same table again.
  if (8 * filed > 7 * store.node_shards.room() && store.node_table_prepared != store.node_shards.next_capacity()) {
    // The job captures this number by value and nothing of the store, so the store may change
    // while it runs.
    const size_t next = store.node_shards.next_capacity();
    store.node_table_prepared = next;
    (void)StartedJob::start([next]() -> GraphStatus {
      NodeShardMap::prepare_table(next);
      return {};
    });
  }
}

GraphResult<StagedFlush> write_all_buffers(std::span<const Shard> shards, ManifestStore& manifest_store) {
  return write_every_shard(
      shards, manifest_store, [&](size_t s) { return !shards[s].node_buffer.empty(); },
      [&](size_t s) { return !shards[s].edge_buffer.empty(); },
      [&](size_t s, std::optional<uint64_t> node_id, std::optional<uint64_t> edge_id) {
        return write_shard_buffers(shards[s], node_id, edge_id);
      });
}

// Both vectors need one entry per shard, in shard order. The builds of shards with records are
// moved out even when a write fails, so a caller cannot retry with them, unlike write_all_buffers,
// which leaves its source intact.
GraphResult<StagedFlush> write_all_builds(std::span<const Shard> shards, std::vector<NodeSegmentBuild>& nodes,
                                          std::vector<EdgeSegmentBuild>& edges, ManifestStore& manifest_store) {
  return write_every_shard(
      shards, manifest_store, [&](size_t s) { return !nodes[s].records.empty(); },
      [&](size_t s) { return !edges[s].records.empty(); },
      [&](size_t s, std::optional<uint64_t> node_id, std::optional<uint64_t> edge_id) {
        return write_builds(shards[s], std::move(nodes[s]), std::move(edges[s]), node_id, edge_id);
      });
}

}  // namespace quor::storage
