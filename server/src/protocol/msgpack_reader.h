// MsgpackReader: a pull reader over one MessagePack byte string.
//
// The request decoder needs what a general MessagePack library hides: the
// width of every integer encoding (a uint 16 key is refused where a uint 8 key
// is taken), whether a str was valid UTF-8, and fixed texts for every way the
// bytes can end early. The reader hands out one token per call; containers are
// announced by their element count and their elements follow as further
// tokens. It never allocates: str, bin and ext payloads are views into the
// input, which the caller keeps alive. Not thread-safe; one reader per pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quor::protocol {

// A decoding failure: the text is the whole result (it is sent after
// "Invalid request: ").
struct DecodeError {
  std::string text;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = common::Result<T, DecodeError>;
using DecodeStatus = common::Result<void, DecodeError>;

inline common::Unexpected<DecodeError> decode_fail(std::string text) {
  return common::fail(DecodeError{std::move(text)});
}

// The kind of one MessagePack token.
enum class TokenType : uint8_t {
  Nil,
  Bool,
  UInt,     // positive fixint, uint 8/16/32/64
  Int,      // negative fixint, int 8/16/32/64
  Float32,
  Float64,
  Str,
  Bin,
  Array,
  Map,
  Ext,
};

// One token. `width` is the integer encoding's width in bits (8, 16, 32, 64);
// a positive fixint counts as unsigned 8-bit and a negative fixint as signed
// 8-bit. `bytes` views the payload of str, bin and ext; `count` is the element
// count of an array and the entry count of a map.
struct Token {
  TokenType type = TokenType::Nil;
  uint8_t width = 0;
  bool boolean = false;
  int8_t ext_type = 0;
  uint32_t count = 0;
  uint64_t uint = 0;
  int64_t sint = 0;
  double real = 0.0;
  std::string_view bytes;

  bool is_container() const { return type == TokenType::Array || type == TokenType::Map; }
  // An integer key or command number is taken only in these two widths.
  bool is_name_integer() const {
    return type == TokenType::UInt && (width == 8 || width == 64);
  }
};

class MsgpackReader {
 public:
  explicit MsgpackReader(std::string_view input) : data_(input) {}
  // The reader views its input; a temporary string would dangle.
  explicit MsgpackReader(std::string&&) = delete;

  // Reads the next token. Errors: "IO error while reading marker: failed to
  // fill whole buffer" when no byte is left for the marker, "IO error while
  // reading data: failed to fill whole buffer" inside a length, number or
  // ext type, "IO error while reading data: unexpected end of file" when a
  // str, bin or ext payload announces more bytes than remain, and "wrong
  // msgpack marker Reserved" for the byte 0xc1.
  DecodeResult<Token> next();

  // Skips one whole value whose first token was already read. Containers are
  // walked without recursion. `depth_budget` is the nesting counter as it
  // stands before `first` is entered: entering a container lowers it by one,
  // and entering one while it stands at 1 fails with "depth limit exceeded".
  // 0 skips without a limit (for bytes that were already checked once).
  DecodeStatus skip_rest(const Token& first, uint32_t depth_budget);

  // Reads and skips one whole value.
  DecodeStatus skip_value(uint32_t depth_budget);

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  // The bytes not read yet, and a step over `n` of them (at most
  // remaining()): for decoders that read common forms straight from bytes.
  std::string_view unread() const { return data_.substr(pos_); }
  void consume(size_t n) { pos_ += n; }
  // The bytes from `start` up to the current position.
  std::string_view slice_from(size_t start) const { return data_.substr(start, pos_ - start); }

 private:
  // Reads one token's header and skips its payload without building a
  // Token; `children` is the number of values that follow inside it (0 for
  // scalars, n for an array, 2n for a map). Same error texts as next().
  DecodeStatus step(uint64_t& children, bool& container);
  DecodeStatus need_data(size_t n) const;
  uint64_t read_be(size_t n);
  DecodeResult<std::string_view> read_payload(uint64_t n);

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace quor::protocol
