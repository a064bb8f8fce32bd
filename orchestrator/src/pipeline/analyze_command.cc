#include "pipeline/analyze_command.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "analyzer/graph_facts.h"
#include "analyzer/pooled_analysis.h"
#include "config/analyzer_config.h"
#include "config/language.h"
#include "config/path_text.h"
#include "cpp_parser/front_end.h"
#include "discovery/discover.h"
#include "analyzer/analysis_roads.h"
#include "gc/metadata_stamp.h"
#include "gc/run_state.h"
#include "gc/state_file.h"
#include "gc/tracker.h"
#include "pipeline/analysis_dispatch.h"
#include "pipeline/analyzer_availability.h"
#include "pipeline/batch_commit.h"
#include "pipeline/batch_committer.h"
#include "pipeline/diagnostics.h"
#include "pipeline/directory_structure.h"
#include "pipeline/env_switches.h"
#include "pipeline/log_output.h"
#include "pipeline/native_resolution.h"
#include "pipeline/phase_clock.h"
#include "pipeline/phase_metrics.h"
#include "pipeline/profile_log.h"
#include "pipeline/project_identity.h"
#include "pipeline/rule_packs.h"
#include "pipeline/run_connection.h"
#include "pipeline/run_setup.h"
#include "plugin/plugin_output.h"
#include "plugin/user_plugins.h"
#include "ruby_resolver/ruby_resolver.h"
#include "source_hash/source_hash.h"

namespace tessary::pipeline {

namespace {

using config::LogLevel;
using Binary = std::string (config::AnalyzerBinaries::*)() const;


// The analyzer programs whose freshness is checked for each language with
// files to analyse, in checking order (Python and Ruby have none).
struct FreshnessRow {
  std::vector<std::string> config::FilesByLanguage::*list;
  std::vector<Binary> programs;
};

const std::vector<FreshnessRow>& freshness_rows() {
  using B = config::AnalyzerBinaries;
  using F = config::FilesByLanguage;
  static const std::vector<FreshnessRow> rows = {
      {&F::js, {&B::js_binary, &B::js_resolve_binary}},
      {&F::haskell, {&B::haskell_binary, &B::haskell_resolve_binary}},
      {&F::rust, {&B::rust_resolve_binary}},
      {&F::java, {&B::java_binary, &B::java_resolve_binary}},
      {&F::kotlin, {&B::kotlin_binary, &B::kotlin_resolve_binary}},
      {&F::go, {&B::go_binary, &B::go_resolve_binary}},
      {&F::cpp, {&B::cpp_binary, &B::cpp_resolve_binary}},
      {&F::swift, {&B::swift_parser_binary, &B::swift_binary, &B::swift_resolve_binary}},
      {&F::objc, {&B::objc_parser_binary, &B::objc_binary}},
      {&F::beam, {&B::beam_binary, &B::beam_resolve_binary}},
  };
  return rows;
}

// More parallel jobs than this are refused: each job may be a worker
// process per language, and no machine this runs on has use for more.
constexpr unsigned long long kMaxJobs = 1024;
// The connections a run opens ahead for its work beside the main one: the
// folder tree's commit and one resolution step's reads at a time.
constexpr size_t kSpareConnections = 2;
// The producer name the Ruby resolver's edges are placed under.
constexpr std::string_view kRubyResolutionSource = "ruby-resolution";

// The word of a language in failure texts.
std::string_view language_word(config::Language language) {
  using config::Language;
  switch (language) {
    case Language::JsTs: return "JS/TS";
    case Language::Haskell: return "Haskell";
    case Language::Rust: return "Rust";
    case Language::Java: return "Java";
    case Language::Kotlin: return "Kotlin";
    case Language::Python: return "Python";
    case Language::Go: return "Go";
    case Language::Cpp: return "C/C++";
    case Language::Swift: return "Swift";
    case Language::ObjC: return "Obj-C";
    case Language::Beam: return "BEAM";
    case Language::Ruby: return "Ruby";
    case Language::Lean: return "Lean";
  }
  return "";
}

class AnalyzeRun {
 public:
  AnalyzeRun(const cli::Analyze& args, const RunEnv& env) : args_(args), env_(env) {}

  Status run() {
    TRY_ASSIGN(const bool go_on, set_up());
    if (!go_on) return {};
    TRY(analyse());
    TRY(remove_deleted_files_and_record_times());
    TRY(resolve());
    TRY(run_rule_packs());
    TRY(run_diagnostics());
    return finish();
  }

 private:
  void info(std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) const {
    log(env_.log, LogLevel::kInfo, std::move(message), std::move(fields));
  }
  void warn(std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) const {
    log(env_.log, LogLevel::kWarn, std::move(message), std::move(fields));
  }
  PerfLog* perf() const { return profile_.get(); }
  Result<quor::QuorClient*> client() { return connection_->usable(); }

  // Everything up to the files to analyse; false when the run is complete
  // already (nothing discovered, nothing changed).
  Result<bool> set_up() {
    if (args_.jobs > kMaxJobs) {
      return common::fail(Error(fmt::format("--jobs {} is more than the {} parallel analysis jobs analyze can run",
                                            args_.jobs, kMaxJobs)));
    }
    if (auto notice = resolve_jobs_notice("--resolve-jobs", args_.resolve_jobs)) warn(*notice);
    auto loaded = config::AnalyzerConfig::load(args_.config);
    if (!loaded.ok()) return common::fail(from_config(loaded.error()));
    config_ = std::move(loaded).value();
    socket_ = config::choose_socket(args_.socket, config_);
    packages_ = workspace_packages(config_, true, env_.log);
    info("Starting analysis", {{"config", args_.config},
                               {"socket", socket_},
                               {"jobs", num(args_.jobs)},
                               {"force", args_.force ? "true" : "false"}});

    const std::string state_dir = config::join_text(config_.root, ".tessary");
    profile_ = PerfLog::open(state_dir, "analysis-profile.jsonl");
    profile(perf(), "analysis_start", {{"config", args_.config}});

    run_start_ = SteadyClock::now();
    auto discovered = discovery::discover_files(config_, env_.log);
    if (!discovered.ok()) return common::fail(from_discovery(discovered.error()));
    discovered_ = without_state_files(std::move(discovered).value(), config_.root);
    discovery_ms_ = ms_since(run_start_);
    info("Discovered files", {{"count", num(discovered_.size())}});
    profile(perf(), "files_discovered", {{"count", num(discovered_.size())}, {"duration_ms", num(discovery_ms_)}});
    if (discovered_.empty()) {
      warn("No files matched include patterns");
      return false;
    }

    TRY_ASSIGN(RunConnection connection, connect_for_run(socket_, env_));
    connection_.emplace(std::move(connection));
    TRY(check_derive_capability(connection_->client(), socket_));
    if (auto created = connection_->client().create_database("default", false); !created.ok()) {
      return common::fail(from_client(created.error()));
    }
    auto opened = connection_->client().open_database("default", "rw");
    if (!opened.ok()) return common::fail(from_client(opened.error()));
    fresh_database_ = opened.value().node_count == 0;
    empty_database_ = fresh_database_ && opened.value().edge_count == 0;
    connection_->mark_default_open();
    info("Connected to QUOR", {{"db", "default"}});

    const auto filter_start = SteadyClock::now();
    tracker_path_ = gc::tracker_path(config_.root);
    tracker_ = gc::TrackerState::load(tracker_path_);
    generation_ = ++tracker_.generation;
    // A run that started changing the graph and never finished may have
    // left it partly replaced: only a full run makes it whole again.
    force_ = args_.force;
    if (!force_ && gc::run_marker_present(config_.root)) {
      warn("The previous analyze run did not finish: analysing every file again");
      force_ = true;
    }
    auto plan = gc::TrackerState::plan_run(tracker_, discovered_, force_);
    if (!plan.ok()) return common::fail(from_tracker(plan.error()));
    plan_ = std::move(plan).value();
    // The files the tracker did not know: the graph's folder tree (the last
    // run's) lacks them.
    for (const std::string& path : plan_.changes.changed) {
      if (!tracker_.file_mtimes.contains(gc::tracker_key(path))) added_.insert(path);
    }
    waiting_path_ = gc::WaitingFiles::path_for(config_.root);
    waiting_ = gc::WaitingFiles::load(waiting_path_);
    if (!force_) keep_waiting_files_waiting();
    add_deleted_waiting_files();
    filter_ms_ = ms_since(filter_start);
    const std::vector<std::string>& changed = plan_.changes.changed;
    info("Filtered files for analysis", {{"changed", num(changed.size())},
                                         {"skipped", num(plan_.changes.unchanged.size())},
                                         {"generation", num(generation_)}});
    if (plan_.nothing_to_do()) {
      info("All files up to date, nothing to analyze");
      return false;
    }
    // The folder tree's commit and the resolution steps work beside the
    // main connection once the analysis is committed: their connections
    // are opened now, while the server answers an open at once.
    connection_->open_spares(kSpareConnections);
    // From here on the run changes the graph; the marker stays until the
    // tracker is saved. Without a ".tessary" directory there is nowhere to
    // put it, and every run is a full one anyway.
    (void)gc::write_run_marker(config_.root);

    lists_ = config::partition_files_by_language(changed);
    // Resolution runs for the languages whose files changed or went away:
    // a deleted file can leave other files' resolved edges pointing at it.
    {
      config::FilesByLanguage gone = config::partition_files_by_language(plan_.deleted);
      for (int i = 0; i <= static_cast<int>(config::Language::Ruby); ++i) {
        const auto language = static_cast<config::Language>(i);
        if (!lists_.list_for(language)->empty() || !gone.list_for(language)->empty()) touched_.insert(language);
      }
    }
    info("Partitioned files by language",
         {{"js", num(lists_.js.size())},       {"haskell", num(lists_.haskell.size())},
          {"rust", num(lists_.rust.size())},   {"java", num(lists_.java.size())},
          {"kotlin", num(lists_.kotlin.size())}, {"python", num(lists_.python.size())},
          {"go", num(lists_.go.size())},       {"cpp", num(lists_.cpp.size())},
          {"swift", num(lists_.swift.size())}, {"objc", num(lists_.objc.size())},
          {"beam", num(lists_.beam.size())},   {"ruby", num(lists_.ruby.size())}});
    TRY(check_freshness());

    full_run_ = changed.size() == discovered_.size();
    // The module read beside the Rust step takes a connection of its own,
    // so that the ones opened for the folder tree and the step stay theirs.
    if (modules_read_beside()) connection_->open_spares(1);
    // So does a full run's compaction beside resolution: a connection
    // opened once the load is in would have the server count every record
    // it holds, while the resolution step waits for the open.
    if (full_run_) connection_->open_spares(1);
    // Armed only now, after every check that can end the run early, so a
    // stale analyzer never leaves the server in bulk-load mode.
    guard_.emplace(*connection_, env_.log);
    if (full_run_) {
      if (auto begun = connection_->client().begin_bulk_load(); !begun.ok()) {
        return common::fail(with_context("Failed to enter QUOR bulk-load mode", begun.error()));
      }
      guard_->arm();
      info("QUOR bulk-load mode armed (full analysis)", {{"files", num(changed.size())}});
    } else {
      facts_ahead_ = KeptFactsAhead::start(config_.root, touched_);
      // The steps that read kept facts start their resolvers now, which read
      // them too while the analysis goes on.
      if (facts_ahead_) facts_ahead_->start_resolvers(resolution_inputs(), ResolverSkips::process(env_.log), env_.log);
    }
    return true;
  }

  // What the resolution steps start their resolvers with.
  NativeResolutionInputs resolution_inputs() const {
    NativeResolutionInputs in;
    in.analyze = true;
    in.languages = touched_;
    in.binaries = config_.analyzers;
    in.root = config_.root;
    in.effects_db = effects_db_path(config_.root);
    in.skip_steps = parse_skip_resolve_steps(utf8_env("TESSARY_SKIP_RESOLVE_STEPS"));
    in.full_run = full_run_;
    return in;
  }

  // Files that failed because their analyzer could not start wait, instead
  // of being analysed (and failing) again on every run, until the file or
  // the programs of its language change.
  void keep_waiting_files_waiting() {
    std::map<config::Language, ProgramsCheck> checks;
    gc::ChangeSet changes;
    for (size_t i = 0; i < plan_.changes.changed.size(); ++i) {
      const std::string& path = plan_.changes.changed[i];
      const auto entry = waiting_.files.find(gc::tracker_key(path));
      const auto language = config::language_of_path(path);
      bool waits = false;
      if (entry != waiting_.files.end() && language && plan_.changes.changed_mtimes[i] == entry->second.mtime) {
        auto check = checks.find(*language);
        if (check == checks.end()) {
          check = checks.emplace(*language, check_programs(analysis_programs(*language, config_.analyzers))).first;
        }
        waits = check->second.problem && check->second.identity == entry->second.programs;
      }
      if (waits) {
        plan_.changes.unchanged.push_back(path);
      } else {
        changes.changed.push_back(path);
        changes.changed_mtimes.push_back(plan_.changes.changed_mtimes[i]);
      }
    }
    changes.unchanged = std::move(plan_.changes.unchanged);
    plan_.changes = std::move(changes);
  }

  // Waiting files are not in the tracker, so its deleted files miss them.
  void add_deleted_waiting_files() {
    if (waiting_.files.empty()) return;
    std::unordered_set<std::string> present;
    for (const std::string& path : discovered_) present.insert(gc::tracker_key(path));
    for (const auto& [key, entry] : waiting_.files) {
      if (!present.contains(key)) plan_.deleted.push_back(key);
    }
  }

  Status check_freshness() const {
    for (const FreshnessRow& row : freshness_rows()) {
      if ((lists_.*row.list).empty()) continue;
      for (const Binary program : row.programs) {
        if (auto stale = source_hash::verify_binary((config_.analyzers.*program)(), config_.root, env_.log)) {
          return common::fail(Error(*stale));
        }
      }
    }
    return {};
  }

  // The analysis tasks and the batch committer.
  Status analyse() {
    analysis_start_ = SteadyClock::now();
    root_text_ = config::to_utf8_lossy(config_.root);
    effects_db_ = effects_db_path(config_.root);
    identity_ = project_identity(config_);

    DispatchInputs inputs;
    inputs.files = lists_;
    fail_unstartable_languages(inputs);
    fail_names_that_are_not_utf8(inputs);
    inputs.binaries = config_.analyzers;
    inputs.jobs = static_cast<size_t>(args_.jobs);
    inputs.max_file_bytes = config_.max_file_size_kb * 1024;
    inputs.max_ast_bytes = config_.max_ast_size_kb * 1024;
    inputs.front_ends = env_.front_ends;
    if (!lists_.cpp.empty() && inputs.front_ends.parse_cpp) {
      if (auto commands = find_compile_commands(config_.root, env_.log)) {
        cpp_parser::install_cpp_front_end(inputs.front_ends, std::move(commands));
      } else {
        // No compilation database: the project's own folders as include paths.
        cpp_parser::install_default_compile_args(inputs.front_ends,
                                                 cpp_parser::default_compile_args(config_.root, discovered_));
      }
      // The limit each file's tree is built within is the frame's room less
      // the request's other bytes, which hold the path: the header groups
      // are parsed within the smallest, so that every tree they give fits
      // the limit of its file.
      uint64_t tree_limit = std::numeric_limits<uint64_t>::max();
      for (const std::string& path : inputs.files.cpp) {
        tree_limit = std::min(tree_limit, analyzer::cpp_tree_limit(
                                              inputs.max_ast_bytes, analyzer::RoadSettings{}.max_frame_size,
                                              analyzer::ast_request(config::to_utf8_lossy(path), "").size()));
      }
      // The files are parsed in the order that lets the fewest wait for a
      // shared header and ends with the shortest.
      inputs.files.cpp = cpp_parser::share_headers(inputs.front_ends, inputs.files.cpp, inputs.jobs, tree_limit);
    }
    inputs.log = env_.log;
    std::atomic<uint64_t> blocked_sends{0};
    auto [tasks, receiver] = AnalysisTasks::start(std::move(inputs), blocked_sends);

    BatchContext context{root_text_, identity_, generation_, discovered_.size(), env_.log};
    // The program's log sink takes events from any thread.
    context.prepare_threads = static_cast<size_t>(std::min<unsigned long long>(args_.jobs, 8));
    if (context.prepare_threads > 1) context.crew = std::make_shared<PrepareCrew>(context.prepare_threads - 1);
    // A full run's Kotlin, JVM, C/C++ and JS/TS steps read back what this
    // analysis commits: it is kept as each batch is committed (the JVM steps
    // run only with Kotlin files, the C/C++ step with C/C++ files, and the
    // JS/TS step reads every node of its files).
    if (full_run_ && (!lists_.kotlin.empty() || !lists_.cpp.empty() || !lists_.js.empty())) {
      committed_ = std::make_shared<plugin::CommittedNodes>(
          committed_stream_types(!lists_.kotlin.empty(), !lists_.cpp.empty()), !lists_.js.empty());
    }
    // The Rust step's facts too, in their request form as they come.
    if (full_run_ && !lists_.rust.empty()) {
      plugin::StreamSelection selection = rust_stream_selection();
      selection.project = identity_;
      rust_facts_ = std::make_shared<plugin::CommittedFacts>(std::vector<config::Language>{config::Language::Rust},
                                                             std::move(selection));
    }
    quor::QuorClient& client = connection_->client();
    // A batch is prepared while the one before it is being committed, and
    // its request written while the server still commits that one: the
    // run's connection takes at most two commit requests at a time, their
    // replies read in order.
    const PipelinedCommitFn stage = [&](uint64_t files_done,
                                        std::vector<analyzer::FileAnalysisResult>& batch) -> Result<BatchSend> {
      // The records are encoded as they are prepared, on the crew's threads.
      quor::EncodedRecords encoded;
      auto prepared = std::make_shared<const PreparedBatch>(prepare_analysis_batch(context, files_done, batch, &encoded));
      auto send = std::make_shared<AnalysisBatchSend>(context, client, std::move(prepared), std::move(encoded));
      return BatchSend{[send] { return send->transmit(); },
                       [this, send]() -> Result<BatchCounts> {
                         TRY_ASSIGN(BatchCounts sent, send->complete());
                         // Only what was committed is kept; the keeper reads it on a thread
                         // of its own, so the next batch's send does not wait for that.
                         const std::shared_ptr<const PreparedBatch>& prepared = send->prepared();
                         if (committed_ && sent.nodes != 0) {
                           committed_->add(std::shared_ptr<const std::vector<quor::WireNode>>(prepared, &prepared->nodes));
                         }
                         if (rust_facts_ && sent.nodes != 0) {
                           rust_facts_->add(std::shared_ptr<const std::vector<quor::WireNode>>(prepared, &prepared->nodes));
                         }
                         return sent;
                       },
                       send->complete_writes()};
    };
    auto totals = run_pipelined_batch_committer(receiver, stage, perf(), blocked_sends, env_.log);
    // On failure the receiver is closed: the tasks' next sends fail and they end.
    receiver.close();
    tasks.join();
    if (!totals.ok()) return common::fail(std::move(totals).error());
    totals_ = std::move(totals).value();
    dispatched_ = std::unordered_set<std::string>(tasks.dispatched_files().begin(), tasks.dispatched_files().end());
    return {};
  }

  // A language whose analyzer programs cannot start (missing, not
  // executable) fails each of its files with an error and an ISSUE node; the
  // files wait for their programs (see keep_waiting_files_waiting).
  void fail_unstartable_languages(DispatchInputs& inputs) {
    for (int i = 0; i <= static_cast<int>(config::Language::Ruby); ++i) {
      const auto language = static_cast<config::Language>(i);
      std::vector<std::string>* files = inputs.files.list_for(language);
      if (files == nullptr || files->empty()) continue;
      const ProgramsCheck check = check_programs(analysis_programs(language, config_.analyzers));
      if (!check.problem) continue;
      for (const std::string& path : *files) {
        analyzer::FileAnalysisResult result;
        result.path = path;
        const std::string path_text = config::to_utf8_lossy(path);
        analyzer::record_failure(result, path_text,
                                 fmt::format("{} analyzer cannot start for {}: {}", language_word(language), path_text,
                                             *check.problem));
        inputs.prefailed.push_back(std::move(result));
        unstarted_[path] = check.identity;
      }
      files->clear();
    }
  }

  // A name that is not valid UTF-8 has no language and no analysis: say so,
  // with an error and an ISSUE node, instead of leaving a bare FILE node.
  void fail_names_that_are_not_utf8(DispatchInputs& inputs) {
    for (const std::string& path : plan_.changes.changed) {
      // Only the name decides the language (folders may be named anyhow).
      const size_t slash = path.rfind('/');
      if (config::is_valid_utf8(slash == std::string::npos ? path : std::string_view(path).substr(slash + 1))) {
        continue;
      }
      analyzer::FileAnalysisResult result;
      result.path = path;
      const std::string path_text = config::to_utf8_lossy(path);
      analyzer::record_failure(result, path_text,
                               fmt::format("File name is not valid UTF-8, not analysed: {}", path_text));
      inputs.prefailed.push_back(std::move(result));
    }
  }

  // What the directory structure's commit came to: the warning of a
  // failure, or the counts of what went in.
  struct DirectoryCommit {
    std::optional<std::pair<std::string, std::string>> failure;  // message, error
    size_t nodes = 0;
    size_t edges = 0;
    uint64_t ms = 0;
    // Made with the records on the commit's own thread: the whole tree's
    // digest (none when the tree has no folder or file, and nothing went
    // in), and whether the graph held the tree already (nothing was sent).
    std::optional<uint64_t> digest;
    bool no_tree = false;
    bool unchanged = false;
  };

  static DirectoryCommit commit_structure(quor::QuorClient& client, const DirectoryStructure& structure,
                                          SteadyClock::time_point start) {
    DirectoryCommit out;
    auto committed = client.commit_batch(structure.changed_files, structure.nodes, structure.edges, false);
    if (!committed.ok()) {
      out.failure.emplace("Failed to commit directory structure (non-fatal)", committed.error().message());
      return out;
    }
    out.nodes = structure.nodes.size();
    out.edges = structure.edges.size();
    out.ms = ms_since(start);
    return out;
  }

  // What the folder tree's records are made from, copied out of the run so
  // that they can be made on a thread of their own while the run goes on
  // (or ends early).
  struct TreeInputs {
    std::vector<std::string> discovered;    // root-relative
    std::vector<std::string> changed;       // root-relative
    std::vector<std::string> deleted;       // root-relative
    std::unordered_set<std::string> added;  // root-relative
    std::optional<uint64_t> kept_digest;    // of the tree the graph holds, when known and used
  };

  TreeInputs tree_inputs() const {
    TreeInputs in;
    const auto relative = [&](const std::string& path) { return relative_to_root(path, config_.root); };
    in.discovered.reserve(discovered_.size());
    for (const std::string& path : discovered_) in.discovered.push_back(relative(path));
    for (const std::string& path : plan_.changes.changed) in.changed.push_back(relative(path));
    for (const std::string& path : plan_.deleted) in.deleted.push_back(relative(path));
    for (const std::string& path : added_) in.added.insert(relative(path));
    // A full or forced run, or a fresh database, sends the whole tree.
    if (!force_ && !full_run_ && !fresh_database_) in.kept_digest = kept_tree_digest();
    return in;
  }

  // The records of the tree that go in, with the whole tree's digest: none
  // when the tree has no folder or file; else the whole tree, or only what
  // this run changes in the one the graph holds (tree_part).
  struct TreeRecords {
    std::shared_ptr<const DirectoryStructure> sent;
    std::optional<uint64_t> digest;
  };

  static TreeRecords tree_records(const TreeInputs& in, std::shared_ptr<const DirectoryStructure> whole) {
    TreeRecords out;
    if (whole->nodes.empty()) return out;
    out.digest = directory_structure_digest(*whole);
    out.sent = std::move(whole);
    // When the graph holds a known tree (the last finished run left it),
    // only what this run changes in it goes in: the whole tree names every
    // folder as a changed file, which costs the server a pass over every
    // node beside the resolution step, and every record it rewrites is a
    // change the rule packs look at again.
    if (auto part = tree_part(in, *out.sent, *out.digest)) {
      out.sent = std::make_shared<const DirectoryStructure>(std::move(*part));
    }
    return out;
  }

  static bool sends_nothing(const DirectoryStructure& part) { return part.nodes.empty() && part.changed_files.empty(); }

  static std::shared_ptr<const DirectoryStructure> whole_tree(const TreeInputs& in) {
    return std::make_shared<const DirectoryStructure>(build_directory_structure(in.discovered));
  }

  // The folder tree goes in on a connection of its own while resolution
  // runs: no resolver reads its DIRECTORY and FILE nodes, and its commit
  // names every folder as a changed file, which makes it slow on the server
  // for its size. Its records are made on that thread too: the tree is
  // built once, and twice in a run that added or deleted files
  // (tree_part), which the resolution steps need not wait for. It is in
  // before anything that may read it (the user plugins, the rule packs):
  // finish_directory_structure. Without a second connection it is
  // committed on the run's own, at once.
  void commit_directory_structure() {
    const auto start = SteadyClock::now();
    auto in = std::make_shared<const TreeInputs>(tree_inputs());
    // Its FILE nodes are among a JS/TS file's nodes once it is in: the
    // keeper knows them for the files resolution reads meanwhile (it keeps
    // no other of them), so they are made before resolution starts.
    if (committed_ && !lists_.js.empty()) {
      std::shared_ptr<const DirectoryStructure> whole = whole_tree(*in);
      if (whole->nodes.empty()) return;
      committed_->add(std::shared_ptr<const std::vector<quor::WireNode>>(whole, &whole->nodes));
      commit_tree_records(start, tree_records(*in, std::move(whole)));
      return;
    }
    if (auto beside = connection_->another(); beside.ok()) {
      auto client = std::make_shared<quor::QuorClient>(std::move(beside).value());
      try {
        directories_ = std::async(std::launch::async, [client, in, start] {
          const TreeRecords records = tree_records(*in, whole_tree(*in));
          DirectoryCommit done;
          if (!records.sent) {
            done.no_tree = true;
          } else if (sends_nothing(*records.sent)) {
            done.unchanged = true;
          } else {
            done = commit_structure(*client, *records.sent, start);
          }
          done.digest = records.digest;
          return done;
        }).share();
        return;
      } catch (const std::system_error&) {
        // No thread to be had: the tree goes in on the run's connection.
      }
    }
    commit_tree_records(start, tree_records(*in, whole_tree(*in)));
  }

  // The tree's records committed on a connection of their own when one
  // opens, else on the run's, at once.
  void commit_tree_records(SteadyClock::time_point start, TreeRecords records) {
    if (!records.sent) return;
    tree_digest_ = records.digest;
    if (sends_nothing(*records.sent)) {
      tree_in_graph_ = true;
      return;
    }
    std::shared_ptr<const DirectoryStructure> structure = std::move(records.sent);
    if (auto beside = connection_->another(); beside.ok()) {
      auto client = std::make_shared<quor::QuorClient>(std::move(beside).value());
      directories_ = std::async(std::launch::async, [client, structure, start] {
        return commit_structure(*client, *structure, start);
      }).share();
      return;
    }
    auto client = this->client();
    if (!client.ok()) {
      warn("Failed to commit directory structure (non-fatal)", {{"error", client.error().display()}});
      return;
    }
    report_directory_structure(commit_structure(*client.value(), *structure, start));
  }

  // In a run of a few changed files whose one resolution step is the Rust
  // one, nothing reads the module index before the step ends: the step
  // commits edges only (no MODULE node changes meanwhile), and whether
  // another project's modules are in the database decides nothing in such
  // a run (NativeResolutionInputs::sole_project, taken as false until it is
  // known). The MODULE nodes (a quarter of a second's read in a large
  // project) are then read beside the step on a connection of their own.
  bool modules_read_beside() const {
    return !full_run_ && touched_ == std::set<config::Language>{config::Language::Rust};
  }

  // What of `whole` (of digest `digest`) goes in when the graph holds the
  // tree the last finished run left: only what this run's file commits took
  // away when it is this very tree; when files were added or deleted since,
  // and the graph holds the tree of the files it had then (the discovered
  // ones but the added ones, and the deleted ones), only the difference
  // (tree_change): a delete sends its folder again, not the whole tree.
  // Nothing when the graph's tree is not known.
  static std::optional<DirectoryStructure> tree_part(const TreeInputs& in, const DirectoryStructure& whole,
                                                     uint64_t digest) {
    if (!in.kept_digest) return std::nullopt;
    std::vector<std::string> files = in.changed;
    if (*in.kept_digest == digest) return file_part(whole, files);
    if (in.deleted.empty() && in.added.empty()) return std::nullopt;
    std::vector<std::string> held;
    held.reserve(in.discovered.size() + in.deleted.size());
    for (const std::string& path : in.discovered) {
      if (!in.added.contains(path)) held.push_back(path);
    }
    for (const std::string& path : in.deleted) {
      held.push_back(path);
      files.push_back(path);
    }
    const DirectoryStructure before = build_directory_structure(held);
    if (directory_structure_digest(before) != *in.kept_digest) return std::nullopt;
    return tree_change(before, whole, files);
  }

  // Starts the read beside the step; false when no connection opens (the
  // caller reads them).
  bool read_modules_beside() {
    auto beside = connection_->another();
    if (!beside.ok()) return false;
    auto client = std::make_shared<quor::QuorClient>(std::move(beside).value());
    try {
      module_read_ = std::async(std::launch::async, [client, project = identity_] {
        const auto start = SteadyClock::now();
        ModuleRead read;
        read.index = load_module_index(*client, project, &read.other_projects, nullptr, &read.ok);
        read.ms = ms_since(start);
        return read;
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // The read beside the step taken in; one that failed (an empty index
  // would file every import as unresolved) is made again on the run's own
  // connection.
  void finish_module_read() {
    if (!module_read_.valid()) return;
    ModuleRead read = module_read_.get();
    if (!read.ok) {
      auto client = this->client();
      if (client.ok()) {
        const auto start = SteadyClock::now();
        read.index = load_module_index(*client.value(), identity_, &read.other_projects);
        read.ms = ms_since(start);
      }
    }
    module_index_ = std::move(read.index);
    other_projects_ = read.other_projects;
    profile_module_index(read.ms);
  }

  void profile_module_index(uint64_t ms) {
    profile(perf(), "module_index_loaded", {{"modules", num(module_index_.size())}, {"duration_ms", num(ms)}});
  }

  void finish_directory_structure() {
    if (!directories_.valid()) return;
    const DirectoryCommit done = directories_.get();
    if (done.no_tree) return;
    if (done.digest) tree_digest_ = done.digest;
    if (done.unchanged) {
      tree_in_graph_ = true;
      return;
    }
    report_directory_structure(done);
  }

  void report_directory_structure(const DirectoryCommit& done) {
    if (done.failure) {
      warn(done.failure->first, {{"error", done.failure->second}});
      return;
    }
    tree_in_graph_ = true;
    profile(perf(), "directory_structure_committed",
            {{"nodes", num(done.nodes)}, {"edges", num(done.edges)}, {"duration_ms", num(done.ms)}});
    info("Directory/file structure committed",
         {{"dir_nodes", num(done.nodes)}, {"dir_edges", num(done.edges)}, {"duration_ms", num(done.ms)}});
  }

  // The digest the last finished run kept; none when it kept none.
  std::optional<uint64_t> kept_tree_digest() const {
    const std::optional<std::string> text = gc::read_state_file(folder_tree_digest_path(config_.root));
    if (!text) return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
  }

  // Kept only for a tree now in the graph: after a failed commit of it the
  // next run commits it whole.
  void keep_tree_digest() const {
    const std::string path = folder_tree_digest_path(config_.root);
    if (tree_in_graph_ && tree_digest_) {
      if (auto written = gc::write_state_file(path, fmt::format("{:x}", *tree_digest_)); !written.ok()) {
        warn(fmt::format("Failed to save {}: {}", path, written.error()));
      } else {
        return;
      }
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }

  // Removes deleted files' data and records the analysed files' times in
  // the tracker (saved at the end of a successful run).
  Status remove_deleted_files_and_record_times() {
    if (!plan_.deleted.empty()) {
      info("Cleaning up deleted files", {{"count", num(plan_.deleted.size())}});
      for (const std::string& path : plan_.deleted) {
        const std::vector<std::string> changed = {relative_to_root(path, config_.root)};
        TRY_ASSIGN(quor::QuorClient * client, this->client());
        if (auto removed = client->commit_batch(changed, {}, {}, false); !removed.ok()) {
          return common::fail(from_client(removed.error()));
        }
      }
      tracker_.forget(plan_.deleted);
      for (const std::string& key : plan_.deleted) waiting_.files.erase(key);
    }

    // A file handed to an analysis task is recorded only when its result
    // was committed; one whose task gave up is analysed again next run.
    const std::unordered_set<std::string> committed(totals_.committed_paths.begin(), totals_.committed_paths.end());
    // A file whose analyzer could not start is not analysed: it waits.
    gc::ChangeSet settled;
    for (size_t i = 0; i < plan_.changes.changed.size(); ++i) {
      const std::string& path = plan_.changes.changed[i];
      if (dispatched_.count(path) != 0 && committed.count(path) == 0) continue;
      const std::string key = gc::tracker_key(path);
      if (const auto unstarted = unstarted_.find(path); unstarted != unstarted_.end()) {
        std::optional<gc::Mtime> mtime = plan_.changes.changed_mtimes[i];
        if (!mtime) {
          auto read = gc::read_mtime(path);
          if (read.ok()) mtime = read.value();
        }
        tracker_.forget({key});
        if (mtime) waiting_.files[key] = gc::WaitingFile{*mtime, unstarted->second};
        continue;
      }
      waiting_.files.erase(key);
      settled.changed.push_back(path);
      settled.changed_mtimes.push_back(plan_.changes.changed_mtimes[i]);
    }
    if (auto recorded = gc::record_mtimes(tracker_, settled); !recorded.ok()) {
      return common::fail(from_tracker(recorded.error()));
    }
    analysis_ms_ = ms_since(analysis_start_);
    return {};
  }

  Status resolve() {
    const auto start = SteadyClock::now();
    profile(perf(), "resolve_start");
    // The analysis batches were committed with deferred indexing: bring
    // the indexes up to date before resolution reads this run's data.
    {
      TRY_ASSIGN(quor::QuorClient * client, this->client());
      if (auto rebuilt = client->rebuild_indexes(); !rebuilt.ok()) {
        return common::fail(with_context("Failed to rebuild indexes before resolution", rebuilt.error()));
      }
      profile(perf(), "indexes_rebuilt", {{"duration_ms", num(ms_since(start))}});
      const auto modules_start = SteadyClock::now();
      // The MODULE nodes are kept for the JS/TS step only.
      const bool js = touched_.count(config::Language::JsTs) != 0;
      if (!modules_read_beside() || !read_modules_beside()) {
        module_index_ = load_module_index(*client, identity_, &other_projects_, js ? &modules_ : nullptr);
        profile_module_index(ms_since(modules_start));
      }
    }
    commit_directory_structure();
    start_early_compaction();
    NativeResolutionInputs native = resolution_inputs();
    // The path the analysis's plugins were given (a resolver started ahead
    // with another is not taken).
    native.effects_db = effects_db_;
    native.generation = generation_;
    native.packages = packages_;
    native.profile = perf();
    native.fresh_database = empty_database_;
    native.project = identity_;
    native.sole_project = !other_projects_;
    native.closing = &closing_pools_;
    native.committed = committed_.get();
    // Another project's nodes would refuse every type of them.
    if (other_projects_) rust_facts_.reset();
    native.rust_facts = rust_facts_.get();
    native.facts_ahead = facts_ahead_.get();
    if (modules_) native.modules = &*modules_;
    for (const std::string& path : plan_.changes.changed) {
      native.changed_files.push_back(relative_to_root(path, config_.root));
    }
    for (const std::string& path : plan_.deleted) native.changed_files.push_back(relative_to_root(path, config_.root));
    const Status native_done = run_native_resolution(*connection_, native, ResolverSkips::process(env_.log), env_,
                                                     import_edges_);
    finish_module_read();
    facts_ahead_.reset();
    modules_.reset();
    // The kept nodes are freed on a thread of their own while the run goes
    // on: tens of thousands of records, whose freeing the steps after
    // resolution need not wait for.
    if (committed_) {
      try {
        closing_pools_.push_back(
            std::async(std::launch::async, [kept = std::move(committed_)]() mutable { kept.reset(); }));
      } catch (const std::system_error&) {
        // No thread to be had: they went with the task that could not start.
      }
    }
    rust_facts_.reset();
    finish_directory_structure();
    TRY(native_done);
    TRY(resolve_ruby());
    TRY(run_plugins());
    resolve_ms_ = ms_since(start);
    return commit_workspace_packages();
  }

  Status run_plugins() {
    plugin::UserPluginSetup setup;
    setup.resolver_program = config_.analyzers.js_resolve_binary();
    setup.effects_db = effects_db_;
    setup.socket_path = socket_;
    setup.generation = generation_;
    TRY_ASSIGN(quor::QuorClient * client, this->client());
    return plugin::run_user_plugins(config_.plugins, setup, *client, env_.log);
  }

  Status resolve_ruby() {
    if (touched_.count(config::Language::Ruby) == 0) return {};
    const auto start = SteadyClock::now();
    profile(perf(), "ruby_resolve_start");
    TRY_ASSIGN(quor::QuorClient * client, this->client());
    auto edges = ruby_resolver::resolve_ruby_imports(*client, env_.log, identity_);
    if (!edges.ok()) {
      warn(fmt::format("Ruby resolution failed: {}", edges.error().message()));
      return {};
    }
    for (const quor::WireEdge& edge : edges.value()) import_edges_.emplace_back(edge.src, edge.dst);
    // The edges replace the previous run's as a whole (also by none), so
    // edges that an edit or a deletion made wrong do not stay behind.
    {
      const plugin::Producer producer(kRubyResolutionSource, identity_);
      const std::string edge_file = plugin::edge_file_of(producer);
      plugin::place_edges_under(edges.value(), edge_file);
      std::vector<std::string> changed = {edge_file};
      TRY_ASSIGN(client, this->client());
      // A full run emits the whole output: the edge file of the runs before
      // files were scoped to projects goes too, unless another project's
      // edges may be there.
      const std::string unscoped = plugin::edge_file_of(producer.unscoped());
      if (full_run_ && unscoped != edge_file && !other_projects_) changed.push_back(unscoped);
      if (auto committed = client->commit_batch(changed, {}, edges.value(), true); !committed.ok()) {
        return common::fail(with_context("Failed to commit Ruby resolution edges", committed.error()));
      }
    }
    const std::string ms = num(ms_since(start));
    const std::string count = num(edges.value().size());
    profile(perf(), "ruby_resolve_complete", {{"edges", count}, {"duration_ms", ms}});
    info("Ruby resolution complete", {{"edges", count}, {"duration_ms", ms}});
    return {};
  }

  Status commit_workspace_packages() {
    if (packages_.empty()) return {};
    std::vector<quor::WireNode> nodes = analyzer::emit_workspace_package_nodes(packages_, identity_);
    for (quor::WireNode& node : nodes) gc::stamp_metadata(node.metadata, generation_, "workspace-packages");
    TRY_ASSIGN(quor::QuorClient * client, this->client());
    if (auto committed = client->commit_batch({}, nodes, {}, true); !committed.ok()) {
      return common::fail(with_context("Failed to commit WORKSPACE_PACKAGE facts", committed.error()));
    }
    info("WORKSPACE_PACKAGE facts committed", {{"count", num(nodes.size())}});
    return {};
  }

  // A full run's packs read a store merged into one level 1 per shard. The
  // merge of what analysis loaded runs on the server while the resolvers
  // work out their edges (the server has nothing else to do meanwhile, and
  // its reads go on beside the merge), after the folder tree's commit, so
  // that the compaction before the packs finds only the resolvers' edges in
  // level 0 and rewrites the edges alone. A failed or missing early
  // compaction costs nothing but time: that compaction then merges it all.
  void start_early_compaction() {
    if (!full_run_) return;
    auto beside = connection_->another();
    if (!beside.ok()) return;
    auto client = std::make_shared<quor::QuorClient>(std::move(beside).value());
    try {
      early_compaction_ =
          std::async(std::launch::async, [client, tree = directories_]() -> std::optional<std::string> {
            if (tree.valid()) tree.wait();
            if (auto compacted = client->compact(); !compacted.ok()) return compacted.error().message();
            return std::nullopt;
          });
    } catch (const std::system_error&) {
      // No thread to be had: the compaction before the packs merges it all.
    }
  }

  void finish_early_compaction() {
    if (!early_compaction_.valid()) return;
    const auto start = SteadyClock::now();
    const std::optional<std::string> failure = early_compaction_.get();
    if (failure) warn("Compaction beside resolution failed", {{"error", *failure}});
    profile(perf(), "early_compaction_complete",
            {{"ok", failure ? "false" : "true"}, {"wait_ms", num(ms_since(start))}});
  }

  Status run_rule_packs() {
    finish_early_compaction();
    const auto start = SteadyClock::now();
    TRY(prepare_rule_pack_reads(*connection_, full_run_, env_.log));
    profile(perf(), "depends_on_start",
            {{"imports_from_edges", num(import_edges_.size())}, {"prepare_ms", num(ms_since(start))}});
    TRY(materialize_rule_packs(*connection_, perf(), import_edges_.size(), env_.log));
    depends_on_ms_ = ms_since(start);
    return {};
  }

  Status run_diagnostics() {
    const auto start = SteadyClock::now();
    profile(perf(), "diagnostics_start");
    DiagnosticsInputs inputs;
    for (const auto& [file, id] : module_index_) inputs.module_files.insert(file);
    inputs.project = identity_;
    inputs.generation = generation_;
    inputs.other_projects = other_projects_;
    inputs.fresh_database = fresh_database_;
    inputs.incremental = !full_run_;
    inputs.state_path = diagnostics_state_path(config_.root);
    TRY(run_unresolved_diagnostics(*connection_, inputs, env_.log));
    diagnostics_ms_ = ms_since(start);
    profile(perf(), "diagnostics_complete", {{"duration_ms", num(diagnostics_ms_)}});
    return {};
  }

  Status finish() {
    if (full_run_) {
      const auto end_start = SteadyClock::now();
      TRY_ASSIGN(quor::QuorClient * client, this->client());
      if (auto ended = client->end_bulk_load(); !ended.ok()) {
        return common::fail(with_context("Failed to leave QUOR bulk-load mode (durable barrier)", ended.error()));
      }
      guard_->disarm();
      profile(perf(), "bulk_load_ended", {{"duration_ms", num(ms_since(end_start))}});
      info("QUOR bulk-load barrier complete (state durable)");
    }
    const auto compact_start = SteadyClock::now();
    profile(perf(), "compact_start", {{"analysis_nodes", num(totals_.nodes)}, {"analysis_edges", num(totals_.edges)}});
    {
      TRY_ASSIGN(quor::QuorClient * client, this->client());
      // No compaction here: a full run's load ended with its own, which
      // leaves a level 0 small beside its shard's level 1 (the diagnostics'
      // issue nodes) where it is, and one here would merge those shards
      // whole after all. The rebuild flushes what the server still buffers
      // of an incremental run's commits; after a full run it finds nothing
      // left (the load's end flushed and built the indexes) and costs one
      // round trip.
      if (!full_run_) {
        info("Incremental analysis — skipping compaction, rebuilding indexes only",
             {{"changed", num(plan_.changes.changed.size())}, {"total", num(discovered_.size())}});
      }
      if (auto rebuilt = client->rebuild_indexes(); !rebuilt.ok()) {
        return common::fail(with_context("Failed to rebuild indexes", rebuilt.error()));
      }
    }
    const uint64_t compact_ms = ms_since(compact_start);
    profile(perf(), "compact_complete", {{"duration_ms", num(compact_ms)}, {"incremental", full_run_ ? "false" : "true"}});

    const CommitSummary& s = totals_.summary;
    const std::vector<analyzer::PhaseMetric> rows = {
        {"discovery", "duration_ms", discovery_ms_, "ms"},
        {"filter", "duration_ms", filter_ms_, "ms"},
        {"analysis", "duration_ms", analysis_ms_, "ms"},
        {"analysis", "total_nodes", totals_.nodes, "count"},
        {"analysis", "total_edges", totals_.edges, "count"},
        {"analysis", "total_files", plan_.changes.changed.size(), "count"},
        {"quor_commit", "total_ms", s.total_ms, "ms"},
        {"quor_commit", "p50_ms", s.p50_ms, "ms"},
        {"quor_commit", "p95_ms", s.p95_ms, "ms"},
        {"quor_commit", "p99_ms", s.p99_ms, "ms"},
        {"quor_commit", "batches", s.batches, "count"},
        {"resolve", "duration_ms", resolve_ms_, "ms"},
        {"diagnostics", "duration_ms", diagnostics_ms_, "ms"},
        {"depends_on", "duration_ms", depends_on_ms_, "ms"},
        {"compact", "duration_ms", compact_ms, "ms"},
    };
    {
      TRY_ASSIGN(quor::QuorClient * client, this->client());
      TRY_ASSIGN(const size_t metric_nodes, commit_phase_metrics(*client, rows, identity_, generation_));
      if (metric_nodes > 0) info("Phase metrics committed", {{"nodes", num(metric_nodes)}});
    }

    // Only a run that got this far has put everything it recorded into the
    // graph, so only now may the tracker call those files done.
    if (auto saved = gc::TrackerState::save(tracker_, tracker_path_); !saved.ok()) {
      warn(fmt::format("Failed to save generation tracker: {}", saved.error().to_string()));
    } else {
      if (auto saved_waiting = gc::WaitingFiles::save(waiting_, waiting_path_); !saved_waiting.ok()) {
        warn(fmt::format("Failed to save {}: {}", waiting_path_, saved_waiting.error()));
      }
      keep_tree_digest();
      if (auto cleared = gc::clear_run_marker(config_.root); !cleared.ok()) {
        warn(fmt::format("Failed to remove {}: {}", gc::run_marker_path(config_.root), cleared.error()));
      }
    }

    profile(perf(), "phase_summary", {{"discovery_ms", num(discovery_ms_)},
                                      {"filter_ms", num(filter_ms_)},
                                      {"analysis_ms", num(analysis_ms_)},
                                      {"quor_commit_ms", num(s.total_ms)},
                                      {"quor_commit_wall_ms", num(s.wall_ms)},
                                      {"resolve_ms", num(resolve_ms_)},
                                      {"diagnostics_ms", num(diagnostics_ms_)},
                                      {"depends_on_ms", num(depends_on_ms_)},
                                      {"compact_ms", num(compact_ms)},
                                      {"total_ms", num(ms_since(run_start_))}});
    env_.out(fmt::format(
        "Analyzed {} files ({} JS, {} Haskell, {} Rust, {} Java, {} Kotlin, {} Python, {} Go, {} C/C++, {} BEAM, {} "
        "skipped): {} nodes, {} edges, {} errors\n",
        plan_.changes.changed.size(), lists_.js.size(), lists_.haskell.size(), lists_.rust.size(), lists_.java.size(),
        lists_.kotlin.size(), lists_.python.size(), lists_.go.size(), lists_.cpp.size(), lists_.beam.size(),
        plan_.changes.unchanged.size(), totals_.nodes, totals_.edges, totals_.errors));
    profile(perf(), "analysis_complete_final", {{"files", num(plan_.changes.changed.size())},
                                                {"nodes", num(totals_.nodes)},
                                                {"edges", num(totals_.edges)},
                                                {"errors", num(totals_.errors)}});
    return {};
  }

  const cli::Analyze& args_;
  const RunEnv& env_;
  config::AnalyzerConfig config_;
  std::string socket_;
  std::vector<config::WorkspacePackage> packages_;
  std::unique_ptr<PerfLog> profile_;
  std::vector<std::string> discovered_;
  // The guard is declared after the connection so that it goes first and
  // can still use the connection to end bulk-load mode.
  std::optional<RunConnection> connection_;
  bool fresh_database_ = false;  // no node in the database when the run began
  bool empty_database_ = false;  // nor any edge
  std::optional<BulkLoadGuard> guard_;
  // The directory structure's commit while it runs beside resolution:
  // declared after the guard, so that a run ended early waits for it before
  // the guard ends bulk-load mode.
  std::shared_future<DirectoryCommit> directories_;
  // A full run's compaction of what analysis loaded, on a connection of its
  // own while the resolvers work (start_early_compaction); its error, if
  // any. Declared after the guard and the tree's commit for the same reason.
  std::future<std::optional<std::string>> early_compaction_;
  std::optional<uint64_t> tree_digest_;  // of this run's whole folder tree
  std::unordered_set<std::string> added_;  // changed files the tracker did not know
  bool tree_in_graph_ = false;           // that tree is in the graph now
  std::string tracker_path_;
  gc::TrackerState tracker_;
  uint64_t generation_ = 0;
  gc::RunPlan plan_;
  bool force_ = false;
  std::string waiting_path_;
  gc::WaitingFiles waiting_;
  // Files whose analyzer could not start -> the identity of its programs.
  std::map<std::string, std::string> unstarted_;
  bool full_run_ = false;
  // The nodes the analysis committed, for the JVM and C/C++ resolution
  // steps (a full run with Kotlin or C/C++ files); dropped once they are
  // resolved.
  std::shared_ptr<plugin::CommittedNodes> committed_;
  // The Rust step's facts of a full run, as the analysis committed them;
  // the step takes them.
  std::shared_ptr<plugin::CommittedFacts> rust_facts_;
  // The kept resolver facts read while the analysis goes on (an incremental
  // run), until resolution takes them.
  std::unique_ptr<KeptFactsAhead> facts_ahead_;
  config::FilesByLanguage lists_;
  std::set<config::Language> touched_;  // languages with changed or deleted files
  std::string root_text_;
  std::string identity_;
  std::optional<std::string> effects_db_;
  CommitterTotals totals_;
  std::unordered_set<std::string> dispatched_;
  std::map<std::string, std::string> module_index_;
  // The MODULE nodes module_index_ was made of, until resolution has read them.
  std::optional<std::vector<quor::WireNode>> modules_;
  bool other_projects_ = true;  // whether the module index names another project
  // The module index read beside the Rust step (read_modules_beside).
  struct ModuleRead {
    std::map<std::string, std::string> index;
    bool other_projects = true;
    bool ok = false;  // whether the MODULE nodes were read
    uint64_t ms = 0;
  };
  std::future<ModuleRead> module_read_;
  ImportEdges import_edges_;
  SteadyClock::time_point run_start_;
  SteadyClock::time_point analysis_start_;
  // Resolver pools ending while the run goes on (NativeResolutionInputs::
  // closing) and the kept nodes being freed: destroyed before the members
  // above, each waiting for its task's end.
  std::vector<std::future<void>> closing_pools_;
  uint64_t discovery_ms_ = 0;
  uint64_t filter_ms_ = 0;
  uint64_t analysis_ms_ = 0;
  uint64_t resolve_ms_ = 0;
  uint64_t depends_on_ms_ = 0;
  uint64_t diagnostics_ms_ = 0;
};

}  // namespace

Status run_analyze(const cli::Analyze& args, const RunEnv& env) { return AnalyzeRun(args, env).run(); }

}  // namespace tessary::pipeline
