// The replies of Datalog evaluations: the evaluator's rows and explain
// records turned into the reply records of the socket protocol. This is the
// one place where the two record families meet, so that every handler that
// answers with binding rows or an explanation converts them the same way.
// Pure functions; thread-safe.
#pragma once

#include <vector>

#include "datalog/explain_records.h"
#include "datalog/rows.h"
#include "protocol/reply_shapes.h"

namespace quor::datalog_handlers {

// One binding row per evaluator row, in the same order; every value becomes
// its display text (ids and integers in decimal, texts unchanged, floats in
// their shortest plain form).
std::vector<protocol::DatalogResult> to_datalog_results(const datalog::Rows& rows);

// The explain reply of an explained evaluation, field by field. The counters
// the protocol does not carry (edges-by-type calls, hash joins) are dropped.
protocol::ExplainedResults to_explained_results(datalog::ExplainResult result);

}  // namespace quor::datalog_handlers
