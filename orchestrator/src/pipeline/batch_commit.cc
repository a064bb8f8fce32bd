#include "pipeline/batch_commit.h"

#include <algorithm>
#include <iterator>
#include <new>

#include <fmt/format.h>

#include "analyzer/analysis_roads.h"
#include "analyzer/graph_facts.h"
#include "analyzer/result_ids.h"
#include "analyzer/result_repairs.h"
#include "gc/metadata_stamp.h"
#include "pipeline/log_output.h"

namespace tessary::pipeline {

namespace {

// Appends `nodes`/`edges` stamped with `source` and the generation.
void append_stamped(std::vector<quor::WireNode>& out_nodes, std::vector<quor::WireEdge>& out_edges,
                    std::vector<quor::WireNode> nodes, std::vector<quor::WireEdge> edges, uint64_t generation,
                    std::string_view source) {
  for (quor::WireNode& node : nodes) {
    gc::stamp_metadata(node.metadata, generation, source);
    out_nodes.push_back(std::move(node));
  }
  for (quor::WireEdge& edge : edges) {
    gc::stamp_metadata(edge.metadata, generation, source);
    out_edges.push_back(std::move(edge));
  }
}

}  // namespace

void count_node_kinds(analyzer::FileAnalysisResult& result) {
  if (!result.analysis) return;
  analyzer::FileMetrics& m = result.metrics;
  for (const analyzer::GraphNode& node : result.analysis->nodes) {
    const std::string& t = node.type;
    if (t == "CALL") {
      ++m.call_count;
    } else if (t == "CLASS" || t == "METHOD" || t == "FUNCTION" || t == "VARIABLE" || t == "CONSTANT") {
      ++m.decl_count;
    } else if (t == "REFERENCE") {
      ++m.ref_count;
    } else if (t == "PROPERTY_ACCESS") {
      ++m.prop_count;
    }
  }
}

Result<BatchCounts> commit_analysis_batch(const BatchContext& context, uint64_t files_done,
                                          quor::QuorClient& client,
                                          std::vector<analyzer::FileAnalysisResult>& batch) {
  BatchCounts counts;
  std::vector<quor::WireNode> nodes;
  std::vector<quor::WireEdge> edges;
  std::vector<std::string> changed_files;
  const std::string prefix = analyzer::root_prefix(context.root);
  for (analyzer::FileAnalysisResult& result : batch) {
    const std::string path_text = analyzer::relative_path_texts({result.path}, "")[0];
    if (result.analysis) {
      // A file whose facts do not fit in memory fails alone: its analysis
      // is dropped and it keeps only an ISSUE node, instead of the whole
      // run ending on std::bad_alloc.
      try {
        analyzer::postprocess_analysis(*result.analysis, result.path, context.root, context.project, context.log);
        std::vector<quor::WireNode> file_nodes;
        std::vector<quor::WireEdge> file_edges;
        append_stamped(file_nodes, file_edges, analyzer::nodes_to_wire(*result.analysis),
                       analyzer::edges_to_wire(*result.analysis), context.generation, "analyzer");
        nodes.reserve(nodes.size() + file_nodes.size());
        edges.reserve(edges.size() + file_edges.size());
        std::move(file_nodes.begin(), file_nodes.end(), std::back_inserter(nodes));
        std::move(file_edges.begin(), file_edges.end(), std::back_inserter(edges));
        changed_files.push_back(result.analysis->file);
      } catch (const std::bad_alloc&) {
        const size_t node_count = result.analysis->nodes.size();
        result.analysis.reset();
        analyzer::record_failure(result, path_text,
                                 fmt::format("Out of memory while preparing the {} graph nodes of {}; the file is "
                                             "not analysed",
                                             node_count, path_text));
      }
    }
    counts.errors += result.warnings.size();
    for (const std::string& text : result.warnings) {
      log(context.log, config::LogLevel::kError, text, {{"file", path_text}});
    }
    const std::string rel = analyzer::relative_path_texts({result.path}, prefix)[0];
    analyzer::GraphFacts metrics = analyzer::emit_parse_metric_nodes(result.metrics, rel, context.project);
    append_stamped(nodes, edges, std::move(metrics.nodes), std::move(metrics.edges), context.generation,
                   "orchestrator-metrics");
    if (!result.issues.empty()) {
      const bool absent = !result.analysis.has_value();
      analyzer::GraphFacts issues = analyzer::emit_issue_nodes(result.issues, rel, context.project, absent);
      append_stamped(nodes, edges, std::move(issues.nodes), std::move(issues.edges), context.generation, "analyzer");
      if (absent) changed_files.push_back(rel);
    }
  }
  // Nothing names a file to replace: the records are dropped unsent, so
  // they do not count as committed.
  if (changed_files.empty()) return counts;

  log(context.log, config::LogLevel::kInfo, "Committing batch to QUOR",
      {{"progress", fmt::format("{}/{}", files_done, context.total_files)},
       {"files", std::to_string(changed_files.size())},
       {"nodes", std::to_string(nodes.size())},
       {"edges", std::to_string(edges.size())}});
  auto committed = client.commit_batch(changed_files, nodes, edges, true);
  if (!committed.ok()) return common::fail(with_context("Failed to commit analysis batch", committed.error()));
  counts.nodes = nodes.size();
  counts.edges = edges.size();
  return counts;
}

}  // namespace tessary::pipeline
