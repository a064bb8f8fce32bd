// Unresolved diagnostics: after the rule packs, calls that reach nothing and
// import bindings that point nowhere become ISSUE nodes under the virtual
// file "__tessary_virtual/unresolved-diagnostics", which each run replaces
// as a whole, also with nothing when nothing is left unresolved.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/graph_facts.h"
#include "config/log_event.h"
#include "pipeline/run_connection.h"

namespace tessary::pipeline {

inline constexpr const char* kUnresolvedDiagnosticsFile = "__tessary_virtual/unresolved-diagnostics";

// The two queries, in order.
extern const std::array<std::string_view, 2> kUnresolvedQueries;

// MODULE nodes' file -> id; empty when the query fails.
std::map<std::string, std::string> load_module_index(quor::QuorClient& client);

// The rows of one query's results: "X" must be a non-empty string, "Name"
// and "File" are taken when they are strings (empty text otherwise).
std::vector<analyzer::UnresolvedReference> unresolved_rows(const std::vector<quor::DatalogResult>& results);

// Nodes whose metadata text contains `word` (a plain substring test).
size_t count_metadata_word(const std::vector<quor::WireNode>& nodes, std::string_view word);

// Sends rebuildIndexes, runs both queries (a failed one is a WARN), and
// commits what they found under the virtual file (deferred indexing). When
// at least one query answered, the virtual file is replaced even by an empty
// set of diagnostics, so stale ones do not outlive their cause. Errors:
// "Failed to rebuild indexes before unresolved diagnostics", "Failed to
// commit unresolved diagnostics" (over the client error).
struct DiagnosticsInputs {
  std::set<std::string> module_files;  // the known module files
  std::string project;
  uint64_t generation = 0;
};
Status run_unresolved_diagnostics(RunConnection& connection, const DiagnosticsInputs& inputs,
                                  const config::LogSink& log);

}  // namespace tessary::pipeline
