// Decoders of the records nested in a reply: WireNode, CommitDelta,
// DatalogResult, and of Datalog binding values as JSON values.
//
// Each reads one value at the reader's position (or a binary string's byte,
// see decode_rules.h), shares the reply's nesting budget, and on success
// leaves the position right after the value. Failures carry the decoder's
// fixed texts ("missing field `id`", ...). Stateless and thread-compatible.
#pragma once

#include <nlohmann/json.hpp>

#include "quor/msgpack_reader.h"
#include "quor/wire_records.h"

namespace tessary::quor {

DecodeStatus decode_wire_node(MsgpackReader& r, const uint8_t* byte, WireNode& out);
DecodeStatus decode_commit_delta(MsgpackReader& r, const uint8_t* byte, CommitDelta& out);
DecodeStatus decode_datalog_result(MsgpackReader& r, const uint8_t* byte, DatalogResult& out);

// One MessagePack value of any kind as a JSON value: integers exact over
// their whole range, floats widened to 64 bits (NaN and infinities as null),
// maps as objects with text keys. Binary strings and extensions fail.
DecodeStatus decode_json_value(MsgpackReader& r, nlohmann::json& out);

}  // namespace tessary::quor
