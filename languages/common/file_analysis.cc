/*
 * Turns a FileAnalysis into JSON text, alone or wrapped in a status reply, by appending piece by
 * piece to one string instead of building a document model. String values go through
 * append_json_string(), which escapes them and replaces invalid UTF-8; metadata is dumped by
 * nlohmann::json with the same replacement policy. Optional parts are left out when absent, not
 * written as null.
 */
#include "languages/common/file_analysis.h"

#include <fmt/format.h>

namespace tessary::lang {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, 0 when invalid.
size_t utf8_length(std::string_view s, size_t i) {
  // `i` must be inside `s`, as this byte is read unchecked.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t min = 0;
  if (c < 0x80) return 1;
  // `min` is the smallest code point that needs this many bytes; it rejects overlong forms such as
  // C0 80, which would decode to 0.
  if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Writes its own leading comma, so it must follow another member; null, non-object or empty
// metadata adds nothing.
void append_metadata(std::string& out, const nlohmann::json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return;
  out += ",\"metadata\":";
  // The default error handler would throw on invalid UTF-8; this one substitutes U+FFFD.
  out += metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_node(std::string& out, const Node& n) {
  out += "{\"id\":";
  append_json_string(out, n.id);
  out += ",\"type\":";
  append_json_string(out, n.type);
  out += ",\"name\":";
  append_json_string(out, n.name);
  out += ",\"file\":";
  append_json_string(out, n.file);
  fmt::format_to(std::back_inserter(out), ",\"line\":{},\"column\":{},\"endLine\":{},\"endColumn\":{},\"exported\":{}",
                 n.line, n.column, n.end_line, n.end_column, n.exported ? "true" : "false");
  append_metadata(out, n.metadata);
  out += '}';
}

void append_edge(std::string& out, const Edge& e) {
  out += "{\"src\":";
  append_json_string(out, e.src);
  out += ",\"dst\":";
  append_json_string(out, e.dst);
  out += ",\"type\":";
  append_json_string(out, e.type);
  append_metadata(out, e.metadata);
  out += '}';
}

void append_export(std::string& out, const Export& x) {
  out += "{\"name\":";
  append_json_string(out, x.name);
  out += ",\"nodeId\":";
  append_json_string(out, x.node_id);
  out += ",\"kind\":";
  append_json_string(out, x.kind);
  if (x.source) {
    out += ",\"source\":";
    append_json_string(out, *x.source);
  }
  out += '}';
}

// `key` is written unescaped, so it has to be a plain literal. An empty list still gives "[]".
template <class T, class F>
void append_list(std::string& out, const char* key, const std::vector<T>& items, F append_item) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_item(out, items[i]);
  }
  out += ']';
}

void append_analysis(std::string& out, const FileAnalysis& a) {
  out += "{\"file\":";
  append_json_string(out, a.file);
  out += ",\"moduleId\":";
  append_json_string(out, a.module_id);
  append_list(out, "nodes", a.nodes, append_node);
  append_list(out, "edges", a.edges, append_edge);
  append_list(out, "exports", a.exports, append_export);
  out += '}';
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters written as they are goes in one piece.
    size_t plain = i;
    while (plain < s.size()) {
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8_length(s, i);
      if (n == 0) {
        // U+FFFD in UTF-8. Only one byte is passed over, so a cut-off sequence such as E2 82 at
        // the end gives two of them, and a valid character after a bad byte is kept.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string to_json(const FileAnalysis& analysis) {
  std::string out;
  // A size estimate to spare reallocations; longer output still grows the string as usual.
  out.reserve(256 + analysis.nodes.size() * 220 + analysis.edges.size() * 160);
  append_analysis(out, analysis);
  return out;
}

// Appends straight into the wrapper, which saves the copy that calling to_json() would add.
std::string ok_reply(const FileAnalysis& analysis) {
  std::string out = "{\"status\":\"ok\",\"result\":";
  append_analysis(out, analysis);
  out += '}';
  return out;
}

// The message is escaped, so quotes, line breaks or stray bytes in it still give well-formed JSON.
std::string error_reply(std::string_view message) {
  std::string out = "{\"status\":\"error\",\"error\":";
  append_json_string(out, message);
  out += '}';
  return out;
}

}  // namespace tessary::lang
