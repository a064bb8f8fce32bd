// Values as the derive engine compares, orders, hashes and renders them.
//
// Equality is datalog::Value's: same kind, ids as 128-bit numbers, texts
// byte for byte, integers by value, floats by bit pattern. Tuples and
// binding rows are the shapes that cross the engine's interfaces. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/u128.h"
#include "datalog/value.h"

namespace quor::derive {

using common::u128;
using datalog::Value;

// A fixed-length sequence of values: one fact of one predicate.
using Tuple = std::vector<Value>;

// A partial solution: variable name to value, ordered by name.
using BindingRow = std::map<std::string, Value>;

// Predicate name (ascending bytes) to its tuples, each list sorted by
// value order and free of duplicates.
using DerivedRelations = std::map<std::string, std::vector<Tuple>>;

// The text form: ids and integers in decimal, texts as they are, floats in
// their shortest positional form without exponent (1.0 is "1").
inline std::string text_form(const Value& v) { return datalog::fmt_to_string(v); }

// The id form: an Id as itself; a Str of decimal digits (one leading '+'
// allowed) that fits in 128 bits as that number; nothing otherwise.
std::optional<u128> id_form(const Value& v);

// Whether text_form(v) equals text, without building the text for texts.
bool text_form_equals(const Value& v, std::string_view text);

// The value a Const term stands for: an Id for node-id text, else a Str.
inline Value const_value(std::string_view text) { return datalog::parse_decimal_u128(text); }

// Value order: kinds Id < Str < Int < Float; ids numerically, texts
// bytewise, integers numerically, floats by their bit patterns.
int compare_values(const Value& a, const Value& b);
// Tuple order: position by position, a prefix first.
int compare_tuples(std::span<const Value> a, std::span<const Value> b);
inline bool tuple_less(const Tuple& a, const Tuple& b) { return compare_tuples(a, b) < 0; }

// A well-mixed 64-bit hash of values, consistent with value equality.
uint64_t hash_value(const Value& v, uint64_t seed);
uint64_t hash_values(std::span<const Value> values, uint64_t seed = 0);

}  // namespace quor::derive
