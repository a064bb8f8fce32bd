/*
 * Turns the records nested in replies into MessagePack maps. Each record writer first announces
 * its number of entries, then appends the keys and values in order, through the small key helpers
 * or, for nested maps and lists, a bare key followed by another writer. Nothing compares the
 * announced number with what follows, so a header and the lines under it must change together: one
 * entry too many or too few makes a reader misplace everything after it.
 */
#include "protocol/reply_record_writer.h"

namespace quor::protocol {

namespace {

void key_str(MsgpackWriter& w, std::string_view key, std::string_view value) {
  w.write_str(key);
  w.write_str(value);
}

void key_uint(MsgpackWriter& w, std::string_view key, uint64_t value) {
  w.write_str(key);
  w.write_uint(value);
}

void key_bool(MsgpackWriter& w, std::string_view key, bool value) {
  w.write_str(key);
  w.write_bool(value);
}

// Writes nothing at all for an absent value, not even the key, so the caller's map header must
// leave that entry out too. Fields that must appear as nil cannot use this helper.
void key_opt_str(MsgpackWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) key_str(w, key, *value);
}

// The element type picks the serialize overload inside serialize_list, so one helper serves lists
// of texts and of nested records such as DerivedFact.
template <class T>
void key_list(MsgpackWriter& w, std::string_view key, const std::vector<T>& items) {
  w.write_str(key);
  serialize_list(items, w);
}

}  // namespace

void serialize(const WireNode& node, MsgpackWriter& w) {
  // The 2 stands for "id" and "exported", which are always written; each has_value() adds 1 when
  // true. A node with only a name and a file announces 2 + 1 + 1 = 4 entries. A new optional field
  // needs a term here as well as its key_opt_str line.
  w.write_map_header(2 + node.semantic_id.has_value() + node.node_type.has_value() +
                     node.name.has_value() + node.file.has_value() + node.metadata.has_value());
  key_str(w, "id", node.id);
  key_opt_str(w, "semanticId", node.semantic_id);
  key_opt_str(w, "nodeType", node.node_type);
  key_opt_str(w, "name", node.name);
  key_opt_str(w, "file", node.file);
  key_bool(w, "exported", node.exported);
  key_opt_str(w, "metadata", node.metadata);
}

void serialize(const WireEdge& edge, MsgpackWriter& w) {
  // Same scheme as for nodes: "src" and "dst" are the fixed 2, so an edge with a type but no
  // metadata announces 3.
  w.write_map_header(2 + edge.edge_type.has_value() + edge.metadata.has_value());
  key_str(w, "src", edge.src);
  key_str(w, "dst", edge.dst);
  key_opt_str(w, "edgeType", edge.edge_type);
  key_opt_str(w, "metadata", edge.metadata);
}

void serialize(const DatabaseInfo& info, MsgpackWriter& w) {
  w.write_map_header(5);
  key_str(w, "name", info.name);
  key_bool(w, "ephemeral", info.ephemeral);
  key_uint(w, "nodeCount", info.node_count);
  key_uint(w, "edgeCount", info.edge_count);
  key_uint(w, "connectionCount", info.connection_count);
}

// The row is wrapped in a map of its own rather than written as bare bindings: X bound to "a"
// becomes {"bindings": {"X": "a"}}. Without bindings the inner map is empty, but the key stays.
void serialize(const DatalogResult& result, MsgpackWriter& w) {
  w.write_map_header(1);
  w.write_str("bindings");
  serialize(result.bindings, w);
}

void serialize(const CommitDelta& delta, MsgpackWriter& w) {
  // Lists count as one entry however long they are, and empty ones are still written, so the 7 is
  // constant.
  w.write_map_header(7);
  key_list(w, "changedFiles", delta.changed_files);
  key_uint(w, "nodesAdded", delta.nodes_added);
  key_uint(w, "nodesRemoved", delta.nodes_removed);
  key_uint(w, "edgesAdded", delta.edges_added);
  key_uint(w, "edgesRemoved", delta.edges_removed);
  key_list(w, "changedNodeTypes", delta.changed_node_types);
  key_list(w, "changedEdgeTypes", delta.changed_edge_types);
}

void serialize(const WireSnapshotInfo& info, MsgpackWriter& w) {
  w.write_map_header(5);
  key_uint(w, "version", info.version);
  key_uint(w, "createdAt", info.created_at);
  w.write_str("tags");
  // Picks the text-to-text map overload; the tags form one nested map and add a single entry to
  // the 5 above.
  serialize(info.tags, w);
  key_uint(w, "totalNodes", info.total_nodes);
  key_uint(w, "totalEdges", info.total_edges);
}

void serialize(const SnapshotTotals& totals, MsgpackWriter& w) {
  w.write_map_header(2);
  key_uint(w, "totalNodes", totals.total_nodes);
  key_uint(w, "totalEdges", totals.total_edges);
}

void serialize(const SnapshotDiff& diff, MsgpackWriter& w) {
  // Six counts plus two nested totals maps. The entries inside the totals belong to their own
  // headers and are not part of the 8.
  w.write_map_header(8);
  key_uint(w, "fromVersion", diff.from_version);
  key_uint(w, "toVersion", diff.to_version);
  key_uint(w, "addedNodeSegments", diff.added_node_segments);
  key_uint(w, "removedNodeSegments", diff.removed_node_segments);
  key_uint(w, "addedEdgeSegments", diff.added_edge_segments);
  key_uint(w, "removedEdgeSegments", diff.removed_edge_segments);
  w.write_str("statsFrom");
  serialize(diff.stats_from, w);
  w.write_str("statsTo");
  serialize(diff.stats_to, w);
}

void serialize(const ExplainStats& stats, MsgpackWriter& w) {
  w.write_map_header(11);
  key_uint(w, "nodesVisited", stats.nodes_visited);
  key_uint(w, "edgesTraversed", stats.edges_traversed);
  key_uint(w, "findByTypeCalls", stats.find_by_type_calls);
  key_uint(w, "getNodeCalls", stats.get_node_calls);
  key_uint(w, "outgoingEdgeCalls", stats.outgoing_edge_calls);
  key_uint(w, "incomingEdgeCalls", stats.incoming_edge_calls);
  key_uint(w, "allEdgesCalls", stats.all_edges_calls);
  key_uint(w, "bfsCalls", stats.bfs_calls);
  key_uint(w, "totalResults", stats.total_results);
  key_uint(w, "ruleEvaluations", stats.rule_evaluations);
  w.write_str("intermediateCounts");
  // Written by hand because the elements are bare integers, for which there is no serialize
  // overload that serialize_list could call. The array is the eleventh entry, after ten counters.
  w.write_array_header(stats.intermediate_counts.size());
  for (uint64_t count : stats.intermediate_counts) w.write_uint(count);
}

void serialize(const ExplainProfile& profile, MsgpackWriter& w) {
  w.write_map_header(4);
  key_uint(w, "totalDurationUs", profile.total_duration_us);
  w.write_str("predicateTimes");
  serialize(profile.predicate_times, w);
  key_uint(w, "ruleEvalTimeUs", profile.rule_eval_time_us);
  key_uint(w, "projectionTimeUs", profile.projection_time_us);
}

void serialize(const ExplainStep& step, MsgpackWriter& w) {
  w.write_map_header(7);
  key_uint(w, "step", step.step);
  key_str(w, "operation", step.operation);
  key_str(w, "predicate", step.predicate);
  key_list(w, "args", step.args);
  key_uint(w, "resultCount", step.result_count);
  key_uint(w, "durationUs", step.duration_us);
  w.write_str("details");
  // Unlike the optional fields of nodes and edges, an absent text keeps its key and becomes nil,
  // which is why the header can be a fixed 7.
  if (step.details) {
    w.write_str(*step.details);
  } else {
    w.write_nil();
  }
}

void serialize(const DerivedFact& fact, MsgpackWriter& w) {
  w.write_map_header(2);
  key_str(w, "predicate", fact.predicate);
  key_list(w, "tuple", fact.tuple);
}

void serialize(const FactWitness& witness, MsgpackWriter& w) {
  w.write_map_header(2);
  key_str(w, "ruleAstHash", witness.rule_ast_hash);
  // Each body fact goes through the DerivedFact writer, giving an array of two-entry maps.
  key_list(w, "body", witness.body);
}

void serialize(const GapWitness& witness, MsgpackWriter& w) {
  w.write_map_header(4);
  key_str(w, "ruleAstHash", witness.rule_ast_hash);
  key_list(w, "satisfied", witness.satisfied);
  key_str(w, "failingPredicate", witness.failing_predicate);
  key_bool(w, "failingIsNegative", witness.failing_is_negative);
}

void serialize(const QueryStat& stat, MsgpackWriter& w) {
  w.write_map_header(3);
  key_str(w, "operation", stat.operation);
  key_uint(w, "durationMs", stat.duration_ms);
  key_uint(w, "timestampMs", stat.timestamp_ms);
}

void serialize(const ShardStats& s, MsgpackWriter& w) {
  // Counters and flags are counted alike. Adding or dropping a field below means changing this
  // number.
  w.write_map_header(19);
  key_uint(w, "shardId", s.shard_id);
  key_uint(w, "nodeCount", s.node_count);
  key_uint(w, "edgeCount", s.edge_count);
  key_uint(w, "writeBufferNodes", s.write_buffer_nodes);
  key_uint(w, "writeBufferEdges", s.write_buffer_edges);
  key_bool(w, "compacted", s.compacted);
  key_uint(w, "l0NodeSegmentCount", s.l0_node_segment_count);
  key_uint(w, "l0EdgeSegmentCount", s.l0_edge_segment_count);
  key_uint(w, "l1NodeRecords", s.l1_node_records);
  key_uint(w, "l1EdgeRecords", s.l1_edge_records);
  key_uint(w, "tombstoneNodeCount", s.tombstone_node_count);
  key_uint(w, "tombstoneEdgeCount", s.tombstone_edge_count);
  key_bool(w, "hasL1ByType", s.has_l1_by_type);
  key_bool(w, "hasL1ByFile", s.has_l1_by_file);
  key_bool(w, "hasL1ByName", s.has_l1_by_name);
  key_uint(w, "l1ByTypeKeys", s.l1_by_type_keys);
  key_uint(w, "l1ByFileKeys", s.l1_by_file_keys);
  key_uint(w, "l1ByNameKeys", s.l1_by_name_keys);
  key_bool(w, "hasL1EdgeTypeIndex", s.has_l1_edge_type_index);
}

// Here the keys are data, so the header comes from the map itself; an empty map still writes a
// header of 0.
void serialize(const std::map<std::string, std::string>& map, MsgpackWriter& w) {
  w.write_map_header(map.size());
  for (const auto& [key, value] : map) key_str(w, key, value);
}

void serialize(const std::map<std::string, uint64_t>& map, MsgpackWriter& w) {
  w.write_map_header(map.size());
  for (const auto& [key, value] : map) key_uint(w, key, value);
}

// Dispatches on the type the cell actually holds and writes exactly one value in every case, which
// keeps the enclosing array or map header true. Containers call back into this function, so stack
// use grows with nesting depth. For example {"b": [1, null], "a": true} gives map header 2, "a",
// true, "b", array header 2, 1, nil.
void serialize_cypher_value(const nlohmann::json& value, MsgpackWriter& w) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean:
      w.write_bool(value.get<bool>());
      return;
    // Unsigned and signed integers are separate JSON types; reading this one as int64_t would turn
    // values above 2^63 - 1 negative.
    case Type::number_unsigned:
      w.write_uint(value.get<uint64_t>());
      return;
    case Type::number_integer:
      w.write_int(value.get<int64_t>());
      return;
    case Type::number_float:
      // The stored type decides, not the value: 2.0 stays a float and is not shortened to an
      // integer.
      w.write_f64(value.get<double>());
      return;
    case Type::string:
      w.write_str(value.get_ref<const std::string&>());
      return;
    case Type::array:
      w.write_array_header(value.size());
      for (const auto& element : value) serialize_cypher_value(element, w);
      return;
    case Type::object:
      // nlohmann::json keeps object keys in std::map order, which compares
      // std::string bytes as unsigned: ascending byte order, as promised.
      w.write_map_header(value.size());
      // Iterates the underlying object, since a range-for over the JSON value itself would yield
      // only the elements, without their keys.
      for (const auto& [key, element] : value.get_ref<const nlohmann::json::object_t&>()) {
        w.write_str(key);
        serialize_cypher_value(element, w);
      }
      return;
    // These cases leave the switch and share the nil below, so even a value with no wire form
    // fills its place in the row.
    case Type::null:
    case Type::binary:     // the Cypher executor produces no byte strings
    case Type::discarded:  // only a failed parse yields this
      break;
  }
  w.write_nil();
}

}  // namespace quor::protocol
