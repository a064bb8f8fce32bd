// Small code graphs shared by the Datalog tests, and helpers that run a
// query and render its rows as sorted "X=1 Y=2" texts.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "datalog/eval.h"
#include "datalog/parser.h"
#include "fake_graph_store.h"

namespace quor::datalog::testing {

// Node ids of the code fixture.
enum : uint64_t {
  kModA = 1, kMain = 2, kHelper = 3, kWidget = 4, kDraw = 5, kParam = 6, kCall = 7, kModB = 8,
  kModC = 9, kBindFooA = 10, kBindBarA = 11, kBindFooB = 12, kImport1 = 13, kImport2 = 14,
  kAnon = 15, kInner = 16, kModTop = 17, kModTop2 = 18,
};

// A module with two functions, a class with a method, a parameter, a call,
// imports and import bindings across three directories.
inline void build_code_fixture(FakeGraphStore& g) {
  g.add_node(kModA, "MODULE", "a", "src/a.rs");
  EngineNode& main = g.add_node(kMain, "FUNCTION", "main", "src/a.rs");
  main.metadata = R"({"info":{"kind":"fn","lang":"rust"},"info.lang":"flat","lines":12,"nothing":null,"ratio":0.5,"tags":[1]})";
  main.exported = true;
  main.semantic_id = "fn:main";
  g.add_node(kHelper, "FUNCTION", "helper", "src/a.rs").metadata = R"({"lines":5})";
  g.add_node(kWidget, "CLASS", "Widget", "src/b.rs");
  g.add_node(kDraw, "METHOD", "draw", "src/b.rs");
  g.add_node(kParam, "PARAMETER", "x", "src/a.rs");
  g.add_node(kCall, "CALL", "helper()", "src/a.rs");
  g.add_node(kModB, "MODULE", "b", "src/b.rs");
  g.add_node(kModC, "MODULE", "c", "src/sub/c.rs");
  g.add_node(kBindFooA, "IMPORT_BINDING", "foo", "src/a.rs");
  g.add_node(kBindBarA, "IMPORT_BINDING", "bar", "src/a.rs");
  g.add_node(kBindFooB, "IMPORT_BINDING", "foo", "src/b.rs");
  g.add_node(kImport1, "IMPORT", "imp1", "src/a.rs");
  g.add_node(kImport2, "IMPORT", "imp2", "src/a.rs");
  g.add_node(kAnon, "SCOPE").metadata = R"({"name":"meta"})";
  g.add_node(kInner, "FUNCTION", "inner", "src/a.rs");
  g.add_node(kModTop, "MODULE", "top", "top.rs");
  g.add_node(kModTop2, "MODULE", "top2", "other.rs");

  g.add_edge(kModA, kMain, "CONTAINS");
  g.add_edge(kModA, kHelper, "CONTAINS");
  g.add_edge(kMain, kHelper, "CALLS", R"({"line":4})");
  g.add_edge(kMain, kHelper, "READS_FROM");
  g.add_edge(kHelper, kHelper, "CALLS");
  g.add_edge(kMain, kParam, "HAS_PARAMETER");
  g.add_edge(kMain, kCall, "CONTAINS");
  g.add_edge(kMain, kInner, "CONTAINS");
  g.add_edge(kModB, kWidget, "CONTAINS");
  g.add_edge(kWidget, kDraw, "CONTAINS");
  g.add_edge(kImport1, kModB, "IMPORTS_FROM");
  g.add_edge(kImport2, kModB, "IMPORTS_FROM");
}

inline std::string render_row(const Bindings& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    if (!out.empty()) out += ' ';
    out += name + "=" + fmt_to_string(value);
  }
  return out;
}

inline std::vector<std::string> render_rows(const Rows& rows, bool sorted = true) {
  std::vector<std::string> out;
  for (const Bindings& r : rows) out.push_back(render_row(r));
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

inline QueryLimits test_limits() { return QueryLimits{}; }

// Parses and runs a query (with an optional program of rules) and renders
// the rows sorted; a failure renders as "error: <text>".
inline std::vector<std::string> run_query(const graph::GraphStore& store, std::string_view query,
                                          std::string_view program = {}, QueryLimits limits = {}) {
  Evaluator evaluator(store, std::move(limits));
  auto rules = parser::parse_program(program);
  if (!rules.ok()) return {"parse error: " + rules.error().to_string()};
  for (Rule& r : rules.value()) evaluator.add_rule(std::move(r));
  auto literals = parser::parse_query(query);
  if (!literals.ok()) return {"parse error: " + literals.error().to_string()};
  auto rows = evaluator.query(literals.value());
  if (!rows.ok()) return {"error: " + rows.error()};
  return render_rows(rows.value());
}

// Evaluates one atom directly (no literal ordering), rendered like run_query.
inline std::vector<std::string> run_atom(const graph::GraphStore& store, std::string_view atom_text) {
  Evaluator evaluator(store, QueryLimits{});
  parser::Parser p(atom_text);
  auto atom = parser::parse_atom(p);
  if (!atom.ok()) return {"parse error: " + atom.error().to_string()};
  auto rows = evaluator.eval_atom(atom.value(), 0);
  if (!rows.ok()) return {"error: " + rows.error()};
  return render_rows(rows.value());
}

}  // namespace quor::datalog::testing
