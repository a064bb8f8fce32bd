/*
 * Compiles one gitignore-style line into plain strings and token lists, and tests paths against
 * them. GlobPattern::compile strips the line's markers, rewrites the rest so that it can be
 * matched from the root, expands "{a,b}" groups if asked, and tokenizes each alternative; one made
 * only of literals is kept as text. matches() compares the plain texts first, then runs a Matcher
 * over each token list. Errors travel up as text and gain the original line in compile. Matching
 * leaves the pattern unchanged, since the working sets live in the Matcher.
 */
#include "discovery/glob.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace tessary::discovery {

namespace {

using Token = GlobPattern::Token;
using Kind = Token::Kind;

// Bounds of "{a,b}" expansion: each group multiplies the alternatives, so a
// short pattern can ask for an unbounded number of them.
constexpr size_t kMaxAlternateDepth = 32;
// Twelve groups of two choices give exactly 4096 alternatives and pass; a thirteenth is refused.
constexpr size_t kMaxAlternatives = 4096;
constexpr size_t kMaxExpandedBytes = size_t{16} << 20;

// The index of the "}" closing the group that opens at `open`, or npos.
size_t group_end(std::string_view glob, size_t open) {
  // An escaped brace is skipped along with its backslash: in "{a\},b}" the group closes at index
  // 6, not at 3.
  size_t depth = 0;
  for (size_t i = open; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      // Braces inside a class are literal: skip to its end.
      size_t j = i + 1;
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
      if (j < glob.size() && glob[j] == ']') ++j;
      while (j < glob.size() && glob[j] != ']') ++j;
      // An unclosed "[" is stepped over as a single character, so the braces after it still count.
      if (j < glob.size()) i = j;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0 && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The comma-separated parts of a group's body (commas of inner groups kept).
std::vector<std::string_view> group_parts(std::string_view body) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  int inner = 0;
  // The extra step at k == body.size() ends the last part, so an empty body gives one empty part
  // and "a,,b" gives "a", "" and "b".
  for (size_t k = 0; k <= body.size(); ++k) {
    if (k < body.size() && body[k] == '\\') {
      // An escaped comma or brace stays in its part, backslash included; tokenize resolves the
      // escape later.
      ++k;
      continue;
    }
    if (k == body.size() || (body[k] == ',' && inner == 0)) {
      parts.push_back(body.substr(start, std::min(k, body.size()) - start));
      start = k + 1;
    } else if (body[k] == '{') {
      ++inner;
    } else if (body[k] == '}') {
      --inner;
    }
  }
  return parts;
}

// Expands "{a,b}" alternation into whole alternatives (nesting allowed),
// left to right: only nesting recurses, and that is bounded.
common::Result<std::vector<std::string>, std::string> expand_alternates(std::string_view glob, size_t depth = 0) {
  // The outermost call has depth 0 and each group's parts are one deeper, so 32 nested groups pass
  // and the 33rd fails.
  if (depth > kMaxAlternateDepth) {
    return common::fail(fmt::format("alternate groups nested more than {} deep", kMaxAlternateDepth));
  }
  // One empty alternative to begin with, so that the first literal or choice has something to
  // extend; an empty list would stay empty through every product.
  std::vector<std::string> out{std::string()};
  size_t total_bytes = 0;  // of every alternative in `out`
  const auto too_many = [] {
    return common::fail(fmt::format("alternate groups expand to more than {} alternatives or {} bytes",
                                    kMaxAlternatives, kMaxExpandedBytes));
  };
  size_t literal_start = 0;
  const auto append_literal = [&](size_t end) {
    // Counted before anything is appended, so that the limit is checked before the memory is
    // taken. The caller moves literal_start past the group afterwards.
    total_bytes += out.size() * (end - literal_start);
    if (total_bytes > kMaxExpandedBytes) return false;
    for (std::string& alternative : out) alternative.append(glob.substr(literal_start, end - literal_start));
    return true;
  };
  for (size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    // Escapes and classes are only stepped over here and copied as written, because tokenize still
    // has to read them. A "\{" therefore opens no group.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
      if (j < glob.size() && glob[j] == ']') ++j;
      while (j < glob.size() && glob[j] != ']') ++j;
      if (j < glob.size()) i = j;
      continue;
    }
    if (c != '{') continue;
    const size_t close = group_end(glob, i);
    if (close == std::string_view::npos) return common::fail(std::string("unclosed alternate group; missing '}'"));
    if (!append_literal(i)) return too_many();
    std::vector<std::string> choices;
    // Inner groups are flattened into the same list of choices: "{a,{b,c}}" gives a, b and c.
    for (const std::string_view part : group_parts(glob.substr(i + 1, close - i - 1))) {
      TRY_ASSIGN(std::vector<std::string> expanded, expand_alternates(part, depth + 1));
      for (std::string& choice : expanded) choices.push_back(std::move(choice));
    }
    i = close;
    literal_start = close + 1;
    if (choices.size() == 1) {
      // One choice is a literal: appended in place, so that a long run of
      // such groups stays linear.
      total_bytes += out.size() * choices[0].size();
      if (total_bytes > kMaxExpandedBytes) return too_many();
      for (std::string& alternative : out) alternative += choices[0];
      continue;
    }
    // The product of what stands so far and the new choices, in written order: "{a,b}{c,d}" gives
    // ac, ad, bc, bd.
    std::vector<std::string> next;
    size_t bytes = 0;
    for (const std::string& head : out) {
      for (const std::string& choice : choices) {
        bytes += head.size() + choice.size();
        // Tested before the push, so `next` cannot grow past either limit even for a moment.
        if (next.size() >= kMaxAlternatives || bytes > kMaxExpandedBytes) return too_many();
        next.push_back(head + choice);
      }
    }
    out = std::move(next);
    // Replaced rather than added, since `bytes` already counts the heads again, once for each
    // choice.
    total_bytes = bytes;
  }
  if (!append_literal(glob.size())) return too_many();
  return out;
}

// Reads the class that opens at `i` into `token` and returns the index just after its "]", where
// tokenize goes on. Ranges are inclusive byte pairs, and a single character is a range of itself:
// "[a-c_]" gives (a,c) and (_,_). A "]" directly after the opening or the negation is a member,
// not the end, which is what `first` tracks.
common::Result<size_t, std::string> parse_class(std::string_view glob, size_t i, Token& token) {
  token.kind = Kind::kClass;
  size_t j = i + 1;
  if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
    token.negated_class = true;
    ++j;
  }
  bool first = true;
  while (j < glob.size() && (glob[j] != ']' || first)) {
    unsigned char lo = static_cast<unsigned char>(glob[j]);
    if (lo == '\\' && j + 1 < glob.size()) lo = static_cast<unsigned char>(glob[++j]);
    ++j;
    unsigned char hi = lo;
    // A "-" just before the closing "]" is an ordinary member: "[a-]" holds "a" and "-".
    if (j + 1 < glob.size() && glob[j] == '-' && glob[j + 1] != ']') {
      hi = static_cast<unsigned char>(glob[j + 1]);
      // An escaped upper end takes one character more, so `j` moves by three in all.
      if (hi == '\\' && j + 2 < glob.size()) {
        hi = static_cast<unsigned char>(glob[j + 2]);
        ++j;
      }
      j += 2;
      if (hi < lo) return common::fail(fmt::format("invalid range; '{}' > '{}'", char(lo), char(hi)));
    }
    token.ranges.emplace_back(lo, hi);
    first = false;
  }
  if (j >= glob.size()) return common::fail(std::string("unclosed character class; missing ']'"));
  return j + 1;
}

common::Result<std::vector<Token>, std::string> tokenize(std::string_view glob) {
  std::vector<Token> tokens;
  const auto literal = [&](char c) {
    Token t;
    t.literal = c;
    tokens.push_back(t);
  };
  const auto push = [&](Kind kind) {
    Token t;
    t.kind = kind;
    tokens.push_back(t);
  };
  for (size_t i = 0; i < glob.size();) {
    const char c = glob[i];
    if (c == '\\') {
      if (i + 1 >= glob.size()) return common::fail(std::string("dangling '\\'"));
      literal(glob[i + 1]);
      i += 2;
    } else if (c == '?') {
      push(Kind::kAnyChar);
      ++i;
    } else if (c == '[') {
      Token t;
      TRY_ASSIGN(i, parse_class(glob, i, t));
      tokens.push_back(std::move(t));
    } else if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      const bool at_start = i == 0;
      const bool after_slash = !tokens.empty() && tokens.back().kind == Kind::kLiteral && tokens.back().literal == '/';
      const bool at_end = i + 2 == glob.size();
      const bool before_slash = !at_end && glob[i + 2] == '/';
      i += 2;
      if (at_start && at_end) {
        push(Kind::kRecursiveAll);
      } else if (at_start && before_slash) {
        push(Kind::kRecursivePrefix);
        ++i;
      } else if (after_slash && at_end) {
        tokens.pop_back();
        push(Kind::kRecursiveSuffix);
      } else if (after_slash && before_slash) {
        tokens.pop_back();
        push(Kind::kRecursiveMiddle);
        ++i;
      } else if (tokens.empty() || tokens.back().kind != Kind::kStar) {
        push(Kind::kStar);
      }
    } else if (c == '*') {
      // "**" inside a component is "*", and so is any run of stars.
      if (tokens.empty() || tokens.back().kind != Kind::kStar) push(Kind::kStar);
      ++i;
    } else {
      literal(c);
      ++i;
    }
  }
  return tokens;
}

// The ranges are tested first and the result is flipped for a negated class. "/" is ruled out by
// the caller, so "[!a]" cannot cross into another component.
bool class_matches(const Token& token, unsigned char c) {
  bool in = false;
  for (const auto& [lo, hi] : token.ranges) {
    if (c >= lo && c <= hi) in = true;
  }
  return in != token.negated_class;
}

// Matches by walking the tokens once, keeping the set of path positions
// that the tokens so far can reach (no recursion, memory linear in the
// path). Every token but "*" consumes at least one character, and runs of
// "*" are merged when tokenizing, so a long pattern stops as soon as the set
// empties.
class Matcher {
 public:
  // Both arguments are held by reference or view and must outlive the matcher. The sets have one
  // slot more than the path has characters, for the position at its end.
  Matcher(const std::vector<Token>& tokens, std::string_view path)
      : tokens_(tokens), path_(path), reached_(path.size() + 1, 0), next_(path.size() + 1, 0) {}

  // A mark at p means that the tokens so far can match exactly the first p characters. Only a mark
  // at the end is a match, so a pattern that fits just a prefix fails. For "a*" on "ab" the sets
  // are {0}, {1} and {1, 2}, and 2 is the end.
  bool run() {
    reached_[0] = 1;
    for (const Token& token : tokens_) {
      if (!advance(token)) return false;
    }
    return reached_[path_.size()] != 0;
  }

 private:
  bool slash(size_t p) const { return p < path_.size() && path_[p] == '/'; }

  // One token: next_ from reached_; false when nothing is reachable.
  bool advance(const Token& tok) {
    const size_t n = path_.size();
    // After the swap next_ still holds the set of an earlier token, so it must be cleared or old
    // positions would leak in.
    std::fill(next_.begin(), next_.end(), 0);
    bool seen = false;
    for (size_t p = 0; p <= n; ++p) {
      const bool here = reached_[p] != 0;
      switch (tok.kind) {
        case Kind::kLiteral:
          if (here && p < n && path_[p] == tok.literal) next_[p + 1] = 1;
          break;
        case Kind::kAnyChar:
          if (here && p < n && path_[p] != '/') next_[p + 1] = 1;
          break;
        case Kind::kClass:
          if (here && p < n && path_[p] != '/' && class_matches(tok, static_cast<unsigned char>(path_[p]))) {
            next_[p + 1] = 1;
          }
          break;
        case Kind::kStar:
          // From a reached position up to the next "/" (not past it).
          seen = seen || here;
          // Marked before the "/" test, so the star may stop right in front of a "/": from 0 on
          // "ab/c" it reaches 0, 1 and 2.
          if (seen) next_[p] = 1;
          if (slash(p)) seen = false;
          break;
        case Kind::kRecursiveAll:
          seen = seen || here;
          if (seen) next_[p] = 1;
          break;
        case Kind::kRecursivePrefix:
          // "" or anything ending in "/".
          seen = seen || here;
          if (here) next_[p] = 1;
          // On "a/b/c" from 0 this token reaches 0, 2 and 4, the starts of the components.
          if (seen && slash(p)) next_[p + 1] = 1;
          break;
        case Kind::kRecursiveSuffix:
          // The last token: "/" and anything after it.
          if (here && slash(p)) next_[n] = 1;
          break;
        case Kind::kRecursiveMiddle:
          // "/" or "/.../", starting at a reached "/".
          seen = seen || (here && slash(p));
          if (seen && slash(p)) next_[p + 1] = 1;
          break;
      }
    }
    reached_.swap(next_);
    return std::find(reached_.begin(), reached_.end(), 1) != reached_.end();
  }

  const std::vector<Token>& tokens_;
  std::string_view path_;
  std::vector<uint8_t> reached_;
  std::vector<uint8_t> next_;
};

// A fixed set, independent of the locale and defined for negative char values, unlike
// std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The markers come off in a fixed order: "!", then a leading "/", then a trailing "/". "!/build/"
// ends up negated, anchored and directory-only, with the plain text "build". The trailing "/" has
// to go before the search for an inner "/", so that "build/" still matches at any depth.
common::Result<std::optional<GlobPattern>, std::string> GlobPattern::compile(std::string_view line, bool alternates) {
  if (!line.empty() && line.front() == '#') return std::optional<GlobPattern>{};
  // Trailing blanks go unless the last one is escaped.
  if (!(line.size() >= 2 && line.substr(line.size() - 2) == "\\ ")) {
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  }
  if (line.empty()) return std::optional<GlobPattern>{};
  GlobPattern pattern;
  // Taken after the blanks are trimmed but before the markers are removed, so error texts show the
  // line as it was written.
  pattern.original_ = std::string(line);
  bool anchored = false;
  // The backslash only shields the mark: "\!x" becomes the literal "!x", is not negated, and
  // matches at any depth.
  if (line.rfind("\\!", 0) == 0 || line.rfind("\\#", 0) == 0) {
    line.remove_prefix(1);
  } else {
    if (line.front() == '!') {
      pattern.negated_ = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.front() == '/') {
      anchored = true;
      line.remove_prefix(1);
    }
  }
  if (!line.empty() && line.back() == '/') {
    pattern.dir_only_ = true;
    line.remove_suffix(1);
  }
  std::string glob(line);
  if (!anchored && glob.find('/') == std::string::npos && glob.rfind("**/", 0) != 0 && glob != "**") {
    glob = "**/" + glob;
  }
  // "dir/**" matches what lies below dir, never dir itself.
  if (glob.size() >= 3 && glob.substr(glob.size() - 3) == "/**") glob += "/*";
  const auto fail_with = [&](const std::string& why) {
    return common::fail(fmt::format("error parsing glob '{}': {}", pattern.original_, why));
  };
  // With alternation off, the glob is its own single variant and its braces reach tokenize as
  // ordinary characters.
  std::vector<std::string> variants{glob};
  if (alternates) {
    auto expanded = expand_alternates(glob);
    if (!expanded.ok()) return fail_with(expanded.error());
    variants = std::move(expanded).value();
  }
  for (const std::string& variant : variants) {
    auto tokens = tokenize(variant);
    if (!tokens.ok()) return fail_with(tokens.error());
    const std::vector<Token>& list = tokens.value();
    // Literal tokens hold the characters after unescaping, so the joined text can be compared with
    // a path directly: "/a\*b" is stored as "a*b".
    if (std::all_of(list.begin(), list.end(), [](const Token& t) { return t.kind == Token::Kind::kLiteral; })) {
      std::string text;
      for (const Token& t : list) text += t.literal;
      pattern.exact_.push_back(std::move(text));
      continue;
    }
    pattern.alternatives_.push_back(std::move(tokens).value());
  }
  return std::optional<GlobPattern>(std::move(pattern));
}

// One matching alternative is enough, and the order between them does not affect the result.
bool GlobPattern::matches(std::string_view relative, bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  if (std::find(exact_.begin(), exact_.end(), relative) != exact_.end()) return true;
  for (const auto& tokens : alternatives_) {
    if (Matcher(tokens, relative).run()) return true;
  }
  return false;
}

}  // namespace tessary::discovery
