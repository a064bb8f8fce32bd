// Ordering of body literals: every literal that needs bound arguments is
// placed after the literals that bind them. Purely syntactic (predicate names,
// argument kinds, variable names), starting from no bound variables. Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "datalog/ast.h"

namespace quor::datalog::utils {

// Whether a literal can be placed against a bound set, and what placing it binds.
struct Placement {
  bool placeable = false;
  VarSet binds;
};

Placement placement_score(const Literal& literal, const VarSet& bound);

// The literals in placement order (the earliest written placeable literal
// first), or "datalog reorder: circular dependency, cannot place: [...]"
// listing the literals left when none of them can be placed.
common::Result<std::vector<Literal>, std::string> reorder_literals(const std::vector<Literal>& literals);

}  // namespace quor::datalog::utils
