// The operators that shape rows without touching the graph: FilterOp (WHERE
// and the label and property tests of hop nodes), ProjectOp (pattern rows
// into RETURN columns), SortOp (ORDER BY) and LimitOp (LIMIT). Each owns its
// input and passes the input's errors through unchanged; none looks at the
// deadline or the cancel flag.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cypher/ast.h"
#include "cypher/operator.h"

namespace quor::cypher {

// Keeps the rows on which every predicate, tried in order, is true (false
// and Null drop a row). The tests of one hop node share one FilterOp, so a
// pattern with many inline properties does not deepen the pipeline.
class FilterOp final : public CypherOperator {
 public:
  FilterOp(std::vector<CypherExpr> predicates, OperatorPtr input);
  OpResult next() override;

 private:
  bool accepts(const CypherRow& row) const;

  std::vector<CypherExpr> predicates_;
  OperatorPtr input_;
};

// Turns each row into one entry per RETURN item, in RETURN order, named by
// the item's alias or column name; two items of the same name keep their
// own values.
class ProjectOp final : public CypherOperator {
 public:
  ProjectOp(std::vector<ReturnItem> items, OperatorPtr input);
  OpResult next() override;

 private:
  std::vector<ReturnItem> items_;
  std::vector<std::string> names_;
  OperatorPtr input_;
};

struct SortKey {
  CypherExpr expr;
  bool descending = false;
};

// The sort order of two rows by their key values (one per key, in key
// order): the first key that is not equal decides. Null is greater than
// every other value; values that cannot be compared count as equal; a
// descending key reverses a non-equal outcome.
std::strong_ordering compare_sort_keys(const std::vector<SortKey>& keys, const std::vector<CypherValue>& a,
                                       const std::vector<CypherValue>& b);

// Reads its whole input on the first call (failing with "Sort intermediate
// result limit exceeded ({max_results})" once it would hold more than
// max_results rows), evaluates the keys once per row, sorts stably and then
// hands the rows out in order. With `keep` (a LIMIT above) it holds only the
// first `keep` rows of the order as it reads (plus as many again between
// trims), so ORDER BY ... LIMIT k over a large input holds about 2k rows.
class SortOp final : public CypherOperator {
 public:
  SortOp(std::vector<SortKey> keys, uint64_t max_results, OperatorPtr input,
         std::optional<uint64_t> keep = std::nullopt);
  OpResult next() override;

 private:
  std::optional<CypherError> fill();

  std::vector<SortKey> keys_;
  uint64_t max_results_;
  OperatorPtr input_;
  std::optional<uint64_t> keep_;
  std::optional<std::vector<CypherRow>> rows_;
  size_t position_ = 0;
};

// Passes at most `count` rows; with 0 it never pulls from its input.
class LimitOp final : public CypherOperator {
 public:
  LimitOp(uint64_t count, OperatorPtr input);
  OpResult next() override;

 private:
  uint64_t remaining_;
  OperatorPtr input_;
};

// ORDER BY without aggregation sorts pattern rows: a Variable naming the
// alias of a RETURN item (the first such) becomes a copy of that item's
// expression; Compare, And, Or and Not are rebuilt with rewritten operands;
// everything else is copied unchanged.
CypherExpr substitute_return_aliases(const CypherExpr& expr, const std::vector<ReturnItem>& items);

}  // namespace quor::cypher
