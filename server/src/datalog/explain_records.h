// The records of an explained evaluation: counters, numbered steps, the
// timing profile and the result with its rows as texts, plus ExplainTrace,
// the accumulator that an evaluator fills while it runs. Plain data, owned by
// one request's evaluator; not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datalog/ast.h"

namespace quor::datalog {

// Counters of store calls and work. The first eleven are sent in replies in
// this order; edges_by_type_calls and hash_joins are kept but not sent.
struct ExplainStats {
  uint64_t nodes_visited = 0;
  uint64_t edges_traversed = 0;
  uint64_t find_by_type_calls = 0;
  uint64_t get_node_calls = 0;
  uint64_t outgoing_edge_calls = 0;
  uint64_t incoming_edge_calls = 0;
  uint64_t all_edges_calls = 0;
  uint64_t bfs_calls = 0;
  uint64_t total_results = 0;
  uint64_t rule_evaluations = 0;
  std::vector<uint64_t> intermediate_counts;
  uint64_t edges_by_type_calls = 0;
  uint64_t hash_joins = 0;

  bool operator==(const ExplainStats&) const = default;
};

// One evaluated atom ("eval_atom") or join ("hash_join", "hash_join_negation").
struct ExplainStep {
  uint64_t step = 0;
  std::string operation;
  std::string predicate;
  std::vector<std::string> args;  // debug text of each argument term
  uint64_t result_count = 0;
  uint64_t duration_us = 0;
  std::optional<std::string> details;  // sent as nil when absent
};

struct ExplainProfile {
  uint64_t total_duration_us = 0;
  std::map<std::string, uint64_t> predicate_times;  // microseconds per predicate
  uint64_t rule_eval_time_us = 0;                   // always 0
  uint64_t projection_time_us = 0;                  // always 0
};

// What an explained evaluation hands back.
struct ExplainResult {
  std::vector<std::map<std::string, std::string>> bindings;  // values as display text
  ExplainStats stats;
  ExplainProfile profile;
  std::vector<ExplainStep> explain_steps;
  std::vector<std::string> warnings;  // sorted, without duplicates
};

// Whole microseconds of a duration; a negative duration counts as 0.
inline uint64_t whole_micros(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000;
}

// Accumulates counters, steps, per-predicate times and warnings during one
// explained evaluation.
struct ExplainTrace {
  ExplainStats stats;
  std::vector<ExplainStep> steps;
  uint64_t step_counter = 0;
  std::map<std::string, std::chrono::nanoseconds> predicate_times;
  std::vector<std::string> warnings;
  bool explain = true;  // false: steps are not kept

  // Numbers and keeps the step (when explain is on), adds its duration to its
  // predicate and its count to intermediate_counts.
  void record_step(std::string operation, const Atom& atom, uint64_t count,
                   std::chrono::nanoseconds duration, std::optional<std::string> details) {
    if (explain) {
      ExplainStep s;
      s.step = ++step_counter;
      s.operation = std::move(operation);
      s.predicate = atom.predicate;
      for (const Term& t : atom.args) s.args.push_back(debug_text(t));
      s.result_count = count;
      s.duration_us = whole_micros(duration);
      s.details = std::move(details);
      steps.push_back(std::move(s));
    }
    predicate_times[atom.predicate] += std::max(duration, std::chrono::nanoseconds::zero());
    stats.intermediate_counts.push_back(count);
  }

  // Clears everything but the explain switch.
  void reset() {
    const bool keep_steps = explain;
    *this = ExplainTrace{};
    explain = keep_steps;
  }
};

}  // namespace quor::datalog
