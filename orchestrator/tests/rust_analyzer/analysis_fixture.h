// Helpers for the Rust analyzer tests: analyse a snippet in memory and find
// its nodes and edges by type, name and endpoints.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/log_event.h"
#include "rust_analyzer/rust_analysis.h"

namespace tessary::rust_analyzer::testing {

// Log events captured from any thread.
class CapturedLog {
 public:
  config::LogSink sink() {
    return [this](const config::LogEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  std::vector<config::LogEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const config::LogEvent& event : events()) out.push_back(event.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<config::LogEvent> events_;
};

struct Analysed {
  analyzer::FileAnalysis analysis;
  std::vector<std::string> warnings;

  // Nodes of `type` (named `name` when given), in order.
  std::vector<const analyzer::GraphNode*> nodes(const std::string& type,
                                                const std::string* name = nullptr) const {
    std::vector<const analyzer::GraphNode*> out;
    for (const analyzer::GraphNode& node : analysis.nodes) {
      if (node.type == type && (name == nullptr || node.name == *name)) out.push_back(&node);
    }
    return out;
  }
  std::vector<const analyzer::GraphNode*> nodes(const std::string& type, const std::string& name) const {
    return nodes(type, &name);
  }
  // The single node of `type` named `name`; fails the test otherwise.
  const analyzer::GraphNode& node(const std::string& type, const std::string& name) const {
    const auto found = nodes(type, name);
    EXPECT_EQ(found.size(), 1u) << type << " " << name;
    static const analyzer::GraphNode kMissing;
    return found.empty() ? kMissing : *found.front();
  }
  // Edges of `type`, optionally from `src` and/or to `dst`.
  std::vector<const analyzer::GraphEdge*> edges(const std::string& type, const std::string& src = "",
                                                const std::string& dst = "") const {
    std::vector<const analyzer::GraphEdge*> out;
    for (const analyzer::GraphEdge& edge : analysis.edges) {
      if (edge.type == type && (src.empty() || edge.src == src) && (dst.empty() || edge.dst == dst)) {
        out.push_back(&edge);
      }
    }
    return out;
  }
  bool has_edge(const std::string& type, const std::string& src, const std::string& dst) const {
    return !edges(type, src, dst).empty();
  }
};

// Parses and analyses `source` as the file `file`; fails the test on a parse
// error.
inline Analysed analyse(const std::string& source, const std::string& file = "src/lib.rs") {
  Analysed out;
  CapturedLog log;
  common::Result<ParsedRustFile, std::string> parsed = parse_rust_file(source);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error()) << "\n" << source;
  if (!parsed.ok()) return out;
  out.analysis = analyze_rust_source(file, *parsed, log.sink());
  out.warnings = log.messages();
  return out;
}

}  // namespace tessary::rust_analyzer::testing
