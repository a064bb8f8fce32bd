#include "pipeline/diagnostics.h"

#include <fmt/format.h>

#include "pipeline/log_output.h"

namespace tessary::pipeline {

const std::array<std::string_view, 2> kUnresolvedQueries = {
    R"(violation(X, Name, File) :- node(X, "CALL"), attr(X, "name", Name), attr(X, "file", File), \+ edge(X, _, "CALLS").)",
    R"(violation(X, Name, File) :- node(X, "IMPORT_BINDING"), attr(X, "name", Name), attr(X, "file", File), \+ edge(X, _, "IMPORTS_FROM").)",
};

std::map<std::string, std::string> load_module_index(quor::QuorClient& client) {
  std::map<std::string, std::string> index;
  auto modules = client.query_nodes("MODULE");
  if (!modules.ok()) return index;
  for (const quor::WireNode& node : modules.value()) {
    if (node.file) index[*node.file] = node.id;
  }
  return index;
}

std::vector<analyzer::UnresolvedReference> unresolved_rows(const std::vector<quor::DatalogResult>& results) {
  auto text_of = [](const quor::DatalogResult& row, const char* name) -> std::string {
    const auto it = row.bindings.find(name);
    return it != row.bindings.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
  };
  std::vector<analyzer::UnresolvedReference> rows;
  for (const quor::DatalogResult& row : results) {
    std::string node = text_of(row, "X");
    if (node.empty()) continue;
    rows.push_back(analyzer::UnresolvedReference{std::move(node), text_of(row, "Name"), text_of(row, "File")});
  }
  return rows;
}

size_t count_metadata_word(const std::vector<quor::WireNode>& nodes, std::string_view word) {
  size_t count = 0;
  for (const quor::WireNode& node : nodes) {
    if (node.metadata && node.metadata->find(word) != std::string::npos) ++count;
  }
  return count;
}

Status run_unresolved_diagnostics(RunConnection& connection, const DiagnosticsInputs& inputs,
                                  const config::LogSink& sink) {
  {
    TRY_ASSIGN(quor::QuorClient * client, connection.usable());
    if (auto rebuilt = client->rebuild_indexes(); !rebuilt.ok()) {
      return common::fail(with_context("Failed to rebuild indexes before unresolved diagnostics", rebuilt.error()));
    }
  }
  std::vector<analyzer::UnresolvedReference> rows;
  bool any_answered = false;
  for (const std::string_view query : kUnresolvedQueries) {
    auto client = connection.usable();
    if (!client.ok()) {
      log(sink, config::LogLevel::kWarn,
          fmt::format("Unresolved diagnostics query failed: {}", client.error().display()));
      continue;
    }
    auto results = client.value()->execute_datalog(query);
    if (!results.ok()) {
      log(sink, config::LogLevel::kWarn,
          fmt::format("Unresolved diagnostics query failed: {}", results.error().message()));
      continue;
    }
    any_answered = true;
    for (auto& row : unresolved_rows(results.value())) rows.push_back(std::move(row));
  }
  // Both queries failed: nothing is known, so the earlier diagnostics stay.
  if (!any_answered) return {};

  // Stamped as they are built: one metadata encoding per record.
  const analyzer::GraphFacts facts = analyzer::emit_unresolved_import_diagnostics(
      rows, inputs.module_files, inputs.project, analyzer::BuildStamp{inputs.generation, "unresolved-diagnostics"});

  TRY_ASSIGN(quor::QuorClient * client, connection.usable());
  const std::vector<std::string> changed = {kUnresolvedDiagnosticsFile};
  if (auto committed = client->commit_batch(changed, facts.nodes, facts.edges, true); !committed.ok()) {
    return common::fail(with_context("Failed to commit unresolved diagnostics", committed.error()));
  }
  if (rows.empty()) return {};
  log(sink, config::LogLevel::kInfo, "Unresolved diagnostics generated",
      {{"total", std::to_string(rows.size())},
       {"external", std::to_string(count_metadata_word(facts.nodes, "unresolved_external"))},
       {"internal", std::to_string(count_metadata_word(facts.nodes, "unresolved_internal"))}});
  return {};
}

}  // namespace tessary::pipeline
