/*
 * Turns Datalog text into terms, atoms, literals and rules by recursive descent, with one cursor
 * passed down by reference. parse_program and parse_query each create a Parser and drive
 * parse_rule or parse_literal, which go down through parse_atom and parse_arguments to parse_term.
 * Choices are made by looking ahead with peek_char or next_two_are, which skip white space and
 * comments for good but leave the character itself unread. Nothing backtracks: after a failure the
 * cursor stays where the failing step left it, not where the call began.
 */
#include "datalog/parser.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

#include <fmt/format.h>

namespace quor::datalog::parser {

std::string ParseError::to_string() const {
  return fmt::format("Parse error at {}: {}", position, message);
}

namespace {

using common::fail;

ParseError error_at(size_t position, std::string message) {
  return ParseError{std::move(message), position};
}

// One decoded character at the start of text and its length in bytes. A byte
// that does not start valid UTF-8 counts as one character of its own.
struct Decoded {
  char32_t c = 0;
  size_t length = 0;
};

std::optional<Decoded> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c;
  // A UTF-8 character takes at most 4 bytes, so this window loses nothing and keeps the length
  // within int32_t however long the text is.
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), 4));
  U8_NEXT(bytes, i, length, c);
  // U8_NEXT may have moved i over several bytes of a broken sequence; the length of 1 ignores
  // that, so the scan resumes at the very next byte. U+FFFD is not alphanumeric and so ends an
  // identifier run.
  if (c < 0) return Decoded{0xFFFD, 1};
  return Decoded{static_cast<char32_t>(c), static_cast<size_t>(i)};
}

std::string encode(char32_t c) {
  char buf[4];
  int32_t i = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, static_cast<UChar32>(c), error);
  if (error) return "\xEF\xBF\xBD";
  return std::string(buf, static_cast<size_t>(i));
}

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Since ':' belongs to names, a:b is one identifier. For the same reason a head without arguments
// needs white space before ":-": in "p:- q." the name read is "p:".
bool is_identifier_char(char32_t c) { return c == '_' || c == ':' || is_alphanumeric(c); }

bool is_upper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower(char32_t c) {
  return (c >= 'a' && c <= 'z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// True when the two characters at the position (after white space) are a, b.
bool next_two_are(Parser& p, char a, char b) {
  // The skip stays in effect even when the answer is false. Comparing bytes is enough for ASCII a
  // and b, because such bytes never occur inside a multi-byte UTF-8 character.
  skip_whitespace(p);
  std::string_view rest = p.rest();
  return rest.size() >= 2 && rest[0] == a && rest[1] == b;
}

// The identifier run at the position, without skipping anything first.
std::string take_identifier_run(Parser& p) {
  std::string out;
  while (auto d = decode(p.rest())) {
    if (!is_identifier_char(d->c)) break;
    out.append(p.rest().substr(0, d->length));
    p.advance(d->length);
  }
  return out;
}

ParseResult<Term> parse_string(Parser& p) {
  p.advance(1);
  const size_t start = p.position();
  // The first quote ends the string: there are no escapes, and a backslash is kept as it stands.
  // The search runs on the raw text, so a '%' inside a string starts no comment.
  const size_t close = p.rest().find('"');
  if (close == std::string_view::npos) return fail(error_at(start, "unterminated string"));
  std::string content(p.rest().substr(0, close));
  p.advance(close + 1);
  return Term::constant(std::move(content));
}

// Expects the '(' to be consumed already and consumes the closing ')' itself. A term must follow
// each comma, so "(a,)" fails in parse_term at the ')'.
ParseResult<std::vector<Term>> parse_arguments(Parser& p) {
  std::vector<Term> args;
  if (peek_char(p) == U')') {
    p.advance(1);
    return args;
  }
  TRY_ASSIGN(Term first, parse_term(p));
  args.push_back(std::move(first));
  while (peek_char(p) == U',') {
    p.advance(1);
    TRY_ASSIGN(Term next, parse_term(p));
    args.push_back(std::move(next));
  }
  TRY(expect_char(p, ')'));
  return args;
}

}  // namespace

bool next_char_is_digit(std::string_view text) {
  return !text.empty() && text.front() >= '0' && text.front() <= '9';
}

void skip_whitespace(Parser& p) {
  while (auto d = decode(p.rest())) {
    if (d->c == '%') {
      // A comment without a line feed runs to the end of the text. Otherwise the loop goes on,
      // since white space and comments may alternate.
      const size_t eol = p.rest().find('\n');
      p.advance(eol == std::string_view::npos ? p.rest().size() : eol + 1);
    } else if (u_isUWhiteSpace(static_cast<UChar32>(d->c))) {
      p.advance(d->length);
    } else {
      break;
    }
  }
}

std::optional<char32_t> peek_char(Parser& p) {
  skip_whitespace(p);
  auto d = decode(p.rest());
  if (!d) return std::nullopt;
  return d->c;
}

ParseResult<std::monostate> expect_char(Parser& p, char c) {
  if (peek_char(p) == static_cast<char32_t>(c)) {
    // One byte is the whole character only because c is ASCII; callers must keep to that.
    p.advance(1);
    return std::monostate{};
  }
  return fail(error_at(p.position(), fmt::format("expected '{}'", c)));
}

ParseResult<std::string> parse_identifier(Parser& p) {
  skip_whitespace(p);
  const size_t start = p.position();
  std::string name = take_identifier_run(p);
  if (name.empty()) return fail(error_at(start, "expected identifier"));
  return name;
}

ParseResult<Term> parse_number(Parser& p) {
  skip_whitespace(p);
  const size_t start = p.position();
  std::string_view rest = p.rest();
  size_t n = 0;
  // A lone '-' leaves n at 1 and is then rejected by from_chars, as an empty run is.
  if (n < rest.size() && rest[n] == '-') ++n;
  while (n < rest.size() && is_ascii_digit(static_cast<unsigned char>(rest[n]))) ++n;
  bool fraction = false;
  // The point belongs to the number only when a digit follows. "2.50" is taken whole, while "3."
  // gives the integer 3 and leaves the point unread, where it can still end a clause.
  if (n + 1 < rest.size() && rest[n] == '.' && next_char_is_digit(rest.substr(n + 1))) {
    fraction = true;
    ++n;
    while (n < rest.size() && is_ascii_digit(static_cast<unsigned char>(rest[n]))) ++n;
  }
  const std::string_view number = rest.substr(0, n);
  const char* first = number.data();
  const char* last = number.data() + number.size();
  if (fraction) {
    double value = 0;
    auto res = std::from_chars(first, last, value);
    if (res.ec != std::errc() || res.ptr != last) return fail(error_at(start, "invalid float literal"));
    p.advance(n);
    return Term::lit(Value::flt(value));
  }
  int64_t value = 0;
  auto res = std::from_chars(first, last, value);
  // from_chars reports values outside int64_t as errors, so 9223372036854775808 fails here instead
  // of wrapping.
  if (res.ec != std::errc() || res.ptr != last) return fail(error_at(start, "invalid integer literal"));
  p.advance(n);
  return Term::lit(Value::integer(value));
}

// The first character decides the kind of term and is still unread when a helper takes over, so
// the helper sees the whole token. A letter that is neither upper nor lower case starts no term,
// although it may start a predicate name.
ParseResult<Term> parse_term(Parser& p) {
  const auto c = peek_char(p);
  if (!c) return fail(error_at(p.text().size(), "unexpected end"));
  if (*c == '"') return parse_string(p);
  if (*c == '_') {
    auto after = decode(p.rest().substr(1));
    // "_x1" is a constant that keeps its underscore. Before anything not alphanumeric, such as ')'
    // or a second '_', the underscore alone is the wildcard.
    if (after && is_alphanumeric(after->c)) return Term::constant(take_identifier_run(p));
    p.advance(1);
    return Term::wildcard();
  }
  if (is_upper(*c)) return Term::var(take_identifier_run(p));
  if (is_lower(*c)) return Term::constant(take_identifier_run(p));
  if (is_ascii_digit(*c)) return parse_number(p);
  if (*c == '-' && next_char_is_digit(p.rest().substr(1))) return parse_number(p);
  return fail(error_at(p.position(), fmt::format("unexpected character '{}'", encode(*c))));
}

ParseResult<Atom> parse_atom(Parser& p) {
  Atom atom;
  TRY_ASSIGN(atom.predicate, parse_identifier(p));
  // "p" and "p()" both give an atom without arguments.
  if (peek_char(p) == U'(') {
    p.advance(1);
    TRY_ASSIGN(atom.args, parse_arguments(p));
  }
  return atom;
}

ParseResult<Literal> parse_literal(Parser& p) {
  // Only one negation is read: the atom after it must start with a name, so "\+ \+ p(X)" fails
  // with "expected identifier".
  if (next_two_are(p, '\\', '+')) {
    p.advance(2);
    TRY_ASSIGN(Atom atom, parse_atom(p));
    return Literal::negative(std::move(atom));
  }
  TRY_ASSIGN(Atom atom, parse_atom(p));
  return Literal::positive(std::move(atom));
}

ParseResult<Rule> parse_rule(Parser& p) {
  Rule rule;
  TRY_ASSIGN(rule.head, parse_atom(p));
  // A fact skips this branch and keeps an empty body. After ":-" at least one literal is required.
  if (next_two_are(p, ':', '-')) {
    p.advance(2);
    TRY_ASSIGN(Literal first, parse_literal(p));
    rule.body.push_back(std::move(first));
    while (peek_char(p) == U',') {
      p.advance(1);
      TRY_ASSIGN(Literal next, parse_literal(p));
      rule.body.push_back(std::move(next));
    }
  }
  TRY(expect_char(p, '.'));
  return rule;
}

ParseResult<std::vector<Rule>> parse_program(std::string_view text) {
  Parser p(text);
  std::vector<Rule> rules;
  // peek_char also swallows trailing white space and comments, so whatever is left must be a
  // clause. Each successful round consumes at least a name and a '.', which guarantees that the
  // loop ends.
  while (peek_char(p).has_value()) {
    TRY_ASSIGN(Rule rule, parse_rule(p));
    rules.push_back(std::move(rule));
  }
  return rules;
}

// A query takes no closing '.': "p(X)." fails with '.' as the unexpected input. An empty text
// fails too, because the first literal is mandatory.
ParseResult<std::vector<Literal>> parse_query(std::string_view text) {
  Parser p(text);
  std::vector<Literal> literals;
  TRY_ASSIGN(Literal first, parse_literal(p));
  literals.push_back(std::move(first));
  while (peek_char(p) == U',') {
    p.advance(1);
    TRY_ASSIGN(Literal next, parse_literal(p));
    literals.push_back(std::move(next));
  }
  skip_whitespace(p);
  if (!p.rest().empty()) {
    return fail(error_at(p.position(),
                         fmt::format("unexpected input after query: '{}'", p.rest())));
  }
  return literals;
}

}  // namespace quor::datalog::parser
