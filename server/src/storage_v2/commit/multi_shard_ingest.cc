// MultiShardStore::ingest: the serial batch commit.
//
// The batch is prepared against the live shards (old records, tombstones,
// routing into staging buffers that start as copies of the shards' own
// buffers), written as new level-0 segments and published as one manifest
// edit. The shards, placement maps and tombstone views take the change only
// after the edit is in place, so a failure leaves the store as it was.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "log/log.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/commit/multi_shard_publish.h"
#include "storage_v2/commit/node_change_count.h"
#include "storage_v2/shard/routing.h"

namespace quor::storage {

namespace {

constexpr std::string_view kEnrichmentPrefix = "__enrichment__/";

bool is_enrichment_file(std::string_view path) { return path.starts_with(kEnrichmentPrefix); }

using OldNodes = std::unordered_map<u128, NodeRecord, common::U128Hash>;

// The batch's node ids, each with the shard and position of its latest
// record: one open-addressing table of entry numbers (linear probing, at
// most half full), sized once for the batch, instead of a node allocated
// per id.
class BatchNodeIndex {
 public:
  struct Entry {
    u128 id;
    uint16_t shard;
    uint32_t position;  // in the shard's node build
  };

  explicit BatchNodeIndex(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, kFree);
    mask_ = capacity - 1;
    entries_.reserve(expected);
  }

  Entry* find(u128 id) {
    for (size_t i = common::U128Hash{}(id) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == kFree) return nullptr;
      if (entries_[slots_[i]].id == id) return &entries_[slots_[i]];
    }
  }
  const Entry* find(u128 id) const { return const_cast<BatchNodeIndex*>(this)->find(id); }

  // The entry of id, added with shard and position when there was none.
  std::pair<Entry*, bool> try_emplace(u128 id, uint16_t shard, uint32_t position) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    size_t i = common::U128Hash{}(id) & mask_;
    for (; slots_[i] != kFree; i = (i + 1) & mask_) {
      if (entries_[slots_[i]].id == id) return {&entries_[slots_[i]], false};
    }
    slots_[i] = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{id, shard, position});
    return {&entries_.back(), true};
  }

  // In the order the ids first came.
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  void grow() {
    std::vector<uint32_t> bigger(2 * slots_.size(), kFree);
    mask_ = bigger.size() - 1;
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      size_t i = common::U128Hash{}(entries_[e].id) & mask_;
      while (bigger[i] != kFree) i = (i + 1) & mask_;
      bigger[i] = e;
    }
    slots_ = std::move(bigger);
  }

  std::vector<uint32_t> slots_;
  std::vector<Entry> entries_;
  size_t mask_ = 0;
};

// One shard's edges of the batch, each key once: a later record of a key
// takes the place of the earlier one, as buffer_edge does. Positions are
// found through an open-addressing table of record numbers keyed by the
// edge's key hash.
class StagedEdges {
 public:
  // Room for n more records without growing.
  void reserve(size_t n) {
    records_.reserve(records_.size() + n);
    size_t capacity = std::max<size_t>(64, slots_.size());
    while (capacity < 2 * (records_.size() + n)) capacity *= 2;
    if (capacity > slots_.size()) rebuild(capacity);
  }

  void add(EdgeRecord edge) {
    if (2 * (records_.size() + 1) > slots_.size()) rebuild(std::max<size_t>(64, 2 * slots_.size()));
    const size_t hash = EdgeKeyHash::of(edge.src, edge.dst, edge.edge_type);
    size_t i = hash & mask_;
    for (; slots_[i] != kFree; i = (i + 1) & mask_) {
      EdgeRecord& held = records_[slots_[i]];
      if (held.src == edge.src && held.dst == edge.dst && held.edge_type == edge.edge_type) {
        held = std::move(edge);
        return;
      }
    }
    slots_[i] = static_cast<uint32_t>(records_.size());
    records_.push_back(std::move(edge));
  }

  std::vector<EdgeRecord> take() { return std::move(records_); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  void rebuild(size_t capacity) {
    slots_.assign(capacity, kFree);
    mask_ = capacity - 1;
    for (uint32_t r = 0; r < records_.size(); ++r) {
      const EdgeRecord& e = records_[r];
      size_t i = EdgeKeyHash::of(e.src, e.dst, e.edge_type) & mask_;
      while (slots_[i] != kFree) i = (i + 1) & mask_;
      slots_[i] = r;
    }
  }

  std::vector<EdgeRecord> records_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// The shard of each file the batch names, kept for the run of records of
// one file that a batch mostly is: the planner hashes the directory each
// time it is asked.
class ShardOfFile {
 public:
  explicit ShardOfFile(const ShardPlanner& planner) : planner_(planner) {}
  uint16_t operator()(const std::string& file) {
    changed_ = !known_ || file != file_;
    if (changed_) {
      file_ = file;
      shard_ = planner_.shard_for_file(file);
      known_ = true;
    }
    return shard_;
  }
  // Whether the last call's file differed from the one before (or was the first).
  bool changed() const { return changed_; }

 private:
  const ShardPlanner& planner_;
  std::string file_;
  uint16_t shard_ = 0;
  bool known_ = false;
  bool changed_ = false;
};

// The batch routed as route_nodes and route_edges would, gathered per shard
// behind what the shards' own buffers held (which the commit writes too),
// with the placement changes it makes once published.
struct StagedBatch {
  explicit StagedBatch(size_t nodes) : node_index(nodes) {}

  std::vector<NodeSegmentBuild> node_builds;  // per shard
  std::vector<EdgeSegmentBuild> edge_builds;  // per shard
  BatchNodeIndex node_index;                  // buffered and batch node ids: the shard of the latest record
  std::vector<std::pair<u128, uint16_t>> placed;  // the batch's node ids and their shards, first-come order
  // The batch's nodes by file, a run of one file's nodes per entry.
  std::vector<std::pair<std::string, std::vector<u128>>> file_nodes;
  std::vector<std::pair<u128, uint16_t>> edge_shards;
  // Source -> the shard of its first file-context edge in the batch, and
  // whether a later one went elsewhere.
  std::unordered_map<u128, std::pair<uint16_t, bool>, common::U128Hash> batch_edge_shards;
  CrossShardKeys cross_shard;  // what the batch notes (see CrossShardKeys)
  uint64_t dropped_edges = 0;
};

// An insertion-ordered set: the tombstone lists of the manifest keep their
// order, membership is tested through the hash set.
template <class T, class Hash>
struct OrderedSet {
  std::vector<T> items;
  std::unordered_set<T, Hash> members;

  void add(const T& v) {
    if (members.insert(v).second) items.push_back(v);
  }
  bool remove(const T& v) { return members.erase(v) > 0; }
  std::vector<T> list() const {
    std::vector<T> out;
    out.reserve(members.size());
    for (const T& v : items) {
      if (members.contains(v)) out.push_back(v);
    }
    return out;
  }
};

// The live record of an id the store filed under a changed file: through
// its placement, else the level-1 directory, else every shard.
std::optional<NodeRecord> find_old_node(const MultiShardStore& store, u128 id) {
  if (const auto it = store.node_shards.find(id); it != store.node_shards.end())
    return store.shards[it->second].find_node(id);
  if (store.l1_node_directory) {
    const auto& dirv = *store.l1_node_directory;
    const auto it = std::lower_bound(dirv.begin(), dirv.end(), id,
                                     [](const NodeLocation& loc, u128 v) { return loc.id < v; });
    if (it != dirv.end() && it->id == id) {
      const Shard& shard = store.shards[it->shard];
      const bool same_segment = shard.l1_node_descriptor && shard.l1_node_descriptor->segment_id == it->segment_id;
      if (shard.l1_node_segment && same_segment && it->index < shard.l1_node_segment->record_count()) {
        if (shard.tombstones->has_node(id)) return std::nullopt;
        return shard.l1_node_segment->record_at(it->index);
      }
    }
  }
  for (const Shard& shard : store.shards) {
    if (auto rec = shard.find_node(id)) return rec;
  }
  return std::nullopt;
}

OldNodes collect_old_nodes(const MultiShardStore& store, const std::vector<std::string>& changed_files) {
  OldNodes old_nodes;
  for (const std::string& f : changed_files) {
    const auto it = store.file_nodes.find(f);
    if (it == store.file_nodes.end()) continue;
    for (const u128 id : it->second) {
      // A node whose live record names another file has moved there since it
      // was filed under f: replacing f must not delete it.
      auto rec = find_old_node(store, id);
      if (rec && rec->file == f) old_nodes.insert_or_assign(id, std::move(*rec));
    }
  }
  return old_nodes;
}

// The keys of the edges that go with the deleted nodes and the replaced
// enrichment files, repeats kept.
std::vector<EdgeKey> collect_removed_edges(const MultiShardStore& store, const NodeIdSet& d_regular,
                                           const NodeIdSet& d_enrich, const std::vector<std::string>& changed_files) {
  std::vector<EdgeKey> out = store.outgoing_edge_keys(d_regular, /*skip_file_context=*/true);
  if (!d_enrich.empty()) {
    std::vector<EdgeKey> more = store.outgoing_edge_keys(d_enrich, /*skip_file_context=*/false);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  for (const std::string& f : changed_files) {
    if (!is_enrichment_file(f)) continue;
    for (const Shard& shard : store.shards) {
      for (const auto& seg : shard.l0_edge_segments) keys_with_file_context(*seg, f, out);
      // Compaction moves an enrichment file's edges into level 1; they belong
      // to that file there as much as in level 0.
      if (shard.l1_edge_segment) keys_with_file_context(*shard.l1_edge_segment, f, out);
      for (const EdgeRecord& e : shard.edge_buffer) {
        const auto fc = file_context_from_metadata(e.metadata);
        if (fc && *fc == f) out.push_back(EdgeKey{e.src, e.dst, e.edge_type});
      }
    }
  }
  return out;
}

// Routes the batch as route_nodes and route_edges would, behind copies of
// what the shards' buffers hold, recording the placement changes for later.
// The records are moved into the builds.
StagedBatch stage_batch(const MultiShardStore& store, std::vector<NodeRecord> nodes, std::vector<EdgeRecord> edges) {
  size_t buffered_nodes = 0;
  for (const Shard& shard : store.shards) buffered_nodes += shard.node_buffer.size();
  StagedBatch staged(nodes.size() + buffered_nodes);
  const size_t shard_count = store.shards.size();
  staged.node_builds.resize(shard_count);
  staged.edge_builds.resize(shard_count);
  std::vector<StagedEdges> shard_edges(shard_count);
  // Where each node record sits: a record of a node buffered in a shard
  // other than its latest record's is older and is not written (dead).
  std::vector<std::vector<bool>> dead(shard_count);
  bool any_dead = false;
  // What the shards' buffers held comes first, as a flush would write it.
  for (size_t s = 0; s < shard_count; ++s) {
    const Shard& shard = store.shards[s];
    std::vector<NodeRecord>& records = staged.node_builds[s].records;
    records.reserve(shard.node_buffer.size());
    for (const auto& [id, rec] : shard.node_buffer) {
      staged.node_index.try_emplace(id, static_cast<uint16_t>(s), static_cast<uint32_t>(records.size()));
      records.push_back(rec);
    }
    for (const EdgeRecord& e : shard.edge_buffer) shard_edges[s].add(e);
  }
  const size_t held_ids = staged.node_index.size();
  // Nodes the batch placed, apart from those the shards' buffers held: only
  // the batch's own ids are published as placements.
  std::vector<uint32_t> batch_entries;
  batch_entries.reserve(nodes.size());
  std::unordered_set<uint32_t> batch_held;  // held ids the batch sent again
  // Each node's shard first, so that every shard's build is sized once.
  std::vector<uint16_t> node_shard(nodes.size());
  std::vector<size_t> per_shard(shard_count, 0);
  // Whether a node's file differs from the node's before it: it starts a
  // run of file_nodes. Noted here, where the file is compared anyway, since
  // comparing the texts again below cost a read of each record's file.
  std::vector<uint8_t> starts_file_run(nodes.size(), 0);
  {
    ShardOfFile shard_of(store.planner);
    for (size_t i = 0; i < nodes.size(); ++i) {
      node_shard[i] = shard_of(nodes[i].file);
      starts_file_run[i] = shard_of.changed();
      ++per_shard[node_shard[i]];
    }
  }
  for (size_t s = 0; s < shard_count; ++s) {
    staged.node_builds[s].records.reserve(staged.node_builds[s].records.size() + per_shard[s]);
    // Edges mostly go with their source nodes.
    if (!nodes.empty()) shard_edges[s].reserve(edges.size() * per_shard[s] / nodes.size() + 16);
  }
  // How many nodes ahead the placement table's slots are fetched: the
  // table's lookups were the staging's largest cost.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i + kAhead < nodes.size()) store.node_shards.prefetch(nodes[i + kAhead].id);
    NodeRecord& n = nodes[i];
    const uint16_t s = node_shard[i];
    std::vector<NodeRecord>& records = staged.node_builds[s].records;
    const auto [entry, fresh] = staged.node_index.try_emplace(n.id, s, static_cast<uint32_t>(records.size()));
    const auto entry_number = static_cast<uint32_t>(entry - staged.node_index.entries().data());
    // The shard of the node's latest record: earlier in the batch, buffered,
    // or placed by an earlier commit.
    std::optional<uint16_t> before;
    if (!fresh) {
      before = entry->shard;
    } else if (const auto old = store.node_shards.find(n.id); old != store.node_shards.end()) {
      before = old->second;
    }
    staged.cross_shard.note_node(n.id, s, before, store.has_edge_shard_besides(n.id, s));
    if (!fresh && entry->shard == s) {
      // The same shard: the later record takes the earlier one's place.
      records[entry->position] = std::move(n);
    } else {
      if (!fresh) {
        // A record of the node in another shard (earlier in the batch or
        // buffered) is older than this one: it must not be written too.
        std::vector<bool>& gone = dead[entry->shard];
        gone.resize(staged.node_builds[entry->shard].records.size(), false);
        gone[entry->position] = true;
        any_dead = true;
        entry->shard = s;
        entry->position = static_cast<uint32_t>(records.size());
      }
      records.push_back(std::move(n));
    }
    if (fresh) {
      batch_entries.push_back(entry_number);
    } else if (entry_number < held_ids && batch_held.insert(entry_number).second) {
      batch_entries.push_back(entry_number);
    }
    // The record just placed holds node i's file.
    const NodeRecord& placed = records[entry->position];
    if (starts_file_run[i]) staged.file_nodes.emplace_back(placed.file, std::vector<u128>{});
    staged.file_nodes.back().second.push_back(placed.id);
  }
  if (any_dead) {
    for (size_t s = 0; s < shard_count; ++s) {
      if (dead[s].empty()) continue;
      std::vector<NodeRecord>& records = staged.node_builds[s].records;
      dead[s].resize(records.size(), false);
      size_t kept = 0;
      for (size_t r = 0; r < records.size(); ++r) {
        if (!dead[s][r]) records[kept++] = std::move(records[r]);
      }
      records.resize(kept);
    }
  }
  // The batch's placements, in the order the ids first came to the batch.
  staged.placed.reserve(batch_entries.size());
  for (const uint32_t e : batch_entries) {
    const BatchNodeIndex::Entry& entry = staged.node_index.entries()[e];
    staged.placed.emplace_back(entry.id, entry.shard);
  }
  const auto batch_shard = [&](u128 id) -> std::optional<uint16_t> {
    const BatchNodeIndex::Entry* entry = staged.node_index.find(id);
    if (!entry) return std::nullopt;
    const auto number = static_cast<uint32_t>(entry - staged.node_index.entries().data());
    if (number < held_ids && !batch_held.contains(number)) return std::nullopt;
    return entry->shard;
  };
  ShardOfFile shard_of_context(store.planner);
  // A resolver's edges mostly carry one metadata text, its stamp and file
  // context: a text equal to the one before has its file context again.
  std::string last_metadata;
  std::optional<std::string> last_context;
  bool read_one = false;
  const std::optional<std::string> no_context;
  const auto context_of = [&](const std::string& metadata) -> const std::optional<std::string>& {
    if (metadata.find(kFileContextKey) == std::string::npos) return no_context;
    if (!read_one || metadata != last_metadata) {
      last_context = file_context_from_metadata(metadata);
      last_metadata = metadata;
      read_one = true;
    }
    return last_context;
  };
  for (EdgeRecord& e : edges) {
    std::optional<uint16_t> s;
    std::optional<uint16_t> node_shard = batch_shard(e.src);
    const bool in_batch_nodes = node_shard.has_value();
    if (!node_shard) {
      if (const auto old = store.node_shards.find(e.src); old != store.node_shards.end()) node_shard = old->second;
    }
    if (const std::optional<std::string>& fc = context_of(e.metadata)) {
      s = shard_of_context(*fc);
      staged.edge_shards.emplace_back(e.src, *s);
      const auto [first, fresh] = staged.batch_edge_shards.try_emplace(e.src, *s, false);
      if (!fresh && first->second.first != *s) first->second.second = true;
    } else if (in_batch_nodes) {
      s = node_shard;
    } else {
      s = store.locate_node(e.src);
    }
    if (!s) {
      ++staged.dropped_edges;
      continue;
    }
    const auto in_batch = staged.batch_edge_shards.find(e.src);
    const bool other_in_batch = in_batch != staged.batch_edge_shards.end() &&
                                (in_batch->second.second || in_batch->second.first != *s);
    staged.cross_shard.note_edge(e.src, *s, node_shard, other_in_batch || store.has_edge_shard_besides(e.src, *s));
    shard_edges[*s].add(std::move(e));
  }
  for (size_t s = 0; s < shard_count; ++s) staged.edge_builds[s].records = shard_edges[s].take();
  return staged;
}

// Inserts each type text into types, a run of equal texts looked up once.
template <class Records, class TypeOf>
void note_types(const Records& records, std::set<std::string>& types, TypeOf type_of) {
  const std::string* last = nullptr;
  for (const auto& r : records) {
    const std::string& t = type_of(r);
    if (last && *last == t) continue;
    types.insert(t);
    last = &t;
  }
}

}  // namespace

GraphResult<IngestResult> MultiShardStore::ingest(ManifestStore& manifest_store, std::vector<NodeRecord> nodes,
                                                  std::vector<EdgeRecord> edges,
                                                  const std::vector<std::string>& changed_files, Tags tags,
                                                  const std::vector<std::string>& protected_types) {
  const Manifest& current = manifest_store.manifest;
  IngestResult result;
  result.changed_files = changed_files;

  const OldNodes old_nodes = collect_old_nodes(*this, changed_files);
  NodeIdSet d_regular, d_enrich;
  for (const auto& [id, rec] : old_nodes) {
    result.changed_node_types.insert(rec.node_type);
    const bool protected_type =
        std::find(protected_types.begin(), protected_types.end(), rec.node_type) != protected_types.end();
    if (protected_type) continue;
    result.removed_node_ids.push_back(id);
    (is_enrichment_file(rec.file) ? d_enrich : d_regular).insert(id);
  }
  const std::vector<EdgeKey> removed_edges = collect_removed_edges(*this, d_regular, d_enrich, changed_files);
  for (const EdgeKey& k : removed_edges) {
    intern_edge_type(edge_type_interner, k.edge_type);
    result.changed_edge_types.insert(k.edge_type);
  }
  note_types(nodes, result.changed_node_types, [](const NodeRecord& n) -> const std::string& { return n.node_type; });
  note_types(edges, result.changed_edge_types, [](const EdgeRecord& e) -> const std::string& { return e.edge_type; });

  // Tombstones in force after the commit; re-added records lose theirs.
  OrderedSet<u128, common::U128Hash> tomb_nodes;
  for (const u128 id : current.tombstoned_node_ids) tomb_nodes.add(id);
  for (const u128 id : result.removed_node_ids) tomb_nodes.add(id);
  OrderedSet<EdgeKey, EdgeKeyHash> tomb_edges;
  for (const EdgeKey& k : current.tombstoned_edge_keys) tomb_edges.add(k);
  for (const EdgeKey& k : removed_edges) tomb_edges.add(k);
  std::vector<u128> lifted_nodes;
  for (const NodeRecord& n : nodes) {
    if (tomb_nodes.remove(n.id)) lifted_nodes.push_back(n.id);
  }
  std::vector<EdgeKey> lifted_edges;
  for (const EdgeRecord& e : edges) {
    EdgeKey key{e.src, e.dst, e.edge_type};
    if (tomb_edges.remove(key)) lifted_edges.push_back(std::move(key));
  }

  // With nothing replaced every node of the batch is new: the count comes
  // from the staging's index of ids instead of a table of its own.
  if (!old_nodes.empty()) {
    const NodeChangeCount counted = count_node_changes(
        old_nodes, nodes.size(), [&](size_t i) { return nodes[i].id; }, [&](size_t i) { return nodes[i].aux; });
    result.nodes_added += counted.added;
    result.nodes_modified += counted.modified;
  }
  result.nodes_removed = result.removed_node_ids.size();
  result.edges_removed = removed_edges.size();

  // Declared before the staging: the table a grown map replaces is freed
  // after the commit's own tables.
  std::optional<GrowingNodeShards> growing;
  prepare_node_map_growth(*this, node_shards.size() + nodes.size(), growing);
  StagedBatch staged = stage_batch(*this, std::move(nodes), std::move(edges));
  if (old_nodes.empty()) result.nodes_added = staged.placed.size();
  // Noted whatever the outcome: a key noted in vain costs a test, one left
  // out would keep an outdated record.
  cross_shard.node_ids.merge(staged.cross_shard.node_ids);
  cross_shard.edge_sources.merge(staged.cross_shard.edge_sources);
  TRY_ASSIGN(StagedFlush flushed, write_all_builds(shards, staged.node_builds, staged.edge_builds, manifest_store));

  ManifestEdit edit;
  edit.version = current.version + 1;
  edit.parent_version = current.version;
  edit.stats = current.stats;
  for (const auto& d : flushed.node_descriptors) edit.stats.total_nodes += d.record_count;
  for (const auto& d : flushed.edge_descriptors) edit.stats.total_edges += d.record_count;
  edit.stats.node_segment_count += static_cast<uint32_t>(flushed.node_descriptors.size());
  edit.stats.edge_segment_count += static_cast<uint32_t>(flushed.edge_descriptors.size());
  edit.added_node_segments = flushed.node_descriptors;
  edit.added_edge_segments = flushed.edge_descriptors;
  edit.added_tombstone_nodes = result.removed_node_ids;
  edit.removed_tombstone_nodes = std::move(lifted_nodes);
  edit.added_tombstone_edges = removed_edges;
  edit.removed_tombstone_edges = std::move(lifted_edges);
  edit.tags = std::move(tags);
  result.version = edit.version;

  const GraphStatus committed = manifest_store.commit_edit(std::move(edit), tomb_nodes.list(), tomb_edges.list());
  if (!published(manifest_store, result.version)) return common::fail(committed.error());

  // The version is in place: the store's memory follows it.
  for (const std::string& f : changed_files) file_nodes.erase(f);
  // Rebuilt beside the writes; the old table goes with `growing`.
  if (NodeShardMap* grown = growing ? growing->take() : nullptr) std::swap(node_shards, *grown);
  // Thousands of ids at random places of a table far larger than the cache:
  // assign fetches the slots a few entries ahead.
  node_shards.assign(staged.placed);
  for (auto& [file, ids] : staged.file_nodes) {
    auto& filed = file_nodes[std::move(file)];
    filed.insert(ids.begin(), ids.end());
  }
  for (const auto& [src, s] : staged.edge_shards) edge_shards[src].insert(s);
  for (size_t s = 0; s < shards.size(); ++s) {
    if (flushed.outputs[s]) attach_flush_output(shards[s], std::move(*flushed.outputs[s]));
  }
  auto view = std::make_shared<TombstoneView>();
  view->node_ids = std::move(tomb_nodes.members);
  view->edge_keys = std::move(tomb_edges.members);
  install_tombstones(std::move(view));
  if (staged.dropped_edges > 0) {
    unroutable_edges += staged.dropped_edges;
    log::trace(fmt::format("[multi_shard] commit dropped {} edge(s) whose source node is in no shard and that carry "
                          "no __file_context",
                          staged.dropped_edges));
  }
  if (!committed.ok()) return common::fail(committed.error());
  return result;
}

}  // namespace quor::storage
