/*
 * Turns hex text into bytes and back, and reads a payload with msgpack-cxx so that a test can look
 * up entries of its top-level map. Text and array lookups both go through one linear key search,
 * which gives null for a root that is not a map, so a wrong shape shows up as absence.
 */
#include "msgpack_oracle.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tessary::quor::testing {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // The first digit of a pair waits in nibble, where -1 means none: "a9" stores 10, then pushes
    // 10 * 16 + 9 = 169.
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

Unpacked::Unpacked(std::span<const uint8_t> payload)
    : handle_(msgpack::unpack(reinterpret_cast<const char*>(payload.data()), payload.size())) {}

const msgpack::object* Unpacked::get(std::string_view key) const {
  const auto& obj = root();
  if (obj.type != msgpack::type::MAP) return nullptr;
  for (uint32_t i = 0; i < obj.via.map.size; ++i) {
    const auto& kv = obj.via.map.ptr[i];
    if (kv.key.type == msgpack::type::STR &&
        std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == key) {
      // A repeated key yields its first value. The pointer leads into storage that handle_ owns.
      return &kv.val;
    }
  }
  return nullptr;
}

std::optional<std::string> Unpacked::text(std::string_view key) const {
  const auto* v = get(key);
  if (!v || v->type != msgpack::type::STR) return std::nullopt;
  return std::string(v->via.str.ptr, v->via.str.size);
}

std::vector<std::string> Unpacked::keys() const {
  std::vector<std::string> out;
  const auto& obj = root();
  if (obj.type != msgpack::type::MAP) return out;
  for (uint32_t i = 0; i < obj.via.map.size; ++i) {
    const auto& k = obj.via.map.ptr[i].key;
    out.emplace_back(k.via.str.ptr, k.via.str.size);
  }
  return out;
}

size_t Unpacked::array_size(std::string_view key) const {
  const auto* v = get(key);
  return v && v->type == msgpack::type::ARRAY ? v->via.array.size : 0;
}

}  // namespace tessary::quor::testing
