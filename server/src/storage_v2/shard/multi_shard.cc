#include "storage_v2/shard/multi_shard.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/shard/routing.h"
#include "storage_v2/manifest/state_json.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFile = "db_config.json";

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

GraphError shard_count_zero() { return GraphError::invalid_format("shard_count must be > 0"); }


GraphResult<DatabaseConfig> read_config(const fs::path& db_dir) {
  const fs::path path = db_dir / kConfigFile;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return common::fail(GraphError::invalid_format("Missing db_config.json"));
  TRY_ASSIGN(const std::string text, read_whole_file(path));
  if (!is_valid_utf8(text)) return common::fail(GraphError::io_message("db_config.json is not valid UTF-8"));
  return DatabaseConfig::parse(text);
}

// The level-0 and level-1 descriptors of one shard, in manifest order.
struct ShardDescriptors {
  std::vector<SegmentDescriptor> l0_nodes;
  std::vector<SegmentDescriptor> l0_edges;
  std::optional<SegmentDescriptor> l1_node;
  std::optional<SegmentDescriptor> l1_edge;
};

GraphError shard_out_of_range(const SegmentDescriptor& d, uint16_t shard_count) {
  return GraphError::invalid_format(fmt::format("Segment {} names shard {} but the database has {} shards",
                                                d.segment_id, d.shard_id.value_or(0), shard_count));
}

GraphResult<std::vector<ShardDescriptors>> group_by_shard(const Manifest& m, uint16_t shard_count) {
  std::vector<ShardDescriptors> groups(shard_count);
  auto slot = [&](const SegmentDescriptor& d) -> GraphResult<ShardDescriptors*> {
    const uint16_t s = d.shard_id.value_or(0);
    if (s >= shard_count) return common::fail(shard_out_of_range(d, shard_count));
    return &groups[s];
  };
  for (const auto& d : *m.node_segments) {
    TRY_ASSIGN(ShardDescriptors * g, slot(d));
    g->l0_nodes.push_back(d);
  }
  for (const auto& d : *m.edge_segments) {
    TRY_ASSIGN(ShardDescriptors * g, slot(d));
    g->l0_edges.push_back(d);
  }
  for (const auto& d : *m.l1_node_segments) {
    TRY_ASSIGN(ShardDescriptors * g, slot(d));
    g->l1_node = d;
  }
  for (const auto& d : *m.l1_edge_segments) {
    TRY_ASSIGN(ShardDescriptors * g, slot(d));
    g->l1_edge = d;
  }
  return groups;
}

GraphResult<Shard> open_shard(const fs::path& db_dir, uint16_t index, ShardDescriptors group) {
  Shard shard = Shard::on_disk(db_dir, index);
  for (auto& d : group.l0_nodes) {
    TRY_ASSIGN(NodeSegment seg, NodeSegment::open(segment_path(db_dir, d.segment_id, d.shard_id, SegmentType::Nodes)));
    shard.l0_node_segments.push_back(std::make_shared<const NodeSegment>(std::move(seg)));
    shard.l0_node_descriptors.push_back(std::move(d));
  }
  for (auto& d : group.l0_edges) {
    TRY_ASSIGN(EdgeSegment seg, EdgeSegment::open(segment_path(db_dir, d.segment_id, d.shard_id, SegmentType::Edges)));
    shard.l0_edge_segments.push_back(std::make_shared<const EdgeSegment>(std::move(seg)));
    shard.l0_edge_descriptors.push_back(std::move(d));
  }
  if (!group.l1_node && !group.l1_edge) return shard;
  NodeSegmentHandle l1_nodes;
  EdgeSegmentHandle l1_edges;
  if (group.l1_node) {
    TRY_ASSIGN(NodeSegment seg, NodeSegment::open(*shard.dir / segment_file_name(group.l1_node->segment_id, SegmentType::Nodes)));
    l1_nodes = std::make_shared<const NodeSegment>(std::move(seg));
  }
  if (group.l1_edge) {
    TRY_ASSIGN(EdgeSegment seg, EdgeSegment::open(*shard.dir / segment_file_name(group.l1_edge->segment_id, SegmentType::Edges)));
    l1_edges = std::make_shared<const EdgeSegment>(std::move(seg));
  }
  shard.assemble(std::move(l1_nodes), std::move(group.l1_node), std::move(l1_edges), std::move(group.l1_edge));
  return shard;
}

// Fills node_shards and file_nodes from every node record of every shard.
// The newest record of an id decides its shard and file: the buffers first,
// then every shard's segments in the readers' visibility order (by rank,
// highest first). Filing a node under an older record's file would let a
// commit of that file delete a node that has moved elsewhere.
void rebuild_node_maps(MultiShardStore& store) {
  // Every shard holds the same view.
  const std::shared_ptr<const TombstoneView> view =
      store.shards.empty() ? TombstoneView::empty() : store.shards.front().tombstones;
  const TombstoneView& tombstones = *view;
  auto note = [&](u128 id, std::string_view file, uint16_t s) {
    if (tombstones.has_node(id) || !store.node_shards.try_emplace(id, s).second) return;
    store.file_nodes[std::string(file)].insert(id);
  };
  struct Source {
    uint64_t id;
    const NodeSegment* segment;
    uint16_t shard;
  };
  std::vector<Source> order;
  for (size_t s = 0; s < store.shards.size(); ++s) {
    const Shard& shard = store.shards[s];
    const auto index = static_cast<uint16_t>(s);
    for (const auto& [id, rec] : shard.node_buffer) note(id, rec.file, index);
    for (size_t k = 0; k < shard.l0_node_segments.size(); ++k) {
      order.push_back({shard.l0_node_descriptors[k].segment_id, shard.l0_node_segments[k].get(), index});
    }
    if (shard.l1_node_segment) {
      // Below every level-0 segment of the shard, as the readers rank it.
      uint64_t rank = shard.l1_node_descriptor->segment_id;
      for (const SegmentDescriptor& d : shard.l0_node_descriptors) rank = std::min(rank, d.segment_id - 1);
      order.push_back({rank, shard.l1_node_segment.get(), index});
    }
  }
  // Stable: a shard's level 1 comes after its level 0 at equal ranks.
  std::stable_sort(order.begin(), order.end(), [](const Source& a, const Source& b) { return a.id > b.id; });
  for (const Source& src : order) {
    for (uint64_t i = 0; i < src.segment->record_count(); ++i) {
      note(src.segment->id_at(i), src.segment->file_at(i), src.shard);
    }
  }
}

void rebuild_source_map(MultiShardStore& store) {
  for (size_t s = 0; s < store.shards.size(); ++s) {
    const Shard& shard = store.shards[s];
    for (const auto& seg : shard.l0_edge_segments) {
      for (uint64_t i = 0; i < seg->record_count(); ++i) {
        if (has_file_context(seg->metadata_at(i))) store.edge_shards[seg->src_at(i)].insert(static_cast<uint16_t>(s));
      }
    }
    for (const EdgeRecord& e : shard.edge_buffer) {
      if (file_context_from_metadata(e.metadata)) store.edge_shards[e.src].insert(static_cast<uint16_t>(s));
    }
  }
}

void raise_counter(std::atomic<uint64_t>& counter, uint64_t at_least) {
  uint64_t cur = counter.load();
  while (cur < at_least && !counter.compare_exchange_weak(cur, at_least)) {
  }
}

bool admits_any(const BloomFilter& bloom, const NodeIdSet& ids) {
  if (bloom.num_bits() == 0 && bloom.num_hashes() == 0) return true;
  for (const u128 id : ids) {
    if (bloom.may_contain(id)) return true;
  }
  return false;
}

}  // namespace

std::string DatabaseConfig::to_json() const { return fmt::format("{{\n  \"shard_count\": {}\n}}", shard_count); }

GraphResult<DatabaseConfig> DatabaseConfig::parse(std::string_view text) {
  state_json::JsonReader reader(text);
  TRY_ASSIGN(auto record, state_json::RecordReader::begin(reader, "struct DatabaseConfig", {"shard_count"},
                                                           {"shard_count"}));
  DatabaseConfig config;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, record.next());
    if (!field) break;
    TRY_ASSIGN(config.shard_count, reader.read_u16());
  }
  TRY(record.finish());
  TRY(reader.finish());
  return config;
}

GraphResult<MultiShardStore> MultiShardStore::create(const fs::path& db_dir, uint16_t shard_count) {
  if (shard_count == 0) return common::fail(shard_count_zero());
  std::error_code ec;
  const bool exists = fs::exists(db_dir / kCurrentFile, ec);
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "stat " + (db_dir / kCurrentFile).string()));
  if (exists) return common::fail(GraphError::invalid_format("Database already exists at path"));
  // Written in place: the database has no version yet, so nothing can
  // read a half-written configuration as valid.
  TRY(write_whole_file(db_dir / kConfigFile, DatabaseConfig{shard_count}.to_json()));
  MultiShardStore store;
  store.db_dir = db_dir;
  store.planner = ShardPlanner(shard_count);
  store.shards.reserve(shard_count);
  for (uint16_t i = 0; i < shard_count; ++i) {
    const fs::path dir = Shard::directory_for(db_dir, i);
    fs::create_directories(dir, ec);
    if (ec) return common::fail(GraphError::io_errno(ec.value(), "create directory " + dir.string()));
    store.shards.push_back(Shard::on_disk(db_dir, i));
  }
  // The manifest store names version 1 right after this; the configuration
  // and the shard directories must not be lost behind it in a crash.
  TRY(fsync_file(db_dir / kConfigFile));
  TRY(fsync_directory(db_dir / kSegmentsDir));
  TRY(fsync_directory(db_dir));
  return store;
}

GraphResult<MultiShardStore> MultiShardStore::open(const fs::path& db_dir, ManifestStore& manifest_store) {
  TRY_ASSIGN(const DatabaseConfig config, read_config(db_dir));
  if (config.shard_count == 0) return common::fail(shard_count_zero());
  TRY_ASSIGN(std::vector<ShardDescriptors> groups, group_by_shard(manifest_store.manifest, config.shard_count));
  MultiShardStore store;
  store.db_dir = db_dir;
  store.planner = ShardPlanner(config.shard_count);
  store.shards.reserve(config.shard_count);
  for (uint16_t i = 0; i < config.shard_count; ++i) {
    TRY_ASSIGN(Shard shard, open_shard(db_dir, i, std::move(groups[i])));
    store.shards.push_back(std::move(shard));
  }
  rebuild_node_maps(store);
  rebuild_source_map(store);
  // Which keys the files hold in two shards is not kept: every record is
  // tested until a merge of everything has removed the duplicates.
  store.cross_shard.unknown = std::any_of(store.shards.begin(), store.shards.end(), [](const Shard& s) {
    return !s.l0_node_segments.empty() || !s.l0_edge_segments.empty() || s.l1_node_segment || s.l1_edge_segment;
  });
  // Readers resolve descriptors through the cache: handing it the segments
  // just opened keeps a second parsed copy (filters, string tables,
  // lookups) of each out of memory.
  for (const Shard& shard : store.shards) {
    for (size_t k = 0; k < shard.l0_node_segments.size(); ++k)
      store.segment_cache->insert_node_segment(shard.l0_node_descriptors[k].segment_id, shard.l0_node_segments[k]);
    for (size_t k = 0; k < shard.l0_edge_segments.size(); ++k)
      store.segment_cache->insert_edge_segment(shard.l0_edge_descriptors[k].segment_id, shard.l0_edge_segments[k]);
    if (shard.l1_node_segment && shard.l1_node_descriptor)
      store.segment_cache->insert_node_segment(shard.l1_node_descriptor->segment_id, shard.l1_node_segment);
    if (shard.l1_edge_segment && shard.l1_edge_descriptor)
      store.segment_cache->insert_edge_segment(shard.l1_edge_descriptor->segment_id, shard.l1_edge_segment);
  }
  // A flush creates its files with truncation: the counter must lie past
  // every id a file on disk or a kept version may carry.
  TRY_ASSIGN(const uint64_t seed,
             seed_next_segment_id(db_dir, manifest_store.manifest, manifest_store.manifest_index));
  raise_counter(manifest_store.next_segment_id, seed);
  // Files a pool held when the last run ended name no segment: new segments
  // take them over.
  std::vector<fs::path> dirs;
  for (const Shard& shard : store.shards) {
    if (shard.dir) dirs.push_back(*shard.dir);
  }
  TRY(store.file_pool->adopt(dirs));
  return store;
}

MultiShardStore MultiShardStore::in_memory(uint16_t shard_count) {
  MultiShardStore store;
  store.planner = ShardPlanner(shard_count);
  for (uint16_t i = 0; i < shard_count; ++i) store.shards.push_back(Shard::empty(std::nullopt, std::nullopt));
  return store;
}

bool MultiShardStore::learn_cross_shard_keys(uint64_t most_records) {
  if (!cross_shard.unknown) return false;
  uint64_t records = 0;
  for (const Shard& shard : shards) {
    records += shard.node_buffer.size() + shard.edge_buffer.size();
    for (const NodeSegmentHandle& seg : shard.l0_node_segments) records += seg->record_count();
    for (const EdgeSegmentHandle& seg : shard.l0_edge_segments) records += seg->record_count();
    if (shard.l1_node_segment) records += shard.l1_node_segment->record_count();
    if (shard.l1_edge_segment) records += shard.l1_edge_segment->record_count();
  }
  if (records > most_records) return false;
  CrossShardKeys keys;
  // The first shard each key was met in; a key met in another one is noted.
  std::unordered_map<u128, uint16_t, common::U128Hash> node_shard_of;
  std::unordered_map<u128, uint16_t, common::U128Hash> edge_shard_of;
  const auto see_node = [&](u128 id, uint16_t s) {
    const auto [it, fresh] = node_shard_of.try_emplace(id, s);
    if (!fresh && it->second != s) keys.node_ids.insert(id);
  };
  const auto see_edge = [&](u128 src, uint16_t s) {
    const auto [it, fresh] = edge_shard_of.try_emplace(src, s);
    if (!fresh && it->second != s) keys.edge_sources.insert(src);
  };
  for (size_t i = 0; i < shards.size(); ++i) {
    const Shard& shard = shards[i];
    const auto s = static_cast<uint16_t>(i);
    const auto see_nodes = [&](const NodeSegment& seg) {
      for (uint64_t r = 0; r < seg.record_count(); ++r) see_node(seg.id_at(r), s);
    };
    const auto see_edges = [&](const EdgeSegment& seg) {
      for (uint64_t r = 0; r < seg.record_count(); ++r) see_edge(seg.src_at(r), s);
    };
    for (const NodeSegmentHandle& seg : shard.l0_node_segments) see_nodes(*seg);
    if (shard.l1_node_segment) see_nodes(*shard.l1_node_segment);
    for (const auto& [id, rec] : shard.node_buffer) see_node(id, s);
    for (const EdgeSegmentHandle& seg : shard.l0_edge_segments) see_edges(*seg);
    if (shard.l1_edge_segment) see_edges(*shard.l1_edge_segment);
    for (const EdgeRecord& e : shard.edge_buffer) see_edge(e.src, s);
  }
  for (const auto& [src, s] : edge_shard_of) {
    const auto placed = node_shards.find(src);
    if (placed == node_shards.end() || placed->second != s) keys.edge_sources.insert(src);
  }
  // A node whose records lie where the node map does not place it (deleted,
  // with its old records not merged away yet, or moved) is noted too: a
  // later commit may put it in another shard without its old place known,
  // and a merge of the old shard must then test it.
  for (const auto& [id, s] : node_shard_of) {
    const auto placed = node_shards.find(id);
    if (placed == node_shards.end() || placed->second != s) keys.node_ids.insert(id);
  }
  // A node that changed shard takes its later edges with it.
  for (const u128 id : keys.node_ids) keys.edge_sources.insert(id);
  cross_shard = std::move(keys);
  return true;
}

std::vector<EdgeKey> MultiShardStore::outgoing_edge_keys(const NodeIdSet& ids, bool skip_file_context) const {
  std::vector<EdgeKey> out;
  if (ids.empty()) return out;
  std::vector<NodeIdSet> grouped(shards.size());
  NodeIdSet unplaced;
  for (const u128 id : ids) {
    if (const auto it = node_shards.find(id); it != node_shards.end()) {
      grouped[it->second].insert(id);
    } else {
      unplaced.insert(id);
    }
  }
  auto append = [&](std::vector<EdgeKey> keys) {
    out.insert(out.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  };
  for (size_t s = 0; s < shards.size(); ++s) {
    if (!grouped[s].empty()) append(shards[s].outgoing_edge_keys(grouped[s], skip_file_context));
  }
  if (!unplaced.empty()) {
    for (const Shard& shard : shards) append(shard.outgoing_edge_keys(unplaced, skip_file_context));
  }
  return out;
}

void MultiShardStore::scan_edge_segments(const std::vector<SegmentDescriptor>& level0,
                                         const std::vector<SegmentDescriptor>& level1,
                                         const EdgeSegmentProbe& probe) const {
  const SegmentSource source = segment_source();
  for (const auto* list : {&level0, &level1}) {
    for (const SegmentDescriptor& d : *list) {
      GraphResult<EdgeSegmentHandle> seg = resolve_edge_segment(source, d);
      if (seg.ok() && *seg) probe(**seg);
    }
  }
}

void keys_from_sources(const EdgeSegment& segment, const NodeIdSet& ids, bool skip_file_context,
                       std::vector<EdgeKey>& out) {
  if (ids.empty() || !admits_any(segment.src_bloom(), ids)) return;
  for_each_record_from(segment, ids, [&](uint64_t i) {
    if (skip_file_context && file_context_from_metadata(segment.metadata_at(i))) return;
    out.push_back(EdgeKey{segment.src_at(i), segment.dst_at(i), std::string(segment.edge_type_at(i))});
  });
}

namespace {

// Reads every record's metadata once. Records sharing a metadata text share
// its string-table entry, so each distinct text naming the key is parsed once.
FileContextRecords index_file_contexts(const EdgeSegment& segment) {
  FileContextRecords index;
  std::unordered_map<const char*, RecordList*> by_text;  // a text's entry -> its file's list, null for none
  for (uint64_t i = 0; i < segment.record_count(); ++i) {
    const std::string_view metadata = segment.metadata_at(i);
    if (metadata.find(kFileContextKey) == std::string_view::npos) continue;
    const auto [seen, fresh] = by_text.try_emplace(metadata.data(), nullptr);
    if (fresh) {
      if (std::optional<std::string> fc = file_context_from_metadata(metadata)) seen->second = &index.by_file[*fc];
    }
    if (seen->second) seen->second->push_back(i);
  }
  for (auto& [file, records] : index.by_file) records.shrink_to_fit();
  return index;
}

}  // namespace

void keys_with_file_context(const EdgeSegment& segment, std::string_view path, std::vector<EdgeKey>& out) {
  const FileContextRecords& index = segment.memo().file_contexts([&] { return index_file_contexts(segment); });
  const auto it = index.by_file.find(std::string(path));
  if (it == index.by_file.end()) return;
  for (const uint64_t i : it->second)
    out.push_back(EdgeKey{segment.src_at(i), segment.dst_at(i), std::string(segment.edge_type_at(i))});
}

}  // namespace quor::storage
