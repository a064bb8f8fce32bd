/*
 * Appends single entries to an open reply map. Every function here has ReplyMap::key write the key
 * and count the entry, then puts exactly one value on the MsgpackWriter it returns. Lists, records
 * and Cypher cells are handed on to the record writers, so nested entries never touch the map's
 * own count.
 */
#include "protocol/reply_field_writer.h"

namespace quor::protocol {

void write_field_bool(ReplyMap& map, std::string_view key, bool value) {
  map.key(key).write_bool(value);
}

void write_field_str(ReplyMap& map, std::string_view key, std::string_view value) {
  map.key(key).write_str(value);
}

void write_field_opt_str(ReplyMap& map, std::string_view key,
                         const std::optional<std::string>& value) {
  // The entry is counted here, before the value is looked at, so both branches below must write
  // one value.
  MsgpackWriter& w = map.key(key);
  if (value) {
    w.write_str(*value);
  } else {
    w.write_nil();
  }
}

void write_field_str_list(ReplyMap& map, std::string_view key,
                          const std::vector<std::string>& values) {
  // map.key runs while the arguments are evaluated, before the body of serialize_list, so the key
  // precedes the array header.
  serialize_list(values, map.key(key));
}

void write_field_u32(ReplyMap& map, std::string_view key, uint32_t value) {
  map.key(key).write_uint(value);
}

void write_field_u64(ReplyMap& map, std::string_view key, uint64_t value) {
  map.key(key).write_uint(value);
}

void write_field_row_count(ReplyMap& map, uint64_t count) { map.key("rowCount").write_uint(count); }

void write_field_memory_percent(ReplyMap& map, float percent) {
  map.key("memoryPercent").write_f32(percent);
}

void write_field_nodes(ReplyMap& map, std::span<const WireNode> nodes) {
  serialize_list(nodes, map.key("nodes"));
}

void write_field_edges(ReplyMap& map, std::span<const WireEdge> edges) {
  serialize_list(edges, map.key("edges"));
}

void write_field_frontier(ReplyMap& map, std::span<const WireEdge> edges) {
  serialize_list(edges, map.key("frontier"));
}

void write_field_delta(ReplyMap& map, const CommitDelta& delta) {
  serialize(delta, map.key("delta"));
}

void write_field_result_rows(ReplyMap& map, std::string_view key,
                             const std::vector<DatalogResult>& results) {
  serialize_list(results, map.key(key));
}

// Each row states its own length: two rows of three cells give header 2, then twice a header 3 and
// three cells. Rows are not checked against a column count.
void write_field_rows(ReplyMap& map, const std::vector<std::vector<nlohmann::json>>& rows) {
  MsgpackWriter& w = map.key("rows");
  w.write_array_header(rows.size());
  for (const auto& row : rows) {
    w.write_array_header(row.size());
    for (const auto& cell : row) serialize_cypher_value(cell, w);
  }
}

void write_field_shard_diagnostics(ReplyMap& map, const std::vector<ShardStats>& shards) {
  serialize_list(shards, map.key("shardDiagnostics"));
}

void write_field_top_slow_queries(ReplyMap& map, const std::vector<QueryStat>& queries) {
  serialize_list(queries, map.key("topSlowQueries"));
}

}  // namespace quor::protocol
