// MultiShardStore::ingest: the serial batch commit.
//
// The batch is prepared against the live shards (old records, tombstones,
// routing into staging buffers that start as copies of the shards' own
// buffers), written as new level-0 segments and published as one manifest
// edit. The shards, placement maps and tombstone views take the change only
// after the edit is in place, so a failure leaves the store as it was.
#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/commit/multi_shard_publish.h"
#include "storage_v2/shard/routing.h"

namespace quor::storage {

namespace {

constexpr std::string_view kEnrichmentPrefix = "__enrichment__/";

bool is_enrichment_file(std::string_view path) { return path.starts_with(kEnrichmentPrefix); }

using OldNodes = std::unordered_map<u128, NodeRecord, common::U128Hash>;

// The batch routed into copies of the shards' buffers, with the placement
// changes it makes once published.
struct StagedBatch {
  std::vector<Shard> shards;
  std::unordered_map<u128, uint16_t, common::U128Hash> node_shards;  // batch node id -> shard, the last record winning
  std::vector<std::pair<std::string, u128>> file_nodes;
  std::vector<std::pair<u128, uint16_t>> edge_shards;
  // Source -> the shard of its first file-context edge in the batch, and
  // whether a later one went elsewhere.
  std::unordered_map<u128, std::pair<uint16_t, bool>, common::U128Hash> batch_edge_shards;
  CrossShardKeys cross_shard;  // what the batch notes (see CrossShardKeys)
  uint64_t dropped_edges = 0;
};

Shard staging_copy(const Shard& live) {
  Shard s = Shard::empty(live.shard_id, live.dir);
  s.node_buffer = live.node_buffer;
  s.edge_buffer = live.edge_buffer;
  s.edge_key_set = live.edge_key_set;
  s.edge_type_index = live.edge_type_index;
  return s;
}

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

// Routes the batch as route_nodes and route_edges would, into copies of the
// shards' buffers, recording the placement changes for later. The records
// are moved into the copies.
StagedBatch stage_batch(const MultiShardStore& store, std::vector<NodeRecord> nodes, std::vector<EdgeRecord> edges) {
  StagedBatch staged;
  staged.shards.reserve(store.shards.size());
  for (const Shard& s : store.shards) staged.shards.push_back(staging_copy(s));
  for (NodeRecord& n : nodes) {
    const uint16_t s = store.planner.shard_for_file(n.file);
    // A record of the node buffered in another shard (earlier in the batch or
    // by an earlier add) is older than this one: it must not be written too.
    std::optional<uint16_t> before;
    if (const auto it = staged.node_shards.find(n.id); it != staged.node_shards.end()) {
      before = it->second;
    } else if (const auto old = store.node_shards.find(n.id); old != store.node_shards.end()) {
      before = old->second;
    }
    if (before && *before != s) staged.shards[*before].node_buffer.erase(n.id);
    staged.cross_shard.note_node(n.id, s, before, store.has_edge_shard_besides(n.id, s));
    staged.node_shards[n.id] = s;
    staged.file_nodes.emplace_back(n.file, n.id);
    buffer_node(staged.shards[s], std::move(n));
  }
  for (EdgeRecord& e : edges) {
    std::optional<uint16_t> s;
    std::optional<uint16_t> node_shard;
    if (const auto it = staged.node_shards.find(e.src); it != staged.node_shards.end()) {
      node_shard = it->second;
    } else if (const auto old = store.node_shards.find(e.src); old != store.node_shards.end()) {
      node_shard = old->second;
    }
    if (const auto fc = file_context_from_metadata(e.metadata)) {
      s = store.planner.shard_for_file(*fc);
      staged.edge_shards.emplace_back(e.src, *s);
      const auto [first, fresh] = staged.batch_edge_shards.try_emplace(e.src, *s, false);
      if (!fresh && first->second.first != *s) first->second.second = true;
    } else if (node_shard && staged.node_shards.contains(e.src)) {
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
    buffer_edge(staged.shards[*s], std::move(e));
  }
  return staged;
}

void count_changes(const std::vector<NodeRecord>& nodes, const OldNodes& old_nodes, IngestResult& result) {
  std::unordered_map<u128, uint64_t, common::U128Hash> new_aux;
  for (const NodeRecord& n : nodes) new_aux.insert_or_assign(n.id, n.aux);
  for (const auto& [id, aux] : new_aux) {
    const auto old = old_nodes.find(id);
    if (old == old_nodes.end()) {
      ++result.nodes_added;
    } else if (aux != 0 && old->second.aux != 0 && aux != old->second.aux) {
      ++result.nodes_modified;
    }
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
  for (const NodeRecord& n : nodes) result.changed_node_types.insert(n.node_type);
  for (const EdgeRecord& e : edges) result.changed_edge_types.insert(e.edge_type);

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

  count_changes(nodes, old_nodes, result);
  result.nodes_removed = result.removed_node_ids.size();
  result.edges_removed = removed_edges.size();

  StagedBatch staged = stage_batch(*this, std::move(nodes), std::move(edges));
  // Noted whatever the outcome: a key noted in vain costs a test, one left
  // out would keep an outdated record.
  cross_shard.node_ids.merge(staged.cross_shard.node_ids);
  cross_shard.edge_sources.merge(staged.cross_shard.edge_sources);
  TRY_ASSIGN(StagedFlush flushed, write_all_taken_buffers(staged.shards, manifest_store));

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
  {
    // Thousands of ids at random places of a table far larger than the
    // cache: assign fetches the slots a few entries ahead.
    const std::vector<NodeShardMap::value_type> placed(staged.node_shards.begin(), staged.node_shards.end());
    node_shards.assign(placed);
  }
  for (auto& [file, id] : staged.file_nodes) file_nodes[std::move(file)].insert(id);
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
