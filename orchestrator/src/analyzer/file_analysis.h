// FileAnalysis: one source file's analysis, the record every language's
// analysis ends in (in process or from an external analyzer program).
//
// Plain owned data: copyable, movable, safe to hand between threads. Node
// and edge references are semantic ids ("src", "dst", "nodeId"). Metadata
// maps hold JSON values; the order of their keys is not part of the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "support/error.h"

namespace tessary::analyzer {

// One node of a file's analysis. Lines count from 1 and columns from 0; a
// line and column of 0 mean that no position is recorded.
struct GraphNode {
  std::string id;
  std::string type;
  std::string name;
  std::string file;
  int64_t line = 0;
  int64_t column = 0;
  int64_t end_line = 0;
  int64_t end_column = 0;
  bool exported = false;
  // Free attributes of the node: a JSON object.
  nlohmann::json metadata = nlohmann::json::object();
  // Keys of an external analyzer's node object beyond the known ones: a JSON
  // object (empty for nodes built in process).
  nlohmann::json extra = nlohmann::json::object();

  bool operator==(const GraphNode&) const = default;
};

// One edge of a file's analysis.
struct GraphEdge {
  std::string src;
  std::string dst;
  std::string type;
  nlohmann::json metadata = nlohmann::json::object();

  bool operator==(const GraphEdge&) const = default;
};

// One item the file exports.
struct ExportInfo {
  std::string name;
  std::string node_id;
  std::string kind;
  std::optional<std::string> source;

  bool operator==(const ExportInfo&) const = default;
};

struct FileAnalysis {
  std::string file;
  std::string module_id;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<ExportInfo> exports;

  // Reads one JSON document holding one FileAnalysis, as external analyzers
  // print it: an object with "file", "moduleId", "nodes", "edges" and
  // "exports" (all required; unknown keys skipped; a node's unknown keys go
  // to its `extra`), or an array of the five values in that order. White
  // space may surround the value, nothing else. At most 127 nested levels
  // are read into the record. Lists keep document order. The error is the
  // reader's message with its line and column; no partial record is kept.
  // Defined in the tessary_analysis_json library.
  static common::Result<FileAnalysis, support::Error> deserialize(std::string_view json);

  bool operator==(const FileAnalysis&) const = default;
};

}  // namespace tessary::analyzer
