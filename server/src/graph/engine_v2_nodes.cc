// Node writes and node reads.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "graph/canonical_json.h"
#include "graph/engine_v2.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/snapshot/name_search.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"

namespace quor::graph {

using nlohmann::json;
using storage::NodeRecord;

namespace {

// Compact JSON, keys in ascending byte order (nlohmann objects are sorted).
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Callers test the result with is_object and keep the original text when it is something else.
json parse_json(std::string_view text) { return common::parse_bounded_json(text); }

std::string node_identifier(const EngineNode& node) {
  return fmt::format("{}:{}@{}", node.node_type.value_or("UNKNOWN"), node.name.value_or(""), node.file.value_or(""));
}

// A node type with a trailing run of "*" is a prefix without them.
struct TypeSelector {
  // At most one of the two is set. Neither means no restriction by type, whereas a prefix that is
  // set but empty, as made from "*", matches every type.
  std::optional<std::string> exact;
  std::optional<std::string> prefix;
};

TypeSelector split_type(const std::optional<std::string>& node_type) {
  TypeSelector selector;
  if (!node_type) return selector;
  // For "FUNC*" end is 3, and 4 differs from the size 5, so the prefix is "FUNC". For an empty
  // string npos + 1 wraps to 0, which equals the size, so it is taken as an exact empty type.
  const size_t end = node_type->find_last_not_of('*');
  if (end + 1 == node_type->size()) {
    selector.exact = node_type;
  } else {
    selector.prefix = end == std::string::npos ? std::string() : node_type->substr(0, end + 1);
  }
  return selector;
}

// The fuzzy fallback is not part of the storage query; find_by_attr and find_by_attr_streaming run
// it themselves when this query finds nothing.
storage::read_snapshot::NodeQuery to_node_query(const AttrQuery& query) {
  storage::read_snapshot::NodeQuery q;
  TypeSelector selector = split_type(query.node_type);
  q.node_type = std::move(selector.exact);
  q.type_prefix = std::move(selector.prefix);
  q.file = query.file;
  q.name = query.name;
  q.exported = query.exported;
  q.metadata_filters = query.extra_filters;
  q.substring = query.substring_match;
  return q;
}

// Lets an exact name or type be looked up in the name or type index of each
// shard's level-1 node segment. The shards change only under the database's
// exclusive lock, which no reader holds its shared lock across.
// The name indexes made behind a database's opening serve the level-1
// segments whose shard keeps none (warm, null when there are none).
void attach_name_index(storage::read_snapshot::NodeQuery& q, const storage::MultiShardStore& store,
                       std::shared_ptr<const GraphEngineV2::NameIndexes> warm) {
  // Finds the shard whose installed level-1 node segment has this id, and null for any other
  // segment. The lambda refers to the store and the indexes handed out lie inside its shards, so
  // the query must not outlive the snapshot it runs under.
  const auto shard_of = [&store](uint64_t segment_id) -> const storage::Shard* {
    for (const storage::Shard& shard : store.shards) {
      if (shard.l1_node_descriptor && shard.l1_node_descriptor->segment_id == segment_id) return &shard;
    }
    return nullptr;
  };
  // An index looked up by whole name cannot answer a substring search, so the callback stays unset
  // for one.
  if (q.name && !q.substring) {
    // The closure takes over the shared pointer, which keeps the warm indexes alive as long as the
    // query that may hand out pointers into them.
    q.name_index = [shard_of, warm = std::move(warm)](uint64_t segment_id) -> const storage::L1Index* {
      const storage::Shard* shard = shard_of(segment_id);
      // The shard's own index comes first, then the warm one; null tells the query that the
      // segment has no name index.
      if (shard && shard->l1_name_index) return &*shard->l1_name_index;
      if (warm) {
        if (auto it = warm->find(segment_id); it != warm->end()) return it->second.get();
      }
      return nullptr;
    };
  }
  // Only an exact type sets node_type; a prefix went to type_prefix in to_node_query and gets no
  // index. The warm indexes cover names alone.
  if (q.node_type) {
    q.type_index = [shard_of](uint64_t segment_id) -> const storage::L1Index* {
      const storage::Shard* shard = shard_of(segment_id);
      return shard && shard->l1_type_index ? &*shard->l1_type_index : nullptr;
    };
  }
}

// Checking that a name is present is also the precondition of fallback_ids, which dereferences it.
bool wants_fallback(const AttrQuery& query) { return query.name.has_value() && query.fuzzy_name_fallback; }

GraphResult<std::vector<u128>> fallback_ids(const storage::SegmentSource& source, const SnapshotGuard& snapshot,
                                            const AttrQuery& query) {
  const TypeSelector selector = split_type(query.node_type);
  std::optional<std::string_view> type;
  // The view points into selector, which therefore has to live until the search returns. The
  // search is given the name and an exact type, and no other condition of the query.
  if (selector.exact) type = *selector.exact;
  TRY_ASSIGN(auto matches, storage::search_names(source, snapshot.view(), *query.name, type));
  std::vector<u128> ids;
  ids.reserve(matches.size());
  for (const storage::NameMatch& m : matches) ids.push_back(m.id);
  return ids;
}

}  // namespace

// Turns a node into its stored form, taking over its strings. The exported flag has no field in
// the record and travels inside the metadata under "__exported", from where node_from_record takes
// it out again.
NodeRecord record_from_node(EngineNode node) {
  NodeRecord record;
  record.id = node.id;
  record.node_type = node.node_type ? std::move(*node.node_type) : std::string("UNKNOWN");
  record.name = node.name ? std::move(*node.name) : std::string();
  record.file = node.file ? std::move(*node.file) : std::string();
  // The default id is built from the record's fields, since the node's strings have been moved out
  // by now; the fields must be filled before this step.
  record.semantic_id = node.semantic_id ? std::move(*node.semantic_id)
                                        : fmt::format("{}:{}@{}", record.node_type, record.name, record.file);
  std::string metadata = node.metadata ? std::move(*node.metadata) : std::string();
  if (node.exported) {
    if (metadata.empty()) {
      metadata = R"({"__exported":true})";
    } else if (json parsed = parse_json(metadata); parsed.is_object()) {
      // Parsing and dumping sorts the keys and drops spacing: {"b": 1, "a": 2} becomes
      // {"__exported":true,"a":2,"b":1}. Metadata of a node that is not exported is stored byte
      // for byte.
      parsed["__exported"] = true;
      metadata = compact_json(parsed);
    }
  }
  record.metadata = std::move(metadata);
  record.aux = 0;
  return record;
}

EngineNode node_from_record(const NodeRecord& record) {
  EngineNode node;
  node.id = record.id;
  node.semantic_id = record.semantic_id;
  node.node_type = record.node_type;
  node.name = record.name;
  node.file = record.file;
  // The text fields are set even when empty, so a name that was absent on writing reads back as an
  // empty string, while empty metadata stays absent.
  if (record.metadata.empty()) return node;
  // Most stored texts are already what the re-encoding below would make of
  // them: those go out as stored, without a parse.
  if (dumps_as_itself(record.metadata, "__exported")) {
    node.metadata = record.metadata;
    return node;
  }
  json parsed = parse_json(record.metadata);
  if (!parsed.is_object()) {
    node.metadata = record.metadata;
    return node;
  }
  if (auto it = parsed.find("__exported"); it != parsed.end()) {
    // The type is tested first because get<bool> throws on a value that is not a boolean; such a
    // value counts as not exported. The key is erased in either case, so readers never see the
    // marker.
    node.exported = it->is_boolean() && it->get<bool>();
    parsed.erase(it);
  }
  // When the marker was the only key, nothing remains and the metadata stays absent, as it was
  // before record_from_node added the marker.
  if (!parsed.empty()) node.metadata = compact_json(parsed);
  return node;
}

// Copies the segment's fields into a record of its own, so the node returned does not depend on
// the segment staying open. The position must be one the segment holds.
EngineNode node_from_segment(const storage::NodeSegment& segment, uint64_t i) {
  NodeRecord record;
  record.id = segment.id_at(i);
  record.semantic_id = std::string(segment.semantic_id_at(i));
  record.node_type = std::string(segment.node_type_at(i));
  record.name = std::string(segment.name_at(i));
  record.file = std::string(segment.file_at(i));
  record.metadata = std::string(segment.metadata_at(i));
  return node_from_record(record);
}

// ---------------------------------------------------------------- writes

GraphStatus GraphEngineV2::add_nodes(std::vector<EngineNode> nodes) {
  TRY(check_usable());
  reset_derive_fact_cache();
  std::vector<NodeRecord> records;
  records.reserve(nodes.size());
  std::unordered_set<u128, common::U128Hash> ids;
  for (EngineNode& node : nodes) {
    // The id is taken before the node is moved into its record.
    ids.insert(node.id);
    records.push_back(record_from_node(std::move(node)));
  }
  nodes.clear();
  // Adding a node again cancels its own pending deletion only. The edge deletions that delete_node
  // queued with it stay in pending_edges_, and add_edges cancels those it names.
  for (u128 id : ids) pending_nodes_.erase(id);

  bool revived = false;
  {
    std::lock_guard lock(state_mu_);
    auto& tombstoned = manifests_.manifest.tombstoned_node_ids;
    if (!ids.empty() && !tombstoned.empty()) {
      const size_t before = tombstoned.size();
      std::erase_if(tombstoned, [&](u128 id) { return ids.contains(id); });
      // The list only ever shrinks here, so a changed size means at least one id was revived;
      // otherwise the tombstones and caches are left alone.
      revived = tombstoned.size() != before;
      if (revived) {
        manifests_.refresh_tombstones();
        revivals_unpublished_ = true;
      }
    }
  }
  if (revived) {
    invalidate_derive_cache();
    // The shards' lookups must see the revived ids as well.
    if (!store_.shards.empty()) {
      const auto& current = *store_.shards.front().tombstones;
      // Works on a copy, so the installed set is replaced as a whole instead of being changed in
      // place; the edge keys are handed back as they were.
      auto node_ids = current.node_ids;
      for (u128 id : ids) node_ids.erase(id);
      install_tombstone_sets(store_.shards, node_ids, current.edge_keys);
    }
  }
  store_.route_nodes(std::move(records));
  refresh_budget_if_due();
  // The budget is brought up to date before it is tested. A flush that fails makes the add report
  // that failure, although the records were already routed.
  if (over_budget_for_add()) return store_flush();
  return {};
}

// ---------------------------------------------------------------- point reads

GraphResult<std::optional<EngineNode>> GraphEngineV2::get_node(u128 id) const {
  const SnapshotGuard snap = snapshot();
  // Through the segments resolved once per published state: resolving each
  // descriptor through the segment cache costs a lock, a hash lookup and two
  // reference-count updates per segment and request.
  TRY_ASSIGN(const auto segments, resolved_segments(snap));
  const std::optional<storage::NodeRecord> record = storage::read_snapshot::node_record(*segments, id);
  // An unknown or deleted node is a successful answer with no value, not an error.
  if (!record) return std::optional<EngineNode>();
  return std::optional<EngineNode>(node_from_record(*record));
}

GraphResult<bool> GraphEngineV2::probe_node(const SnapshotGuard& snap, u128 id) const {
  // A tombstoned id is answered at once, without resolving any segments.
  if (snap.tombstones()->has_node(id)) return false;
  TRY_ASSIGN(const auto segments, resolved_segments(snap));
  return storage::read_snapshot::node_live(*segments, id);
}

GraphResult<bool> GraphEngineV2::node_exists(u128 id) const {
  const SnapshotGuard snap = snapshot();
  return probe_node(snap, id);
}

GraphResult<std::optional<std::string>> GraphEngineV2::get_node_identifier(u128 id) const {
  TRY_ASSIGN(auto node, get_node(id));
  if (!node) return std::optional<std::string>();
  // Built from the node's type, name and file, not from its stored semantic id, which may differ
  // when the writer supplied one.
  return std::optional<std::string>(node_identifier(*node));
}

// ---------------------------------------------------------------- queries

GraphResult<std::vector<u128>> GraphEngineV2::find_by_attr(const AttrQuery& query) const {
  // One snapshot serves both the query and the fallback, so the two answer from the same state.
  const SnapshotGuard snap = snapshot();
  const storage::SegmentSource source = store_.segment_source();
  std::vector<u128> ids;
  storage::read_snapshot::NodeQuery q = to_node_query(query);
  attach_name_index(q, store_, warm_name_indexes());
  TRY(storage::read_snapshot::query_nodes(source, snap.view(), q,
                                          [&](std::span<const u128> chunk) {
                                            ids.insert(ids.end(), chunk.begin(), chunk.end());
                                            return true;
                                          }));
  if (ids.empty() && wants_fallback(query)) return fallback_ids(source, snap, query);
  return ids;
}

GraphStatus GraphEngineV2::find_by_attr_streaming(const AttrQuery& query, size_t chunk_size,
                                                  const NodeIdSink& sink) const {
  const SnapshotGuard snap = snapshot();
  const storage::SegmentSource source = store_.segment_source();
  storage::read_snapshot::NodeQuery q = to_node_query(query);
  attach_name_index(q, store_, warm_name_indexes());
  // A chunk size of zero is raised to one, so a chunk can always hold an id.
  q.chunk_size = std::max<size_t>(chunk_size, 1);
  bool delivered = false;
  TRY(storage::read_snapshot::query_nodes(source, snap.view(), q, [&](std::span<const u128> chunk) {
    // Set before the sink runs, so a sink that stops at the first chunk still counts as served and
    // the fallback does not follow.
    delivered = true;
    return sink(std::vector<u128>(chunk.begin(), chunk.end()));
  }));
  if (delivered || !wants_fallback(query)) return {};
  TRY_ASSIGN(std::vector<u128> ids, fallback_ids(source, snap, query));
  // The fallback's ids go out in one piece whatever the chunk size, and the sink's answer is not
  // needed as nothing comes after.
  if (!ids.empty()) sink(std::move(ids));
  return {};
}

// Hands records straight to the sink and has no fuzzy fallback: a query without matches ends
// without a call to the sink.
GraphStatus GraphEngineV2::find_node_records(const AttrQuery& query, const NodeRecordSink& sink) const {
  const SnapshotGuard snap = snapshot();
  storage::read_snapshot::NodeQuery q = to_node_query(query);
  attach_name_index(q, store_, warm_name_indexes());
  return storage::read_snapshot::query_node_records(store_.segment_source(), snap.view(), q, sink);
}

GraphResult<std::optional<u128>> GraphEngineV2::find_by_semantic_id(std::string_view semantic_id) const {
  const SnapshotGuard snap = snapshot();
  storage::read_snapshot::NodeQuery q;
  q.semantic_id = std::string(semantic_id);
  std::optional<u128> found;
  TRY(storage::read_snapshot::query_node_records(store_.segment_source(), snap.view(), q,
                                                 [&](const std::shared_ptr<const storage::NodeSegment>& s, uint64_t i) {
                                                   found = s->id_at(i);
                                                   // Returning false ends the query at the first match,
                                                   // so at most one id is reported.
                                                   return false;
                                                 }));
  return found;
}

GraphResult<std::vector<u128>> GraphEngineV2::find_by_type(const std::string& node_type) const {
  AttrQuery query;
  // The type goes through split_type, so a trailing "*" works as a prefix here too. No name is
  // set, which rules out the fallback.
  query.node_type = node_type;
  return find_by_attr(query);
}

GraphResult<std::map<std::string, uint64_t>> GraphEngineV2::count_nodes_by_type(
    const std::optional<std::vector<std::string>>& node_types) const {
  std::map<std::string, uint64_t> counts;
  // An empty list asks for no types and returns before a snapshot is taken; an absent list returns
  // the count of every type.
  if (node_types && node_types->empty()) return counts;
  const SnapshotGuard snap = snapshot();
  // Every live node once, under the type of its current record; a list picks
  // from these counts what a scan per listed type would count.
  TRY_ASSIGN(const auto live, storage::read_snapshot::count_node_types(store_.segment_source(), snap.view()));
  if (!node_types) return std::map<std::string, uint64_t>(live.begin(), live.end());
  for (const std::string& wanted : *node_types) {
    const TypeSelector selector = split_type(wanted);
    if (selector.prefix) {
      // Overlapping prefixes add to the same entries again.
      for (const auto& [type, n] : live) {
        // With live counts FUNC = 3 and FUNCTION = 2, the list "FUNC*", "FUNCT*" gives FUNC = 3
        // and FUNCTION = 4. A following exact "FUNCTION" sets it back to 2, so the order of the
        // list matters.
        if (type.starts_with(*selector.prefix)) counts[type] += n;
      }
      continue;
    }
    // An exact type sets its entry anew; one without live nodes adds none.
    if (const auto it = live.find(wanted); it != live.end() && it->second > 0) counts[wanted] = it->second;
  }
  return counts;
}

}  // namespace quor::graph
