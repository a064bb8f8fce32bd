// Stratification: the evaluation order of a derive program's predicates.
//
// The dependency graph runs between derived predicates (the heads of rules),
// including dependencies through the store: a rule that reads edges or
// nodes of a type another rule materializes depends on that rule's head.
// Strongly connected components are grouped into strata by the length of
// their longest dependency chain; a negated dependency inside a component is
// refused (E-STRAT-001). Pure function of the rules; the walks use explicit
// stacks, so a long predicate chain cannot exhaust the call stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "derive/errors.h"
#include "derive/program.h"

namespace quor::derive {

struct Stratum {
  uint64_t index = 0;                   // 0 for the first stratum
  std::vector<std::string> predicates;  // ascending byte order

  bool operator==(const Stratum&) const = default;
};

using Strata = std::vector<Stratum>;

namespace stratify {

// The strata, lowest first, or DeriveError::Stratify. An empty rule list
// gives no strata.
DeriveResult<Strata> stratify(const std::vector<DeriveRule>& rules);

}  // namespace stratify
}  // namespace quor::derive
