// The recursive-descent parser of Datalog programs, queries, clauses and
// atoms. Syntax only: arities, head forms, known predicates, safety and
// repeated rules are not examined. Every failure is one ParseError; nothing
// partial is returned. Pure functions over the given text; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "datalog/ast.h"

namespace quor::datalog::parser {

// A syntax error at a byte offset (from 0) of the parsed text.
struct ParseError {
  std::string message;
  size_t position = 0;

  // "Parse error at {position}: {message}".
  std::string to_string() const;

  bool operator==(const ParseError&) const = default;
};

template <class T>
using ParseResult = common::Result<T, ParseError>;

// The state of one parse: a read-only UTF-8 text and the current byte
// position, which only moves forward by whole characters. The text must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  size_t position() const { return pos_; }
  std::string_view rest() const { return text_.substr(pos_); }
  void advance(size_t bytes) { pos_ += bytes; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Every rule and fact of a whole text; an empty text or one of only white
// space and comments gives an empty list.
ParseResult<std::vector<Rule>> parse_program(std::string_view text);

// The literals of a query ("l1, l2, ..."); nothing but white space and
// comments may follow the last one.
ParseResult<std::vector<Literal>> parse_query(std::string_view text);

// One clause at the parser's position; leaves the position after its ".".
ParseResult<Rule> parse_rule(Parser& p);

// One atom at the parser's position; leaves the position after its ")" or,
// without arguments, after the white space that follows its name.
ParseResult<Atom> parse_atom(Parser& p);

// One literal, "\+" in front making it negative.
ParseResult<Literal> parse_literal(Parser& p);

// One term (variable, constant, string, number or "_").
ParseResult<Term> parse_term(Parser& p);

// Skips white space (Unicode White_Space) and "%" comments to the line feed.
void skip_whitespace(Parser& p);

// The next character after white space and comments, or nothing at the end.
std::optional<char32_t> peek_char(Parser& p);

// Consumes c after white space and comments, or fails with "expected 'c'".
ParseResult<std::monostate> expect_char(Parser& p, char c);

// A run of alphanumeric, "_" or ":" characters after white space, or
// "expected identifier".
ParseResult<std::string> parse_identifier(Parser& p);

// A number at the position (after white space): optional "-", digits, at most
// one fraction. Int or Float literal.
ParseResult<Term> parse_number(Parser& p);

// True when text is non-empty and begins with an ASCII digit.
bool next_char_is_digit(std::string_view text);

}  // namespace quor::datalog::parser
