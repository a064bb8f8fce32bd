// The open reply map and the writers of its fields.
//
// A ReplyMap is the top-level map of one reply while its entries are being
// written; it counts the entries so that the encoder can check the count it
// announced. Each field writer appends one key (a str) and its value and
// counts one entry. Integers take their shortest form, whatever the width of
// the field in memory; buffer failures are sticky in the MsgpackWriter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/msgpack_writer.h"
#include "protocol/reply_record_writer.h"
#include "protocol/reply_records.h"
#include "protocol/wire_records.h"

namespace quor::protocol {

// Borrows the writer for the lifetime of one reply; not thread-safe.
class ReplyMap {
 public:
  explicit ReplyMap(MsgpackWriter& writer) : writer_(writer) {}

  // Writes `key` and counts one entry; the caller writes the value next.
  MsgpackWriter& key(std::string_view key) {
    writer_.write_str(key);
    ++entries_;
    return writer_;
  }

  size_t entries() const { return entries_; }

 private:
  MsgpackWriter& writer_;
  size_t entries_ = 0;
};

void write_field_bool(ReplyMap& map, std::string_view key, bool value);
void write_field_str(ReplyMap& map, std::string_view key, std::string_view value);
// The text, or nil when there is none.
void write_field_opt_str(ReplyMap& map, std::string_view key,
                         const std::optional<std::string>& value);
void write_field_str_list(ReplyMap& map, std::string_view key,
                          const std::vector<std::string>& values);
void write_field_u32(ReplyMap& map, std::string_view key, uint32_t value);
void write_field_u64(ReplyMap& map, std::string_view key, uint64_t value);
// "rowCount".
void write_field_row_count(ReplyMap& map, uint64_t count);
// "memoryPercent" as float 32, whatever the value.
void write_field_memory_percent(ReplyMap& map, float percent);
// "nodes", "edges", "frontier": arrays of WireNode / WireEdge records.
void write_field_nodes(ReplyMap& map, std::span<const WireNode> nodes);
void write_field_edges(ReplyMap& map, std::span<const WireEdge> edges);
void write_field_frontier(ReplyMap& map, std::span<const WireEdge> edges);
// "delta": the CommitDelta record.
void write_field_delta(ReplyMap& map, const CommitDelta& delta);
// "results" or "violations": an array of DatalogResult records.
void write_field_result_rows(ReplyMap& map, std::string_view key,
                             const std::vector<DatalogResult>& results);
// "rows" of a Cypher answer: an array of rows, each an array of cells.
void write_field_rows(ReplyMap& map, const std::vector<std::vector<nlohmann::json>>& rows);
void write_field_shard_diagnostics(ReplyMap& map, const std::vector<ShardStats>& shards);
void write_field_top_slow_queries(ReplyMap& map, const std::vector<QueryStat>& queries);

}  // namespace quor::protocol
