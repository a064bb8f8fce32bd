// CypherError: why a Cypher query stopped. Parse and plan errors come from
// the front end and the planner; execution errors, time-outs and
// cancellations from the operators. Plain value.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "datalog/parser.h"

namespace quor::cypher {

struct CypherError {
  enum class Kind { Parse, Plan, Execution, Timeout, Cancelled };

  Kind kind = Kind::Execution;
  std::string message;                          // Plan and Execution
  datalog::parser::ParseError parse_error;      // Parse

  static CypherError parse(datalog::parser::ParseError e) { return {Kind::Parse, {}, std::move(e)}; }
  static CypherError plan(std::string m) { return {Kind::Plan, std::move(m), {}}; }
  static CypherError execution(std::string m) { return {Kind::Execution, std::move(m), {}}; }
  static CypherError timeout() { return {Kind::Timeout, {}, {}}; }
  static CypherError cancelled() { return {Kind::Cancelled, {}, {}}; }

  // "Parse error: Parse error at {}: {}", "Plan error: {}", "Execution
  // error: {}", "Query timed out" or "Query cancelled".
  std::string display() const {
    switch (kind) {
      case Kind::Parse: return fmt::format("Parse error: {}", parse_error.to_string());
      case Kind::Plan: return fmt::format("Plan error: {}", message);
      case Kind::Execution: return fmt::format("Execution error: {}", message);
      case Kind::Timeout: return "Query timed out";
      case Kind::Cancelled: return "Query cancelled";
    }
    return message;
  }

  bool operator==(const CypherError&) const = default;
};

}  // namespace quor::cypher
