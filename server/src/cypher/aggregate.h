// AggregateOp: the RETURN clause of an aggregate query. It consumes every
// pattern row, groups the rows by the values of the RETURN items that are
// not function calls, computes COUNT, SUM, AVG, MIN and MAX per group and
// hands out one row per group, in the order the groups were first seen.
//
// Output rows hold one entry per RETURN item in RETURN order (group keys
// show the values of their group's first row), so two columns of the same
// name keep their own values. Integer SUMs that leave the 64-bit range fail
// instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cypher/ast.h"
#include "cypher/operator.h"

namespace quor::cypher {

// One aggregate of the RETURN list: its upper-case function name, the name
// of its output column, and its argument (Star for COUNT(*) or no argument).
struct AggregateSpec {
  std::string function;
  std::string output;
  CypherExpr argument;
};

// One group key: the name of its output column and its expression.
struct GroupKey {
  std::string name;
  CypherExpr expr;
};

// The RETURN list split for aggregation. `columns` gives, per RETURN
// position, whether it is an aggregate and its index in `specs` or `keys`.
struct AggregatePlan {
  struct Column {
    bool aggregate = false;
    size_t index = 0;
  };
  std::vector<GroupKey> keys;
  std::vector<AggregateSpec> specs;
  std::vector<Column> columns;

  // Items whose expression is a function call become specs (the first
  // argument, or Star without one); every other item is a group key.
  static AggregatePlan of(const std::vector<ReturnItem>& items);
};

// ORDER BY above an aggregation sorts its output rows: an aggregate call
// matching a spec (same function, equal argument) and an expression equal to
// a group key's become a reference to that output column (the first match);
// Compare, And, Or and Not are rebuilt with rewritten operands; anything
// else is copied unchanged.
CypherExpr rewrite_for_aggregate_output(const CypherExpr& expr, const AggregatePlan& plan);

// The grouping text of a value: equal-looking values (Int 3 and Float 3.0)
// share a group; texts and numbers never do; nodes group by id.
std::string group_key_text(const CypherValue& value);

class AggregateOp final : public CypherOperator {
 public:
  // Streams its input: fails with "Aggregate intermediate result limit
  // exceeded ({})" once more than max_results groups would be held, however
  // many rows arrive.
  AggregateOp(AggregatePlan plan, uint64_t max_results, OperatorPtr input);
  OpResult next() override;

 private:
  std::optional<CypherError> build();

  AggregatePlan plan_;
  uint64_t max_results_;
  OperatorPtr input_;
  std::optional<std::vector<CypherRow>> rows_;
  size_t position_ = 0;
};

}  // namespace quor::cypher
