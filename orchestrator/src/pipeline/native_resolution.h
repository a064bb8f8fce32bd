// Native resolution: the twelve built-in resolver steps, run one after
// another in a fixed order (JS/TS, Haskell, Rust, Java, Kotlin, Python, Go,
// Swift, Apple cross-language, JVM cross-language, C/C++, BEAM) for the
// languages at hand. Each step starts its resolver program as a pool of one
// "--daemon" worker, hands it the language's nodes from the graph and
// commits what it emits under the step's plugin names; JS/TS goes file by
// file, the others once per command with every node of their languages.
//
// A resolver that cannot be started is a warning and its step is passed
// over; any other failure of a step ends the run.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/analyzer_binaries.h"
#include "config/language.h"
#include "config/workspace.h"
#include "gc/state_file.h"
#include "plugin/committed_nodes.h"
#include "plugin/node_stream.h"
#include "plugin/stream_index.h"
#include "process_pool/process_pool.h"
#include "pipeline/env_switches.h"
#include "pipeline/profile_log.h"
#include "pipeline/run_connection.h"
#include "pipeline/run_env.h"

namespace tessary::pipeline {

// (source id, destination id) of the IMPORTS_FROM edges resolution emitted.
using ImportEdges = std::vector<std::pair<std::string, std::string>>;

// The facts that the steps keeping theirs between runs (the Rust step) kept
// in the project's state folder, read on a thread of their own while the
// run's analysis and commits go on: a large project's are over a hundred
// megabytes, whose reading the step would otherwise wait for.
struct NativeResolutionInputs;

class KeptFactsAhead {
 public:
  // Starts reading the kept facts of the steps of `languages` under `root`;
  // none when there is nothing to read or no thread to read it on.
  static std::unique_ptr<KeptFactsAhead> start(const std::string& root, const std::set<config::Language>& languages);

  KeptFactsAhead() = default;
  KeptFactsAhead(const KeptFactsAhead&) = delete;
  KeptFactsAhead& operator=(const KeptFactsAhead&) = delete;
  ~KeptFactsAhead();

  // The bytes read ahead (mapped) of `path` when the file there is still
  // the one read (the same file, size and modification time), once;
  // nothing otherwise (the caller reads it itself).
  std::optional<gc::MappedStateFile> take(const std::string& path);

  // Starts the resolver of each indexed step of `inputs.languages` as the
  // step would start it in this run of a few changed files, so that the
  // resolver reads its kept state and facts while the analysis and its
  // commits go on, not after them.
  // A step that `skips` turns off gets none.
  void start_resolvers(const NativeResolutionInputs& inputs, const ResolverSkips& skips, const config::LogSink& log);
  // The resolver started ahead for `step` with `config` and still running,
  // once; none when there is no such one (the step starts its own).
  std::shared_ptr<process_pool::ProcessPool> take_resolver(const std::string& step,
                                                           const process_pool::PoolConfig& config);
  // The resolvers started ahead for `step` and not taken, for the caller
  // to shut down. Those left are shut down with this object.
  std::vector<std::shared_ptr<process_pool::ProcessPool>> release_resolvers(const std::string& step);

 private:
  struct Read;
  struct Resolver {
    std::string step;
    std::shared_ptr<process_pool::ProcessPool> pool;
  };
  std::vector<std::unique_ptr<Read>> reads_;
  std::vector<Resolver> resolvers_;
};

// Where an indexed step keeps its facts: `root`/.tessary/resolver-facts-{step}.bin.
std::string kept_facts_path(const std::string& root, std::string_view step);

struct NativeResolutionInputs {
  // `analyze` (profile events, skip steps) or `resolve` (lines for people).
  bool analyze = true;
  // The languages whose steps may run: analysed in this run, or found in the graph.
  std::set<config::Language> languages;
  config::AnalyzerBinaries binaries;
  uint64_t generation = 0;
  std::vector<config::WorkspacePackage> packages;
  std::string root;  // for go.mod
  std::optional<std::string> effects_db;
  // The resolver commands left out (analyze only).
  std::set<std::string> skip_steps;
  PerfLog* profile = nullptr;
  // The run analyses every file: what earlier runs stored of the resolvers'
  // output is not trusted (the Rust step commits all of its edges again).
  bool full_run = false;
  // The project resolved: only its nodes are read, and the steps' output is
  // filed as its own, beside other projects' in the same database.
  std::string project;
  // No MODULE node of the database is another project's (load_module_index):
  // the files resolvers kept before their files were scoped to projects
  // hold nothing of another project, and may go.
  bool sole_project = false;
  // The files this run analysed again or removed, relative to the root
  // (analyze only): a step that keeps its facts between runs (the Rust
  // step) asks the server for theirs only.
  std::vector<std::string> changed_files;
  // The database held no node and no edge when the run began (analyze
  // only): no step has output of an earlier run there, so none is looked
  // for.
  bool fresh_database = false;
  // Where a step whose resolver still writes its kept state after its
  // edges are committed (the Rust step) leaves the pool's shutdown, so that
  // the run goes on meanwhile; the caller waits for them before it ends.
  // None: every step waits for its resolver's exit.
  std::vector<std::future<void>>* closing = nullptr;
  // The nodes this run's analysis committed, kept for the Kotlin, JVM
  // cross-language, C/C++ and JS/TS steps (a full run of Kotlin, C/C++ or
  // JS/TS files); none: they read every node back from the server.
  const plugin::CommittedNodes* committed = nullptr;
  // The Rust step's facts as this run's analysis committed them (a full
  // run of Rust files, gathered for rust_stream_selection and the project);
  // none: it reads them back from the server.
  plugin::CommittedFacts* rust_facts = nullptr;
  // The kept facts read ahead (analyze only); none: a step reads its own.
  KeptFactsAhead* facts_ahead = nullptr;
  // The database's MODULE nodes as read just before resolution, nothing
  // committed since (load_module_index): the JS/TS step, which runs first,
  // lists its files from them. None: it asks for them.
  const std::vector<quor::WireNode>* modules = nullptr;
};

// What the Kotlin and JVM cross-language resolvers read of the streamed
// facts.
plugin::StreamSelection jvm_stream_selection();

// What the C/C++ resolver reads of the streamed facts.
plugin::StreamSelection cpp_stream_selection();

// What the Rust resolver reads of the streamed facts.
plugin::StreamSelection rust_stream_selection();

// The node types a run's keeper of committed nodes holds: those the JVM
// steps read (with Kotlin files) and those the C/C++ step reads (with C/C++
// files), each once, as texts of static storage.
std::vector<std::string_view> committed_stream_types(bool kotlin, bool cpp);

// The commands of `candidates` not in `skip_steps`; each one left out is
// logged at WARN "Native resolve step skipped (TESSARY_SKIP_RESOLVE_STEPS)".
std::vector<std::string> select_resolve_steps(const std::set<std::string>& skip_steps,
                                              const std::vector<std::string>& candidates,
                                              const config::LogSink& log);

// The plugin name a command's output is committed under.
std::string resolve_plugin_name(std::string_view command);

// Runs the steps whose gate passes; appends their IMPORTS_FROM edges to
// `import_edges`. `skips` answers TESSARY_SKIP_RESOLVERS.
Status run_native_resolution(RunConnection& connection, const NativeResolutionInputs& inputs,
                             const ResolverSkips& skips, const RunEnv& env, ImportEdges& import_edges);

}  // namespace tessary::pipeline
