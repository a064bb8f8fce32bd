#include "discovery/glob.h"

#include <fmt/format.h>

namespace tessary::discovery {

namespace {

using Token = GlobPattern::Token;
using Kind = Token::Kind;

// Expands "{a,b}" alternation into whole alternatives (nesting allowed).
common::Result<std::vector<std::string>, std::string> expand_alternates(std::string_view glob) {
  size_t open = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {
      // Braces inside a class are literal: skip to its end.
      size_t j = i + 1;
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
      if (j < glob.size() && glob[j] == ']') ++j;
      while (j < glob.size() && glob[j] != ']') ++j;
      if (j < glob.size()) i = j;
      continue;
    }
    if (c == '{') {
      if (depth++ == 0) open = i;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) {
        std::vector<std::string> parts;
        std::string_view body = glob.substr(open + 1, i - open - 1);
        size_t start = 0;
        int inner = 0;
        for (size_t k = 0; k <= body.size(); ++k) {
          if (k < body.size() && body[k] == '\\') {
            ++k;
            continue;
          }
          if (k == body.size() || (body[k] == ',' && inner == 0)) {
            parts.emplace_back(body.substr(start, k - start));
            start = k + 1;
          } else if (body[k] == '{') {
            ++inner;
          } else if (body[k] == '}') {
            --inner;
          }
        }
        std::vector<std::string> out;
        TRY_ASSIGN(auto tails, expand_alternates(glob.substr(i + 1)));
        for (const std::string& part : parts) {
          TRY_ASSIGN(auto heads, expand_alternates(part));
          for (const std::string& head : heads) {
            for (const std::string& tail : tails) out.push_back(std::string(glob.substr(0, open)) + head + tail);
          }
        }
        return out;
      }
    }
  }
  if (depth > 0) return common::fail(std::string("unclosed alternate group; missing '}'"));
  return std::vector<std::string>{std::string(glob)};
}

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
    if (j + 1 < glob.size() && glob[j] == '-' && glob[j + 1] != ']') {
      hi = static_cast<unsigned char>(glob[j + 1]);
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
      } else {
        push(Kind::kStar);
      }
    } else if (c == '*') {
      push(Kind::kStar);
      ++i;
    } else {
      literal(c);
      ++i;
    }
  }
  return tokens;
}

bool class_matches(const Token& token, unsigned char c) {
  bool in = false;
  for (const auto& [lo, hi] : token.ranges) {
    if (c >= lo && c <= hi) in = true;
  }
  return in != token.negated_class;
}

// Backtracking matcher with a memo over (token, position) pairs, so that
// patterns with many stars stay linear in practice.
class Matcher {
 public:
  Matcher(const std::vector<Token>& tokens, std::string_view path)
      : tokens_(tokens), path_(path), memo_((tokens.size() + 1) * (path.size() + 1), 0) {}

  bool run() { return match(0, 0); }

 private:
  bool match(size_t t, size_t p) {
    int8_t& seen = memo_[t * (path_.size() + 1) + p];
    if (seen != 0) return seen > 0;
    const bool result = step(t, p);
    seen = result ? 1 : -1;
    return result;
  }

  bool step(size_t t, size_t p) {
    if (t == tokens_.size()) return p == path_.size();
    const Token& tok = tokens_[t];
    const bool more = p < path_.size();
    switch (tok.kind) {
      case Kind::kLiteral:
        return more && path_[p] == tok.literal && match(t + 1, p + 1);
      case Kind::kAnyChar:
        return more && path_[p] != '/' && match(t + 1, p + 1);
      case Kind::kClass:
        return more && path_[p] != '/' && class_matches(tok, static_cast<unsigned char>(path_[p])) &&
               match(t + 1, p + 1);
      case Kind::kStar:
        for (size_t q = p;; ++q) {
          if (match(t + 1, q)) return true;
          if (q >= path_.size() || path_[q] == '/') return false;
        }
      case Kind::kRecursiveAll:
        return true;
      case Kind::kRecursivePrefix:
        if (match(t + 1, p)) return true;
        for (size_t q = p; q < path_.size(); ++q) {
          if (path_[q] == '/' && match(t + 1, q + 1)) return true;
        }
        return false;
      case Kind::kRecursiveSuffix:
        return more && path_[p] == '/';
      case Kind::kRecursiveMiddle:
        if (!more || path_[p] != '/') return false;
        for (size_t q = p; q < path_.size(); ++q) {
          if (path_[q] == '/' && match(t + 1, q + 1)) return true;
        }
        return false;
    }
    return false;
  }

  const std::vector<Token>& tokens_;
  std::string_view path_;
  std::vector<int8_t> memo_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

common::Result<std::optional<GlobPattern>, std::string> GlobPattern::compile(std::string_view line, bool alternates) {
  if (!line.empty() && line.front() == '#') return std::optional<GlobPattern>{};
  // Trailing blanks go unless the last one is escaped.
  if (!(line.size() >= 2 && line.substr(line.size() - 2) == "\\ ")) {
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  }
  if (line.empty()) return std::optional<GlobPattern>{};
  GlobPattern pattern;
  pattern.original_ = std::string(line);
  bool anchored = false;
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
  std::vector<std::string> variants{glob};
  if (alternates) {
    auto expanded = expand_alternates(glob);
    if (!expanded.ok()) return fail_with(expanded.error());
    variants = std::move(expanded).value();
  }
  for (const std::string& variant : variants) {
    auto tokens = tokenize(variant);
    if (!tokens.ok()) return fail_with(tokens.error());
    pattern.alternatives_.push_back(std::move(tokens).value());
  }
  return std::optional<GlobPattern>(std::move(pattern));
}

bool GlobPattern::matches(std::string_view relative, bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  for (const auto& tokens : alternatives_) {
    if (Matcher(tokens, relative).run()) return true;
  }
  return false;
}

}  // namespace tessary::discovery
