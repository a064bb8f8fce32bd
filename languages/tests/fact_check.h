// The facts the analyzer tests ask of a FileAnalysis, written as text:
//   "TYPE name [key=value]..."  a node of that type and name whose metadata
//                               holds each key with that value (a value
//                               that is not a string is compared as JSON)
//   "!TYPE name [key=value]..." no such node
//   "+TYPE name"                such a node, exported
//   "@TYPE name line"           such a node at that line
//   "EDGE TYPE src dst"         an edge of that type between nodes of those names
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/file_analysis.h"

namespace tessary::lang::testing {

inline std::string meta_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// An analysed node as a resolver request carries it (the orchestrator's
// node record: the semantic id doubles as the id).
inline nlohmann::json request_node(const Node& n) {
  return {{"id", n.id},     {"semanticId", n.id},     {"type", n.type},         {"name", n.name},
          {"file", n.file}, {"line", n.line},         {"column", n.column},     {"exported", n.exported},
          {"metadata", n.metadata}};
}

inline ::testing::AssertionResult has_fact(const FileAnalysis& a, const std::string& fact) {
  std::istringstream in(fact);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 2) return ::testing::AssertionFailure() << "bad fact " << fact;
  if (words[0] == "EDGE") {
    for (const Edge& e : a.edges) {
      if (e.type != words[1]) continue;
      const Node* src = nullptr;
      const Node* dst = nullptr;
      for (const Node& n : a.nodes) {
        if (n.id == e.src) src = &n;
        if (n.id == e.dst) dst = &n;
      }
      if (src && dst && src->name == words[2] && dst->name == words[3]) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no edge " << fact;
  }
  std::string type = words[0];
  const char mark = type[0];
  if (mark == '!' || mark == '+' || mark == '@') type = type.substr(1);
  std::vector<const Node*> found;
  for (const Node& n : a.nodes) {
    if (n.type == type && n.name == words[1]) found.push_back(&n);
  }
  if (found.empty()) {
    return mark == '!' ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no node " << fact;
  }
  for (const Node* n : found) {
    if (mark == '+' && !n->exported) continue;
    if (mark == '@') {
      if (words.size() > 2 && std::to_string(n->line) == words[2]) return ::testing::AssertionSuccess();
      continue;
    }
    bool all = true;
    for (size_t i = 2; i < words.size(); ++i) {
      const size_t eq = words[i].find('=');
      const std::string key = words[i].substr(0, eq);
      if (!n->metadata.contains(key) || meta_text(n->metadata[key]) != words[i].substr(eq + 1)) all = false;
    }
    if (all) {
      return mark == '!' ? ::testing::AssertionFailure() << "unexpected " << fact : ::testing::AssertionSuccess();
    }
  }
  if (mark == '!') return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fact << ": first has metadata " << found.front()->metadata.dump();
}

}  // namespace tessary::lang::testing
