// Writers of the records nested in replies.
//
// Each writer appends one record to a MsgpackWriter as a map with text keys
// in the record's fixed order, its header stating the number of entries
// that follow (optional fields of WireNode and WireEdge are left out when
// absent and not counted). A writer produces the same bytes wherever the
// record stands: as a list element, as a reply value or nested in another
// record. Failures of the buffer are sticky in the writer (see
// msgpack_writer.h); the reply encoder reports them. Pure functions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/msgpack_writer.h"
#include "protocol/reply_records.h"
#include "protocol/wire_records.h"

namespace quor::protocol {

void serialize(const WireNode& node, MsgpackWriter& w);
void serialize(const WireEdge& edge, MsgpackWriter& w);
void serialize(const DatabaseInfo& info, MsgpackWriter& w);
void serialize(const DatalogResult& result, MsgpackWriter& w);
void serialize(const CommitDelta& delta, MsgpackWriter& w);
void serialize(const WireSnapshotInfo& info, MsgpackWriter& w);
void serialize(const SnapshotTotals& totals, MsgpackWriter& w);
void serialize(const SnapshotDiff& diff, MsgpackWriter& w);
void serialize(const ExplainStats& stats, MsgpackWriter& w);
void serialize(const ExplainProfile& profile, MsgpackWriter& w);
void serialize(const ExplainStep& step, MsgpackWriter& w);
void serialize(const DerivedFact& fact, MsgpackWriter& w);
void serialize(const FactWitness& witness, MsgpackWriter& w);
void serialize(const GapWitness& witness, MsgpackWriter& w);
void serialize(const QueryStat& stat, MsgpackWriter& w);
void serialize(const ShardStats& stats, MsgpackWriter& w);

// A text as a str.
inline void serialize(const std::string& text, MsgpackWriter& w) { w.write_str(text); }

// A map of text keys to texts or to unsigned counts, entries in map order.
void serialize(const std::map<std::string, std::string>& map, MsgpackWriter& w);
void serialize(const std::map<std::string, uint64_t>& map, MsgpackWriter& w);

// One Cypher cell: null as nil, booleans, integers in their shortest signed
// or unsigned form, every other number as float 64, texts as str, arrays
// recursively, objects as maps with their keys in ascending byte order.
void serialize_cypher_value(const nlohmann::json& value, MsgpackWriter& w);

// A list: the array header for the element count, then each element.
template <class T>
void serialize_list(std::span<const T> items, MsgpackWriter& w) {
  w.write_array_header(items.size());
  for (const T& item : items) serialize(item, w);
}

template <class T>
void serialize_list(const std::vector<T>& items, MsgpackWriter& w) {
  serialize_list(std::span<const T>(items), w);
}

}  // namespace quor::protocol
