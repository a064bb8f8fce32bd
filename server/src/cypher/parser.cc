/*
 * Turns the text of a Cypher query into a CypherStatement with a hand-written recursive-descent
 * parser that works directly on the characters, with no separate token list. All steps share one
 * cursor, pos_: the peek functions move it past whitespace and comments but not past what they
 * find, so a caller steps over a match itself. Expressions go down from OR through AND, NOT and
 * comparison to primaries, and a parenthesis or function argument starts again at OR. The first
 * error ends the parse and carries the byte position it refers to. Names and types are not checked
 * against a store here.
 */
#include "cypher/parser.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quor::cypher {

namespace {

using common::fail;

ParseError error_at(size_t position, std::string message) { return ParseError{std::move(message), position}; }

// One decoded character at the start of a text and its length in bytes. A
// byte that does not start valid UTF-8 counts as one character, U+FFFD.
struct Decoded {
  char32_t c = 0;
  // Bytes to advance by. For a malformed byte this is 1, although U+FFFD itself takes three bytes
  // in UTF-8, so the cursor must move by this field and not by the encoded size of c.
  size_t length = 0;
};

std::optional<Decoded> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c;
  // A UTF-8 character has at most four bytes, so a longer view is never needed, and the narrowing
  // to int32_t cannot overflow for a huge query.
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), 4));
  U8_NEXT(bytes, i, length, c);
  // U8_NEXT may have moved i over several bytes of a broken sequence. The length is set to 1
  // regardless, so each loop over decode moves forward and looks at the next byte afresh.
  if (c < 0) return Decoded{0xFFFD, 1};
  return Decoded{static_cast<char32_t>(c), static_cast<size_t>(i)};
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t i = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, static_cast<UChar32>(c), error);
  // A value that cannot be encoded is written as the three bytes of U+FFFD, so the output stays
  // valid UTF-8.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<size_t>(i));
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Covers more than decimal digits: letter numbers such as "Ⅷ" and other numbers such as "²" count
// too, so "x²" is one identifier. Number literals use is_ascii_digit instead.
bool is_numeric(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_identifier_start(char32_t c) { return c == '_' || is_alphabetic(c); }
bool is_identifier_part(char32_t c) { return c == '_' || is_alphabetic(c) || is_numeric(c); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Leaves every byte outside a-z alone, so keyword matching neither depends on the locale nor
// matches part of a multi-byte character.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Full Unicode upper-case mapping of a function name ("count" and "Count"
// are COUNT; "straße" becomes STRASSE).
std::string unicode_upper(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The root locale keeps the result independent of the host's settings; under Turkish rules "i"
  // would become a dotted capital and a name like "min" would no longer match MIN.
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of "\uXXXX" at text (which starts after the "u"), when the
// four hex digits are there and name a Unicode scalar value.
std::optional<char32_t> unicode_escape(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  char32_t cp = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    // Each digit shifts the earlier ones up by four bits: "0041" gives 0, 0, 4 and then 4 * 16 + 1
    // = 65, the letter A.
    cp = cp * 16 + static_cast<char32_t>(digit);
  }
  // Surrogates are not characters by themselves and two escapes are not joined, so both halves of
  // a surrogate pair are refused here and parse_string keeps them as text.
  if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
  return cp;
}

// The nearest double of a plain decimal text ("-12.5", "1."). Texts too
// long for the double range give an infinity or zero, as rounding would.
double decimal_to_double(std::string_view text) {
  double value = 0;
  // The fixed format takes no exponent, which agrees with parse_number, whose text holds only a
  // sign, digits and a point.
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // from_chars leaves value unchanged when the result is out of range, so it has to be set here.
  if (res.ec == std::errc::result_out_of_range) {
    const bool negative = !text.empty() && text.front() == '-';
    const size_t digits_start = negative ? 1 : 0;
    const bool large = text.size() > digits_start && text[digits_start] != '0';
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  }
  return value;
}

template <class T>
CypherLiteral literal_of(T value) {
  CypherLiteral literal;
  // The alternative is named by T rather than chosen by conversion, so a bool stays a bool and an
  // int64_t stays an integer.
  literal.value.emplace<T>(std::move(value));
  return literal;
}

}  // namespace

ParseResult<CypherStatement> CypherParser::parse_statement(std::string_view text) {
  CypherParser parser(text);
  return parser.statement();
}

// Reads the clauses in one fixed order: MATCH, WHERE, RETURN, ORDER BY, LIMIT. Only MATCH and
// RETURN are required. An optional clause is tested once at its place, so a clause written out of
// order ends up as an error at the next expected keyword or at the final check for leftover input.
ParseResult<CypherStatement> CypherParser::statement() {
  CypherStatement stmt;
  TRY(expect_keyword("MATCH"));
  TRY_ASSIGN(stmt.pattern.start, parse_node_pattern());
  for (;;) {
    skip_whitespace();
    // After a node, only "<" or "-" can begin a relationship; anything else ends the pattern.
    if (rest().empty() || (rest()[0] != '<' && rest()[0] != '-')) break;
    // Tested before the next hop is read, so a pattern with exactly kMaxHops relationships is
    // still accepted.
    if (stmt.pattern.hops.size() == kMaxHops) {
      return fail(error_at(pos_, fmt::format("pattern has more than {} relationships", kMaxHops)));
    }
    PatternHop hop;
    TRY_ASSIGN(hop.relationship, parse_relationship());
    TRY_ASSIGN(hop.node, parse_node_pattern());
    stmt.pattern.hops.push_back(std::move(hop));
  }
  if (peek_keyword("WHERE")) {
    // peek_keyword has already moved pos_ to the first letter of the keyword, so adding the
    // keyword's length lands just behind it. The same holds for the other fixed steps after a
    // peek.
    pos_ += 5;
    TRY_ASSIGN(stmt.where_clause, parse_or());
  }
  TRY(expect_keyword("RETURN"));
  TRY_ASSIGN(ReturnItem first, parse_return_item());
  stmt.return_items.push_back(std::move(first));
  while (peek_char() == U',') {
    ++pos_;
    TRY_ASSIGN(ReturnItem item, parse_return_item());
    stmt.return_items.push_back(std::move(item));
  }
  if (peek_keyword("ORDER")) {
    pos_ += 5;
    TRY(expect_keyword("BY"));
    TRY_ASSIGN(stmt.order_by, parse_order_by());
  }
  if (peek_keyword("LIMIT")) {
    pos_ += 5;
    // parse_integer moves pos_ past the number, so the place is kept for the error. "LIMIT -5" is
    // a valid integer and is refused only by the sign test below; "LIMIT 0" passes.
    const size_t after_keyword = pos_;
    TRY_ASSIGN(const int64_t limit, parse_integer());
    if (limit < 0) return fail(error_at(after_keyword, "LIMIT must be a non-negative integer"));
    stmt.limit = static_cast<uint64_t>(limit);
  }
  skip_whitespace();
  // The whole text must be used up. Without this test a query would run with its unread tail
  // ignored; even a closing semicolon is refused.
  if (!rest().empty()) {
    return fail(error_at(pos_, fmt::format("unexpected input after query: '{}'", rest())));
  }
  return stmt;
}

// --- tokens ---------------------------------------------------------------

void CypherParser::skip_whitespace() {
  // Loops because blanks and "//" comments can alternate. A comment runs through its newline, or
  // to the end of the text when there is none. String contents do not pass through here, so "//"
  // inside quotes is kept.
  while (auto d = decode(rest())) {
    if (u_isUWhiteSpace(static_cast<UChar32>(d->c))) {
      pos_ += d->length;
    } else if (rest().starts_with("//")) {
      const size_t eol = rest().find('\n');
      pos_ += eol == std::string_view::npos ? rest().size() : eol + 1;
    } else {
      break;
    }
  }
}

// Gives nullopt at the end of the text. Comparing that with a character by != is true, so callers
// that test for a missing character fall through to a parse step that reports the error.
std::optional<char32_t> CypherParser::peek_char() {
  skip_whitespace();
  auto d = decode(rest());
  if (!d) return std::nullopt;
  return d->c;
}

// The keyword must be given in ASCII capitals, since only the query's side is converted.
// Whitespace stays skipped even when the answer is false.
bool CypherParser::peek_keyword(std::string_view keyword) {
  skip_whitespace();
  const std::string_view r = rest();
  if (r.size() < keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    if (ascii_upper(r[i]) != keyword[i]) return false;
  }
  // The keyword must end where the word ends: "ORDER" is not found in "ORDERED" or "order_id", but
  // "NOT" is found in "NOT(".
  auto after = decode(r.substr(keyword.size()));
  return !after || !is_identifier_part(after->c);
}

ParseResult<bool> CypherParser::expect_keyword(std::string_view keyword) {
  if (!peek_keyword(keyword)) return fail(error_at(pos_, fmt::format("expected keyword '{}'", keyword)));
  pos_ += keyword.size();
  return true;
}

ParseResult<bool> CypherParser::expect_char(char c) {
  skip_whitespace();
  if (rest().empty() || rest()[0] != c) return fail(error_at(pos_, fmt::format("expected '{}'", c)));
  ++pos_;
  return true;
}

// The two characters must touch: "->" matches, "- >" does not.
bool CypherParser::next_two_are(char a, char b) {
  skip_whitespace();
  const std::string_view r = rest();
  return r.size() >= 2 && r[0] == a && r[1] == b;
}

// Returns the name as written, with its case kept. Keywords are not refused here; a caller that
// must tell them apart tests for them first.
ParseResult<std::string> CypherParser::parse_identifier() {
  skip_whitespace();
  const size_t start = pos_;
  auto first = decode(rest());
  if (!first || !is_identifier_start(first->c)) return fail(error_at(start, "expected identifier"));
  pos_ += first->length;
  while (auto d = decode(rest())) {
    if (!is_identifier_part(d->c)) break;
    pos_ += d->length;
  }
  return std::string(text_.substr(start, pos_ - start));
}

ParseResult<std::string> CypherParser::parse_label() {
  skip_whitespace();
  const size_t start = pos_;
  auto first = decode(rest());
  if (!first || !is_identifier_start(first->c)) return fail(error_at(start, "expected label"));
  pos_ += first->length;
  while (auto d = decode(rest())) {
    // A colon belongs to the label, so "db:query" is one label. For the same reason ":A:B" gives
    // the single label "A:B", while ":A :B" gives two, because the blank ends the first.
    if (d->c != ':' && !is_identifier_part(d->c)) break;
    pos_ += d->length;
  }
  return std::string(text_.substr(start, pos_ - start));
}

ParseResult<int64_t> CypherParser::parse_integer() {
  skip_whitespace();
  const size_t start = pos_;
  const std::string_view r = rest();
  size_t n = 0;
  if (n < r.size() && (r[n] == '+' || r[n] == '-')) ++n;
  const size_t digits = n;
  while (n < r.size() && is_ascii_digit(r[n])) ++n;
  if (n == digits) return fail(error_at(start, "expected integer"));
  // from_chars takes a minus sign but no plus sign.
  const size_t from = r[0] == '+' ? 1 : 0;
  int64_t value = 0;
  auto res = std::from_chars(r.data() + from, r.data() + n, value);
  // After the digit check above, the remaining failure is a value outside int64_t. pos_ has not
  // moved yet, so it advances only on success.
  if (res.ec != std::errc()) return fail(error_at(start, "invalid integer"));
  pos_ += n;
  return value;
}

// A hop bound: an integer that fits 32 bits. Larger values are refused
// rather than cut to their low bits, which would silently change the range.
ParseResult<uint32_t> CypherParser::parse_hop_bound() {
  skip_whitespace();
  const size_t start = pos_;
  TRY_ASSIGN(const int64_t value, parse_integer());
  // UNBOUNDED_HOPS itself passes, so writing that number as an upper bound means the same as
  // leaving the bound out.
  if (value < 0 || value > static_cast<int64_t>(UNBOUNDED_HOPS)) return fail(error_at(start, "invalid integer"));
  return static_cast<uint32_t>(value);
}

// --- patterns -------------------------------------------------------------

ParseResult<NodePattern> CypherParser::parse_node_pattern() {
  NodePattern node;
  TRY(expect_char('('));
  const auto next = peek_char();
  if (next && *next != U')' && *next != U'{' && *next != U':') {
    TRY_ASSIGN(node.variable, parse_identifier());
  }
  while (peek_char() == U':') {
    ++pos_;
    TRY_ASSIGN(std::string label, parse_label());
    node.labels.push_back(std::move(label));
  }
  if (peek_char() == U'{') {
    ++pos_;
    if (peek_char() == U'}') {
      ++pos_;
    } else {
      for (;;) {
        TRY_ASSIGN(std::string key, parse_identifier());
        TRY(expect_char(':'));
        // A property value is one primary, so an operator expression needs parentheses of its own.
        TRY_ASSIGN(CypherExpr value, parse_primary());
        node.properties.emplace_back(std::move(key), std::move(value));
        if (peek_char() != U',') break;
        ++pos_;
      }
      TRY(expect_char('}'));
    }
  }
  TRY(expect_char(')'));
  return node;
}

// Accepts three directions, each with or without a bracketed part: "-[r]->" or "-->", "<-[r]-" or
// "<--", and "-[r]-" or "--". A leading "<-" settles the direction at once; otherwise it is known
// only after the brackets.
ParseResult<RelationshipPattern> CypherParser::parse_relationship() {
  RelationshipPattern rel;
  bool incoming = false;
  if (next_two_are('<', '-')) {
    pos_ += 2;
    incoming = true;
  } else {
    TRY(expect_char('-'));
  }
  if (peek_char() == U'[') {
    ++pos_;
    TRY(parse_relationship_detail(rel));
  }
  if (incoming) {
    TRY(expect_char('-'));
    rel.direction = RelDirection::Incoming;
  } else if (next_two_are('-', '>')) {
    pos_ += 2;
    rel.direction = RelDirection::Outgoing;
  } else if (!rest().empty() && rest()[0] == '-') {
    ++pos_;
    rel.direction = RelDirection::Both;
  } else {
    return fail(error_at(pos_, "expected '->' or '-' after relationship pattern"));
  }
  return rel;
}

// The part between "[" and "]": variable, types and range, in that order.
ParseResult<bool> CypherParser::parse_relationship_detail(RelationshipPattern& rel) {
  const auto first = peek_char();
  if (first == U']') {
    ++pos_;
    return true;
  }
  if (first != U'*' && first != U':') {
    TRY_ASSIGN(rel.variable, parse_identifier());
  }
  if (peek_char() == U':') {
    ++pos_;
    TRY_ASSIGN(std::string type, parse_label());
    rel.types.push_back(std::move(type));
    // Further types follow "|" without a colon of their own: ":A|B" is read, ":A|:B" is an error
    // because a label cannot start with a colon.
    while (peek_char() == U'|') {
      ++pos_;
      TRY_ASSIGN(std::string more, parse_label());
      rel.types.push_back(std::move(more));
    }
  }
  if (peek_char() == U'*') {
    const size_t star = pos_;
    ++pos_;
    std::optional<uint32_t> lower;
    std::optional<uint32_t> upper;
    skip_whitespace();
    if (!rest().empty() && is_ascii_digit(rest()[0])) {
      // The bound is read as an integer and not by parse_number, which would take the "2." of
      // "*2..4" for a decimal.
      TRY_ASSIGN(lower, parse_hop_bound());
    }
    const bool dots = next_two_are('.', '.');
    if (dots) {
      pos_ += 2;
      skip_whitespace();
      if (!rest().empty() && is_ascii_digit(rest()[0])) {
        TRY_ASSIGN(upper, parse_hop_bound());
      }
    }
    HopRange range;
    // Missing bounds become 1 and UNBOUNDED_HOPS: "*" is 1 to unbounded, "*3" is 3 to 3, "*2.." is
    // 2 to unbounded and "*..4" is 1 to 4. "*..0" therefore fails the check below, as its minimum
    // is 1.
    if (!dots) {
      range = lower ? HopRange{*lower, *lower} : HopRange{1, UNBOUNDED_HOPS};
    } else {
      range = HopRange{lower.value_or(1), upper.value_or(UNBOUNDED_HOPS)};
    }
    if (range.min > range.max) {
      return fail(error_at(star, fmt::format("invalid hop range: minimum {} exceeds maximum {}", range.min, range.max)));
    }
    rel.range = range;
  }
  TRY(expect_char(']'));
  return true;
}

// --- expressions ----------------------------------------------------------

ParseResult<bool> CypherParser::nest() {
  if (++nesting_ > kMaxNesting) {
    return fail(error_at(pos_, fmt::format("expression nested more than {} levels deep", kMaxNesting)));
  }
  return deeper();
}

// Counts tree levels that arise without recursion. A long "a OR b OR c ..." is read in a loop, so
// nesting_ stays flat while the tree grows by one level per operator.
ParseResult<bool> CypherParser::deeper() {
  if (++depth_ > kMaxTreeDepth) {
    return fail(error_at(pos_, fmt::format("expression has more than {} nested operators", kMaxTreeDepth)));
  }
  return true;
}

// The loosest level: "a OR b AND c" becomes Or(a, And(b, c)), and "a OR b OR c" becomes Or(Or(a,
// b), c). Parentheses and function arguments come back here, so the nest() call bounds that
// recursion.
ParseResult<CypherExpr> CypherParser::parse_or() {
  const NestingScope scope(*this);
  TRY(nest());
  TRY_ASSIGN(CypherExpr left, parse_and());
  while (peek_keyword("OR")) {
    pos_ += 2;
    TRY(deeper());  // a chain folds to the left: each operator is one level
    TRY_ASSIGN(CypherExpr right, parse_and());
    left = CypherExpr::make_binary(CypherExpr::Kind::Or, std::move(left), std::move(right));
  }
  return left;
}

ParseResult<CypherExpr> CypherParser::parse_and() {
  const NestingScope scope(*this);
  TRY_ASSIGN(CypherExpr left, parse_not());
  while (peek_keyword("AND")) {
    pos_ += 3;
    TRY(deeper());
    TRY_ASSIGN(CypherExpr right, parse_not());
    left = CypherExpr::make_binary(CypherExpr::Kind::And, std::move(left), std::move(right));
  }
  return left;
}

// NOT binds looser than a comparison, so "NOT a = 1" is Not(a = 1). Repeated NOTs recurse, and
// each one is counted by nest(), because this path does not go through parse_or again.
ParseResult<CypherExpr> CypherParser::parse_not() {
  if (peek_keyword("NOT")) {
    pos_ += 3;
    const NestingScope scope(*this);
    TRY(nest());
    TRY_ASSIGN(CypherExpr operand, parse_not());
    return CypherExpr::make_unary(CypherExpr::Kind::Not, std::move(operand));
  }
  return parse_comparison();
}

// A primary, then at most one comparison whose right side is one primary.
ParseResult<CypherExpr> CypherParser::parse_comparison() {
  using Kind = CypherExpr::Kind;
  TRY_ASSIGN(CypherExpr left, parse_primary());
  if (peek_keyword("IS")) {
    const size_t is_at = pos_;
    pos_ += 2;
    if (peek_keyword("NOT")) {
      pos_ += 3;
      // "IS NOT" has no other reading, so from here a missing NULL is an error and the cursor is
      // not set back.
      TRY(expect_keyword("NULL"));
      return CypherExpr::make_unary(Kind::IsNotNull, std::move(left));
    }
    if (peek_keyword("NULL")) {
      pos_ += 4;
      return CypherExpr::make_unary(Kind::IsNull, std::move(left));
    }
    pos_ = is_at;  // not IS [NOT] NULL: "IS" stays unparsed
  }
  if (peek_keyword("CONTAINS")) {
    pos_ += 8;
    TRY_ASSIGN(CypherExpr right, parse_primary());
    return CypherExpr::make_binary(Kind::Contains, std::move(left), std::move(right));
  }
  if (peek_keyword("STARTS")) {
    pos_ += 6;
    TRY(expect_keyword("WITH"));
    TRY_ASSIGN(CypherExpr right, parse_primary());
    return CypherExpr::make_binary(Kind::StartsWith, std::move(left), std::move(right));
  }
  if (peek_keyword("ENDS")) {
    pos_ += 4;
    TRY(expect_keyword("WITH"));
    TRY_ASSIGN(CypherExpr right, parse_primary());
    return CypherExpr::make_binary(Kind::EndsWith, std::move(left), std::move(right));
  }
  struct Operator {
    std::string_view text;
    CompareOp op;
  };
  // Order matters: the two-character operators come first because the match is by prefix. With "<"
  // ahead of "<=", the text "a <= 5" would be cut after "<" and the "=" would fail as a primary.
  static constexpr Operator kOperators[] = {
      {"<>", CompareOp::Ne}, {"<=", CompareOp::Le}, {">=", CompareOp::Ge},
      {"<", CompareOp::Lt},  {">", CompareOp::Gt},  {"=", CompareOp::Eq},
  };
  skip_whitespace();
  for (const Operator& o : kOperators) {
    if (!rest().starts_with(o.text)) continue;
    pos_ += o.text.size();
    TRY_ASSIGN(CypherExpr right, parse_primary());
    return CypherExpr::make_compare(o.op, std::move(left), std::move(right));
  }
  // No operator followed, so the primary stands alone. A second comparison is not read either: in
  // "a = b = c" the part "= c" is left to the caller, where it becomes an error.
  return left;
}

ParseResult<CypherExpr> CypherParser::parse_primary() {
  skip_whitespace();
  const std::string_view r = rest();
  if (r.empty()) return fail(error_at(pos_, "unexpected end of input"));
  const char b = r[0];
  if (b == '\'' || b == '"') return parse_string();
  if (b == '(') {
    ++pos_;
    TRY_ASSIGN(CypherExpr inner, parse_or());
    TRY(expect_char(')'));
    // Parentheses leave no node of their own; the grouping lives on in the shape of the tree.
    return inner;
  }
  // The star is accepted wherever a primary may stand, as in "RETURN *" or "COUNT(*)"; no check of
  // its place is made here.
  if (b == '*') {
    ++pos_;
    return CypherExpr::make_star();
  }
  // A minus is part of a number only when a digit follows directly. There is no negation operator,
  // so "-n.x" is refused as an unexpected character.
  if (is_ascii_digit(b) || (b == '-' && r.size() > 1 && is_ascii_digit(r[1]))) return parse_number();
  const Decoded d = *decode(r);
  if (is_identifier_start(d.c)) return parse_word_primary();
  std::string shown;
  // Shows the whole decoded character rather than its first byte, which keeps the message valid
  // UTF-8.
  append_utf8(shown, d.c);
  return fail(error_at(pos_, fmt::format("unexpected character '{}'", shown)));
}

// A primary that starts with a letter or "_": TRUE, FALSE, NULL, a property
// access, a function call or a variable.
ParseResult<CypherExpr> CypherParser::parse_word_primary() {
  // The three literal words are tested before any identifier, so they cannot serve as variables in
  // an expression, in whatever case. "trueish" remains a name because peek_keyword wants the word
  // to end.
  if (peek_keyword("TRUE")) {
    pos_ += 4;
    return CypherExpr::make_literal(literal_of(true));
  }
  if (peek_keyword("FALSE")) {
    pos_ += 5;
    return CypherExpr::make_literal(literal_of(false));
  }
  if (peek_keyword("NULL")) {
    pos_ += 4;
    return CypherExpr::make_literal(literal_of(CypherLiteral::Null{}));
  }
  TRY_ASSIGN(std::string name, parse_identifier());
  skip_whitespace();
  // One property level is read: in "a.b.c" the ".c" stays behind for the caller.
  if (rest().starts_with('.')) {
    ++pos_;
    TRY_ASSIGN(std::string property, parse_identifier());
    return CypherExpr::make_property(std::move(name), std::move(property));
  }
  if (rest().starts_with('(')) {
    ++pos_;
    std::vector<CypherExpr> args;
    if (peek_char() == U')') {
      ++pos_;
    } else {
      for (;;) {
        TRY_ASSIGN(CypherExpr arg, parse_or());
        args.push_back(std::move(arg));
        if (peek_char() != U',') break;
        ++pos_;
      }
      TRY(expect_char(')'));
    }
    // Only function names are converted to upper case; variables and properties keep their
    // spelling.
    return CypherExpr::make_call(unicode_upper(name), std::move(args));
  }
  return CypherExpr::make_variable(std::move(name));
}

// An optional "-", digits, and optionally "." with the digits after it.
ParseResult<CypherExpr> CypherParser::parse_number() {
  const size_t start = pos_;
  const std::string_view r = rest();
  size_t n = 0;
  if (r[n] == '-') ++n;
  while (n < r.size() && is_ascii_digit(r[n])) ++n;
  if (n < r.size() && r[n] == '.') {
    ++n;
    while (n < r.size() && is_ascii_digit(r[n])) ++n;
    pos_ += n;
    return CypherExpr::make_literal(literal_of(decimal_to_double(r.substr(0, n))));
  }
  int64_t value = 0;
  auto res = std::from_chars(r.data(), r.data() + n, value);
  // An integer too large for int64_t is refused, not turned into a double. The minus is converted
  // together with the digits, so -9223372036854775808 is accepted while 9223372036854775808 is
  // not.
  if (res.ec != std::errc()) return fail(error_at(start, "invalid integer"));
  pos_ += n;
  return CypherExpr::make_literal(literal_of(value));
}

// Copies bytes up to the matching quote; the other kind of quote needs no escape, and line breaks
// may occur inside. Comparing single bytes works because no byte of a multi-byte UTF-8 character
// equals a quote or backslash.
ParseResult<CypherExpr> CypherParser::parse_string() {
  const char quote = rest()[0];
  ++pos_;
  const size_t start = pos_;
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return fail(error_at(start, "unterminated string"));
    const char c = text_[pos_];
    if (c == quote) {
      ++pos_;
      break;
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= text_.size()) return fail(error_at(start, "unterminated string"));
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        // pos_ already stands behind the "u", so rest() begins with the digits. They are skipped
        // only when the escape was valid.
        if (auto cp = unicode_escape(rest())) {
          append_utf8(out, *cp);
          pos_ += 4;
        } else {
          out += "\\u";  // kept as written; the digits, if any, follow as text
        }
        break;
      default:
        out.push_back('\\');
        out.push_back(e);
        break;
    }
  }
  return CypherExpr::make_literal(literal_of(std::move(out)));
}

// --- RETURN and ORDER BY --------------------------------------------------

ParseResult<ReturnItem> CypherParser::parse_return_item() {
  ReturnItem item;
  TRY_ASSIGN(item.expr, parse_or());
  // An alias needs the word AS; in "RETURN n x" the "x" is left over and refused by statement().
  if (peek_keyword("AS")) {
    pos_ += 2;
    TRY_ASSIGN(item.alias, parse_identifier());
  }
  return item;
}

// Keys are kept in the order written, and the list has at least one entry on success.
ParseResult<std::vector<OrderItem>> CypherParser::parse_order_by() {
  std::vector<OrderItem> items;
  TRY_ASSIGN(OrderItem first, parse_order_item());
  items.push_back(std::move(first));
  while (peek_char() == U',') {
    ++pos_;
    TRY_ASSIGN(OrderItem item, parse_order_item());
    items.push_back(std::move(item));
  }
  return items;
}

ParseResult<OrderItem> CypherParser::parse_order_item() {
  OrderItem item;
  TRY_ASSIGN(item.expr, parse_or());
  if (peek_keyword("DESC")) {
    pos_ += 4;
    item.descending = true;
  } else if (peek_keyword("ASC")) {
    pos_ += 3;
  }
  return item;
}

}  // namespace quor::cypher
