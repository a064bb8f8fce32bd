/*
 * Decides which shard takes each incoming node or edge and places the record in that shard's write
 * buffer. A node goes where the planner puts its file; an edge goes by the file context in its
 * metadata, or else to the shard holding its source node. Routing nodes fills node_shards, which
 * edge routing reads, so a batch's nodes go in before its edges if those edges are to find them
 * there. Both paths report placements to cross_shard along with where the id was known before.
 */
#include "storage_v2/shard/routing.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "log/log.h"
#include "storage_v2/shard/multi_shard.h"

namespace quor::storage {

GraphResult<std::string> merge_existing_metadata(std::string_view file_context,
                                                 const std::optional<std::string>& existing_metadata) {
  nlohmann::json doc = nlohmann::json::object();
  if (existing_metadata && !existing_metadata->empty()) {
    doc = common::parse_bounded_json(*existing_metadata);
    if (doc.is_discarded()) return common::fail(GraphError::invalid_format("existing_metadata is not valid JSON"));
    if (!doc.is_object()) return common::fail(GraphError::invalid_format("existing_metadata is not a JSON object"));
  }
  // Replaces any value already under the key; the other members are kept.
  doc[std::string(kFileContextKey)] = std::string(file_context);
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    // dump refuses strings that are not valid UTF-8.
    return common::fail(GraphError::json(e.what()));
  }
}

void buffer_node(Shard& shard, NodeRecord node) {
  const u128 id = node.id;
  shard.node_buffer.insert_or_assign(id, std::move(node));
}

// The key set spares the linear scan for edges with a new key. An overwrite keeps source, target,
// type and position, so neither the key set nor the type index needs a change.
void buffer_edge(Shard& shard, EdgeRecord edge) {
  EdgeKey key{edge.src, edge.dst, edge.edge_type};
  if (shard.edge_key_set.contains(key)) {
    for (EdgeRecord& buffered : shard.edge_buffer) {
      if (buffered.src == edge.src && buffered.dst == edge.dst && buffered.edge_type == edge.edge_type) {
        buffered = std::move(edge);
        return;
      }
    }
  }
  // The size before the append is the position the edge is about to take: with 3 edges buffered it
  // records 3. The type must also be read before the edge is moved away below.
  shard.edge_type_index[edge.edge_type].push_back(shard.edge_buffer.size());
  shard.edge_key_set.insert(std::move(key));
  shard.edge_buffer.push_back(std::move(edge));
}

std::shared_ptr<const std::string> intern_edge_type(EdgeTypeInterner& interner, std::string_view text) {
  const std::string key(text);
  auto it = interner.find(key);
  if (it == interner.end()) it = interner.emplace(key, std::make_shared<const std::string>(key)).first;
  return it->second;
}

// A hit in node_shards is returned without asking the shard, so tombstones count only in the
// fallback scan, where the lowest shard index wins.
std::optional<uint16_t> MultiShardStore::locate_node(u128 id) const {
  if (const auto it = node_shards.find(id); it != node_shards.end()) return it->second;
  for (size_t s = 0; s < shards.size(); ++s) {
    if (shards[s].find_node(id)) return static_cast<uint16_t>(s);
  }
  return std::nullopt;
}

bool MultiShardStore::has_edge_shard_besides(u128 src, uint16_t s) const {
  const auto it = edge_shards.find(src);
  if (it == edge_shards.end()) return false;
  // With shards {2, 5} recorded for src, s = 2 gives true; with {2} alone it gives false.
  return std::any_of(it->second.begin(), it->second.end(), [s](uint16_t t) { return t != s; });
}

void MultiShardStore::route_nodes(std::vector<NodeRecord> nodes) {
  for (NodeRecord& node : nodes) {
    const uint16_t s = planner.shard_for_file(node.file);
    const auto [it, fresh] = node_shards.try_emplace(node.id, s);
    // Must run before it->second is overwritten below, since it passes on the node's previous
    // shard.
    cross_shard.note_node(node.id, s, fresh ? std::nullopt : std::optional<uint16_t>(it->second),
                          has_edge_shard_besides(node.id, s));
    if (!fresh && it->second != s) {
      // The node moves to another shard: a record it left buffered in the
      // old one is older than this one and must not be flushed beside it.
      shards[it->second].node_buffer.erase(node.id);
      it->second = s;
    }
    file_nodes[node.file].insert(node.id);
    buffer_node(shards[s], std::move(node));
  }
}

GraphStatus MultiShardStore::route_edges(std::vector<EdgeRecord> edges) {
  // Grouping keeps arrival order within a shard, so of two edges with the same key the later one
  // still wins in buffer_edge.
  std::vector<std::vector<EdgeRecord>> groups(shards.size());
  uint64_t dropped = 0;
  for (EdgeRecord& edge : edges) {
    std::optional<uint16_t> s;
    std::optional<uint16_t> node_shard;
    if (const auto it = node_shards.find(edge.src); it != node_shards.end()) node_shard = it->second;
    if (const auto fc = file_context_from_metadata(edge.metadata)) {
      s = planner.shard_for_file(*fc);
      cross_shard.note_edge(edge.src, *s, node_shard, has_edge_shard_besides(edge.src, *s));
      edge_shards[edge.src].insert(*s);
    } else {
      s = locate_node(edge.src);
      if (s) cross_shard.note_edge(edge.src, *s, node_shard, has_edge_shard_besides(edge.src, *s));
    }
    // A dropped edge is counted, not reported as an error; the batch goes on and the call
    // succeeds.
    if (!s) {
      ++dropped;
      continue;
    }
    groups[*s].push_back(std::move(edge));
  }
  for (size_t s = 0; s < groups.size(); ++s) {
    for (EdgeRecord& edge : groups[s]) buffer_edge(shards[s], std::move(edge));
  }
  if (dropped > 0) {
    unroutable_edges += dropped;
    log::trace(fmt::format("[multi_shard] dropped {} edge(s) whose source node is in no shard and that carry no "
                          "__file_context",
                          dropped));
  }
  return {};
}

}  // namespace quor::storage
