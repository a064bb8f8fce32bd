// MsgpackReader: pull reader over one MessagePack payload held in memory.
//
// It reads markers, the header data that follows them (numbers and lengths)
// and raw string/binary bytes, and keeps the nesting budget of one payload.
// Every failure is a DecodeError whose message is one of the reply decoder's
// fixed texts ("IO error while reading marker: ...", "depth limit exceeded",
// ...). The reader borrows the payload, which must outlive it; it keeps no
// state beyond its position and budget. Not thread-safe (one owner).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary::quor {

// A decoding failure; `message` is the whole text the client reports.
struct DecodeError {
  std::string message;
};

template <class T>
using DecodeResult = common::Result<T, DecodeError>;
using DecodeStatus = common::Result<void, DecodeError>;

// The format named by a value's first byte.
enum class MarkerKind : uint8_t {
  FixPos, FixNeg, Null, True, False,
  U8, U16, U32, U64, I8, I16, I32, I64, F32, F64,
  FixStr, Str8, Str16, Str32, Bin8, Bin16, Bin32,
  FixArray, Array16, Array32, FixMap, Map16, Map32,
  FixExt1, FixExt2, FixExt4, FixExt8, FixExt16, Ext8, Ext16, Ext32,
  Reserved,
};

struct Marker {
  MarkerKind kind;
  uint8_t byte;  // the first byte itself

  static Marker from_byte(uint8_t byte);
  // The marker's name in failure texts: "FixStr(3)", "U16", "Reserved", ...
  std::string name() const;
};

// A value's first byte together with its header data: the number of a
// scalar, or the length of a string, binary string, array, map or extension.
struct Head {
  enum class Type : uint8_t { Nil, Bool, UInt, Int, Float, Str, Bin, Array, Map, Ext, Reserved };
  Type type;
  Marker marker;
  bool boolean = false;
  uint64_t uint = 0;   // UInt: positive fixint and uint 8..64
  int64_t sint = 0;    // Int: negative fixint and int 8..64 (any sign)
  double real = 0;     // Float: float 32 widened, or float 64
  uint32_t length = 0; // Str, Bin, Array, Map (entries), Ext (data bytes)
};

// The largest number of containers one payload may nest, plus one.
inline constexpr uint32_t kNestingBudget = 1024;

class MsgpackReader {
 public:
  explicit MsgpackReader(std::span<const uint8_t> payload) : data_(payload) {}

  // The next value's first byte, consumed or not.
  DecodeResult<Marker> read_marker();
  DecodeResult<Marker> peek_marker() const;

  // Reads the header data that follows `marker` (already consumed).
  DecodeResult<Head> read_head_after(Marker marker);
  // read_marker() then read_head_after().
  DecodeResult<Head> read_head();

  // The next n raw bytes (string, binary or extension data).
  DecodeResult<std::span<const uint8_t>> read_bytes(uint32_t n);
  // One byte of header data (an extension's type).
  DecodeResult<uint8_t> read_data_byte();

  // Takes one unit of the nesting budget when entering a container;
  // fails with "depth limit exceeded" when the budget runs out.
  DecodeStatus enter();
  void leave() { ++budget_; }

  size_t position() const { return pos_; }
  // Bytes of the payload not read yet.
  size_t remaining() const { return data_.size() - pos_; }

 private:
  DecodeResult<uint64_t> read_be(int width);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint32_t budget_ = kNestingBudget;
};

// Renders a failure text: "invalid type: {unexpected}, expected {expected}".
DecodeError invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}".
DecodeError invalid_value(std::string_view unexpected, std::string_view expected);
// "wrong msgpack marker {name}".
DecodeError wrong_marker(const Marker& marker);
// "integer `{}`" and "floating point `{}`" as the failure texts show them.
std::string unexpected_integer(uint64_t value);
std::string unexpected_integer(int64_t value);
std::string unexpected_float(double value);

// Checks UTF-8; on failure returns "string found to be invalid utf8: {}".
DecodeStatus check_utf8(std::span<const uint8_t> bytes);
// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::span<const uint8_t> bytes);

}  // namespace tessary::quor
