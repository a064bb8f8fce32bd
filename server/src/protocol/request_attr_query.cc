/*
 * Decodes an attribute query from a MessagePack map in two passes and renders the result as JSON
 * or as text pairs. WireAttrQuery::deserialize decodes known keys as they arrive and sets other
 * entries aside as byte slices. Once the map is read, add_extra turns each slice into a JSON value
 * through json_from_next and json_value, which call each other for nested arrays and maps. A type
 * error in a known field is therefore reported ahead of one in an extra entry, even an extra that
 * stands earlier in the map.
 */
#include "protocol/request_attr_query.h"

#include <array>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "protocol/request_fields.h"
#include "protocol/request_text.h"

namespace quor::protocol {

namespace {

// The values index kKnownKeys and number the bits of `seen` in deserialize, so both lists must
// keep the same order and kKnownCount must stay last.
enum KnownKey : int { kNodeType, kName, kFile, kExported, kSubstringMatch, kFuzzy, kKnownCount };

constexpr std::array<std::string_view, kKnownCount> kKnownKeys = {
    "nodeType", "name", "file", "exported", "substringMatch", "fuzzyNameFallback"};

int known_key(std::string_view bytes) {
  for (int i = 0; i < kKnownCount; ++i)
    if (kKnownKeys[i] == bytes) return i;
  return -1;
}

// An extra entry kept until the known keys are all read: its key token and
// the bytes of its value.
struct ExtraEntry {
  Token key;
  std::string_view value;
};

DecodeResult<nlohmann::json> json_value(const Token& t, MsgpackReader& r);

DecodeResult<nlohmann::json> json_from_next(MsgpackReader& r) {
  TRY_ASSIGN(const Token t, r.next());
  return json_value(t, r);
}

// A JSON-like value built from the MessagePack value. Its depth is bounded by
// the nesting limit the envelope already applied.
DecodeResult<nlohmann::json> json_value(const Token& t, MsgpackReader& r) {
  switch (t.type) {
    case TokenType::Nil:
      return nlohmann::json(nullptr);
    case TokenType::Bool:
      return nlohmann::json(t.boolean);
    case TokenType::UInt:
      return nlohmann::json(t.uint);
    case TokenType::Int:
      return nlohmann::json(t.sint);
    case TokenType::Float32:
    case TokenType::Float64:
      // JSON has no NaN or infinity, so these become null, which attr_filter_text later drops as a
      // filter.
      if (!std::isfinite(t.real)) return nlohmann::json(nullptr);
      return nlohmann::json(t.real);
    case TokenType::Str:
      // Text that is not UTF-8 leaves the switch and fails below, as do the token kinds without a
      // case, such as Bin.
      if (is_valid_utf8(t.bytes)) return nlohmann::json(std::string(t.bytes));
      break;
    case TokenType::Array: {
      nlohmann::json out = nlohmann::json::array();
      // The array grows by one per decoded element; the announced count only bounds the loop.
      for (uint32_t i = 0; i < t.count; ++i) {
        TRY_ASSIGN(auto v, json_from_next(r));
        out.push_back(std::move(v));
      }
      return out;
    }
    case TokenType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (uint32_t i = 0; i < t.count; ++i) {
        std::string key;
        TRY(read_kind<TextKind>(r, key));
        TRY_ASSIGN(auto v, json_from_next(r));
        out[std::move(key)] = std::move(v);
      }
      return out;
    }
    default:
      break;
  }
  return common::fail(invalid_type(t, "any valid JSON value"));
}

DecodeStatus read_known(int which, const Token& t, MsgpackReader& r, WireAttrQuery& q) {
  using OptText = OptionalKind<TextKind>;
  using OptBool = OptionalKind<BoolKind>;
  switch (which) {
    case kNodeType: return OptText::from(t, r, q.node_type);
    case kName: return OptText::from(t, r, q.name);
    case kFile: return OptText::from(t, r, q.file);
    case kExported: return OptBool::from(t, r, q.exported);
    // Unlike the other flags, nil is not accepted here.
    case kSubstringMatch: return BoolKind::from(t, r, q.substring_match);
    case kFuzzy: return OptBool::from(t, r, q.fuzzy_name_fallback);
    default: return {};
  }
}

// Adds one extra filter; a key already present takes the later value.
DecodeStatus add_extra(const ExtraEntry& e, WireAttrQuery& q,
                       std::unordered_map<std::string, size_t>& positions) {
  // TextKind::from takes a reader but reads only the token, so an empty one will do. An integer
  // key, let through by deserialize, fails here with "expected a string".
  MsgpackReader key_reader{std::string_view{}};
  std::string key;
  TRY(TextKind::from(e.key, key_reader, key));
  MsgpackReader r(e.value);
  TRY_ASSIGN(nlohmann::json value, json_from_next(r));
  // The map remembers each key's index in q.extra. For a=1, b=2, a=3 the third entry finds index 0
  // and overwrites it, giving a=3, b=2. `key` is passed as an lvalue and copied, so it can still
  // be moved into q.extra afterwards.
  const auto [it, inserted] = positions.try_emplace(key, q.extra.size());
  if (inserted) {
    q.extra.emplace_back(std::move(key), std::move(value));
  } else {
    q.extra[it->second].second = std::move(value);
  }
  return {};
}

}  // namespace

DecodeResult<WireAttrQuery> WireAttrQuery::deserialize(MsgpackReader& r) {
  TRY_ASSIGN(const Token t, r.next());
  return deserialize(t, r);
}

DecodeResult<WireAttrQuery> WireAttrQuery::deserialize(const Token& t, MsgpackReader& r) {
  if (t.type != TokenType::Map) return common::fail(invalid_type(t, "struct WireAttrQuery"));
  WireAttrQuery q;
  uint32_t seen = 0;
  std::vector<ExtraEntry> extras;
  for (uint32_t i = 0; i < t.count; ++i) {
    TRY_ASSIGN(const Token key, r.next());
    int which = -1;
    if (key.type == TokenType::Str || key.type == TokenType::Bin) {
      which = known_key(key.bytes);
    } else if (!key.is_name_integer()) {
      return common::fail(invalid_type(key, "field identifier"));
    }
    if (which < 0) {
      const size_t start = r.position();
      TRY(r.skip_value(0));
      // The slice covers exactly the skipped value, so add_extra can decode it later with a reader
      // of its own.
      extras.push_back({key, r.slice_from(start)});
      continue;
    }
    // Tested before the value is read, so a repeat fails whatever it holds. A nil value also sets
    // the bit: "exported" (bit 3, mask 8) sent as nil and then as true is a duplicate.
    if (seen & (1u << which)) {
      return decode_fail(fmt::format("duplicate field `{}`", kKnownKeys[which]));
    }
    TRY_ASSIGN(const Token value, r.next());
    TRY(read_known(which, value, r, q));
    seen |= 1u << which;
  }
  std::unordered_map<std::string, size_t> positions;
  for (const ExtraEntry& e : extras) TRY(add_extra(e, q, positions));
  return q;
}

nlohmann::json WireAttrQuery::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (node_type) out["nodeType"] = *node_type;
  if (name) out["name"] = *name;
  if (file) out["file"] = *file;
  if (exported) out["exported"] = *exported;
  out["substringMatch"] = substring_match;
  if (fuzzy_name_fallback) out["fuzzyNameFallback"] = *fuzzy_name_fallback;
  // Extras get an object of their own so that their keys cannot collide with the fixed ones above.
  nlohmann::json filters = nlohmann::json::object();
  for (const auto& [key, value] : extra) filters[key] = value;
  out["extra"] = std::move(filters);
  return out;
}

std::optional<std::string> attr_filter_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("{}", value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", value.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return float_json_text(value.get<double>());
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    default:
      return std::nullopt;
  }
}

std::vector<std::pair<std::string, std::string>> WireAttrQuery::filter_texts() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(extra.size());
  for (const auto& [key, value] : extra) {
    // Pairs keep the order of `extra`; values without a text leave no gap or empty entry.
    if (auto text = attr_filter_text(value)) out.emplace_back(key, std::move(*text));
  }
  return out;
}

}  // namespace quor::protocol
