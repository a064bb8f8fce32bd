/*
 * Compares and hashes values by kind first and payload second, so an Id 5 and an Int 5 differ in
 * both. The tuple versions apply the single-value ones position by position, stopping at the first
 * difference or feeding each hash in as the next seed.
 */
#include "derive/values.h"

#include <bit>
#include <functional>

#include "common/mix64.h"

namespace quor::derive {

namespace {

int sign_of(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

uint64_t combine(uint64_t seed, uint64_t v) { return common::mix64(seed ^ (v + 0x9E3779B97F4A7C15ULL + (seed << 6))); }

}  // namespace

std::optional<u128> id_form(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Id: return v.as_id();
    case Value::Kind::Str: return datalog::parse_node_id_text(v.as_str());
    default: return std::nullopt;
  }
}

bool text_form_equals(const Value& v, std::string_view text) {
  if (v.kind() == Value::Kind::Str) return v.as_str() == text;
  return text_form(v) == text;
}

int compare_values(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return cmp(static_cast<int>(a.kind()), static_cast<int>(b.kind()));
  switch (a.kind()) {
    case Value::Kind::Id: return cmp(a.as_id(), b.as_id());
    case Value::Kind::Str: return sign_of(a.as_str().compare(b.as_str()));
    case Value::Kind::Int: return cmp(a.as_int(), b.as_int());
    case Value::Kind::Float:
      // Comparing bits keeps the order total even with NaN, but it is not numeric: the sign bit
      // puts negative floats after positive ones, and 0.0 differs from -0.0.
      return cmp(std::bit_cast<uint64_t>(a.as_float()), std::bit_cast<uint64_t>(b.as_float()));
  }
  return 0;
}

int compare_tuples(std::span<const Value> a, std::span<const Value> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compare_values(a[i], b[i])) return c;
  }
  return cmp(a.size(), b.size());
}

uint64_t hash_value(const Value& v, uint64_t seed) {
  switch (v.kind()) {
    case Value::Kind::Id:
      return combine(combine(seed ^ 1, common::u128_low(v.as_id())), common::u128_high(v.as_id()));
    // std::hash promises equal results only within one run of the program, so these hashes must
    // not be stored or compared across processes.
    case Value::Kind::Str: return combine(seed ^ 2, std::hash<std::string_view>{}(v.as_str()));
    case Value::Kind::Int: return combine(seed ^ 3, static_cast<uint64_t>(v.as_int()));
    case Value::Kind::Float: return combine(seed ^ 4, std::bit_cast<uint64_t>(v.as_float()));
  }
  return seed;
}

uint64_t hash_values(std::span<const Value> values, uint64_t seed) {
  // The length goes in first, so a tuple and its prefix start from different seeds.
  uint64_t h = combine(seed, values.size());
  for (const Value& v : values) h = hash_value(v, h);
  return h;
}

}  // namespace quor::derive
