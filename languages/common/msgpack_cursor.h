// A pull reader over the MessagePack bytes of one resolver request: every
// resolver's request is read through it. Texts are handed out as views into
// the bytes, so reading copies nothing; a general-purpose reader that
// builds every string byte by byte was most of a resolver's time on a whole
// project.
//
// The first failure is kept in `error` and ends the reading: every later
// call finds nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::lang {

class MsgpackCursor {
 public:
  explicit MsgpackCursor(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::string error;
  bool failed() const { return !error.empty(); }
  // Every byte taken.
  bool at_end() const { return at_ == end_; }
  // Where the next value starts: a value's bytes run from here before it is
  // read to here after.
  const char* position() const { return at_; }
  // The bytes not taken yet.
  std::string_view rest() const { return {at_, static_cast<size_t>(end_ - at_)}; }
  // Takes `bytes` bytes that were read elsewhere (at most those left).
  void pass(size_t bytes) { at_ += std::min<size_t>(bytes, static_cast<size_t>(end_ - at_)); }

  // The next value's first byte, without taking it.
  std::optional<uint8_t> peek();

  // A map or array header: its entry count, or nothing (then not taken).
  std::optional<uint32_t> map_header() { return container(0x80, 0xde, 0xdf); }
  std::optional<uint32_t> array_header() { return container(0x90, 0xdc, 0xdd); }
  // A text (str family), or nothing (then not taken).
  std::optional<std::string_view> text();
  // An integer of any width, or nothing (then not taken).
  std::optional<int64_t> integer();
  // A flag, or nothing (then not taken).
  std::optional<bool> boolean();
  // Whether the next value is a map or an array.
  bool at_container();

  // Passes over one value of any kind, `depth` levels down.
  bool skip(int depth);
  // One value as JSON, `depth` levels down: maps, arrays, texts, integers,
  // flags and floats; nil, binary and extension values become null.
  bool to_json(nlohmann::json& out, int depth);

  // Records `message` as the failure (the first one stays) and ends the reading.
  bool fail(std::string message);

 private:
  static constexpr int kMaxDepth = 512;

  std::optional<uint32_t> container(uint8_t fix, uint8_t sixteen, uint8_t thirty_two);
  uint64_t big_endian(int width);
  std::optional<std::string_view> take(uint64_t size);

  const char* at_;
  const char* end_;
};

}  // namespace tessary::lang
