/*
 * Turns raw query text into typed records, in stages: decode_form splits the text and decodes each
 * part, then the two parse functions match the decoded names and fill optional fields. Refusals
 * travel back as reason texts through TRY, so the first bad pair ends the parse. Splitting comes
 * before decoding, so an escaped separator such as %26 stays part of its value. Decoded text
 * passes through lossy_utf8, which repairs query parts but serves only as a validity test for path
 * segments.
 */
#include "http/query.h"

#include <fmt/format.h>

#include "http/unicode_space.h"

namespace quor::http {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char c = b(i);
    size_t len = 0;
    // These bounds apply to the second byte only. The narrowed cases refuse overlong forms (E0,
    // F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Still 0 for a stray continuation byte and for C0, C1 and F5 to FF, which can't start a
    // sequence.
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    // The longest valid prefix of a broken sequence becomes one U+FFFD.
    size_t good = 1;
    while (good < len && i + good < bytes.size()) {
      const unsigned char next = b(i + good);
      const unsigned char min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
      if (next < min || next > max) break;
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // The byte that broke the sequence is not consumed, so it is read again as a possible start:
    // E2 82 41 gives one U+FFFD, then "A".
    i += good;
  }
  return out;
}

std::string decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Only a literal plus becomes a space; %2B yields a real "+", because decoded bytes are not
      // scanned again.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Validity is checked on the whole result, since one character may span several escapes, as in
  // %C3%A9.
  return lossy_utf8(bytes);
}

// An unsigned 64-bit decimal as the query reader takes it, with the reader's
// own reason texts.
common::Result<uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return common::fail(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // A lone "+" keeps its sign and so fails below as an invalid digit.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return common::fail(std::string("invalid digit found in string"));
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps: after 1844674407370955161 a final 5
    // still fits (UINT64_MAX), while a 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return common::fail(std::string("number too large to fit in target type"));
    value = value * 10 + d;
  }
  return value;
}

template <class T>
common::Result<void, std::string> set_once(std::optional<T>& field, std::string_view name, T value) {
  if (field) return common::fail(fmt::format("duplicate field `{}`", name));
  field = std::move(value);
  return {};
}

common::Result<void, std::string> set_number(std::optional<uint64_t>& field, std::string_view name,
                                             const std::string& value) {
  // Checked before parsing, so a repeated name is reported as a duplicate even when its second
  // value is malformed.
  if (field) return common::fail(fmt::format("duplicate field `{}`", name));
  TRY_ASSIGN(field, parse_u64(value));
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  // When no "&" is left, end is the query's size and pos moves one past it, which ends the loop.
  while (pos <= query.size()) {
    const size_t end = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    // Later equals signs belong to the value: "a=b=c" gives "a" and "b=c".
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode_component(pair), std::string());
    } else {
      pairs.emplace_back(decode_component(pair.substr(0, eq)), decode_component(pair.substr(eq + 1)));
    }
  }
  return pairs;
}

common::Result<GraphQuery, std::string> parse_graph_query(std::string_view query) {
  GraphQuery q;
  for (auto& [name, value] : decode_form(query)) {
    if (name == "packages") {
      TRY(set_once(q.packages, name, std::move(value)));
    } else if (name == "nodeTypes") {
      TRY(set_once(q.node_types, name, std::move(value)));
    } else if (name == "edgeTypes") {
      TRY(set_once(q.edge_types, name, std::move(value)));
    } else if (name == "noEdges") {
      TRY(set_once(q.no_edges, name, std::move(value)));
    } else if (name == "noExcluded") {
      TRY(set_once(q.no_excluded, name, std::move(value)));
    } else if (name == "maxNodes") {
      TRY(set_number(q.max_nodes, name, value));
    } else if (name == "lodLevel") {
      TRY(set_once(q.lod_level, name, std::move(value)));
    }
  }
  return q;
}

common::Result<EdgesQuery, std::string> parse_edges_query(std::string_view query) {
  EdgesQuery q;
  for (auto& [name, value] : decode_form(query)) {
    if (name == "types") {
      TRY(set_once(q.types, name, std::move(value)));
    } else if (name == "maxNodes") {
      TRY(set_number(q.max_nodes, name, value));
    }
  }
  return q;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Yields one more piece than there are commas, so empty text gives a single empty string and "a,
  // b," gives "a", "b" and "".
  for (;;) {
    const size_t comma = text.find(',', pos);
    const std::string_view piece = text.substr(pos, comma == std::string_view::npos ? text.size() - pos : comma - pos);
    out.emplace_back(trim_unicode_space(piece));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

std::optional<std::string> decode_path_segment(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Text that already holds an encoded U+FFFD passes, because lossy_utf8 leaves valid input
  // unchanged.
  if (lossy_utf8(bytes) != bytes) return std::nullopt;
  return bytes;
}

bool flag_value(const std::optional<std::string>& value) {
  return value && (*value == "true" || *value == "yes" || *value == "1");
}

}  // namespace quor::http
