/*
 * Converts what the Datalog evaluators return into protocol reply records. to_explained_results
 * owns its argument, so it moves texts and lists out of it and passes the stats, the profile and
 * each step to a local converter that builds a fresh record. Plain rows go through
 * to_datalog_results, which leaves its input untouched. No state outlives a call.
 */
#include "datalog_handlers/datalog_replies.h"

#include <utility>

namespace quor::datalog_handlers {

namespace {

// Each field is copied by name, so a counter added to both records reaches the reply only once a
// line is added here.
protocol::ExplainStats to_reply_stats(datalog::ExplainStats stats) {
  protocol::ExplainStats out;
  out.nodes_visited = stats.nodes_visited;
  out.edges_traversed = stats.edges_traversed;
  out.find_by_type_calls = stats.find_by_type_calls;
  out.get_node_calls = stats.get_node_calls;
  out.outgoing_edge_calls = stats.outgoing_edge_calls;
  out.incoming_edge_calls = stats.incoming_edge_calls;
  out.all_edges_calls = stats.all_edges_calls;
  out.bfs_calls = stats.bfs_calls;
  out.total_results = stats.total_results;
  out.rule_evaluations = stats.rule_evaluations;
  out.intermediate_counts = std::move(stats.intermediate_counts);
  return out;
}

protocol::ExplainProfile to_reply_profile(datalog::ExplainProfile profile) {
  protocol::ExplainProfile out;
  out.total_duration_us = profile.total_duration_us;
  out.predicate_times = std::move(profile.predicate_times);
  out.rule_eval_time_us = profile.rule_eval_time_us;
  out.projection_time_us = profile.projection_time_us;
  return out;
}

protocol::ExplainStep to_reply_step(datalog::ExplainStep step) {
  protocol::ExplainStep out;
  out.step = step.step;
  out.operation = std::move(step.operation);
  out.predicate = std::move(step.predicate);
  out.args = std::move(step.args);
  out.result_count = step.result_count;
  out.duration_us = step.duration_us;
  out.details = std::move(step.details);
  return out;
}

}  // namespace

std::vector<protocol::DatalogResult> to_datalog_results(const datalog::Rows& rows) {
  std::vector<protocol::DatalogResult> out;
  out.reserve(rows.size());
  for (const datalog::Bindings& row : rows) {
    protocol::DatalogResult result;
    // The type is lost at this point: the integer 7 and the text "7" reach the client alike.
    for (const auto& [name, value] : row) result.bindings.emplace(name, datalog::fmt_to_string(value));
    out.push_back(std::move(result));
  }
  return out;
}

protocol::ExplainedResults to_explained_results(datalog::ExplainResult result) {
  protocol::ExplainedResults out;
  // Explained bindings are moved across as they are, without the fmt_to_string step that plain
  // rows need.
  out.bindings = std::move(result.bindings);
  out.stats = to_reply_stats(std::move(result.stats));
  out.profile = to_reply_profile(std::move(result.profile));
  out.explain_steps.reserve(result.explain_steps.size());
  for (datalog::ExplainStep& step : result.explain_steps) out.explain_steps.push_back(to_reply_step(std::move(step)));
  out.warnings = std::move(result.warnings);
  return out;
}

}  // namespace quor::datalog_handlers
