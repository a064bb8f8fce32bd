// CypherParser: the hand-written recursive-descent parser of the read-only
// Cypher subset. It works on the query text through a cursor (no token
// list) and yields a CypherStatement or the first ParseError, whose position
// is a 0-based byte offset into the text. Nothing partial is returned.
//
// Keywords match ASCII letters without regard to case and are not reserved;
// white space is Unicode White_Space, and "//" comments run to the end of
// the line. Hop bounds must fit 32 bits and a minimum above the maximum is
// refused. Parentheses, NOT and function arguments nested more than
// kMaxNesting levels, expression trees more than kMaxTreeDepth operators deep
// (a chain like "a OR b OR c" folds into a tree one level per operator) and
// patterns of more than kMaxHops relationships are refused, so that no text
// can exhaust the stack of the parser, the evaluator or the operator
// pipeline. Pure: the parser holds only the text and its
// position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "cypher/ast.h"
#include "datalog/parser.h"

namespace quor::cypher {

using datalog::parser::ParseError;

template <class T>
using ParseResult = common::Result<T, ParseError>;

class CypherParser {
 public:
  static constexpr unsigned kMaxNesting = 200;
  static constexpr unsigned kMaxTreeDepth = 1000;
  static constexpr size_t kMaxHops = 256;

  // The whole text as one statement.
  static ParseResult<CypherStatement> parse_statement(std::string_view text);

 private:
  explicit CypherParser(std::string_view text) : text_(text) {}

  ParseResult<CypherStatement> statement();

  void skip_whitespace();
  std::optional<char32_t> peek_char();
  bool peek_keyword(std::string_view keyword);
  ParseResult<bool> expect_keyword(std::string_view keyword);
  ParseResult<bool> expect_char(char c);
  bool next_two_are(char a, char b);
  ParseResult<std::string> parse_identifier();
  ParseResult<std::string> parse_label();
  ParseResult<int64_t> parse_integer();
  ParseResult<uint32_t> parse_hop_bound();

  ParseResult<NodePattern> parse_node_pattern();
  ParseResult<RelationshipPattern> parse_relationship();
  ParseResult<bool> parse_relationship_detail(RelationshipPattern& rel);

  ParseResult<CypherExpr> parse_or();
  ParseResult<CypherExpr> parse_and();
  ParseResult<CypherExpr> parse_not();
  ParseResult<CypherExpr> parse_comparison();
  ParseResult<CypherExpr> parse_primary();
  ParseResult<CypherExpr> parse_word_primary();
  ParseResult<CypherExpr> parse_number();
  ParseResult<CypherExpr> parse_string();

  ParseResult<ReturnItem> parse_return_item();
  ParseResult<std::vector<OrderItem>> parse_order_by();
  ParseResult<OrderItem> parse_order_item();

  std::string_view rest() const { return text_.substr(pos_); }
  // One more level of parser recursion (and of tree depth); fails past
  // kMaxNesting or kMaxTreeDepth.
  ParseResult<bool> nest();
  // One more level of tree depth only (an operator folded into a chain).
  ParseResult<bool> deeper();

  // Restores both depths when an expression level is left.
  struct NestingScope {
    explicit NestingScope(CypherParser& p) : p_(p), nesting_(p.nesting_), depth_(p.depth_) {}
    ~NestingScope() {
      p_.nesting_ = nesting_;
      p_.depth_ = depth_;
    }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
    CypherParser& p_;
    unsigned nesting_;
    unsigned depth_;
  };

  std::string_view text_;
  size_t pos_ = 0;  // only moves forward, always on a character boundary
  unsigned nesting_ = 0;  // parser recursion at the cursor
  unsigned depth_ = 0;    // depth of the expression tree being built
};

}  // namespace quor::cypher
