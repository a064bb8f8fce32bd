/*
 * Builds derive errors through one factory per section and renders them as text. A factory stores
 * the section plus either a kind number or a code pointer, then fills the detail slot its section
 * uses. code() turns that back into the stable code, display() adds the section's details, and
 * reply_text() wraps both for a client. Parse and Exec share number_, while Plan and Binding share
 * context_, so the section decides what those slots mean.
 */
#include "derive/errors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quor::derive {

namespace {

// Indexed directly by the enum value, so entries must keep the order of ParseCode; a new
// enumerator needs its text at the same position.
constexpr const char* kParseCodes[] = {"E-PARSE-001", "E-PRAGMA-001", "E-PRAGMA-002",
                                       "E-ANNOT-001", "E-AGG-001",    "E-ANNOT-002"};
// Follows PlanCode, not numeric order: PlanCode::Plan003 is 1 and yields "E-PLAN-003".
constexpr const char* kPlanCodes[] = {"E-PLAN-001", "E-PLAN-003", "E-PLAN-002"};
constexpr const char* kExecCodes[] = {"E-EXEC-002", "E-EXEC-001", "E-EXEC-003"};

}  // namespace

DeriveError DeriveError::parse(ParseCode code, std::string message, uint64_t position) {
  DeriveError e(Section::Parse, static_cast<uint8_t>(code), nullptr, std::move(message));
  e.number_ = position;
  return e;
}

DeriveError DeriveError::stratify(std::string message, std::vector<std::string> cycle) {
  DeriveError e(Section::Stratify, 0, nullptr, std::move(message));
  e.cycle_ = std::move(cycle);
  return e;
}

DeriveError DeriveError::plan(PlanCode code, std::string rule, std::string message) {
  DeriveError e(Section::Plan, static_cast<uint8_t>(code), nullptr, std::move(message));
  e.context_ = std::move(rule);
  return e;
}

DeriveError DeriveError::exec(ExecCode code, std::string message, uint64_t stratum) {
  DeriveError e(Section::Exec, static_cast<uint8_t>(code), nullptr, std::move(message));
  e.number_ = stratum;
  return e;
}

// Only the pointer is kept, so code must outlive the error and its copies; a string literal does.
DeriveError DeriveError::materialize(const char* code, std::string message) {
  return DeriveError(Section::Materialize, 0, code, std::move(message));
}

DeriveError DeriveError::binding(const char* code, std::string predicate, std::string message) {
  DeriveError e(Section::Binding, 0, code, std::move(message));
  e.context_ = std::move(predicate);
  return e;
}

DeriveError DeriveError::store(std::string message) {
  return DeriveError(Section::Store, 0, "E-STORE-001", std::move(message));
}

const char* DeriveError::code() const {
  switch (section_) {
    case Section::Parse: return kParseCodes[kind_];
    case Section::Stratify: return "E-STRAT-001";
    case Section::Plan: return kPlanCodes[kind_];
    case Section::Exec: return kExecCodes[kind_];
    case Section::Materialize:
    case Section::Binding:
    case Section::Store: return code_text_;
  }
  return "";
}

// An empty cycle prints as "(cycle: )". Binding leaves the predicate out, so callers read it
// through predicate().
std::string DeriveError::display() const {
  switch (section_) {
    case Section::Parse: return fmt::format("parse: {} at {}: {}", code(), number_, message_);
    case Section::Stratify:
      return fmt::format("stratify: {} (cycle: {}): {}", code(), fmt::join(cycle_, " -> "), message_);
    case Section::Plan: return fmt::format("plan: {} ({}): {}", code(), context_, message_);
    case Section::Exec: return fmt::format("exec: {} (stratum {}): {}", code(), number_, message_);
    case Section::Materialize: return fmt::format("materialize: {}: {}", code(), message_);
    case Section::Binding: return fmt::format("binding: {}: {}", code(), message_);
    case Section::Store: return fmt::format("store: {}: {}", code(), message_);
  }
  return message_;
}

// The code appears twice, in the brackets and again inside display(), as in "p [E-STORE-001]:
// store: E-STORE-001: m".
std::string DeriveError::reply_text(std::string_view prefix) const {
  return fmt::format("{} [{}]: {}", prefix, code(), display());
}

}  // namespace quor::derive
