// FileAnalysis: one source file's nodes, edges and exports, and its JSON
// form as the orchestrator reads it (an analyzer daemon's "result", or the
// whole standard output of an analyzer run once per file).
//
// JSON form (keys in this order; optional keys left out when empty):
//   {"file", "moduleId", "nodes": [node...], "edges": [edge...], "exports": [export...]}
//   node   {"id", "type", "name", "file", "line", "column", "endLine", "endColumn",
//           "exported", "metadata"?}
//   edge   {"src", "dst", "type", "metadata"?}
//   export {"name", "nodeId", "kind", "source"?}
// "line"/"column" are what the language reports: JavaScript/TypeScript
// analyzers give byte offsets in "line" and "endLine" (0 = no position),
// which the orchestrator turns into lines and columns; others give lines
// from 1 and columns from 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::lang {

struct Node {
  std::string id;
  std::string type;
  std::string name;
  std::string file;
  int64_t line = 0;
  int64_t column = 0;
  int64_t end_line = 0;
  int64_t end_column = 0;
  bool exported = false;
  nlohmann::json metadata = nlohmann::json::object();  // an object; left out when empty
};

struct Edge {
  std::string src;
  std::string dst;
  std::string type;
  nlohmann::json metadata = nlohmann::json::object();
};

struct Export {
  std::string name;
  std::string node_id;
  std::string kind;
  std::optional<std::string> source;
};

struct FileAnalysis {
  std::string file;
  std::string module_id;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Export> exports;
};

// Appends `text` as a JSON string (quoted, escaped; invalid UTF-8 bytes
// become U+FFFD so the output is always valid JSON).
void append_json_string(std::string& out, std::string_view text);

// The compact JSON text of `analysis`.
std::string to_json(const FileAnalysis& analysis);

// Daemon replies: {"status":"ok","result":<analysis>} and
// {"status":"error","error":<message>}.
std::string ok_reply(const FileAnalysis& analysis);
std::string error_reply(std::string_view message);

}  // namespace tessary::lang
