#include "analyzer/result_repairs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "analyzer/node_json.h"
#include "analyzer/result_ids.h"
#include "common/read_file.h"

namespace tessary::analyzer {

bool is_js_ts_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  static constexpr std::array<std::string_view, 8> kExtensions = {"js", "ts", "jsx", "tsx", "mjs", "cjs", "mts", "cts"};
  const std::string_view ext = name.substr(dot + 1);
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

void fill_line_columns(FileAnalysis& analysis, const std::string& path) {
  const std::optional<std::string> source = common::read_whole_file(path);
  if (!source) return;
  std::vector<int64_t> line_starts{0};
  for (size_t i = 0; i < source->size(); ++i) {
    if ((*source)[i] == '\n') line_starts.push_back(static_cast<int64_t>(i) + 1);
  }
  auto convert = [&](int64_t& line, int64_t& column) {
    if (line < 0) return;
    const int64_t offset = line;
    const auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    const auto index = after - line_starts.begin();  // entries <= offset; at least 1
    line = index;
    column = offset - line_starts[static_cast<size_t>(index - 1)];
  };
  for (GraphNode& node : analysis.nodes) {
    convert(node.line, node.column);
    convert(node.end_line, node.end_column);
  }
}

void add_missing_contains_edges(FileAnalysis& analysis) {
  std::unordered_set<std::string> contained;
  for (const GraphEdge& edge : analysis.edges) {
    if (edge.type == "CONTAINS") contained.insert(edge.dst);
  }
  std::vector<GraphEdge> added;
  for (const GraphNode& node : analysis.nodes) {
    if (node.type == "FUNCTION" && !contained.count(node.id)) {
      added.push_back(GraphEdge{analysis.module_id, node.id, "CONTAINS", nlohmann::json::object()});
    }
  }
  analysis.edges.insert(analysis.edges.end(), std::make_move_iterator(added.begin()),
                        std::make_move_iterator(added.end()));
}

void add_has_scope_edges(FileAnalysis& analysis) {
  std::unordered_set<std::string> owners;
  for (const GraphNode& node : analysis.nodes) {
    if (node.type == "CLASS" || node.type == "FUNCTION") owners.insert(node.id);
  }
  if (owners.empty()) return;
  constexpr std::string_view kSuffix = ":scope";
  std::vector<GraphEdge> added;
  for (const GraphNode& node : analysis.nodes) {
    if (node.type != "SCOPE" || !std::string_view(node.id).ends_with(kSuffix)) continue;
    std::string owner = node.id.substr(0, node.id.size() - kSuffix.size());
    if (owners.count(owner)) added.push_back(GraphEdge{std::move(owner), node.id, "HAS_SCOPE", nlohmann::json::object()});
  }
  analysis.edges.insert(analysis.edges.end(), std::make_move_iterator(added.begin()),
                        std::make_move_iterator(added.end()));
}

void fix_exported_flags(FileAnalysis& analysis, const config::LogSink& log) {
  std::unordered_set<std::string> exported;
  for (const ExportInfo& info : analysis.exports) exported.insert(info.node_id);
  size_t fixed = 0;
  for (GraphNode& node : analysis.nodes) {
    if (!node.exported && exported.count(node.id)) {
      node.exported = true;
      ++fixed;
    }
  }
  if (fixed > 0 && log) {
    log(config::LogEvent{config::LogLevel::kDebug, "tessary_orchestrator::analyzer",
                         "Fixed exported flags from exports list",
                         {{"fixed", std::to_string(fixed)}, {"file", analysis.file}}});
  }
}

void postprocess_analysis(FileAnalysis& analysis, const std::string& path, std::string_view root,
                          std::string_view project, const config::LogSink& log) {
  if (is_js_ts_path(path)) fill_line_columns(analysis, path);
  relativize_result_paths(analysis, root);
  add_missing_contains_edges(analysis);
  add_has_scope_edges(analysis);
  fix_exported_flags(analysis, log);
  rewrite_semantic_ids(analysis, project);
}

namespace {

// The node's metadata object as into_wire_node describes it.
nlohmann::json node_metadata(const GraphNode& node) {
  nlohmann::json metadata = node.metadata.is_object() ? node.metadata : nlohmann::json::object();
  if (node.extra.is_object()) {
    for (const auto& [key, value] : node.extra.items()) {
      if (!metadata.contains(key)) metadata[key] = value;
    }
  }
  metadata["line"] = node.line;
  metadata["column"] = node.column;
  metadata["endLine"] = node.end_line;
  metadata["endColumn"] = node.end_column;
  return metadata;
}

quor::WireNode wire_node_with(const GraphNode& node, std::string metadata) {
  quor::WireNode wire;
  wire.id = node.id;
  wire.semantic_id = node.id;
  wire.node_type = node.type;
  wire.name = node.name;
  wire.file = node.file;
  wire.exported = node.exported;
  wire.metadata = std::move(metadata);
  return wire;
}

void add_stamp(nlohmann::json& metadata, const RecordStamp& stamp) {
  metadata["_generation"] = stamp.generation;
  metadata["_source"] = std::string(stamp.source);
}

}  // namespace

quor::WireNode into_wire_node(const GraphNode& node) { return wire_node_with(node, compact_json(node_metadata(node))); }

quor::WireEdge into_wire_edge(const GraphEdge& edge) {
  quor::WireEdge wire;
  wire.src = edge.src;
  wire.dst = edge.dst;
  wire.edge_type = edge.type;
  if (edge.metadata.is_object() && !edge.metadata.empty()) wire.metadata = compact_json(edge.metadata);
  return wire;
}

quor::WireNode into_stamped_wire_node(const GraphNode& node, const RecordStamp& stamp) {
  nlohmann::json metadata = node_metadata(node);
  add_stamp(metadata, stamp);
  return wire_node_with(node, compact_json(metadata));
}

quor::WireEdge into_stamped_wire_edge(const GraphEdge& edge, const RecordStamp& stamp) {
  nlohmann::json metadata = edge.metadata.is_object() ? edge.metadata : nlohmann::json::object();
  add_stamp(metadata, stamp);
  return quor::WireEdge{edge.src, edge.dst, edge.type, compact_json(metadata)};
}

std::vector<quor::WireNode> nodes_to_wire(const FileAnalysis& analysis) {
  std::vector<quor::WireNode> out;
  out.reserve(analysis.nodes.size());
  for (const GraphNode& node : analysis.nodes) out.push_back(into_wire_node(node));
  return out;
}

std::vector<quor::WireEdge> edges_to_wire(const FileAnalysis& analysis) {
  std::vector<quor::WireEdge> out;
  out.reserve(analysis.edges.size());
  for (const GraphEdge& edge : analysis.edges) out.push_back(into_wire_edge(edge));
  return out;
}

}  // namespace tessary::analyzer
