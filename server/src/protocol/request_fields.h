// The table-driven field decoder shared by the request's command records and
// the records nested in them.
//
// A record type is described once by a table of FieldRule: wire key, presence
// and, for records that may come as arrays, whether an array may end before
// the field. Each rule carries the decoder of its value kind and a JSON
// rendering, both bound at compile time to the struct member. The same table
// decides which field an integer key names, which missing field is reported
// first, and how long an array form must be. Everything here works on bytes
// that the envelope has already checked for truncation and nesting, and keeps
// no state.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <map>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/msgpack_reader.h"

namespace quor::protocol {

// --- what arrived, for error texts --------------------------------------------

// The "{unexpected}" part of "invalid type: {unexpected}, expected {expected}":
// "integer `5`", "string \"x\"", "unit value", "sequence", "map", ... A str
// that is not UTF-8 counts as a byte array.
std::string describe_unexpected(const Token& token);

// "invalid type: {describe_unexpected(token)}, expected {expected}".
DecodeError invalid_type(const Token& token, std::string_view expected);

// "invalid value: integer `{n}`, expected {expected}" for an integer token.
DecodeError invalid_integer(const Token& token, std::string_view expected);

// --- value kinds ----------------------------------------------------------------
// Each kind decodes one value whose first token was already taken (`from`)
// straight into its destination, so that decoded texts are never moved
// around, and renders a decoded value as JSON.

struct TextKind {
  using value_type = std::string;
  static DecodeStatus from(const Token& t, MsgpackReader& r, std::string& out);
  static nlohmann::json json(const std::string& v) { return v; }
};

// Text as a view of the bytes being decoded, checked like TextKind; the
// caller keeps those bytes alive as long as the view.
struct TextViewKind {
  using value_type = std::string_view;
  static DecodeStatus from(const Token& t, MsgpackReader& r, std::string_view& out);
  static nlohmann::json json(std::string_view v) { return std::string(v); }
};

struct BoolKind {
  using value_type = bool;
  static DecodeStatus from(const Token& t, MsgpackReader& r, bool& out);
  static nlohmann::json json(bool v) { return v; }
};

struct U32Kind {
  using value_type = uint32_t;
  static DecodeStatus from(const Token& t, MsgpackReader& r, uint32_t& out);
  static nlohmann::json json(uint32_t v) { return v; }
};

// A 64-bit unsigned number; `usize` only changes the expected text.
template <bool usize>
struct U64KindT {
  using value_type = uint64_t;
  static DecodeStatus from(const Token& t, MsgpackReader& r, uint64_t& out);
  static nlohmann::json json(uint64_t v) { return v; }
};
using U64Kind = U64KindT<false>;
using UsizeKind = U64KindT<true>;

// A map of text to text; a later duplicate key replaces the earlier value.
struct TextMapKind {
  using value_type = std::map<std::string, std::string>;
  static DecodeStatus from(const Token& t, MsgpackReader& r, value_type& out);
  static nlohmann::json json(const value_type& v) { return nlohmann::json(v); }
};

template <class K>
DecodeStatus read_kind(MsgpackReader& r, typename K::value_type& out) {
  TRY_ASSIGN(const Token t, r.next());
  return K::from(t, r, out);
}

// Storage reserved up front for a list is capped at 1 MiB, so that an
// announced length cannot force a large allocation before its elements are
// read; a longer list grows as its elements arrive.
template <class T>
size_t list_reserve(uint32_t announced) {
  constexpr size_t kCap = std::max<size_t>(1, (size_t{1} << 20) / sizeof(T));
  return std::min<size_t>(announced, kCap);
}

// A kind whose elements may be read by a shortcut for their common form:
// K::read_common(bytes, out) takes the element from the start of the bytes
// and returns how many it used, or 0 (leaving the bytes to K::from).
template <class K>
concept HasCommonForm = requires(std::string_view in, typename K::value_type& v) {
  { K::read_common(in, v) } -> std::same_as<size_t>;
};

template <class K>
struct ListKind {
  using value_type = std::vector<typename K::value_type>;
  static DecodeStatus from(const Token& t, MsgpackReader& r, value_type& out) {
    if (t.type != TokenType::Array) return common::fail(invalid_type(t, "a sequence"));
    out.clear();
    // Every element takes at least one byte, so no more can follow than remain.
    out.reserve(std::min(list_reserve<typename K::value_type>(t.count), r.remaining()));
    for (uint32_t i = 0; i < t.count; ++i) {
      out.emplace_back();
      if constexpr (HasCommonForm<K>) {
        if (const size_t used = K::read_common(r.unread(), out.back())) {
          r.consume(used);
          continue;
        }
        out.back() = typename K::value_type{};
      }
      TRY(read_kind<K>(r, out.back()));
    }
    return {};
  }
  static nlohmann::json json(const value_type& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(K::json(e));
    return a;
  }
};

// nil leaves the value absent; anything else is read as K.
template <class K>
struct OptionalKind {
  using value_type = std::optional<typename K::value_type>;
  using inner = K;
  static DecodeStatus from(const Token& t, MsgpackReader& r, value_type& out) {
    if (t.type == TokenType::Nil) {
      out.reset();
      return {};
    }
    out.emplace();
    return K::from(t, r, *out);
  }
};

// --- field tables -----------------------------------------------------------------

enum class Presence : uint8_t { Required, Optional, Defaulted };
// In the array form of a record: whether the array must reach the field.
enum class InArray : uint8_t { Required, MayEnd };

template <class Rec>
struct FieldRule {
  std::string_view key;
  Presence presence;
  InArray in_array;
  DecodeStatus (*decode)(const Token& first, MsgpackReader& r, Rec& rec);
  void (*to_json)(const Rec& rec, std::string_view key, nlohmann::json& out);
};

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using value = T;
};

template <class K>
inline constexpr bool is_optional_kind = requires { typename K::inner; };

template <auto Member, class K>
DecodeStatus decode_member(const Token& first, MsgpackReader& r,
                           typename member_traits<decltype(Member)>::record& rec) {
  static_assert(std::is_same_v<typename K::value_type,
                               typename member_traits<decltype(Member)>::value>);
  return K::from(first, r, rec.*Member);
}

template <auto Member, class K>
void member_json(const typename member_traits<decltype(Member)>::record& rec,
                 std::string_view key, nlohmann::json& out) {
  if constexpr (is_optional_kind<K>) {
    if ((rec.*Member).has_value()) out[std::string(key)] = K::inner::json(*(rec.*Member));
  } else {
    out[std::string(key)] = K::json(rec.*Member);
  }
}

template <auto Member, class K>
constexpr FieldRule<typename member_traits<decltype(Member)>::record> field(
    std::string_view key, Presence presence, InArray in_array = InArray::Required) {
  return {key, presence, in_array, &decode_member<Member, K>, &member_json<Member, K>};
}

// A required field of kind K.
template <auto Member, class K>
constexpr auto required(std::string_view key, InArray in_array = InArray::Required) {
  return field<Member, K>(key, Presence::Required, in_array);
}
// An optional field: missing or nil leaves it absent.
template <auto Member, class K>
constexpr auto optional(std::string_view key, InArray in_array = InArray::Required) {
  return field<Member, OptionalKind<K>>(key, Presence::Optional, in_array);
}
// A defaulted field: missing keeps the member's initial value.
template <auto Member, class K>
constexpr auto defaulted(std::string_view key, InArray in_array = InArray::MayEnd) {
  return field<Member, K>(key, Presence::Defaulted, in_array);
}

// Which field a key names: its index, -1 for a key that names none, or the
// error for a key of a kind that cannot name a field.
template <class Rec>
DecodeResult<int> select_field_index(const Token& key, std::span<const FieldRule<Rec>> fields) {
  if (key.type == TokenType::Str || key.type == TokenType::Bin) {
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].key == key.bytes) return static_cast<int>(i);
    return -1;
  }
  if (key.is_name_integer()) return key.uint < fields.size() ? static_cast<int>(key.uint) : -1;
  return common::fail(invalid_type(key, "field identifier"));
}

// Collects the fields of one record from its map entries, in entry order,
// into `rec`, whose members start at their defaults.
template <class Rec>
class FieldCollector {
 public:
  FieldCollector(std::span<const FieldRule<Rec>> fields, Rec& rec) : fields_(fields), rec_(rec) {}

  // Takes one entry whose value is next on `r`: an unknown key skips the
  // value, a second occurrence fails before the value is looked at.
  DecodeStatus take(const Token& key, MsgpackReader& r) {
    TRY_ASSIGN(const int idx, select_field_index<Rec>(key, fields_));
    if (idx < 0) return r.skip_value(0);
    const uint32_t bit = 1u << idx;
    if (seen_ & bit) return decode_fail(fmt::format("duplicate field `{}`", fields_[idx].key));
    TRY_ASSIGN(const Token first, r.next());
    TRY(fields_[idx].decode(first, r, rec_));
    seen_ |= bit;
    return {};
  }

  // As take(), for an entry whose value was already decoded: when the key
  // names field `field`, `fill(rec)` stores that value; any other key is
  // taken as usual.
  template <class Fill>
  DecodeStatus take_decoded(const Token& key, MsgpackReader& r, size_t field, Fill&& fill) {
    TRY_ASSIGN(const int idx, select_field_index<Rec>(key, fields_));
    if (idx < 0 || static_cast<size_t>(idx) != field) return take(key, r);
    const uint32_t bit = 1u << idx;
    if (seen_ & bit) return decode_fail(fmt::format("duplicate field `{}`", fields_[idx].key));
    fill(rec_);
    seen_ |= bit;
    return {};
  }

  // After the last entry: the first required field not seen, in field order,
  // is "missing field `{key}`"; the others keep their defaults.
  DecodeStatus finish() const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].presence == Presence::Required && !(seen_ & (1u << i)))
        return decode_fail(fmt::format("missing field `{}`", fields_[i].key));
    }
    return {};
  }

 private:
  std::span<const FieldRule<Rec>> fields_;
  Rec& rec_;
  uint32_t seen_ = 0;
};

// A record of a list field, given as a map (by keys) or an array (by
// position), decoded into `rec` (default-constructed by the caller). `name`
// is the record's type name for error texts.
template <class Rec>
DecodeStatus decode_record(const Token& t, MsgpackReader& r, std::string_view name,
                           std::span<const FieldRule<Rec>> fields, Rec& rec) {
  if (t.type == TokenType::Map) {
    FieldCollector<Rec> collector(fields, rec);
    for (uint32_t i = 0; i < t.count; ++i) {
      TRY_ASSIGN(const Token key, r.next());
      TRY(collector.take(key, r));
    }
    return collector.finish();
  }
  if (t.type != TokenType::Array) {
    return common::fail(invalid_type(t, fmt::format("struct {}", name)));
  }
  const size_t n = fields.size();
  for (size_t p = 0; p < n; ++p) {
    if (p >= t.count) {
      if (fields[p].in_array == InArray::Required) {
        return decode_fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                       p, name, n));
      }
      continue;
    }
    TRY_ASSIGN(const Token first, r.next());
    TRY(fields[p].decode(first, r, rec));
  }
  if (t.count > n) {
    return decode_fail(fmt::format("invalid length {}, expected {} elements in sequence",
                                   t.count, n));
  }
  return {};
}

// A record's fields as a JSON object keyed by wire key (absent optionals left
// out): the form in which tests and trace lines show decoded values.
template <class Rec>
nlohmann::json record_json(const Rec& rec, std::span<const FieldRule<Rec>> fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : fields) f.to_json(rec, f.key, out);
  return out;
}

}  // namespace quor::protocol
