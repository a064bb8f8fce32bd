// datalog::Value: the values that Datalog rows bind, and their texts.
//
// Values travel between literals as constant texts (fmt_to_string), and a
// constant text that is an unsigned decimal number names a node
// (parse_decimal_u128). All functions here are pure and thread-safe.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/u128.h"

namespace quor::datalog {

using common::u128;

// One value: a node id, a text, a signed integer or a float, in 24 bytes.
// A text of up to 16 bytes is held in the value itself; a longer one in an
// immutable block shared by the copies of the value (counted, freed with the
// last), so that copying a value never copies a long text.
class Value {
 public:
  enum class Kind : uint8_t { Id, Str, Int, Float };

  static Value id(u128 v) {
    Value x(Kind::Id);
    x.set_words(static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64));
    return x;
  }
  static Value str(std::string_view v);
  static Value integer(int64_t v) {
    Value x(Kind::Int);
    x.set_words(static_cast<uint64_t>(v), 0);
    return x;
  }
  static Value flt(double v) {
    Value x(Kind::Float);
    x.set_words(std::bit_cast<uint64_t>(v), 0);
    return x;
  }

  Value(const Value& o) noexcept : kind_(o.kind_), len_(o.len_) {
    std::memcpy(payload_, o.payload_, sizeof payload_);
    if (len_ == kShared) block()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Value(Value&& o) noexcept : kind_(o.kind_), len_(o.len_) {
    std::memcpy(payload_, o.payload_, sizeof payload_);
    o.len_ = 0;
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      if (o.len_ == kShared) o.block()->refs.fetch_add(1, std::memory_order_relaxed);
      release();
      std::memcpy(payload_, o.payload_, sizeof payload_);
      kind_ = o.kind_;
      len_ = o.len_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(payload_, o.payload_, sizeof payload_);
      kind_ = o.kind_;
      len_ = o.len_;
      o.len_ = 0;
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const { return kind_; }
  u128 as_id() const {
    expect(Kind::Id);
    return (static_cast<u128>(word(1)) << 64) | word(0);
  }
  // The text; valid while this value (or a copy of it) lives.
  std::string_view as_str() const {
    expect(Kind::Str);
    if (len_ == kShared) return {reinterpret_cast<const char*>(block() + 1), static_cast<size_t>(word(1))};
    return {payload_, len_};
  }
  int64_t as_int() const {
    expect(Kind::Int);
    return static_cast<int64_t>(word(0));
  }
  double as_float() const {
    expect(Kind::Float);
    return std::bit_cast<double>(word(0));
  }

  // The bytes this value's text holds outside the value: the shared block
  // (header and text) of a long text, 0 otherwise. Each copy of the value
  // reports the block again.
  size_t heap_bytes() const { return len_ == kShared ? sizeof(Block) + static_cast<size_t>(word(1)) : 0; }

  // Same kind and equal payload: ids in all 128 bits, texts byte for byte,
  // integers by value, floats by their bit pattern.
  bool operator==(const Value& other) const {
    if (kind_ != other.kind_) return false;
    if (kind_ != Kind::Str) return word(0) == other.word(0) && word(1) == other.word(1);
    if (len_ == kShared && other.len_ == kShared && word(0) == other.word(0)) return true;
    return as_str() == other.as_str();
  }

 private:
  struct Block {
    std::atomic<uint64_t> refs;
  };
  // len_ of a text held in a shared block; smaller values are the length
  // of a text held in the payload (0 for the other kinds).
  static constexpr uint8_t kShared = 0xFF;
  static constexpr size_t kInline = 16;

  explicit Value(Kind k) : kind_(k), len_(0) { std::memset(payload_, 0, sizeof payload_); }
  uint64_t word(int i) const {
    uint64_t w;
    std::memcpy(&w, payload_ + 8 * i, 8);
    return w;
  }
  void set_words(uint64_t a, uint64_t b) {
    std::memcpy(payload_, &a, 8);
    std::memcpy(payload_ + 8, &b, 8);
  }
  Block* block() const {
    Block* b;
    std::memcpy(&b, payload_, sizeof b);
    return b;
  }
  void expect(Kind k) const {
    if (kind_ != k) throw std::bad_variant_access();
  }
  void release() noexcept {
    if (len_ == kShared && block()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_block(block());
  }
  static void free_block(Block* b) noexcept;

  alignas(8) char payload_[16];
  Kind kind_;
  uint8_t len_;
};
static_assert(sizeof(Value) == 24);

// Display text: ids and integers in decimal, texts unchanged, floats in their
// shortest plain decimal form without exponent (1.0 gives "1"), "NaN", "inf"
// and "-inf" for the special values.
std::string fmt_to_string(const Value& v);

// Debug text: Id(42), Str("a\"b"), Int(-3), Float(2.5) (Float in its shortest
// form with at least one fractional digit, exponent form from 1e16 up and
// below 1e-4).
std::string debug_text(const Value& v);

// Text between double quotes with backslash escapes (\" \\ \t \r \n \0 and
// \u{hex} for other non-printable characters).
std::string quote_debug(std::string_view text);

// Node-id text: an optional "+" and one or more ASCII digits whose value fits
// in 128 unsigned bits; anything else gives nothing.
std::optional<u128> parse_node_id_text(std::string_view text);

// Id of node-id text, otherwise Str holding a copy of the text. Never fails.
Value parse_decimal_u128(std::string_view text);

}  // namespace quor::datalog
