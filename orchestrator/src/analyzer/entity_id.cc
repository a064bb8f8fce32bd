/*
 * Builds the text ids of nodes and keeps those of one file apart. Callers compose an id from file,
 * type and name, with a parent and a position hash where given, then pass it through IdClaims,
 * which adds an ordinal when another position already holds that text. Ordinals follow the order
 * of claims, so a rerun repeats its ids only if it claims in the same order.
 */
#include "analyzer/entity_id.h"

#include <charconv>

namespace tessary::analyzer {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up are not sign-extended into the high
// bits of the hash; the multiplication wraps modulo 2^32.
uint32_t fnv1a32(std::string_view text) {
  uint32_t hash = 0x811C9DC5u;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x01000193u;
  }
  return hash;
}

}  // namespace

std::string module_id(std::string_view file) {
  std::string id = "MODULE#";
  id += file;
  return id;
}

std::string semantic_id(std::string_view file, std::string_view type, std::string_view name,
                        std::optional<std::string_view> parent,
                        std::optional<std::string_view> hash) {
  std::string id;
  // The 4 covers two arrows, the 5 "[in:" and "]", and the 8 "[h:", four digits and "]".
  id.reserve(file.size() + type.size() + name.size() + 4 + (parent ? parent->size() + 5 : 0) +
             (hash ? 8 : 0));
  id += file;
  id += "->";
  id += type;
  id += "->";
  id += name;
  if (parent) {
    id += "[in:";
    id += *parent;
    if (hash) {
      id += ",h:";
      id += *hash;
    }
    id += ']';
  } else if (hash) {
    id += "[h:";
    id += *hash;
    id += ']';
  }
  return id;
}

std::vector<std::string> collect_formatted_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) out.push_back(key + ":" + value);
  return out;
}

namespace {

std::string hash_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint32_t low = fnv1a32(text) & 0xFFFFu;
  std::string out(4, '0');
  // Fills from the last digit backwards, so small values keep their leading zeros: 0x2f gives
  // "002f".
  for (int i = 3, v = static_cast<int>(low); i >= 0; --i, v >>= 4) out[i] = kHex[v & 0xF];
  return out;
}

}  // namespace

std::string position_hash(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  bool first = true;
  for (const std::string& pair : collect_formatted_pairs(pairs)) {
    if (!first) text += '|';
    text += pair;
    first = false;
  }
  return hash_text(text);
}

std::string position_hash(int64_t line, int64_t column) {
  // The text "line:<line>|col:<column>", built without allocating or
  // formatting through stdio: the in-process analyzers hash a position for
  // most nodes they make.
  char buffer[64];
  // At most 50 bytes are written: two labels of 5 and two numbers of up to 20 characters. The text
  // must match what the pair overload joins, or the two would hash one position differently.
  char* out = buffer;
  auto put = [&out](std::string_view text) {
    for (const char c : text) *out++ = c;
  };
  put("line:");
  out = std::to_chars(out, buffer + sizeof buffer, line).ptr;
  put("|col:");
  out = std::to_chars(out, buffer + sizeof buffer, column).ptr;
  return hash_text(std::string_view(buffer, static_cast<size_t>(out - buffer)));
}

std::string with_ordinal(std::string_view id, uint32_t ordinal) {
  // The suffix starts with "[in:" or "[h:" after the type's arrows; a name
  // that merely ends with "]" (the Ruby call "[]") has none.
  const size_t arrow = id.find("->");
  const std::string_view after = arrow == std::string_view::npos ? id : id.substr(arrow);
  const bool has_suffix = id.ends_with(']') && (after.find("[in:") != std::string_view::npos ||
                                                after.find("[h:") != std::string_view::npos);
  std::string out;
  out.reserve(id.size() + 12);
  if (has_suffix) {
    out.append(id.substr(0, id.size() - 1));
    out += ",n:";
    out += std::to_string(ordinal);
    out += ']';
  } else {
    out.append(id);
    out += "[n:";
    out += std::to_string(ordinal);
    out += ']';
  }
  return out;
}

std::string IdClaims::claim(std::string id, int64_t line, int64_t column) {
  auto [entry, inserted] = claims_.try_emplace(id);
  std::vector<std::pair<int64_t, int64_t>>& positions = entry->second;
  if (inserted) {
    positions.emplace_back(line, column);
    return id;
  }
  const std::pair<int64_t, int64_t> at{line, column};
  for (size_t i = 0; i < positions.size(); ++i) {
    // The index in the list is the ordinal less one: claims at (3,0), (9,4) and again (3,0) give
    // the plain id, ordinal 2 and the plain id.
    if (positions[i] == at) return i == 0 ? id : with_ordinal(id, static_cast<uint32_t>(i + 1));
  }
  positions.push_back(at);
  return with_ordinal(id, static_cast<uint32_t>(positions.size()));
}

// Each call uses a new negative line, so claiming one id twice this way gives the plain id, then
// ordinal 2.
std::string IdClaims::claim_new(std::string id) {
  // Positions never reported by a parser: below every real line.
  --fresh_;
  return claim(std::move(id), fresh_, 0);
}

}  // namespace tessary::analyzer
