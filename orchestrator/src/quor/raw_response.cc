/*
 * Decodes a reply payload into one flat record by giving decode::read_record a key table and a
 * callback that routes each key position to a member. Thin helpers adapt the shared value readers
 * to optional members, so decode_field needs just one line per key. Nested records and lists go
 * through the same helpers, with the decoders from record_decoding as inner readers.
 */
#include "quor/raw_response.h"

#include <limits>

#include "quor/decode_rules.h"
#include "quor/record_decoding.h"

namespace tessary::quor {

namespace {

// The order is binding: a key's index here is the position decode_field switches on, so "features"
// at index 7 must match case 7. Inserting a key in the middle shifts all later cases.
constexpr std::string_view kKeys[] = {
    "requestId", "error",     "code",       "ok",           "pong",         "protocolVersion",
    "serverVersion", "features", "databaseId", "mode",      "nodeCount",    "edgeCount",
    "delta",     "results",   "count",      "nodes",        "done",         "chunkIndex",
    "deleted",   "deletedNodes", "deletedOutgoingEdges",
};
// The number in the last text is written by hand and has to follow the length of kKeys.
constexpr decode::RecordShape kShape{"struct RawResponse", kKeys, true,
                                     "struct RawResponse with 21 elements"};

using decode::kU32Max;
using decode::kU64Max;

template <class T, class Inner>
DecodeStatus optional(MsgpackReader& r, const uint8_t* byte, std::optional<T>& out, Inner inner) {
  return decode::read_optional(r, byte, out, inner);
}

DecodeStatus text(MsgpackReader& r, const uint8_t* byte, std::optional<std::string>& out) {
  return optional(r, byte, out, decode::read_text);
}

DecodeStatus flag(MsgpackReader& r, const uint8_t* byte, std::optional<bool>& out) {
  return optional(r, byte, out, decode::read_flag);
}

// Reads into a 64-bit value and narrows it afterwards. The cast relies on read_count refusing
// numbers above the kU32Max limit passed to it.
DecodeStatus u32(MsgpackReader& r, const uint8_t* byte, std::optional<uint32_t>& out) {
  return optional(r, byte, out, [](MsgpackReader& rd, const uint8_t* b, uint32_t& v) -> DecodeStatus {
    uint64_t wide = 0;
    TRY(decode::read_count(rd, b, kU32Max, "u32", wide));
    v = static_cast<uint32_t>(wide);
    return {};
  });
}

DecodeStatus u64(MsgpackReader& r, const uint8_t* byte, std::optional<uint64_t>& out) {
  return optional(r, byte, out, [](MsgpackReader& rd, const uint8_t* b, uint64_t& v) {
    return decode::read_count(rd, b, kU64Max, "u64", v);
  });
}

// Adds the optional layer around a whole list, not around its elements. Both readers and record
// decoders fit as `element` because they share the signature (reader, byte, output). Capturing it
// by reference is enough, since the list is read before this call returns.
template <class T, class Element>
DecodeStatus list(MsgpackReader& r, const uint8_t* byte, std::optional<std::vector<T>>& out,
                  Element element) {
  return optional(r, byte, out, [&](MsgpackReader& rd, const uint8_t* b, std::vector<T>& v) {
    return decode::read_list(rd, b, v, element);
  });
}

DecodeStatus decode_field(RawResponse& out, int pos, MsgpackReader& r, const uint8_t* b) {
  switch (pos) {
    case 0: return text(r, b, out.request_id);
    case 1: return text(r, b, out.error);
    case 2: return text(r, b, out.code);
    case 3: return flag(r, b, out.ok);
    case 4: return flag(r, b, out.pong);
    case 5: return u32(r, b, out.protocol_version);
    case 6: return text(r, b, out.server_version);
    case 7: return list(r, b, out.features, decode::read_text);
    case 8: return text(r, b, out.database_id);
    case 9: return text(r, b, out.mode);
    case 10: return u64(r, b, out.node_count);
    case 11: return u64(r, b, out.edge_count);
    case 12: return optional(r, b, out.delta, decode_commit_delta);
    case 13: return list(r, b, out.results, decode_datalog_result);
    case 14: return u32(r, b, out.count);
    case 15: return list(r, b, out.nodes, decode_wire_node);
    case 16: return flag(r, b, out.done);
    case 17: return u32(r, b, out.chunk_index);
    case 18: return u64(r, b, out.deleted);
    case 19: return u64(r, b, out.deleted_nodes);
    // Takes position 20, the last key. A key appended to kKeys without its own case would also
    // land here and be stored in the wrong member.
    default: return u64(r, b, out.deleted_outgoing_edges);
  }
}

}  // namespace

DecodeResult<RawResponse> RawResponse::deserialize(std::span<const uint8_t> payload) {
  MsgpackReader reader(payload);
  RawResponse out;
  auto field = [&out](int pos, MsgpackReader& r, const uint8_t* b) {
    return decode_field(out, pos, r, b);
  };
  // The null byte pointer makes the record come from the reader itself. The returned key mask is
  // not examined, because each member is optional and its absence is a valid result.
  TRY(decode::read_record(reader, nullptr, kShape, field));
  return out;
}

}  // namespace tessary::quor
