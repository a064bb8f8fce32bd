#include "analyzer/graph_facts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/node_json.h"
#include "analyzer/result_ids.h"
#include "blake3_hash.h"

namespace tessary::analyzer {

namespace {

constexpr std::string_view kUnresolvedFile = "__tessary_virtual/unresolved-diagnostics";

quor::WireNode make_node(std::string_view semantic_id, std::string_view project, std::string type, std::string name,
                         std::string file, std::optional<nlohmann::json> metadata,
                         const BuildStamp* stamp = nullptr) {
  quor::WireNode node;
  node.id = semantic_id_to_uri(semantic_id, project);
  node.semantic_id = node.id;
  node.node_type = std::move(type);
  node.name = std::move(name);
  node.file = std::move(file);
  node.exported = false;
  if (stamp) {
    if (!metadata) metadata = nlohmann::json::object();
    if (metadata->is_object()) {
      (*metadata)["_generation"] = stamp->generation;
      (*metadata)["_source"] = std::string(stamp->source);
    }
  }
  if (metadata) node.metadata = compact_json(*metadata);
  return node;
}

quor::WireEdge make_edge(std::string src, std::string dst, std::string type) {
  return quor::WireEdge{std::move(src), std::move(dst), std::move(type), std::nullopt};
}

std::string module_uri(std::string_view file, std::string_view project) {
  return semantic_id_to_uri(fmt::format("MODULE#{}", file), project);
}

quor::WireNode module_node(std::string_view file, std::string_view project) {
  return make_node(fmt::format("MODULE#{}", file), project, "MODULE", std::string(file), std::string(file),
                   std::nullopt);
}

// The ISSUE node of one problem in `file`, with its extra metadata.
quor::WireNode issue_node(std::string_view file, std::string_view project, const std::string& category,
                          const std::string& severity, const std::string& message, nlohmann::json metadata,
                          const BuildStamp* stamp = nullptr) {
  metadata["category"] = category;
  metadata["severity"] = severity;
  metadata["message"] = message;
  return make_node(fmt::format("{}->ISSUE->{}::{}", file, category, hash_tag(message)), project, "ISSUE",
                   fmt::format("{}: {}", category, severity), std::string(file), std::move(metadata), stamp);
}


// Whether any of a set of texts contains a given text, each asked text
// answered once. The texts are joined by NUL bytes; the first
// kDirectSearches texts asked are looked for in the joined texts, and then
// a binary search over the sorted suffixes of the joined texts answers,
// built once, so that many lookups in many texts do not each scan them all
// while a few (one symbol asked for by every row) do not pay for sorting
// every suffix. A text that holds a NUL itself is looked for text by text.
class ContainsIndex {
 public:
  explicit ContainsIndex(const std::set<std::string>& texts) : texts_(texts) {
    for (const std::string& t : texts) {
      joined_ += t;
      joined_.push_back('\0');
    }
  }

  bool any_contains(std::string_view needle) {
    if (needle.find('\0') != std::string_view::npos) {
      return std::any_of(texts_.begin(), texts_.end(),
                         [&](const std::string& t) { return t.find(needle) != std::string::npos; });
    }
    if (texts_.empty()) return false;
    if (const auto it = answers_.find(needle); it != answers_.end()) return it->second;
    bool found = false;
    if (suffixes_.empty() && answers_.size() < kDirectSearches) {
      found = std::string_view(joined_).find(needle) != std::string_view::npos;
    } else {
      if (suffixes_.empty()) {
        suffixes_.resize(joined_.size());
        std::iota(suffixes_.begin(), suffixes_.end(), 0u);
        std::sort(suffixes_.begin(), suffixes_.end(), [&](uint32_t a, uint32_t b) { return suffix(a) < suffix(b); });
      }
      // The first suffix not below the needle starts with it when any does.
      auto it = std::lower_bound(suffixes_.begin(), suffixes_.end(), needle,
                                 [&](uint32_t at, std::string_view n) { return suffix(at) < n; });
      found = it != suffixes_.end() && suffix(*it).starts_with(needle);
    }
    answers_.emplace(std::string(needle), found);
    return found;
  }

 private:
  static constexpr size_t kDirectSearches = 256;

  std::string_view suffix(uint32_t at) const { return std::string_view(joined_).substr(at); }

  const std::set<std::string>& texts_;
  std::string joined_;
  std::vector<uint32_t> suffixes_;  // built at the first lookup past the direct ones
  std::map<std::string, bool, std::less<>> answers_;
};

}  // namespace

std::string hash_tag(std::string_view message) { return blake3::hex(blake3::hash(message)).substr(0, 8); }

GraphFacts emit_issue_nodes(const std::vector<AnalysisIssue>& issues, std::string_view rel_path,
                            std::string_view project, bool analysis_absent) {
  GraphFacts facts;
  if (issues.empty()) return facts;
  const std::string module = module_uri(rel_path, project);
  if (analysis_absent) facts.nodes.push_back(module_node(rel_path, project));
  for (const AnalysisIssue& issue : issues) {
    quor::WireNode node =
        issue_node(rel_path, project, issue.category, issue.severity, issue.message, nlohmann::json::object());
    facts.edges.push_back(make_edge(module, node.id, "CONTAINS"));
    facts.nodes.push_back(std::move(node));
  }
  return facts;
}

namespace {

std::string stamped_metadata(nlohmann::json metadata, const BuildStamp& stamp);

GraphFacts parse_metric_nodes(const FileMetrics& m, std::string_view rel_path, std::string_view project,
                              const BuildStamp* stamp) {
  const std::array<std::tuple<std::string_view, uint64_t, std::string_view>, 11> figures = {{
      {"parse_ms", m.parse_ms, "ms"},
      {"analyze_ms", m.analyze_ms, "ms"},
      {"total_ms", m.total_ms, "ms"},
      {"file_size_bytes", m.file_size_bytes, "bytes"},
      {"ast_size_bytes", m.ast_size_bytes, "bytes"},
      {"node_count", m.node_count, "count"},
      {"edge_count", m.edge_count, "count"},
      {"decl_count", m.decl_count, "count"},
      {"ref_count", m.ref_count, "count"},
      {"call_count", m.call_count, "count"},
      {"prop_count", m.prop_count, "count"},
  }};
  GraphFacts facts;
  const std::string module = module_uri(rel_path, project);
  std::optional<std::string> edge_metadata;
  if (stamp) edge_metadata = stamped_metadata(nullptr, *stamp);
  for (const auto& [name, value, unit] : figures) {
    if (value == 0) continue;
    nlohmann::json metadata = {{"value", value}, {"unit", unit}, {"source", "orchestrator"}};
    quor::WireNode node = make_node(fmt::format("{}->METRIC->{}", rel_path, name), project, "METRIC",
                                    std::string(name), std::string(rel_path), std::move(metadata), stamp);
    quor::WireEdge edge = make_edge(node.id, module, "OBSERVES");
    edge.metadata = edge_metadata;
    facts.edges.push_back(std::move(edge));
    facts.nodes.push_back(std::move(node));
  }
  return facts;
}

}  // namespace

GraphFacts emit_parse_metric_nodes(const FileMetrics& m, std::string_view rel_path, std::string_view project) {
  return parse_metric_nodes(m, rel_path, project, nullptr);
}

GraphFacts emit_parse_metric_nodes(const FileMetrics& m, std::string_view rel_path, std::string_view project,
                                   const BuildStamp& stamp) {
  return parse_metric_nodes(m, rel_path, project, &stamp);
}

GraphFacts emit_phase_metric_nodes(const std::vector<PhaseMetric>& records, std::string_view project) {
  GraphFacts facts;
  for (const PhaseMetric& r : records) {
    if (r.value == 0) continue;
    const std::string file = "__tessary_perf/" + r.phase;
    nlohmann::json metadata = {{"value", r.value}, {"unit", r.unit}, {"source", "orchestrator"}, {"phase", r.phase}};
    facts.nodes.push_back(make_node(fmt::format("{}->METRIC->{}", file, r.metric), project, "METRIC", r.metric, file,
                                    std::move(metadata)));
  }
  return facts;
}

std::vector<quor::WireNode> emit_workspace_package_nodes(const std::vector<config::WorkspacePackage>& packages,
                                                         std::string_view project) {
  std::vector<quor::WireNode> nodes;
  nodes.reserve(packages.size());
  for (const config::WorkspacePackage& p : packages) {
    nodes.push_back(make_node(fmt::format("{}->WORKSPACE_PACKAGE->{}", p.entry_point, p.name), project,
                              "WORKSPACE_PACKAGE", p.name, p.entry_point, nlohmann::json{{"package_dir", p.package_dir}}));
  }
  return nodes;
}

namespace {

// The metadata text of a record stamped with `stamp`; `metadata` is the
// record's own object, or null for a record without metadata. The stamp
// keys go into the same object that the record's text would be read back
// into, and the object is written as that text would be written again.
std::string stamped_metadata(nlohmann::json metadata, const BuildStamp& stamp) {
  if (metadata.is_null()) metadata = nlohmann::json::object();
  metadata["_generation"] = stamp.generation;
  metadata["_source"] = std::string(stamp.source);
  return compact_json(metadata);
}

// Records per thread below which the issues are built on one: a thread's
// start costs more than a few hundred issues.
constexpr size_t kIssuesPerThread = 2048;
constexpr size_t kMostIssueThreads = 8;

GraphFacts unresolved_import_diagnostics(const std::vector<UnresolvedReference>& records,
                                         const std::set<std::string>& module_files, std::string_view project,
                                         const BuildStamp* stamp, std::string_view file) {
  GraphFacts facts;
  if (records.empty()) return facts;
  const std::string module = module_uri(file, project);
  facts.nodes.push_back(module_node(file, project));
  std::optional<std::string> edge_metadata;
  if (stamp) {
    facts.nodes.back().metadata = stamped_metadata(nullptr, *stamp);
    edge_metadata = facts.nodes.back().metadata;
  }
  // Internal when some module's file path contains the symbol: asked in
  // record order, so the index answers each symbol once.
  std::vector<char> internal(records.size());
  {
    ContainsIndex modules(module_files);
    for (size_t i = 0; i < records.size(); ++i) {
      internal[i] = modules.any_contains(strip_relative_prefix(records[i].symbol)) ? 1 : 0;
    }
  }
  facts.nodes.resize(records.size() + 1);
  facts.edges.resize(records.size());
  // Each record's issue and edge go to the record's own place, so the
  // threads that build ranges of them side by side give the order of one.
  auto build = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const UnresolvedReference& r = records[i];
      const std::string message =
          internal[i] ? fmt::format("Unresolved symbol '{}' in file '{}': target file exists in graph but symbol not "
                                    "resolved (node: {})",
                                    r.symbol, r.file, r.node)
                      : fmt::format("Unresolved symbol '{}' in file '{}': target likely outside analyzed root (node: {})",
                                    r.symbol, r.file, r.node);
      nlohmann::json extra = {{"source_node", r.node}, {"source_file", r.file}, {"symbol_name", r.symbol}};
      quor::WireNode node = issue_node(file, project, internal[i] ? "unresolved_internal" : "unresolved_external",
                                       internal[i] ? "warning" : "info", message, std::move(extra), stamp);
      facts.edges[i] = make_edge(module, node.id, "CONTAINS");
      facts.edges[i].metadata = edge_metadata;
      facts.nodes[i + 1] = std::move(node);
    }
  };
  const size_t threads = std::min(kMostIssueThreads, records.size() / kIssuesPerThread);
  if (threads <= 1) {
    build(0, records.size());
    return facts;
  }
  const size_t per = (records.size() + threads - 1) / threads;
  auto range = [&](size_t t) { build(std::min(records.size(), t * per), std::min(records.size(), (t + 1) * per)); };
  // A failure on a thread (memory) is raised here once every thread ended.
  std::vector<std::exception_ptr> failures(threads);
  std::vector<std::thread> crew;
  crew.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) {
      crew.emplace_back([&range, &failures, t] {
        try {
          range(t);
        } catch (...) {
          failures[t] = std::current_exception();
        }
      });
    }
  } catch (const std::system_error&) {
    // No thread to be had: the ranges left are built here.
  }
  try {
    range(0);
    for (size_t t = crew.size() + 1; t < threads; ++t) range(t);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (std::thread& thread : crew) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return facts;
}

}  // namespace

// "./" repetitions first, then "../" repetitions, from the front.
std::string_view strip_relative_prefix(std::string_view symbol) {
  while (symbol.starts_with("./")) symbol.remove_prefix(2);
  while (symbol.starts_with("../")) symbol.remove_prefix(3);
  return symbol;
}

GraphFacts emit_unresolved_import_diagnostics(const std::vector<UnresolvedReference>& records,
                                              const std::set<std::string>& module_files, std::string_view project) {
  return unresolved_import_diagnostics(records, module_files, project, nullptr, kUnresolvedFile);
}

std::string unresolved_diagnostics_file(std::string_view project) {
  if (project.empty()) return std::string(kUnresolvedFile);
  return fmt::format("{}/{}", kUnresolvedFile, project);
}

GraphFacts emit_unresolved_import_diagnostics(const std::vector<UnresolvedReference>& records,
                                              const std::set<std::string>& module_files, std::string_view project,
                                              const BuildStamp& stamp, std::string_view file) {
  return unresolved_import_diagnostics(records, module_files, project, &stamp, file);
}

}  // namespace tessary::analyzer
