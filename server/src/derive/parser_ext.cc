#include "derive/parser_ext.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "datalog/parser.h"

namespace quor::derive {

const char* requires_op_text(RequiresOp op) {
  switch (op) {
    case RequiresOp::Eq: return "=";
    case RequiresOp::Ge: return ">=";
    case RequiresOp::Gt: return ">";
    case RequiresOp::Le: return "<=";
    case RequiresOp::Lt: return "<";
  }
  return "";
}

}  // namespace quor::derive

namespace quor::derive::parser_ext {

namespace {

using common::fail;

DeriveError parse_error(ParseCode code, std::string message, uint64_t position) {
  return DeriveError::parse(code, std::move(message), position);
}

// One UTF-8 character at the front of text (an invalid byte counts as one
// character U+FFFD) and its byte length.
struct Char {
  UChar32 c = 0;
  size_t length = 0;
};

// Malformed input makes U8_NEXT return a negative value; the length is then set to 1 whatever i
// says, so loops that step by length still advance.
std::optional<Char> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c;
  // Four bytes is the longest UTF-8 sequence, so the cap loses nothing and keeps the size well
  // inside int32_t.
  U8_NEXT(bytes, i, static_cast<int32_t>(std::min<size_t>(text.size(), 4)), c);
  if (c < 0) return Char{0xFFFD, 1};
  return Char{c, static_cast<size_t>(i)};
}

// The last character of text.
std::optional<Char> decode_last(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(text.size());
  UChar32 c;
  // U8_PREV moves i back to the start of the last character, so the length is what lies behind i.
  // For "aé", three bytes, i goes from 3 to 1 and the length is 2.
  U8_PREV(bytes, 0, i, c);
  if (c < 0) return Char{0xFFFD, 1};
  return Char{c, text.size() - static_cast<size_t>(i)};
}

// Wider than letters and decimal digits: letter numbers such as the Roman numeral signs and other
// numbers such as superscript two also count.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space_byte(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Works by Unicode white space, so a no-break space is removed here although the scanner between
// items skips ASCII white space only.
std::string_view trim_end(std::string_view text) {
  while (auto last = decode_last(text)) {
    if (!u_isUWhiteSpace(last->c)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

// The cursor of the item loop over the program text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  void set(size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Must not be called at the end of the text; callers test at_end() first.
  char peek() const { return text_[pos_]; }
  std::string_view text() const { return text_; }

  // Skips ASCII white space and "%" comments (to the line feed).
  void skip_space_and_comments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_space_byte(c)) {
        ++pos_;
      } else if (c == '%') {
        const size_t eol = text_.find('\n', pos_);
        // Stops on the line feed itself, which the next turn of the loop skips as white space.
        pos_ = eol == std::string_view::npos ? text_.size() : eol;
      } else {
        break;
      }
    }
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Takes an optional '+' and then ASCII digits only, so "", "+", "-1" and "1 0" give nothing. The
// digit loop is needed because from_chars would stop quietly at the first other character;
// from_chars itself reports overflow, so 18446744073709551616 gives nothing too.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  uint64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The engine version is the left operand: "engine >= 3" holds for versions 3 and up.
bool requirement_holds(RequiresOp op, uint64_t version, uint64_t value) {
  switch (op) {
    case RequiresOp::Eq: return version == value;
    case RequiresOp::Ge: return version >= value;
    case RequiresOp::Gt: return version > value;
    case RequiresOp::Le: return version <= value;
    case RequiresOp::Lt: return version < value;
  }
  return false;
}

// Expects the cursor on the '#'. The requirement is checked during parsing, so a program that
// needs another engine version fails here and none of its rules are read.
DeriveResult<RequiresPragma> parse_pragma(Scanner& s) {
  const size_t hash = s.pos();
  if (s.text().substr(hash, 9) != "#requires") {
    return fail(parse_error(ParseCode::Pragma001, "only '#requires' pragma is supported", hash));
  }
  s.set(hash + 9);
  s.skip_space_and_comments();
  if (s.at_end() || s.peek() != '(') {
    return fail(parse_error(ParseCode::Pragma001, "expected '(' after #requires", s.pos()));
  }
  const size_t open = s.pos() + 1;
  const size_t close = s.text().find(')', open);
  if (close == std::string_view::npos) {
    return fail(parse_error(ParseCode::Pragma001, "unterminated #requires", open));
  }
  const std::string_view content = s.text().substr(open, close - open);
  // The two-character operators must come before their one-character prefixes, since the first
  // entry found anywhere in the content wins. "engine >= 3" matches ">=" at offset 7, leaving key
  // "engine" and value "3"; were ">" tried first, the value would be "= 3" and fail as a number.
  static constexpr std::pair<std::string_view, RequiresOp> kOps[] = {
      {">=", RequiresOp::Ge}, {"<=", RequiresOp::Le}, {">", RequiresOp::Gt}, {"<", RequiresOp::Lt},
      {"=", RequiresOp::Eq}};
  std::optional<std::pair<size_t, std::pair<std::string_view, RequiresOp>>> found;
  for (const auto& op : kOps) {
    const size_t at = content.find(op.first);
    if (at != std::string_view::npos) {
      found.emplace(at, op);
      break;
    }
  }
  if (!found) {
    return fail(parse_error(ParseCode::Pragma001, "expected a comparison operator (>=, <=, >, <, =) in #requires",
                            open));
  }
  const auto [at, op] = *found;
  const std::string_view key = trim(content.substr(0, at));
  if (key.empty()) return fail(parse_error(ParseCode::Pragma001, "missing key in #requires", open));
  const std::string_view value_text = trim(content.substr(at + op.first.size()));
  const std::optional<uint64_t> value = parse_u64(value_text);
  if (!value) {
    return fail(parse_error(ParseCode::Pragma001,
                            fmt::format("expected an integer value in #requires, found '{}'", value_text), open));
  }
  // Checked after the value, so an unknown key with a bad number reports the number.
  if (key != "engine") {
    return fail(parse_error(ParseCode::Pragma001, fmt::format("unknown #requires capability '{}'", key), open));
  }
  if (!requirement_holds(op.second, kEngineVersion, *value)) {
    return fail(parse_error(ParseCode::Pragma002,
                            fmt::format("#requires(engine {} {}) cannot be satisfied: this engine is version {}",
                                        op.first, *value, kEngineVersion),
                            open));
  }
  s.set(close + 1);
  return RequiresPragma{std::string(key), op.second, *value};
}

// Expects the cursor on the '@'. The name is compared with the known ones only after its
// parentheses have been matched, so an unknown name without '(' reports the missing parenthesis.
DeriveResult<Annotation> parse_annotation(Scanner& s) {
  const size_t at_sign = s.pos();
  const std::string_view text = s.text();
  size_t end = at_sign + 1;
  while (auto c = decode(text.substr(end))) {
    if (c->c != '_' && !is_alphanumeric(c->c)) break;
    end += c->length;
  }
  const std::string name(text.substr(at_sign + 1, end - at_sign - 1));
  if (name.empty()) return fail(parse_error(ParseCode::Annot001, "expected annotation name after '@'", at_sign));
  s.set(end);
  s.skip_space_and_comments();
  if (s.at_end() || s.peek() != '(') {
    return fail(parse_error(ParseCode::Annot001, fmt::format("expected '(' after @{}", name), s.pos()));
  }
  const size_t open = s.pos() + 1;
  // Starts at 1 for the parenthesis already passed. In @materialize(edge_type=x, meta(a)) the
  // inner pair takes the depth to 2 and back to 1, and the last ')' brings it to 0.
  size_t depth = 1;
  bool quoted = false;
  size_t close = std::string_view::npos;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) {
    return fail(parse_error(ParseCode::Annot001, fmt::format("unterminated @{}(...)", name), open));
  }
  const std::string_view args = text.substr(open, close - open);
  Annotation annotation;
  if (name == "tag") {
    annotation.kind = Annotation::Kind::Tag;
    // The argument is kept as one string, with its commas and quotes, and is not split into pairs.
    annotation.tag = std::string(trim(args));
  } else if (name == "tag_from" || name == "lattice") {
    annotation.kind = name == "tag_from" ? Annotation::Kind::TagFrom : Annotation::Kind::Lattice;
    // Errors inside the arguments are reported at the offset just after '(', not at the faulty
    // piece.
    TRY_ASSIGN(annotation.pairs, parse_annotation_args(args, open));
  } else if (name == "materialize" || name == "materialize_node") {
    annotation.kind = name == "materialize" ? Annotation::Kind::Materialize : Annotation::Kind::MaterializeNode;
    TRY_ASSIGN(annotation.materialize, parse_materialize_args(args, open));
  } else {
    return fail(parse_error(ParseCode::Annot001, fmt::format("unknown annotation '@{}'", name), at_sign));
  }
  s.set(close + 1);
  return annotation;
}

// The offset (from 0 of text) of the first occurrence of needle outside
// double-quoted strings, searching [from, to).
std::optional<size_t> find_unquoted(std::string_view text, std::string_view needle, size_t from, size_t to) {
  bool quoted = false;
  for (size_t i = from; i < to; ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
      continue;
    }
    // Compared in place: this runs for every byte of every clause of the
    // built-in packs, parsed at each server start.
    if (!quoted && text[i] == needle.front() && i + needle.size() <= to &&
        std::memcmp(text.data() + i, needle.data(), needle.size()) == 0) {
      return i;
    }
  }
  return std::nullopt;
}

// The offset of the '.' that ends the clause starting at start.
std::optional<size_t> clause_end(std::string_view text, size_t start) {
  bool quoted = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '%') {
      const size_t eol = text.find('\n', i);
      if (eol == std::string_view::npos) return std::nullopt;
      // The loop's own increment then steps past the line feed.
      i = eol;
    } else if (c == '.') {
      const bool first = i == start;
      const bool last = i + 1 == text.size();
      // The first and last tests must come before the digit test, which reads the characters on
      // both sides of the dot.
      if (first || last || !(is_digit(text[i - 1]) && is_digit(text[i + 1]))) return i;
    }
  }
  return std::nullopt;
}

// The first character must be an upper-case letter, so "Min" and "X1" pass while "", "min", "_X"
// and "X Y" fail.
bool is_single_variable(std::string_view text) {
  auto first = decode(text);
  if (!first || !u_isupper(first->c)) return false;
  text.remove_prefix(first->length);
  while (auto c = decode(text)) {
    if (c->c != '_' && !is_alphanumeric(c->c)) return false;
    text.remove_prefix(c->length);
  }
  return true;
}

// Cuts one clause out of the text, refuses aggregates, takes a lattice variable out of the head if
// there is one, and gives the rest to the datalog parser.
DeriveResult<DeriveRule> parse_clause(Scanner& s) {
  const std::string_view text = s.text();
  const size_t start = s.pos();
  const std::optional<size_t> dot = clause_end(text, start);
  if (!dot) return fail(parse_error(ParseCode::Parse001, "rule clause missing terminating '.'", start));
  const size_t end = *dot + 1;  // one past the '.'
  if (find_unquoted(text, "{", start, end)) {
    return fail(parse_error(ParseCode::Agg001, "aggregates (Var = agg { ... }) are not supported in Gate A", start));
  }
  // A fact has no ":-", so body_start becomes end: the head then runs through the final '.' and
  // the body is empty.
  const size_t body_start = find_unquoted(text, ":-", start, end).value_or(end);
  const std::string_view head = text.substr(start, body_start - start);
  const std::string_view body = text.substr(body_start, end - body_start);

  DeriveRule rule;
  std::string clause(text.substr(start, end - start));
  if (const auto arrow = find_unquoted(text, "=>", start, body_start)) {
    const size_t after_arrow = *arrow + 2;
    // The offsets from find_unquoted count from the start of the program while head begins at
    // start, hence the subtractions.
    const size_t close = head.find(')', after_arrow - start);
    if (close == std::string_view::npos) {
      return fail(parse_error(ParseCode::Annot002, "lattice head '=>' must be inside the head atom's parentheses",
                              *arrow));
    }
    const std::string_view var = trim(head.substr(after_arrow - start, close - (after_arrow - start)));
    if (!is_single_variable(var)) {
      return fail(parse_error(ParseCode::Annot002,
                              fmt::format("expected a single variable after '=>', found '{}'", var), after_arrow));
    }
    rule.lattice_var = std::string(var);
    // Rebuilds the clause without the arrow and its variable, so the datalog parser sees a plain
    // atom. "cost(X, D => Min) :- edge(X, D)." keeps "cost(X, D", then takes ") " from the closing
    // parenthesis on, then the body, giving "cost(X, D) :- edge(X, D)." with lattice_var "Min".
    clause = std::string(trim_end(head.substr(0, *arrow - start)));
    clause += head.substr(close);
    clause += body;
  } else if (body_start < end && find_unquoted(text, "=>", body_start, *dot)) {
    return fail(parse_error(ParseCode::Annot002, "'=>' may only appear in a rule head", body_start));
  }

  datalog::parser::Parser p(clause);
  auto parsed = datalog::parser::parse_rule(p);
  if (!parsed.ok()) {
    const auto& e = parsed.error();
    return fail(parse_error(ParseCode::Parse001, e.message, start + e.position));
  }
  rule.rule = std::move(parsed).value();
  s.set(end);
  return rule;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (auto first = decode(text)) {
    if (!u_isUWhiteSpace(first->c)) break;
    text.remove_prefix(first->length);
  }
  return trim_end(text);
}

// Returns views into text, which must outlive them. Commas in parentheses or strings do not split:
// "a=1, meta(b, c)" gives "a=1" and " meta(b, c)". There is at least one piece, so empty text
// gives one empty piece.
std::vector<std::string_view> split_top_level(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t depth = 0;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray ')' leaves the depth at 0; without the test the unsigned count would wrap and no
      // later comma would split.
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  pieces.push_back(text.substr(begin));
  return pieces;
}

// Pairs keep their source order and repeated keys are all kept, so choosing between duplicates is
// left to the reader of the list.
DeriveResult<std::vector<KeyValue>> parse_annotation_args(std::string_view args, uint64_t position) {
  std::vector<KeyValue> pairs;
  args = trim(args);
  if (args.empty()) return pairs;
  for (std::string_view piece : split_top_level(args)) {
    piece = trim(piece);
    // Skipping empty pieces allows doubled and trailing commas.
    if (piece.empty()) continue;
    // The first '=' splits the piece, so "a = b=c" gives key "a" and value "b=c".
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return fail(parse_error(ParseCode::Annot001,
                              fmt::format("expected 'key = value' in annotation, found '{}'", piece), position));
    }
    const std::string_view key = trim(piece.substr(0, eq));
    if (key.empty()) return fail(parse_error(ParseCode::Annot001, "empty annotation key", position));
    std::string_view value = trim(piece.substr(eq + 1));
    // Removes one pair of enclosing quotes. The size test keeps a lone quote character from being
    // taken as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    pairs.emplace_back(std::string(key), std::string(value));
  }
  return pairs;
}

namespace {

// ASCII only, unlike annotation names and lattice variables, which also take Unicode letters.
bool is_plain_identifier(std::string_view name) {
  if (name.empty() || is_digit(name.front())) return false;
  for (char c : name) {
    const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The offset of the '(' of a meta group piece ("meta", white space, "("), or
// nothing when the piece is no meta group.
std::optional<size_t> meta_group_open(std::string_view piece) {
  if (piece.size() <= 3 || piece.substr(0, 4) != "meta") return std::nullopt;
  size_t i = 4;
  while (i < piece.size()) {
    auto c = decode(piece.substr(i));
    if (!u_isUWhiteSpace(c->c)) break;
    i += c->length;
  }
  // Only a '(' makes this a group, so "meta = x" and "metadata = x" remain ordinary pairs.
  if (i < piece.size() && piece[i] == '(') return i;
  return std::nullopt;
}

}  // namespace

DeriveResult<MaterializeArgs> parse_materialize_args(std::string_view args, uint64_t position) {
  MaterializeArgs out;
  args = trim(args);
  if (args.empty()) return out;
  bool have_meta = false;
  auto annot_error = [&](std::string message) { return fail(parse_error(ParseCode::Annot001, std::move(message), position)); };
  for (std::string_view piece : split_top_level(args)) {
    piece = trim(piece);
    if (piece.empty()) continue;
    const std::optional<size_t> open = meta_group_open(piece);
    if (!open) {
      TRY_ASSIGN(std::vector<KeyValue> pairs, parse_annotation_args(piece, position));
      for (KeyValue& kv : pairs) out.pairs.push_back(std::move(kv));
      continue;
    }
    // The ')' must be the last character of the piece, so text after the group, as in "meta(a) x",
    // is refused as well.
    if (piece.back() != ')' || piece.size() <= *open + 1) {
      return annot_error("unterminated meta(...) group in @materialize");
    }
    if (have_meta) return annot_error("@materialize allows at most one meta(...) group");
    have_meta = true;
    // The length leaves out both parentheses: "meta(a, b)" has size 10 and its '(' at 4, so 4
    // characters are taken, "a, b".
    const std::string_view inner = trim(piece.substr(*open + 1, piece.size() - *open - 2));
    if (inner.empty()) return annot_error("meta() group requires at least one field name");
    // Holds views into args, which is enough because the set does not outlive the call.
    std::set<std::string_view> seen;
    size_t begin = 0;
    while (true) {
      const size_t comma = inner.find(',', begin);
      const std::string_view name =
          trim(inner.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
      // An empty name fails here, so "meta(a,)" is an error although a trailing comma between
      // pairs is accepted. This also guarantees that name.front() below has a character to read.
      if (!is_plain_identifier(name)) {
        return annot_error(fmt::format("meta(...) field name '{}' is not a plain identifier", name));
      }
      if (name.front() == '_') {
        return annot_error(fmt::format(
            "meta(...) field name '{}' is reserved: '_'-prefixed keys belong to the provenance stamp "
            "(_source/_generation)",
            name));
      }
      if (!seen.insert(name).second) return annot_error(fmt::format("duplicate meta(...) field name '{}'", name));
      out.meta.emplace_back(name);
      if (comma == std::string_view::npos) break;
      begin = comma + 1;
    }
  }
  return out;
}

DeriveResult<DeriveProgram> parse_program(std::string_view text) {
  DeriveProgram program;
  std::vector<Annotation> pending;
  Scanner s(text);
  while (true) {
    s.skip_space_and_comments();
    if (s.at_end()) {
      if (!pending.empty()) {
        return fail(parse_error(ParseCode::Annot001,
                                "annotations are not attached to any rule (trailing annotations at end of file)",
                                text.size()));
      }
      return program;
    }
    const char c = s.peek();
    if (c == '#') {
      if (!pending.empty() || !program.rules.empty()) {
        return fail(parse_error(ParseCode::Pragma001, "#requires pragma must precede annotations and rules", s.pos()));
      }
      TRY_ASSIGN(RequiresPragma pragma, parse_pragma(s));
      program.pragmas.push_back(std::move(pragma));
    } else if (c == '@') {
      TRY_ASSIGN(Annotation annotation, parse_annotation(s));
      pending.push_back(std::move(annotation));
    } else {
      TRY_ASSIGN(DeriveRule rule, parse_clause(s));
      rule.annotations = std::move(pending);
      // A moved-from vector is valid but its contents are unspecified, so it is cleared before it
      // collects the annotations of the next rule.
      pending.clear();
      program.rules.push_back(std::move(rule));
    }
  }
}

}  // namespace quor::derive::parser_ext
