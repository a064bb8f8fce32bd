/*
 * Decodes the nested records of a reply, and free-form JSON values, from a MsgpackReader into C++
 * objects. Each record decoder passes decode::read_record a key table and a callback that maps a
 * key position to a member; where keys are required, it then tests the returned mask. Binding
 * values go through decode_json_value, which recurses through arrays and maps. The first failure
 * is returned at once and can leave the output partly filled, so a caller must not use it then.
 */
#include "quor/record_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quor/decode_rules.h"

namespace tessary::quor {

namespace {

using decode::RecordShape;

// Positions in this table are used twice in decode_wire_node: as switch cases and as mask bits.
// Moving "id" (0) or "exported" (5) means changing the required-key tests as well.
constexpr std::string_view kNodeKeys[] = {"id",   "semanticId", "nodeType", "name",
                                          "file", "exported",   "metadata"};
constexpr RecordShape kNodeShape{"struct WireNode", kNodeKeys, false,
                                 "struct WireNode with 7 elements"};

// The first four positions are counters and the last two are lists of texts; the switch in
// decode_commit_delta depends on that order.
constexpr std::string_view kDeltaKeys[] = {"nodesAdded",   "nodesRemoved",     "edgesAdded",
                                           "edgesRemoved", "changedNodeTypes", "changedEdgeTypes"};
constexpr RecordShape kDeltaShape{"struct CommitDelta", kDeltaKeys, true,
                                  "struct CommitDelta with 6 elements"};

constexpr std::string_view kResultKeys[] = {"bindings"};
constexpr RecordShape kResultShape{"struct DatalogResult", kResultKeys, false,
                                   "struct DatalogResult with 1 element"};

using decode::kU64Max;

DecodeStatus read_optional_text(MsgpackReader& r, const uint8_t* byte,
                                std::optional<std::string>& out) {
  return decode::read_optional(r, byte, out, decode::read_text);
}

DecodeStatus read_u64(MsgpackReader& r, const uint8_t* byte, uint64_t& out) {
  return decode::read_count(r, byte, kU64Max, "u64", out);
}

DecodeStatus read_texts(MsgpackReader& r, const uint8_t* byte, std::vector<std::string>& out) {
  return decode::read_list(r, byte, out, decode::read_text);
}

// Reads a map of names to arbitrary JSON values. An empty map is valid and adds nothing.
DecodeStatus read_bindings(MsgpackReader& r, const uint8_t* byte,
                           std::map<std::string, nlohmann::json>& out) {
  // A value supplied as a bare byte cannot be a map, so it is refused before anything is read from
  // r.
  if (byte) return common::fail(decode::invalid_byte(*byte, "a map"));
  TRY_ASSIGN(const Head head, r.read_head());
  if (head.type != Head::Type::Map) return common::fail(decode::invalid_type_of(r, head, "a map"));
  // Takes a nesting unit before the values are decoded, as they may be containers themselves. It
  // is given back only once all entries have succeeded.
  TRY(r.enter());
  for (uint32_t i = 0; i < head.length; ++i) {
    std::string name;
    TRY(decode::read_text(r, nullptr, name));
    nlohmann::json value;
    TRY(decode_json_value(r, value));
    // When a name repeats, the later value wins: x = 1 followed by x = 2 leaves x = 2.
    out.insert_or_assign(std::move(name), std::move(value));
  }
  r.leave();
  return {};
}

constexpr std::string_view kAnyJson = "any valid JSON value";
// Upper limit, in elements, on what one array level reserves up front. An array announcing
// 1,000,000 elements gets at most 64 slots at first; the rest come from ordinary growth.
constexpr size_t kJsonArrayReserve = 64;

// The first key of an object must be a MessagePack string; later keys follow
// the general text rule.
DecodeStatus read_first_object_key(MsgpackReader& r, std::string& out) {
  TRY_ASSIGN(const Head head, r.read_head());
  if (head.type != Head::Type::Str) {
    return common::fail(decode::invalid_type_of(r, head, "a string key"));
  }
  TRY_ASSIGN(const auto bytes, r.read_bytes(head.length));
  // The check comes before the copy, so a malformed key never reaches the output string.
  TRY(check_utf8(bytes));
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

// Reads only the entries: the caller has already consumed the map header and taken the nesting
// unit, and gives that unit back afterwards.
DecodeStatus decode_json_object(MsgpackReader& r, uint32_t entries, nlohmann::json& out) {
  // Set before the loop so that a map without entries becomes {} and not null.
  out = nlohmann::json::object();
  for (uint32_t i = 0; i < entries; ++i) {
    std::string key;
    if (i == 0) {
      TRY(read_first_object_key(r, key));
    } else {
      TRY(decode::read_text(r, nullptr, key));
    }
    nlohmann::json value;
    TRY(decode_json_value(r, value));
    // Assignment through the key lets a repeated key replace the earlier value instead of failing.
    out[std::move(key)] = std::move(value);
  }
  return {};
}

}  // namespace

DecodeStatus decode_wire_node(MsgpackReader& r, const uint8_t* byte, WireNode& out) {
  auto field = [&out](int pos, MsgpackReader& rd, const uint8_t* b) -> DecodeStatus {
    switch (pos) {
      case 0: return decode::read_text(rd, b, out.id);
      case 1: return read_optional_text(rd, b, out.semantic_id);
      case 2: return read_optional_text(rd, b, out.node_type);
      case 3: return read_optional_text(rd, b, out.name);
      case 4: return read_optional_text(rd, b, out.file);
      case 5: return decode::read_flag(rd, b, out.exported);
      default: return read_optional_text(rd, b, out.metadata);
    }
  };
  // The mask has one bit per key position seen. With only "id" and "name" present it is 1 + 8 = 9,
  // so the test for bit 5 (32) fails and "exported" is reported missing.
  TRY_ASSIGN(const uint32_t seen, decode::read_record(r, byte, kNodeShape, field));
  // These two members are not optional, so their absence could not be told from a real value
  // later. If both are missing, the error names "id".
  if (!(seen & 1u)) return common::fail(decode::missing_field("id"));
  if (!(seen & (1u << 5))) return common::fail(decode::missing_field("exported"));
  return {};
}

DecodeStatus decode_commit_delta(MsgpackReader& r, const uint8_t* byte, CommitDelta& out) {
  auto field = [&out](int pos, MsgpackReader& rd, const uint8_t* b) -> DecodeStatus {
    switch (pos) {
      case 0: return read_u64(rd, b, out.nodes_added);
      case 1: return read_u64(rd, b, out.nodes_removed);
      case 2: return read_u64(rd, b, out.edges_added);
      case 3: return read_u64(rd, b, out.edges_removed);
      case 4: return read_texts(rd, b, out.changed_node_types);
      default: return read_texts(rd, b, out.changed_edge_types);
    }
  };
  // No required-key test follows: this function does not itself reject a delta for lacking a
  // counter or list.
  TRY(decode::read_record(r, byte, kDeltaShape, field));
  return {};
}

DecodeStatus decode_datalog_result(MsgpackReader& r, const uint8_t* byte, DatalogResult& out) {
  // The position is ignored because the shape has a single key.
  auto field = [&out](int, MsgpackReader& rd, const uint8_t* b) -> DecodeStatus {
    return read_bindings(rd, b, out.bindings);
  };
  TRY_ASSIGN(const uint32_t seen, decode::read_record(r, byte, kResultShape, field));
  // A missing "bindings" key is an error, whereas a present but empty map gives a result with no
  // bindings.
  if (!(seen & 1u)) return common::fail(decode::missing_field("bindings"));
  return {};
}

// Consumes one complete value, including everything nested in it, and stores it in `out`.
// Containers call back into this function for their children, with the reader's nesting budget
// limiting the recursion.
DecodeStatus decode_json_value(MsgpackReader& r, nlohmann::json& out) {
  TRY_ASSIGN(const Head head, r.read_head());
  switch (head.type) {
    case Head::Type::Nil: out = nullptr; return {};
    case Head::Type::Bool: out = head.boolean; return {};
    case Head::Type::UInt: out = head.uint; return {};
    case Head::Type::Int:
      // Non-negative numbers are stored as unsigned whatever their encoding, so 5 sent as int 8
      // and 5 sent as a positive fixint give the same JSON number type.
      if (head.sint < 0) {
        out = head.sint;
      } else {
        out = static_cast<uint64_t>(head.sint);
      }
      return {};
    case Head::Type::Float:
      // JSON has no NaN or infinity, so such numbers become null instead of failing the reply.
      if (std::isfinite(head.real)) {
        out = head.real;
      } else {
        out = nullptr;
      }
      return {};
    case Head::Type::Str: {
      TRY_ASSIGN(const auto bytes, r.read_bytes(head.length));
      // nlohmann::json stores strings unchecked and by default throws when dumping invalid UTF-8,
      // so bad bytes are turned into a decode error here.
      TRY(check_utf8(bytes));
      out = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    }
    case Head::Type::Array: {
      // Entering before the array is built or any child is read makes excess depth fail before
      // this level allocates or recurses.
      TRY(r.enter());
      out = nlohmann::json::array();
      auto& elements = out.get_ref<nlohmann::json::array_t&>();
      // JSON arrays nest to any depth, so each level reserves only a little
      // and grows as its elements arrive: a short payload of nested arrays
      // that announce huge counts then cannot claim memory at every level.
      elements.reserve(std::min<size_t>(decode::reserve_hint<nlohmann::json>(r, head.length), kJsonArrayReserve));
      // Each child is decoded straight into its new slot. The reference stays valid because the
      // recursive call changes only that slot, and `elements` grows again only after it returns.
      for (uint32_t i = 0; i < head.length; ++i) TRY(decode_json_value(r, elements.emplace_back()));
      r.leave();
      return {};
    }
    case Head::Type::Map: {
      TRY(r.enter());
      TRY(decode_json_object(r, head.length, out));
      // Giving the unit back makes the budget measure depth, not the number of containers: [[],
      // []] holds at most two units at once.
      r.leave();
      return {};
    }
    // Binary strings, extensions and the reserved marker have no JSON counterpart and end here.
    default: return common::fail(decode::invalid_type_of(r, head, kAnyJson));
  }
}

}  // namespace tessary::quor
