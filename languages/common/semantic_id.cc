/*
 * Builds node ids by joining file, type and name, and keeps them distinct within a file. The hash
 * helpers reduce a position or text to four hex digits for the suffix; FileIds::make assembles an
 * id and passes it to claim, which remembers each one handed out. Repeats get their ordinals in
 * call order, so the same ids come back only if nodes are visited in the same order.
 */
#include "languages/common/semantic_id.h"

#include <fmt/format.h>

namespace tessary::lang {

std::string module_id(std::string_view file) { return fmt::format("MODULE#{}", file); }

std::string semantic_id(std::string_view file, std::string_view type, std::string_view name,
                        std::optional<std::string_view> parent, std::optional<std::string_view> hash) {
  std::string id;
  id.reserve(file.size() + type.size() + name.size() + 24);
  id.append(file).append("->").append(type).append("->").append(name);
  if (parent && hash) {
    id.append("[in:").append(*parent).append(",h:").append(*hash).append("]");
  } else if (parent) {
    id.append("[in:").append(*parent).append("]");
  } else if (hash) {
    id.append("[h:").append(*hash).append("]");
  }
  return id;
}

std::string text_hash(std::string_view text) {
  uint32_t h = 0x811C9DC5u;
  // Unsigned, so that bytes from 0x80 up are not sign-extended before the XOR.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x01000193u;
  }
  return fmt::format("{:04x}", h & 0xFFFFu);
}

std::string position_hash(int64_t line, int64_t column) {
  return text_hash(fmt::format("line:{}|col:{}", line, column));
}

std::string offset_hash(int64_t byte_offset) { return text_hash(fmt::format("offset:{}", byte_offset)); }

std::string with_ordinal(std::string_view id, uint32_t n) {
  // The suffix is the bracketed tail of the id; a name may hold brackets of
  // its own, so only a final "]" whose "[" comes after the last "->" counts.
  const size_t arrow = id.rfind("->");
  const size_t open = id.rfind('[');
  if (!id.empty() && id.back() == ']' && open != std::string_view::npos &&
      (arrow == std::string_view::npos || open > arrow)) {
    // With n = 2, "a->T->x[h:1f2e]" becomes "a->T->x[h:1f2e,n:2]".
    return fmt::format("{},n:{}]", id.substr(0, id.size() - 1), n);
  }
  return fmt::format("{}[n:{}]", id, n);
}

std::string FileIds::claim(std::string id) {
  if (used_.insert(id).second) return id;
  for (uint32_t n = 2;; ++n) {
    // Built from the original id, not the previous candidate, so ordinals do not pile up. A
    // candidate that was already claimed as an id is passed over.
    std::string candidate = with_ordinal(id, n);
    if (used_.insert(candidate).second) return candidate;
  }
}

std::string FileIds::make(std::string_view type, std::string_view name, std::optional<std::string_view> parent,
                          std::optional<std::string_view> hash) {
  return claim(semantic_id(file_, type, name, parent, hash));
}

}  // namespace tessary::lang
