// Query limits without a deadline, for derive tests whose runs must not be
// cut short by a slow (sanitizer) build.
#pragma once

#include "datalog/query_limits.h"

namespace quor::derive::testing {

inline datalog::QueryLimits no_limits() {
  datalog::QueryLimits l;
  l.deadline.reset();
  return l;
}

}  // namespace quor::derive::testing
