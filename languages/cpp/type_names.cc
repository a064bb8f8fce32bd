/*
 * Reduces the written form of a C++ type to a bare class name by peeling text from the outside in,
 * with no parsing of the type itself. Both functions share one table of wrapper prefixes and work
 * on views of the caller's text until the final name is built.
 */
#include "languages/cpp/type_names.h"

#include <array>

namespace tessary::cpp_analysis {

namespace {

constexpr std::array<std::string_view, 6> kHolders = {"std::unique_ptr<", "std::shared_ptr<", "std::weak_ptr<",
                                                       "std::optional<",   "unique_ptr<",      "shared_ptr<"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool drop_word(std::string_view& s, std::string_view word) {
  // The space after the word is required, so "constant" or "classy::A" keeps its beginning.
  if (s.size() > word.size() && s.starts_with(word) && s[word.size()] == ' ') {
    s.remove_prefix(word.size() + 1);
    return true;
  }
  return false;
}

// The first template argument of `s`, which starts just after a '<'.
std::string_view first_argument(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    // A comma or '>' ends the argument only at depth 0: "std::map<int,B>>" yields
    // "std::map<int,B>".
    if (s[i] == '>' || s[i] == ',') {
      if (depth == 0) return s.substr(0, i);
      if (s[i] == '>') --depth;
    }
  }
  return s;
}

}  // namespace

std::string base_type_name(std::string_view type) {
  std::string_view s = trim(type);
  // Each layer removed can uncover another, so rounds repeat until one changes nothing, with eight
  // as the cap. "std::unique_ptr<const B>" becomes "const B" in the first round and "B" in the
  // second.
  for (int guard = 0; guard < 8; ++guard) {
    bool changed = false;
    for (std::string_view word : {"const", "volatile", "struct", "class", "union", "enum", "typename"}) {
      changed = drop_word(s, word) || changed;
    }
    for (std::string_view holder : kHolders) {
      if (s.starts_with(holder)) {
        s = trim(first_argument(s.substr(holder.size())));
        changed = true;
      }
    }
    if (!changed) break;
  }
  // Types of an unnamed namespace are spelled with "(anonymous namespace)::"
  // (the class's own qualified name leaves it out).
  std::string without_anonymous(s);
  for (size_t at; (at = without_anonymous.find("(anonymous namespace)::")) != std::string::npos;) {
    // 23 is the length of the searched text, its closing "::" included.
    without_anonymous.erase(at, 23);
  }
  std::string out;
  int depth = 0;
  for (const char c : without_anonymous) {
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0 && c != '*' && c != '&' && c != ' ') out += c;
  }
  // "A const" spellings and trailing qualifiers.
  for (std::string_view suffix : {"const", "volatile"}) {
    if (out.size() > suffix.size() && out.ends_with(suffix)) out.resize(out.size() - suffix.size());
  }
  if (out.starts_with("::")) out.erase(0, 2);
  return out;
}

bool is_pointer_like(std::string_view type) {
  std::string_view s = trim(type);
  if (s.find('*') != std::string_view::npos) return true;
  drop_word(s, "const");
  for (std::string_view holder : kHolders) {
    if (s.starts_with(holder) && holder.find("optional") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tessary::cpp_analysis
