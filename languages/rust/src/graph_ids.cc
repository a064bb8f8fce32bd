/*
 * Splits graph ids, in URI or plain form, into file, type, name and enclosing entity. Both parsers
 * take the file off first and hand the remaining text to parse_rest, which relies on
 * parent_in_rest for the parent. Only the URI form is unescaped on the way. The functions share no
 * state, and a ParsedId owns its strings, so it outlives the text it was read from.
 */
#include "graph_ids.h"

namespace tessary::rust_resolve {

// One pass over the text: a decoded character is not looked at again, and an unknown or lower-case
// code such as "%3e" stays as it is. `text` must not view `out`, which is cleared first.
void unescape_uri_part(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string_view code = text.substr(i + 1, 2);
      const char decoded = code == "23" ? '#' : code == "3E" ? '>' : code == "5B" ? '[' : code == "5D" ? ']' : '\0';
      if (decoded != '\0') {
        out.push_back(decoded);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
}

std::string unescape_uri_part(std::string_view text) {
  std::string out;
  unescape_uri_part(text, out);
  return out;
}

// The returned parent is a view into `rest`, so it lasts only as long as that text.
std::optional<std::optional<std::string_view>> parent_in_rest(std::string_view rest) {
  const size_t arrow = rest.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(arrow + 2);
  size_t open = std::string_view::npos;
  // The earliest marker opens the suffix, because a parent may carry markers of its own: in
  // "f[in:a.rs->MOD->m[n:1],h:ab]" the suffix starts after "f", and the parent is
  // "a.rs->MOD->m[n:1]".
  for (const std::string_view marker : {"[in:", "[h:", "[n:"}) {
    const size_t at = tail.find(marker);
    if (at != std::string_view::npos && at < open) open = at;
  }
  if (open == std::string_view::npos || !tail.ends_with(']')) return std::optional<std::string_view>();
  const std::string_view suffix = tail.substr(open + 1, tail.size() - open - 2);
  // A parent counts only when "in:" comes first in the suffix.
  if (!suffix.starts_with("in:")) return std::optional<std::string_view>();
  // The parent runs to the first "," at bracket depth 0.
  int depth = 0;
  size_t end = 3;
  for (; end < suffix.size(); ++end) {
    if (suffix[end] == '[') ++depth;
    if (suffix[end] == ']') --depth;
    if (suffix[end] == ',' && depth == 0) break;
  }
  return std::optional<std::string_view>(suffix.substr(3, end - 3));
}

namespace {

// "TYPE->name[suffix]" with the file already taken off.
std::optional<ParsedId> parse_rest(std::string file, std::string_view rest) {
  const std::optional<std::optional<std::string_view>> parent = parent_in_rest(rest);
  if (!parent) return std::nullopt;
  ParsedId out;
  out.file = std::move(file);
  const size_t arrow = rest.find("->");
  out.type = std::string(rest.substr(0, arrow));
  const std::string_view tail = rest.substr(arrow + 2);
  // The suffix is the last bracketed group that starts with "[in:", "[h:"
  // or "[n:" and closes at the end.
  size_t open = std::string_view::npos;
  for (const std::string_view marker : {"[in:", "[h:", "[n:"}) {
    const size_t at = tail.find(marker);
    if (at != std::string_view::npos && at < open) open = at;
  }
  out.name = std::string(open == std::string_view::npos || !tail.ends_with(']') ? tail : tail.substr(0, open));
  if (*parent) out.parent = std::string(**parent);
  return out;
}

}  // namespace

std::optional<ParsedId> parse_semantic_uri(std::string_view uri, std::string_view file) {
  // The leading "/" keeps "b.rs" from matching inside "ab.rs#".
  const std::string marker = "/" + std::string(file) + "#";
  const size_t at = uri.find(marker);
  if (!uri.starts_with("tessary://") || at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = uri.substr(at + marker.size());
  // "MODULE" has no "->", so parse_rest would refuse it.
  if (rest == "MODULE") {
    ParsedId out;
    out.file = std::string(file);
    out.type = "MODULE";
    out.file_module = true;
    return out;
  }
  return parse_rest(std::string(file), unescape_uri_part(rest));
}

std::optional<ParsedId> parse_plain_id(std::string_view id) {
  if (id.starts_with("MODULE#")) {
    ParsedId out;
    out.file = std::string(id.substr(7));
    out.type = "MODULE";
    out.file_module = true;
    return out;
  }
  // The first "->" ends the file; parse_rest needs a second one, between type and name.
  const size_t arrow = id.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  return parse_rest(std::string(id.substr(0, arrow)), id.substr(arrow + 2));
}

}  // namespace tessary::rust_resolve
