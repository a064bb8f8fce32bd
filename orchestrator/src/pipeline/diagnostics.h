// Unresolved diagnostics: after the rule packs, calls that reach nothing and
// import bindings that point nowhere become ISSUE nodes under the project's
// virtual file "__tessary_virtual/unresolved-diagnostics/<project>", which
// each run of that project replaces as a whole, also with nothing when
// nothing is left unresolved.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "analyzer/graph_facts.h"
#include "config/log_event.h"
#include "pipeline/run_connection.h"

namespace tessary::pipeline {

inline constexpr const char* kUnresolvedDiagnosticsFile = "__tessary_virtual/unresolved-diagnostics";

// The two queries, in order.
extern const std::array<std::string_view, 2> kUnresolvedQueries;

// The ids of the CALL and IMPORT_BINDING nodes of the database whose
// semantic ids name another project than `project` (none for no project,
// and none of a type whose query fails): the queries above see every
// project of the database, and each project files only its own references.
std::unordered_set<std::string> nodes_of_other_projects(quor::QuorClient& client, std::string_view project);

// MODULE nodes' file -> id; empty when the query fails. With
// `other_projects`, whether the database holds a MODULE node whose semantic
// id names another project than `project` (true when the query fails).
// With `modules`, the nodes the query read (left empty when it fails), for
// a step that would read them again before the next commit. With `read`,
// whether the query succeeded.
std::map<std::string, std::string> load_module_index(quor::QuorClient& client, std::string_view project = {},
                                                     bool* other_projects = nullptr,
                                                     std::optional<std::vector<quor::WireNode>>* modules = nullptr,
                                                     bool* read = nullptr);

// The rows of one query's results: "X" must be a non-empty string, "Name"
// and "File" are taken when they are strings (empty text otherwise).
std::vector<analyzer::UnresolvedReference> unresolved_rows(const std::vector<quor::DatalogResult>& results);

// Nodes whose metadata text contains `word` (a plain substring test).
size_t count_metadata_word(const std::vector<quor::WireNode>& nodes, std::string_view word);

// What the server holds under a virtual diagnostics file, but for the run
// stamps: each node's identity (its semantic id, else its id) with the
// digest of its type, name, file, export flag and metadata without
// "_generation" (diagnostic_digest). Two nodes that differ in any of these
// have different digests; a metadata object written again in another
// member order may read as a change, which costs only a rewrite.
using HeldDiagnostics = std::unordered_map<std::string, uint64_t>;
uint64_t diagnostic_digest(const quor::WireNode& node);
HeldDiagnostics held_diagnostics_of(const std::vector<quor::WireNode>& nodes);

// The diagnostics that a run wrote for `file`, as the project's state folder
// keeps them between runs: a text naming the file, then, with `made_from`,
// the key of what they were made from (diagnostics_made_from), then one
// line per node. The parse gives nothing for a text of another file or
// form; it sets `made_from` (when asked) to the key the text holds, or to
// nothing (as for a key line of another length, which an earlier program
// wrote).
using DiagnosticsKey = std::string;  // kDiagnosticsKeyDigits lower-case hexadecimal digits
inline constexpr size_t kDiagnosticsKeyDigits = 32;
std::string diagnostics_state_text(std::string_view file, const HeldDiagnostics& held,
                                   const std::optional<DiagnosticsKey>& made_from = std::nullopt);
std::optional<HeldDiagnostics> parse_diagnostics_state(std::string_view text, std::string_view file,
                                                       std::optional<DiagnosticsKey>* made_from = nullptr);

// What tells this program from another build of it: the device, inode,
// size and modification time of the running executable (no build identity is
// compiled in), or, where that cannot be read, a text of this process
// alone, so that no other program's key is taken for this one's.
const std::string& running_program_identity();

// A key of everything the issues of `file` are made from: the rows in their
// order, the module files (which tell an internal reference from an
// external one; `file`'s own module only through the rows whose symbol it
// contains), the project, the file, the identity of the program, and the
// issues this program makes of a sample row (so that a program that writes
// its issues otherwise does not take an earlier program's for its own).
// Equal keys make issues equal but for their stamps: the key is 128 bits of
// a BLAKE3 digest, so that no two inputs meet by chance.
DiagnosticsKey diagnostics_made_from(const std::vector<analyzer::UnresolvedReference>& rows,
                                     const std::set<std::string>& module_files, std::string_view project,
                                     std::string_view file,
                                     std::string_view program = running_program_identity());

// What turns the held diagnostics into `made`: the identities held and no
// longer made, and the positions in `made` of the nodes that are new or
// differ (for an identity made twice, its last node, as the commit keeps),
// and the digests of `made` (held_diagnostics_of), which the file holds
// once the change is made.
struct DiagnosticsChange {
  std::vector<std::string> removed;
  std::vector<size_t> written;
  HeldDiagnostics made;
  bool empty() const { return removed.empty() && written.empty(); }
};
DiagnosticsChange diagnostics_change(const HeldDiagnostics& held, const std::vector<quor::WireNode>& made);

// Sends rebuildIndexes, runs both queries (a failed one is a WARN), leaves
// out the rows of other projects (nodes_of_other_projects, unless
// inputs.other_projects is false), and commits what they found under the virtual file (deferred indexing). When
// at least one query answered, the virtual file is replaced even by an empty
// set of diagnostics, so stale ones do not outlive their cause. A commit
// that would change nothing but the run stamps is left out: the server's
// nodes under the file are read first (queryNodesByFile, unless the
// database was fresh and diagnostics were found; when that fails the
// commit is made), and when every node held has the diagnostic_digest of
// the one made under its identity, and no other is made (diagnostics_change
// is empty), the earlier records, with the generation that produced them,
// stay.
//
// An incremental run writes only the change (diagnostics_change): it
// deletes the nodes no longer found, with their edges, commits the new and
// changed ones without naming the file, and flushes, so that the records
// of unchanged diagnostics stay as they are. The held diagnostics are then
// taken from the state file (`state_path`) that the last run which wrote
// them left, without reading the server, when that file names this file;
// the file is removed before each write and written again after it, so a
// run that ends in between leaves none, and the next run reads the server.
// A change that deletes more than kMostDiagnosticDeletes nodes, or writes
// no fewer nodes than the whole file holds, replaces the file instead.
// When the state file holds the key of the very inputs this run found
// (diagnostics_made_from), the issues would be made again only to be found
// unchanged: nothing is made, compared or written.
// Errors: "Failed to rebuild indexes before unresolved diagnostics",
// "Failed to commit unresolved diagnostics" (over the client error).
struct DiagnosticsInputs {
  std::set<std::string> module_files;  // the known module files
  std::string project;
  uint64_t generation = 0;
  // False when no MODULE node of the database names another project: the
  // references of other projects are then not looked for (every analyzed
  // file has its MODULE node). Unknown: they are.
  std::optional<bool> other_projects;
  // The database held no node when the run began: there are no earlier
  // diagnostics to compare with, and found ones are committed without
  // reading the file first (with none found it is read as ever, so that a
  // wrong count cannot leave stale ones).
  bool fresh_database = false;
  // Write only the change (above); false: replace the file whenever the
  // diagnostics differ, as the bulk load of a full run does.
  bool incremental = false;
  // Where the written diagnostics are kept between runs; empty: nowhere.
  std::string state_path;
};
inline constexpr size_t kMostDiagnosticDeletes = 512;

// The state file of a project's diagnostics in its state folder
// ("<root>/.tessary/unresolved-diagnostics.state"), or empty text when the
// project has no state folder.
std::string diagnostics_state_path(const std::string& root);
Status run_unresolved_diagnostics(RunConnection& connection, const DiagnosticsInputs& inputs,
                                  const config::LogSink& log);

}  // namespace tessary::pipeline
