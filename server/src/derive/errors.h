// DeriveError: the one error value of the derive pipeline (parse, bind,
// stratify, plan, evaluate, materialize) with its stable code text.
//
// Every failure of a derive request is exactly one DeriveError, moved up the
// pipeline unchanged and rendered by whoever reports it. Codes reach clients
// inside brackets ("derive engine error [E-PLAN-002]: plan: ..."); they are a
// contract and never change. Plain value type; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quor::derive {

// Parse codes, in kind order.
enum class ParseCode : uint8_t { Parse001, Pragma001, Pragma002, Annot001, Agg001, Annot002 };
// Plan codes, in kind order (E-PLAN-003 before E-PLAN-002).
enum class PlanCode : uint8_t { Plan001, Plan003, Plan002 };
// Exec codes, in kind order.
enum class ExecCode : uint8_t { Exec002, Exec001, Exec003 };

class DeriveError {
 public:
  // Store stands for a failed read of the store behind a view: a derived
  // result computed over a store that could not be read completely is never
  // handed out.
  enum class Section { Parse, Stratify, Plan, Exec, Materialize, Binding, Store };

  static DeriveError parse(ParseCode code, std::string message, uint64_t position);
  static DeriveError stratify(std::string message, std::vector<std::string> cycle);
  static DeriveError plan(PlanCode code, std::string rule, std::string message);
  static DeriveError exec(ExecCode code, std::string message, uint64_t stratum);
  // code is a static text such as "E-MAT-003".
  static DeriveError materialize(const char* code, std::string message);
  static DeriveError binding(const char* code, std::string predicate, std::string message);
  static DeriveError store(std::string message);

  Section section() const { return section_; }
  // The stable code text ("E-PARSE-001", "E-STRAT-001", ...).
  const char* code() const;
  const std::string& message() const { return message_; }
  uint64_t position() const { return number_; }  // Parse
  uint64_t stratum() const { return number_; }   // Exec
  const std::vector<std::string>& cycle() const { return cycle_; }  // Stratify
  const std::string& rule() const { return context_; }       // Plan: the head predicate
  const std::string& predicate() const { return context_; }  // Binding

  // "parse: {code} at {position}: {message}", "stratify: {code} (cycle: a ->
  // b): {message}", "plan: {code} ({rule}): {message}", "exec: {code}
  // (stratum {n}): {message}", "materialize: {code}: {message}", "binding:
  // {code}: {message}", "store: {code}: {message}".
  std::string display() const;

  // "{prefix} [{code}]: {display}", the reply text of the derive handlers.
  std::string reply_text(std::string_view prefix) const;

 private:
  DeriveError(Section section, uint8_t kind, const char* code_text, std::string message)
      : section_(section), kind_(kind), code_text_(code_text), message_(std::move(message)) {}

  Section section_;
  uint8_t kind_ = 0;
  const char* code_text_ = nullptr;  // Materialize and Binding
  std::string message_;
  uint64_t number_ = 0;
  std::string context_;
  std::vector<std::string> cycle_;
};

template <class T>
using DeriveResult = common::Result<T, DeriveError>;
using DeriveStatus = common::Result<void, DeriveError>;

// The reply prefixes of the derive handlers.
inline constexpr std::string_view kQueryErrorPrefix = "derive engine error";
inline constexpr std::string_view kSimErrorPrefix = "derive engine sim error";
inline constexpr std::string_view kMaterializeErrorPrefix = "derive engine materialize error";
inline constexpr std::string_view kExplainFactErrorPrefix = "derive engine explain_fact error";
inline constexpr std::string_view kExplainGapErrorPrefix = "derive engine explain_gap error";

}  // namespace quor::derive
