#include "pipeline/diagnostics.h"

#include <algorithm>
#include <future>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/result_ids.h"
#include "pipeline/log_output.h"
#include "pipeline/phase_clock.h"

namespace tessary::pipeline {

const std::array<std::string_view, 2> kUnresolvedQueries = {
    // Calls of the standard library and calls whose receiver is known only at
    // run time are no unresolved symbols (the analyzers mark them).
    R"(violation(X, Name, File) :- node(X, "CALL"), attr(X, "name", Name), attr(X, "file", File), \+ edge(X, _, "CALLS"), \+ node_attr(X, "builtin", "true"), \+ node_attr(X, "dynamicReceiver", "true").)",
    R"(violation(X, Name, File) :- node(X, "IMPORT_BINDING"), attr(X, "name", Name), attr(X, "file", File), \+ edge(X, _, "IMPORTS_FROM").)",
};

std::unordered_set<std::string> nodes_of_other_projects(quor::QuorClient& client, std::string_view project) {
  std::unordered_set<std::string> others;
  if (project.empty()) return others;
  for (const char* type : {"CALL", "IMPORT_BINDING"}) {
    auto nodes = client.query_nodes(type);
    if (!nodes.ok()) continue;
    for (const quor::WireNode& node : nodes.value()) {
      if (node.semantic_id && node.semantic_id->starts_with("tessary://") &&
          !analyzer::node_in_project(node.semantic_id, node.file, project)) {
        others.insert(node.id);
      }
    }
  }
  return others;
}

std::map<std::string, std::string> load_module_index(quor::QuorClient& client, std::string_view project,
                                                     bool* other_projects) {
  std::map<std::string, std::string> index;
  if (other_projects != nullptr) *other_projects = true;
  auto modules = client.query_nodes("MODULE");
  if (!modules.ok()) return index;
  bool others = false;
  for (const quor::WireNode& node : modules.value()) {
    if (node.file) index[*node.file] = node.id;
    others = others || (node.semantic_id && node.semantic_id->starts_with("tessary://") &&
                        (project.empty() || !analyzer::node_in_project(node.semantic_id, node.file, project)));
  }
  if (other_projects != nullptr) *other_projects = others;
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

namespace {

// What follows the digits of a text that opens with a "_generation"
// member ({"_generation":<digits>...), or nothing for another text. The
// stamped texts are written with sorted keys, so this is how they begin.
std::optional<std::string_view> after_leading_generation(std::string_view text) {
  constexpr std::string_view kHead = "{\"_generation\":";
  if (!text.starts_with(kHead)) return std::nullopt;
  size_t to = kHead.size();
  while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
  if (to == kHead.size()) return std::nullopt;
  return text.substr(to);
}

// The metadata as a JSON object without "_generation"; nothing when the
// text is no JSON object.
std::optional<nlohmann::json> object_without_generation(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  doc.erase("_generation");
  return doc;
}

}  // namespace

bool same_metadata_but_generation(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  if (*a == *b) return true;
  // The stamped texts of one record in two runs differ only in the stamp's
  // digits: most comparisons end here without parsing.
  const auto rest_a = after_leading_generation(*a);
  const auto rest_b = after_leading_generation(*b);
  if (rest_a && rest_b && *rest_a == *rest_b) return true;
  const auto x = object_without_generation(*a);
  const auto y = object_without_generation(*b);
  return x && y && *x == *y;
}

bool same_diagnostics(const std::vector<quor::WireNode>& held, const std::vector<quor::WireNode>& made) {
  if (held.size() != made.size()) return false;
  // The server answers with its own decimal ids and the semantic id it was
  // given: a node is known by its semantic id where it has one.
  auto identity = [](const quor::WireNode& node) -> std::string_view {
    return node.semantic_id ? std::string_view(*node.semantic_id) : std::string_view(node.id);
  };
  std::unordered_map<std::string_view, const quor::WireNode*> by_identity;
  by_identity.reserve(held.size());
  for (const quor::WireNode& node : held) {
    if (!by_identity.emplace(identity(node), &node).second) return false;
  }
  return std::all_of(made.begin(), made.end(), [&](const quor::WireNode& node) {
    const auto it = by_identity.find(identity(node));
    if (it == by_identity.end()) return false;
    const quor::WireNode& h = *it->second;
    return h.semantic_id.has_value() == node.semantic_id.has_value() && h.node_type == node.node_type &&
           h.name == node.name && h.file == node.file && h.exported == node.exported &&
           same_metadata_but_generation(h.metadata, node.metadata);
  });
}

Status run_unresolved_diagnostics(RunConnection& connection, const DiagnosticsInputs& inputs,
                                  const config::LogSink& sink) {
  {
    TRY_ASSIGN(quor::QuorClient * client, connection.usable());
    if (auto rebuilt = client->rebuild_indexes(); !rebuilt.ok()) {
      return common::fail(with_context("Failed to rebuild indexes before unresolved diagnostics", rebuilt.error()));
    }
  }
  const auto query_start = SteadyClock::now();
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
  // The queries see every project of the database: the others' references
  // are theirs to file.
  if (!rows.empty() && inputs.other_projects.value_or(true)) {
    TRY_ASSIGN(quor::QuorClient * client, connection.usable());
    const std::unordered_set<std::string> others = nodes_of_other_projects(*client, inputs.project);
    std::erase_if(rows, [&](const analyzer::UnresolvedReference& row) { return others.contains(row.node); });
  }

  // Stamped as they are built: one metadata encoding per record. They are
  // built on another thread while the held ones are read: neither needs
  // the other, and the read mostly waits for the server.
  const std::string file = analyzer::unresolved_diagnostics_file(inputs.project);
  std::future<analyzer::GraphFacts> building = std::async(std::launch::async, [&] {
    return analyzer::emit_unresolved_import_diagnostics(rows, inputs.module_files, inputs.project,
                                                        analyzer::BuildStamp{inputs.generation, "unresolved-diagnostics"},
                                                        file);
  });

  // Rewriting unchanged diagnostics would only restamp them, and every
  // rewritten record is a change that the next run's rule packs and
  // queries have to look at. The edges need no comparison of their own:
  // each joins the virtual module to one issue and travels in the same
  // commit request as its issue or an earlier one (commit_batch's chunks),
  // so each held issue came with its edge.
  auto reader = connection.usable();
  std::optional<std::vector<quor::WireNode>> held;
  if (reader.ok() && !(inputs.fresh_database && !rows.empty())) {
    auto read = reader.value()->query_nodes_by_file(file);
    if (read.ok()) held = std::move(read).value();
  }
  const analyzer::GraphFacts facts = building.get();
  if (!reader.ok()) return common::fail(std::move(reader).error());
  const uint64_t query_ms = ms_since(query_start);
  const auto commit_start = SteadyClock::now();
  const bool unchanged = held && same_diagnostics(*held, facts.nodes);
  if (!unchanged) {
    TRY_ASSIGN(quor::QuorClient * client, connection.usable());
    const std::vector<std::string> changed = {file};
    if (auto committed = client->commit_batch(changed, facts.nodes, facts.edges, true); !committed.ok()) {
      return common::fail(with_context("Failed to commit unresolved diagnostics", committed.error()));
    }
  }
  if (rows.empty()) return {};
  log(sink, config::LogLevel::kInfo, "Unresolved diagnostics generated",
      {{"total", std::to_string(rows.size())},
       {"external", std::to_string(count_metadata_word(facts.nodes, "unresolved_external"))},
       {"internal", std::to_string(count_metadata_word(facts.nodes, "unresolved_internal"))},
       {"query_ms", std::to_string(query_ms)},
       {"commit_ms", std::to_string(ms_since(commit_start))}});
  return {};
}

}  // namespace tessary::pipeline
