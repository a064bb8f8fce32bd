#include "pipeline/native_resolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/path_text.h"
#include "config/workspace.h"
#include "gc/state_file.h"
#include "pipeline/log_output.h"
#include "pipeline/phase_clock.h"
#include "plugin/node_stream.h"
#include "plugin/per_file_resolve.h"
#include "plugin/plugin_output.h"
#include "plugin/resolve_protocol.h"
#include "plugin/stream_index.h"
#include "process_pool/process_pool.h"
#include "quor/msgpack_reader.h"

namespace tessary::pipeline {

namespace {

using config::Language;
using Binary = std::string (config::AnalyzerBinaries::*)() const;

constexpr uint64_t kFrameBytes = 104'857'600;
constexpr uint64_t kJsFrameBytes = 209'715'200;

// How the Rust resolver's error reply begins when the kept facts a
// request's base names cannot be used.
constexpr std::string_view kBaseUnusable = "base facts unusable";

// One streamed step (every step but JS/TS).
struct StreamedStep {
  const char* name;                     // "haskell": profile events "{name}_resolve_start" ...
  const char* cmd_language;             // "resolve_cmd_complete"'s language field
  std::vector<Language> languages;      // gate and languages sent
  std::vector<const char*> skip_keys;   // TESSARY_SKIP_RESOLVERS keys, in checking order
  Binary program;
  std::vector<std::string> commands;
  const char* pool_warning;             // with the pool error in place of {}
  const char* title;                    // "Haskell" in "  Resolve: Haskell..."
  bool scan_imports = true;             // the Apple step adds nothing to the list
  bool skip_steps_apply = false;        // Rust in `analyze`
  bool go_module = false;               // the Go command carries the module path
  // Edges committed in buckets, only the changed ones (commit_edges_by_bucket),
  // with the digests of the last run kept in the project's state folder.
  bool bucketed = false;
  plugin::StreamSelection selection = {};  // what the step's resolver reads
  // The facts streamed to the resolver are gathered by file (stream_index.h):
  // `analyze` keeps them between runs in the project's state folder and
  // reads from the server only those of its changed files, and the step's
  // edges are bucketed by their sources' files.
  bool indexed = false;
  // Commands whose resolver reads none of the facts ("rust-globals" has
  // nothing to add for Rust): an indexed step sends them none.
  std::vector<std::string> fact_free = {};
  // The step may read the nodes the analysis committed from
  // NativeResolutionInputs::committed (its selection's types are kept there).
  bool reads_committed = false;
};

// The Python resolver reads declarations, imports and calls only: the
// parameters, attribute assignments and type parameters (most of a Python
// project's nodes) and the edges are not streamed to it.
plugin::StreamSelection python_selection() {
  plugin::StreamSelection selection;
  selection.node_types = {"IMPORT_BINDING", "IMPORT", "FUNCTION", "VARIABLE", "CLASS",
                          "CALL",           "METHOD", "TYPE_ALIAS", "MODULE"};
  selection.edges = false;
  return selection;
}


const std::vector<StreamedStep>& streamed_steps() {
  using B = config::AnalyzerBinaries;
  static const std::vector<StreamedStep> steps = {
      {"haskell", "haskell", {Language::Haskell}, {"haskell"}, &B::haskell_resolve_binary,
       {"haskell-imports", "haskell-local-refs", "haskell-local-calls", "haskell-cross-module-calls", "haskell-globals"},
       "Failed to create Haskell resolve pool: {}", "Haskell"},
      {"rust", "rust", {Language::Rust}, {"rust"}, &B::rust_resolve_binary, {"rust-cross-methods", "rust-globals"},
       "Failed to create Rust resolve pool: {}", "Rust", true, true, false, true, rust_stream_selection(), true,
       {"rust-globals"}},
      {"java", "java", {Language::Java}, {"java"}, &B::java_resolve_binary, {"java-all"},
       "Failed to create Java resolve pool: {}", "Java"},
      {"kotlin", "kotlin", {Language::Kotlin}, {"kotlin"}, &B::kotlin_resolve_binary, {"kotlin-all"},
       "Failed to create Kotlin resolve pool: {}", "Kotlin", true, false, false, false, jvm_stream_selection(), false, {},
       true},
      {"python", "python", {Language::Python}, {"python"}, &B::python_resolve_binary, {"python-all"},
       "Failed to create Python resolve pool: {}", "Python", true, false, false, false, python_selection()},
      {"go", "go", {Language::Go}, {"go"}, &B::go_resolve_binary, {"go-all"}, "Failed to create Go resolve pool: {}",
       "Go", true, false, true},
      {"swift", "swift", {Language::Swift}, {"swift"}, &B::swift_resolve_binary, {"swift-all"},
       "Failed to create Swift resolve pool: {}", "Swift"},
      {"apple_cross", "apple-cross", {Language::Swift, Language::ObjC}, {"swift", "objc"},
       &B::apple_cross_resolve_binary, {"apple-cross-all"}, "Failed to create Apple cross-resolve pool: {}",
       "Apple cross-language", false},
      {"jvm_cross", "jvm-cross", {Language::Java, Language::Kotlin}, {"java", "kotlin"},
       &B::jvm_cross_resolve_binary, {"jvm-cross-all"}, "Failed to create JVM cross-resolve pool: {}",
       "JVM cross-language", true, false, false, false, jvm_stream_selection(), false, {}, true},
      {"cpp", "cpp", {Language::Cpp}, {"cpp"}, &B::cpp_resolve_binary, {"cpp-all"},
       "Failed to create C/C++ resolve pool: {}", "C/C++", true, false, false, false, cpp_stream_selection(), false, {},
       true},
      {"beam", "beam", {Language::Beam}, {"beam"}, &B::beam_resolve_binary,
       {"beam-imports", "beam-local-refs", "beam-runtime-globals", "beam-behaviours", "beam-protocols",
        "beam-wrapper-resolve", "beam-message-types", "beam-pubsub-delivery", "beam-message-findings"},
       "Failed to create BEAM resolve pool: {}", "BEAM"},
  };
  return steps;
}


// Whether a step runs: every language has files, then no skip key is listed
// (keys asked in order, stopping at the first that skips).
bool gate_passes(const std::set<Language>& present, const std::vector<Language>& languages,
                 const std::vector<const char*>& keys, const ResolverSkips& skips, const config::LogSink& log) {
  for (const Language language : languages) {
    if (present.count(language) == 0) return false;
  }
  for (const char* key : keys) {
    if (skips.skip(key, log)) return false;
  }
  return true;
}

void scan_import_edges(const plugin::PluginOutput& output, ImportEdges& import_edges) {
  for (const quor::WireEdge& edge : output.edges) {
    if (edge.edge_type == "IMPORTS_FROM") import_edges.emplace_back(edge.src, edge.dst);
  }
}

// How a step's resolver worker is started.
process_pool::PoolConfig pool_config(const std::string& program, const NativeResolutionInputs& inputs,
                                     std::optional<std::string> skip_text, uint64_t timeout_secs,
                                     uint64_t max_frame, const std::vector<std::string>& extra_args) {
  process_pool::PoolConfig config;
  config.program = program;
  config.args = {"--daemon"};
  config.args.insert(config.args.end(), extra_args.begin(), extra_args.end());
  config.effects_db = inputs.effects_db;
  config.skip_resolve_steps = std::move(skip_text);
  // Resolvers read project files (Cargo.toml) by their root-relative paths.
  if (!inputs.root.empty()) config.working_dir = inputs.root;
  config.timeout = process_pool::RequestTimeout::seconds(timeout_secs);
  config.max_frame_size = max_frame;
  return config;
}

bool same_pool_config(const process_pool::PoolConfig& a, const process_pool::PoolConfig& b) {
  return a.program == b.program && a.args == b.args && a.effects_db == b.effects_db &&
         a.skip_resolve_steps == b.skip_resolve_steps && a.working_dir == b.working_dir &&
         a.timeout.secs == b.timeout.secs && a.timeout.nanos == b.timeout.nanos &&
         a.max_frame_size == b.max_frame_size;
}

// A pool of one resolver worker of `config`, or none (with the step's
// warning) when it cannot be started.
std::shared_ptr<process_pool::ProcessPool> start_pool(process_pool::PoolConfig config, const std::string& warning,
                                                      const config::LogSink& sink) {
  process_pool::PoolOptions options;
  options.log = sink;
  auto pool = process_pool::ProcessPool::create(std::move(config), 1, options);
  if (!pool.ok()) {
    log(sink, config::LogLevel::kWarn, fmt::format(fmt::runtime(warning), pool.error().display()));
    return nullptr;
  }
  return std::move(pool).value();
}

// The bucket digests of the resolver outputs committed by earlier runs, by
// plugin name, in `root`/.tessary/"resolved-edge-buckets.json". A missing
// or unreadable file knows nothing (every bucket is committed again).
class BucketDigestStore {
 public:
  explicit BucketDigestStore(const std::string& root)
      : dir_(config::join_text(root, ".tessary")), path_(config::join_text(dir_, "resolved-edge-buckets.json")) {
    const std::optional<std::string> text = gc::read_state_file(path_);
    if (text) state_ = nlohmann::json::parse(*text, nullptr, false);
    if (!state_.is_object()) state_ = nlohmann::json::object();
  }

  // Whether digests can be kept: the project has its state folder.
  bool usable() const {
    struct stat st {};
    return ::lstat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // The digests stored for `plugin`, and whether the store holds exactly
  // those edges (false when a run ended between its commit and its save).
  plugin::EdgeBucketDigests previous(const std::string& plugin, bool& trusted) const {
    trusted = false;
    const auto hit = state_.find(plugin);
    plugin::EdgeBucketDigests out;
    if (hit == state_.end() || !hit->is_object()) return out;
    const auto digests = hit->find("digests");
    const auto sure = hit->find("trusted");
    if (digests == hit->end() || !digests->is_array() || sure == hit->end() || !sure->is_boolean()) return out;
    for (const nlohmann::json& d : *digests) {
      if (!d.is_number_unsigned()) return {};
      out.push_back(d.get<uint64_t>());
    }
    trusted = sure->get<bool>();
    return out;
  }

  // The token of the resolver reply whose edges the trusted digests of
  // `plugin` describe, when one was kept with them.
  std::optional<uint64_t> reply_token(const std::string& plugin) const {
    const auto hit = state_.find(plugin);
    if (hit == state_.end() || !hit->is_object()) return std::nullopt;
    const auto sure = hit->find("trusted");
    const auto token = hit->find("reply_token");
    if (sure == hit->end() || !sure->is_boolean() || !sure->get<bool>() || token == hit->end() ||
        !token->is_number_unsigned()) {
      return std::nullopt;
    }
    return token->get<uint64_t>();
  }

  void set(const std::string& plugin, const plugin::EdgeBucketDigests& digests, bool trusted,
           std::optional<uint64_t> reply_token = std::nullopt) {
    state_[plugin] = {{"digests", digests}, {"trusted", trusted}};
    if (reply_token) state_[plugin]["reply_token"] = *reply_token;
    (void)gc::write_state_file(path_, state_.dump());
  }

  void erase(const std::string& plugin) {
    if (state_.erase(plugin) != 0) (void)gc::write_state_file(path_, state_.dump());
  }

 private:
  std::string dir_;
  std::string path_;
  nlohmann::json state_;
};

// How a bucketed resolver reply filed its edges (its first entry,
// "buckets": [token, the buckets sent or nil for every one]), and whether
// the resolver took the rest of the facts from the kept ones a request's
// "base" named (an entry "base": true before it).
struct ReplyFiling {
  bool over_base = false;
  bool bucketed = false;
  uint64_t token = 0;
  std::optional<std::vector<uint32_t>> sent;  // none: every edge came
};

// The filing `reply` opens with; a reply without one is not bucketed, and
// one that cannot be read is none.
std::optional<ReplyFiling> read_reply_filing(std::string_view reply) {
  using quor::Head;
  quor::MsgpackReader r({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  ReplyFiling out;
  const auto map = r.read_head();
  if (!map.ok() || map->type != Head::Type::Map || map->length == 0) return out;
  const auto read_key = [&r]() -> std::optional<std::string> {
    const auto key = r.read_head();
    if (!key.ok() || key->type != Head::Type::Str) return std::nullopt;
    const auto name = r.read_bytes(key->length);
    if (!name.ok()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(name->data()), name->size());
  };
  std::optional<std::string> name = read_key();
  if (name == "base") {
    const auto flag = r.read_head();
    if (!flag.ok() || flag->type != Head::Type::Bool) return std::nullopt;
    out.over_base = flag->boolean;
    if (map->length < 2) return out;
    name = read_key();
  }
  if (name != "buckets") return out;
  const auto pair = r.read_head();
  if (!pair.ok() || pair->type != Head::Type::Array || pair->length != 2) return std::nullopt;
  const auto token = r.read_head();
  if (!token.ok() || token->type != Head::Type::UInt) return std::nullopt;
  const auto sent = r.read_head();
  if (!sent.ok() || (sent->type != Head::Type::Nil && sent->type != Head::Type::Array)) return std::nullopt;
  out.bucketed = true;
  out.token = token->uint;
  if (sent->type == Head::Type::Array) {
    out.sent.emplace();
    for (uint32_t i = 0; i < sent->length; ++i) {
      const auto b = r.read_head();
      if (!b.ok() || b->type != Head::Type::UInt || b->uint >= plugin::kEdgeBuckets) return std::nullopt;
      out.sent->push_back(static_cast<uint32_t>(b->uint));
    }
  }
  return out;
}

// `command` asking for its edges in the commit's buckets, only those
// changed since the reply `since` when given: one more entry of its
// request, made with the request (a copy of a whole request is as large as
// the facts).
void ask_for_buckets(plugin::StreamCommand& command, std::optional<uint64_t> since) {
  nlohmann::json value = {{"count", plugin::kEdgeBuckets}};
  if (since) value["since"] = *since;
  const std::vector<uint8_t> key = nlohmann::json::to_msgpack("buckets");
  const std::vector<uint8_t> encoded = nlohmann::json::to_msgpack(value);
  command.extra_entries = 1;
  command.extra = key;
  command.extra.insert(command.extra.end(), encoded.begin(), encoded.end());
}

// A step's output committed under `producer`. In a fresh database the
// producer has no edges of an earlier run to keep the text of or to replace
// beyond its own edge file, so the store is not asked for them.
Status run_resolution_step(quor::QuorClient& client, const plugin::Producer& producer, plugin::PluginOutput& output,
                           uint64_t generation, const config::LogSink& sink, bool fresh_database) {
  TRY(plugin::commit_plugin_output(producer, output, client, generation, !fresh_database));
  log(sink, config::LogLevel::kInfo, "Resolution step complete",
      {{"plugin", producer.name}, {"nodes", num(output.nodes.size())}, {"edges", num(output.edges.size())}});
  return {};
}

// The kept facts as a step's resolver (working in the project's root)
// finds them: an absolute path.
std::string kept_base_path(const std::string& root, const StreamedStep& step) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(kept_facts_path(root, step.name), error);
  return error ? std::string() : path.string();
}

// Where a command's resolver keeps its own state between runs: an absolute
// path, the resolver working in the project's root.
std::string kept_state_path(const std::string& root, const std::string& cmd) {
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::absolute(config::join_text(root, ".tessary"), error);
  if (error) return {};
  return (dir / fmt::format("resolver-state-{}.bin", cmd)).string();
}

// The arguments of an indexed step's resolver in a run of a few changed
// files: it reads its kept state while the facts are gathered (it takes
// what it read only while the file is unchanged: a full run removes it
// first), and the kept facts, which such a run sends it only the changes
// to.
std::vector<std::string> preload_args(const StreamedStep& step, const std::string& root) {
  std::vector<std::string> args;
  for (const std::string& cmd : step.commands) {
    if (std::find(step.fact_free.begin(), step.fact_free.end(), cmd) != step.fact_free.end()) continue;
    if (const std::string path = kept_state_path(root, cmd); !path.empty()) {
      args = {"--preload-state", path};
      break;
    }
  }
  if (const std::string path = kept_base_path(root, step); !path.empty()) {
    args.insert(args.end(), {"--preload-facts", path});
  }
  return args;
}

// How a streamed step starts its resolver in a run of `inputs`: with the
// skip list where the step honours it, and, for an indexed step in a run of
// a few changed files whose kept digests are usable (asked only then), with
// the arguments that read its kept state and facts.
process_pool::PoolConfig streamed_pool_config(const StreamedStep& step, const NativeResolutionInputs& inputs,
                                              const std::function<bool()>& digests_usable) {
  std::optional<std::string> skip_text;
  if (inputs.analyze && step.skip_steps_apply && !inputs.skip_steps.empty()) {
    skip_text = join_sorted_names(inputs.skip_steps);
  }
  std::vector<std::string> extra_args;
  if (step.indexed && inputs.analyze && !inputs.full_run && digests_usable()) {
    extra_args = preload_args(step, inputs.root);
  }
  return pool_config((inputs.binaries.*step.program)(), inputs, std::move(skip_text), 120, kFrameBytes, extra_args);
}

class NativeResolution {
 public:
  NativeResolution(RunConnection& connection, const NativeResolutionInputs& inputs, const ResolverSkips& skips,
                   const RunEnv& env, ImportEdges& import_edges)
      : connection_(connection), in_(inputs), skips_(skips), env_(env), import_edges_(import_edges) {
    if (in_.analyze && !in_.skip_steps.empty()) {
      skip_text_ = join_sorted_names(in_.skip_steps);
      log(env_.log, config::LogLevel::kInfo, "Native resolve steps gated via TESSARY_SKIP_RESOLVE_STEPS",
          {{"steps", *skip_text_}});
    }
  }

  Status run() {
    if (gate_passes(in_.languages, {Language::JsTs}, {"js"}, skips_, env_.log)) TRY(run_js());
    for (const StreamedStep& step : streamed_steps()) {
      Status done;
      if (gate_passes(in_.languages, step.languages, step.skip_keys, skips_, env_.log)) {
        done = run_streamed(step);
      } else {
        close_ahead_resolvers(step);
        if (step.indexed && in_.analyze) {
          // The step's languages may have changed files this run: its kept
          // facts would no longer be the graph's.
          forget_facts(step);
        }
      }
      // The facts gathered for the Rust step, whether it took them, did
      // not run or stopped early, are not kept through the steps after it.
      if (in_.rust_facts != nullptr && step.languages == std::vector<Language>{Language::Rust}) {
        in_.rust_facts->give_up();
      }
      TRY(done);
    }
    return {};
  }

 private:
  void line(const std::string& text) const { env_.err(text + "\n"); }

  // A step's producer, its files the project's own. The files it kept
  // before they were scoped go with a run that emits the whole output
  // (a full run or `resolve`) where no other project can own any of them.
  plugin::Producer producer(std::string_view name) const {
    plugin::Producer out(name, in_.project);
    out.replaces_unscoped = !in_.project.empty() && in_.sole_project && (in_.full_run || !in_.analyze);
    return out;
  }
  void profile_event(const std::string& name, const ProfileFields& fields = {}) const {
    if (in_.analyze) profile(in_.profile, name, fields);
  }

  Status run_js() {
    const auto start = SteadyClock::now();
    if (in_.analyze) {
      line("  Resolution: JS/TS (per-file streaming, 1 worker)...");
      profile_event("js_resolve_start", {{"workers", "1"}});
    } else {
      line("  Resolve: JS/TS (per-file streaming, 1 worker)...");
    }
    const auto pool = start_pool(pool_config(in_.binaries.js_resolve_binary(), in_,
                                             in_.analyze ? skip_text_ : std::nullopt, 300, kJsFrameBytes, {}),
                                 in_.analyze ? "Failed to create resolve pool, skipping built-in resolution: {}"
                                             : "Failed to create JS resolve pool: {}",
                                 env_.log);
    if (!pool) return {};
    plugin::PluginOutput output;
    {
      std::vector<process_pool::WorkerLease> leases = pool->acquire_all_workers();
      TRY_ASSIGN(quor::QuorClient * client, connection_.usable());
      plugin::ResolveReporting reporting;
      reporting.log = env_.log;
      reporting.progress_line = env_.err;
      // Files' nodes are read ahead on connections of their own, to the
      // database this run works on.
      reporting.reader = [socket = connection_.socket_path()]() -> quor::ClientResult<quor::QuorClient> {
        auto opened = quor::QuorClient::connect(socket);
        if (!opened.ok()) return opened;
        if (auto database = opened.value().open_database("default", "ro"); !database.ok()) {
          return common::fail(database.error());
        }
        return opened;
      };
      if (in_.analyze && in_.profile) {
        PerfLog* perf = in_.profile;
        reporting.profile = [perf](std::string_view event, const plugin::ProgressFields& fields) {
          perf->event(event, fields);
        };
      }
      // The files' nodes come from the keeper of what the analysis committed
      // where it knows them (it holds those of JS/TS files in a full run).
      TRY_ASSIGN(output, plugin::resolve_per_file(*client, *pool, leases.at(0), Language::JsTs,
                                                  producer("js-resolution"), in_.generation, in_.packages,
                                                  reporting, nodes_resolved_ ? nullptr : in_.committed,
                                                  in_.modules));
      scan_import_edges(output, import_edges_);
      if (!output.nodes.empty()) nodes_resolved_ = true;
    }
    const std::string seconds = fmt::format("{:.1f}", seconds_since(start));
    if (in_.analyze) {
      profile_event("js_resolve_complete", {{"nodes", num(output.nodes.size())},
                                            {"edges", num(output.edges.size())},
                                            {"duration_ms", num(ms_since(start))}});
      line(fmt::format("  Resolution: JS complete ({} edges, {}s)", output.edges.size(), seconds));
    } else {
      line(fmt::format("  Resolve: JS complete ({} edges, {}s)", output.edges.size(), seconds));
      log(env_.log, config::LogLevel::kInfo, "JS resolve complete", {{"duration_ms", num(ms_since(start))}});
    }
    // Its edges are in: the resolver lets go of its index while the run
    // goes on.
    close_pool(pool, true);
    return {};
  }

  // The resolvers the run started ahead for `step` and the step did not
  // take (started with other settings, or ended) are shut down beside the
  // resolution, not kept running through it.
  void close_ahead_resolvers(const StreamedStep& step) {
    if (!in_.facts_ahead) return;
    for (const auto& pool : in_.facts_ahead->release_resolvers(step.name)) close_pool(pool, true);
  }

  // Shuts a resolver's pool down, on a thread of its own while the run goes
  // on when `beside` and the run gathers such threads (here when no thread
  // is to be had).
  void close_pool(const std::shared_ptr<process_pool::ProcessPool>& pool, bool beside) {
    if (beside && in_.closing) {
      try {
        in_.closing->push_back(std::async(std::launch::async, [pool] { pool->shutdown(); }));
        return;
      } catch (const std::system_error&) {
      }
    }
    pool->shutdown();
  }

  Status run_streamed(const StreamedStep& step) {
    const auto start = SteadyClock::now();
    if (in_.analyze) {
      profile_event(fmt::format("{}_resolve_start", step.name));
    } else {
      line(fmt::format("  Resolve: {}...", step.title));
    }
    std::vector<config::WorkspacePackage> packages;
    if (step.go_module) {
      if (auto module = config::discover_go_module(in_.root, env_.log)) {
        packages.push_back(config::WorkspacePackage{*module, "", in_.root});
      }
    }
    const bool pass_skip_text = in_.analyze && step.skip_steps_apply;
    // The run may have started this resolver already, as it would start it
    // here (KeptFactsAhead::start_resolvers).
    process_pool::PoolConfig config = streamed_pool_config(step, in_, [this] { return digests_usable(); });
    std::shared_ptr<process_pool::ProcessPool> pool =
        in_.facts_ahead ? in_.facts_ahead->take_resolver(step.name, config) : nullptr;
    close_ahead_resolvers(step);
    if (!pool) pool = start_pool(std::move(config), step.pool_warning, env_.log);
    if (!pool) {
      if (step.indexed && in_.analyze) forget_facts(step);
      return {};
    }
    std::vector<std::string> commands = step.commands;
    if (pass_skip_text) commands = select_resolve_steps(in_.skip_steps, commands, env_.log);
    std::vector<plugin::StreamCommand> requests;
    for (const std::string& cmd : commands) requests.push_back(plugin::StreamCommand{cmd, packages});

    TRY_ASSIGN(quor::QuorClient * client, connection_.usable());
    plugin::StreamSelection selection = step.selection;
    selection.project = in_.project;
    const plugin::CommittedNodes* kept = step.reads_committed && !nodes_resolved_ ? in_.committed : nullptr;
    // The node types are asked for two at a time on a second connection
    // when one opens (the queries mostly wait for the server); nodes taken
    // from the keeper need none.
    std::optional<quor::QuorClient> beside;
    if (!step.indexed && !plugin::streams_kept_nodes(selection, kept)) {
      if (auto another = connection_.another(); another.ok()) beside.emplace(std::move(another).value());
    }
    TRY_ASSIGN(std::vector<plugin::CommandOutput> outputs,
               step.indexed ? indexed_outputs(step, selection, *client, requests, *pool)
                            : plugin::stream_nodes_to_worker(*client, step.languages, requests, *pool, env_.log,
                                                             selection, beside ? &*beside : nullptr, kept));
    beside.reset();
    for (plugin::CommandOutput& out : outputs) {
      const auto command_start = SteadyClock::now();
      const std::string plugin_name = resolve_plugin_name(out.cmd);
      if (step.scan_imports) scan_import_edges(out.output, import_edges_);
      TRY_ASSIGN(client, connection_.usable());
      if (step.bucketed) {
        TRY(commit_bucketed(*client, producer(plugin_name), out.output, out.cmd));
      } else {
        TRY(run_resolution_step(*client, producer(plugin_name), out.output, in_.generation, env_.log,
                                in_.fresh_database));
      }
      if (!out.output.nodes.empty()) nodes_resolved_ = true;
      profile_event("resolve_cmd_complete", {{"language", step.cmd_language},
                                             {"cmd", plugin_name},
                                             {"nodes", num(out.output.nodes.size())},
                                             {"edges", num(out.output.edges.size())},
                                             {"duration_ms", num(ms_since(command_start))}});
      out.output = {};
    }
    source_files_ = nullptr;
    if (keeping_.valid()) keeping_.get();
    close_pool(pool, step.indexed);
    if (in_.analyze) {
      profile_event(fmt::format("{}_resolve_complete", step.name), {{"duration_ms", num(ms_since(start))}});
    } else {
      line(fmt::format("  Resolve: {} complete ({:.1f}s)", step.title, seconds_since(start)));
    }
    return {};
  }

  std::string facts_path(const StreamedStep& step) const { return kept_facts_path(in_.root, step.name); }

  std::string base_path(const StreamedStep& step) const { return kept_base_path(in_.root, step); }
  std::string state_path(const std::string& cmd) const { return kept_state_path(in_.root, cmd); }

  // Only inside a state folder that is a folder of its own (not a link out
  // of the project).
  void forget_facts(const StreamedStep& step) {
    if (!digests_usable()) return;
    ::unlink(facts_path(step).c_str());
    for (const std::string& cmd : step.commands) {
      if (const std::string path = state_path(cmd); !path.empty()) ::unlink(path.c_str());
    }
  }

  // The step's facts: the kept ones with this run's changed files read
  // again, or (a full run, none kept or not usable, most files changed)
  // every one read from the server. They are kept for the next run while
  // the resolver works; the commands' outputs are stream_nodes_to_worker's.
  Result<std::vector<plugin::CommandOutput>> indexed_outputs(const StreamedStep& step,
                                                             const plugin::StreamSelection& selection,
                                                             quor::QuorClient& client,
                                                             std::vector<plugin::StreamCommand> requests,
                                                             process_pool::ProcessPool& pool) {
    const auto start = SteadyClock::now();
    const std::string path = facts_path(step);
    const std::string key = plugin::StreamIndex::key_of(step.languages, selection);
    std::vector<std::string> files;
    for (const std::string& file : in_.changed_files) {
      const auto language = config::language_of_path(file);
      if (language && std::find(step.languages.begin(), step.languages.end(), *language) != step.languages.end()) {
        files.push_back(file);
      }
    }
    std::optional<plugin::StreamIndex> index;
    uint64_t decode_ms = 0;
    // `resolve` reads everything and keeps nothing: it changes no analysis
    // fact, and its generation is not the tracker's.
    const bool keeps = in_.analyze && digests_usable();
    if (!in_.full_run && keeps) {
      std::optional<gc::MappedStateFile> kept = in_.facts_ahead ? in_.facts_ahead->take(path) : std::nullopt;
      if (!kept) kept = gc::map_state_file(path);
      if (kept) {
        index = plugin::StreamIndex::decode(std::move(kept->owner), kept->bytes, key, in_.generation);
      }
      if (index && files.size() * 2 > index->file_count()) index.reset();
      decode_ms = ms_since(start);
      if (index) {
        if (auto refreshed = index->refresh_files(client, files, step.languages, selection); !refreshed.ok()) {
          log(env_.log, config::LogLevel::kWarn, "Kept resolver facts not updated, reading all of them",
              {{"step", step.name}, {"error", refreshed.error().display()}});
          index.reset();
        }
      }
    }
    const bool incremental = index.has_value();
    if (!index) {
      // A full run's facts come from its analysis's commits, while no step
      // before this one has committed nodes: only their ids are asked for,
      // and the edges meanwhile on the second connection.
      // With other projects in the database their nodes of the same types
      // would refuse every type.
      plugin::CommittedFacts* committed =
          in_.full_run && in_.sole_project && !nodes_resolved_ ? in_.rust_facts : nullptr;
      std::optional<quor::QuorClient> beside;
      if (auto another = connection_.another(); another.ok()) beside.emplace(std::move(another).value());
      TRY_ASSIGN(plugin::StreamIndex all,
                 plugin::StreamIndex::query_all(client, step.languages, selection, env_.log,
                                                beside ? &*beside : nullptr, committed));
      index.emplace(std::move(all));
    }
    const uint64_t read_ms = ms_since(start);
    // The facts are written for the next run while the resolver works and,
    // in a run that read only its changed files, while the few buckets
    // that changed are committed too (the step waits for the write at its
    // end). A run that commits every bucket waits for it first, so that the
    // facts and their encoding are gone before the commits' memory comes.
    // The writer holds the facts until it has written them.
    std::shared_ptr<const plugin::StreamIndex> facts =
        std::make_shared<const plugin::StreamIndex>(std::move(*index));
    index.reset();
    if (keeps && facts->complete()) {
      keeping_ = std::async(std::launch::async, [facts, path, key, generation = in_.generation]() mutable {
        // Written from where the texts are (mostly the kept file's pages),
        // not first copied into one text as large as the facts.
        std::deque<std::string> held;
        const std::vector<std::string_view> parts = facts->encode_parts(key, generation, held);
        if (!gc::write_state_file(path, std::span<const std::string_view>(parts)).ok()) ::unlink(path.c_str());
        facts.reset();
      });
    } else if (in_.analyze) {
      forget_facts(step);
    }
    // The resolver's own state goes with the facts: it is used only while
    // they are kept from run to run, and is made again with them (a full
    // run starts from nothing).
    if (keeps && facts->complete()) {
      for (plugin::StreamCommand& command : requests) {
        if (std::find(step.fact_free.begin(), step.fact_free.end(), command.cmd) != step.fact_free.end()) continue;
        command.state_path = state_path(command.cmd);
        if (!incremental && !command.state_path.empty()) ::unlink(command.state_path.c_str());
      }
    }
    log(env_.log, config::LogLevel::kInfo, "Resolver facts gathered",
        {{"step", step.name},
         {"incremental", incremental ? "true" : "false"},
         {"files_read", num(incremental ? files.size() : facts->file_count())},
         {"nodes", num(facts->node_count())},
         {"edges", num(facts->edge_count())},
         {"decode_ms", num(decode_ms)},
         {"duration_ms", num(read_ms)}});
    if (facts->node_count() == 0) {
      return std::vector<plugin::CommandOutput>{};
    }
    for (plugin::StreamCommand& command : requests) {
      command.reads_facts =
          std::find(step.fact_free.begin(), step.fact_free.end(), command.cmd) == step.fact_free.end();
    }
    // A command whose resolver keeps its state files its edges in the
    // commit's buckets; a run that commits only the changed buckets of a
    // store that holds what the digests say asks for the buckets changed
    // since the reply those digests were kept with.
    filings_.clear();
    // The commits bucket the resolver's edges by their sources' files; the
    // facts themselves go once they are written. The lookup of their files
    // is made only when some edge comes, and after the write that a run
    // reading every fact waits for: the lookup and the facts' encoding are
    // not held at once.
    // The lookup holds the sources of the edges at hand only: a run of a
    // few changed files has a few of the step's hundreds of thousands of
    // nodes to look up.
    const auto look_up_files = [&](const std::vector<const std::vector<quor::WireEdge>*>& lists) {
      std::unordered_set<std::string_view> sources;
      for (const std::vector<quor::WireEdge>* edges : lists) {
        for (const quor::WireEdge& e : *edges) sources.insert(e.src);
      }
      return facts->file_lookup(&sources);
    };
    Result<std::vector<plugin::CommandOutput>> outputs = std::vector<plugin::CommandOutput>{};
    const process_pool::WorkerLease lease = pool.acquire_worker();
    // One exchange: the reply's edges, and how they are filed when the
    // request asked for buckets (`since`: only those changed since).
    struct Answer {
      plugin::PluginOutput output;
      std::optional<ReplyFiling> filing;
    };
    // A run that read only its changed files sends a resolver that reads
    // the kept facts itself only those files' facts over them; a reply that
    // does not say it read them (an older resolver) or says it could not
    // use them (facts unreadable or rewritten meanwhile) is asked for again
    // with every fact. Any other failure is returned as it is.
    const std::string over = incremental && keeps ? base_path(step) : std::string();
    bool base_refused = false;  // the last reply over the kept facts said it did not read them
    const auto exchange_once = [&](const plugin::StreamCommand& command, bool bucketed, std::optional<uint64_t> since,
                                   bool over_base) -> Result<Answer> {
      plugin::StreamCommand asked = command;
      if (bucketed) ask_for_buckets(asked, since);
      std::vector<uint8_t> bytes = over_base ? facts->request_over_base(asked, files, over) : facts->request(asked);
      Result<plugin::WorkerExchange> reply = plugin::exchange_on_worker(std::move(bytes), command.cmd, pool, lease);
      if (!reply.ok()) {
        // The resolver's own answer when it cannot use the kept facts; any
        // other failure (the worker gone, a time-out, another error) is the
        // one the user sees.
        base_refused = over_base && reply.error().display().find(kBaseUnusable) != std::string::npos;
        return common::fail(std::move(reply).error());
      }
      plugin::WorkerExchange exchanged = std::move(reply).value();
      Answer answer;
      answer.filing = ReplyFiling{};
      if (bucketed || over_base) answer.filing = read_reply_filing(exchanged.reply);
      if (!answer.filing) {
        return common::fail(Error(fmt::format("Unreadable bucket filing in the reply to cmd '{}'", command.cmd)));
      }
      if (over_base && !answer.filing->over_base) {
        base_refused = true;
        return common::fail(Error(fmt::format("Reply to cmd '{}' not over the kept facts", command.cmd)));
      }
      answer.output = std::move(exchanged.output);
      return answer;
    };
    bool over_base = !over.empty() && facts->written() != 0;
    const auto exchange = [&](const plugin::StreamCommand& command, bool bucketed,
                              std::optional<uint64_t> since) -> Result<Answer> {
      if (over_base && command.reads_facts) {
        base_refused = false;
        Result<Answer> answer = exchange_once(command, bucketed, since, true);
        if (answer.ok() || !base_refused) return answer;
        log(env_.log, config::LogLevel::kInfo, "Resolver did not read the kept facts, sending every fact",
            {{"cmd", command.cmd}, {"error", answer.error().display()}});
        over_base = false;
      }
      return exchange_once(command, bucketed, since, false);
    };
    for (const plugin::StreamCommand& command : requests) {
      bool bucketed = false;
      std::optional<uint64_t> since;
      if (step.bucketed && command.reads_facts && !command.state_path.empty() && digests_usable()) {
        bucketed = true;
        const plugin::Producer source = producer(resolve_plugin_name(command.cmd));
        if (incremental && changed_buckets_only(source, unscoped_files(source))) {
          since = digests_->reply_token(edge_file_name(source));
        }
      }
      Result<Answer> answer = exchange(command, bucketed, since);
      // The buckets sent must hold every edge sent as the commit files it;
      // a reply that files one elsewhere is asked for again whole.
      // The edges are bucketed here once, as the commit files them.
      std::optional<plugin::EdgeBuckets> buckets;
      if (answer.ok() && answer->filing->sent && !answer->output.edges.empty()) {
        buckets = plugin::bucket_edges_of(answer->output.edges, look_up_files({&answer->output.edges}));
        std::vector<bool> sent(plugin::kEdgeBuckets, false);
        for (const uint32_t b : *answer->filing->sent) sent[b] = true;
        bool filed_alike = true;
        for (size_t b = 0; b < plugin::kEdgeBuckets; ++b) {
          if (!sent[b] && !buckets->members[b].empty()) filed_alike = false;
        }
        if (!filed_alike) {
          log(env_.log, config::LogLevel::kWarn, "Resolver filed edges in other buckets, asking for all of them",
              {{"cmd", command.cmd}});
          buckets.reset();
          answer = exchange(command, bucketed, std::nullopt);
        }
      }
      if (!answer.ok()) {
        outputs = common::fail(std::move(answer).error());
        break;
      }
      if (answer->filing->bucketed) filings_[command.cmd] = Filed{std::move(*answer->filing), std::move(buckets)};
      outputs->push_back(plugin::CommandOutput{command.cmd, std::move(answer->output)});
    }
    if (!incremental && keeping_.valid()) keeping_.get();
    source_files_ = nullptr;
    if (outputs.ok()) {
      // The commits ask for the files of the edges that were not bucketed
      // as their reply came (commit_bucketed buckets those itself); the
      // others' buckets are made, and a second lookup over the facts (a
      // walk of all their nodes) would answer nobody.
      std::vector<const std::vector<quor::WireEdge>*> lists;
      for (const plugin::CommandOutput& out : *outputs) {
        if (out.output.edges.empty()) continue;
        const auto filed = filings_.find(out.cmd);
        if (filed != filings_.end() && filed->second.buckets) continue;
        lists.push_back(&out.output.edges);
      }
      if (!lists.empty()) source_files_ = look_up_files(lists);
    }
    return outputs;
  }

  bool digests_usable() {
    if (!digests_) digests_.emplace(in_.root);
    return digests_->usable();
  }

  // The name a producer's edge files and digests are kept by.
  static std::string edge_file_name(const plugin::Producer& producer) {
    return plugin::edge_file_of(producer).substr(plugin::kEdgeFilePrefix.size());
  }

  // The digests are kept by edge file: those kept by the producer's name
  // alone are of the buckets it filled before its files were scoped to
  // projects, named once by a run that may replace them.
  std::vector<std::string> unscoped_files(const plugin::Producer& producer) {
    std::vector<std::string> unscoped;
    if (edge_file_name(producer) != producer.name && producer.replaces_unscoped) {
      bool sure = false;
      const plugin::EdgeBucketDigests old = digests_->previous(producer.name, sure);
      const plugin::EdgeBucketDigests empty = plugin::digest_edge_buckets({});
      for (size_t b = 0; b < old.size() && b < empty.size(); ++b) {
        // Each file a commit names costs the store a pass: only filled ones.
        if (old[b] != empty[b] || !sure) unscoped.push_back(plugin::edge_bucket_file_of(producer.unscoped(), b));
      }
      if (!old.empty()) unscoped.push_back(plugin::edge_file_of(producer.unscoped()));
    }
    return unscoped;
  }

  // Whether every bucket of the producer's stored edges is known, so that
  // a reply of the changed buckets alone is asked for and taken: the one
  // rule for both.
  bool changed_buckets_only(const plugin::Producer& producer, const std::vector<std::string>& unscoped) {
    bool trusted = false;
    const plugin::EdgeBucketDigests previous = digests_->previous(edge_file_name(producer), trusted);
    return trusted && previous.size() == plugin::kEdgeBuckets && !in_.full_run && unscoped.empty();
  }

  // run_resolution_step for a bucketed step: only the changed buckets go.
  Status commit_bucketed(quor::QuorClient& client, const plugin::Producer& producer, plugin::PluginOutput& output,
                         const std::string& command) {
    // Without a state folder no digests survive the run: one edge file, as
    // every other resolver keeps.
    if (!digests_usable()) {
      return run_resolution_step(client, producer, output, in_.generation, env_.log, in_.fresh_database);
    }
    const std::string plugin_name = edge_file_name(producer);
    const std::vector<std::string> unscoped = unscoped_files(producer);
    const bool changed_only = changed_buckets_only(producer, unscoped);
    bool trusted = false;
    const plugin::EdgeBucketDigests previous = digests_->previous(plugin_name, trusted);
    // Until the commit is saved, every bucket that held or will hold edges
    // counts as unknown: a run that ends in between leaves the next one
    // naming them all.
    const plugin::SourceFileOf& file_of = source_files_;
    // A reply of the buckets changed since the one the trusted digests were
    // kept with: every other bucket holds what its digest says.
    std::optional<ReplyFiling> filing;
    std::optional<plugin::EdgeBuckets> found;
    if (const auto hit = filings_.find(command); hit != filings_.end()) {
      filing = hit->second.filing;
      found = std::move(hit->second.buckets);
    }
    plugin::EdgeBuckets buckets = found ? std::move(*found) : plugin::bucket_edges_of(output.edges, file_of);
    if (filing && filing->sent) {
      if (!changed_only) {
        return common::fail(Error(fmt::format("Resolver sent changed buckets only for '{}', whose stored "
                                              "buckets are not known", producer.name)));
      }
      std::vector<bool> sent(plugin::kEdgeBuckets, false);
      for (const uint32_t b : *filing->sent) sent[b] = true;
      for (size_t b = 0; b < plugin::kEdgeBuckets; ++b) {
        if (sent[b]) continue;
        if (!buckets.members[b].empty()) {
          return common::fail(Error(fmt::format("Resolver filed edges of '{}' in buckets it did not send",
                                                producer.name)));
        }
        buckets.digests[b] = previous[b];
      }
    }
    const plugin::EdgeBucketDigests& coming = buckets.digests;
    // Every bucket holds what it will hold: a commit would send and name
    // nothing, and the store is not asked to make one.
    if (trusted && !in_.full_run && unscoped.empty() && output.nodes.empty() && previous == coming) {
      if (filing && digests_->reply_token(plugin_name) != filing->token) {
        digests_->set(plugin_name, previous, true, filing->token);
      }
      log(env_.log, config::LogLevel::kInfo, "Resolution step complete",
          {{"plugin", producer.name}, {"nodes", "0"}, {"edges", num(output.edges.size())}});
      return {};
    }
    plugin::EdgeBucketDigests pending = coming;
    for (size_t b = 0; b < pending.size() && b < previous.size(); ++b) {
      if (previous[b] != coming[b]) pending[b] = previous[b] ^ 1;
    }
    digests_->set(plugin_name, previous.size() == pending.size() ? pending : coming, false);
    const size_t nodes = output.nodes.size(), edges = output.edges.size();
    TRY_ASSIGN(plugin::EdgeBucketDigests now,
               plugin::commit_edges_by_bucket(producer, output, client, in_.generation, previous,
                                              trusted && !in_.full_run && unscoped.empty(), file_of, unscoped,
                                              &buckets));
    digests_->set(plugin_name, now, true, filing ? std::optional<uint64_t>(filing->token) : std::nullopt);
    if (!unscoped.empty()) digests_->erase(producer.name);
    log(env_.log, config::LogLevel::kInfo, "Resolution step complete",
        {{"plugin", producer.name}, {"nodes", num(nodes)}, {"edges", num(edges)}});
    return {};
  }

  RunConnection& connection_;
  std::optional<BucketDigestStore> digests_;
  // The files of the nodes the indexed step's resolver read, until its
  // outputs are committed.
  plugin::SourceFileOf source_files_;
  // How the indexed step's replies filed their edges, by command.
  // With the buckets of its edges where they were made while it was read.
  struct Filed {
    ReplyFiling filing;
    std::optional<plugin::EdgeBuckets> buckets;
  };
  std::map<std::string, Filed> filings_;
  // The indexed step's facts being written for the next run, until the
  // step ends.
  std::future<void> keeping_;
  const NativeResolutionInputs& in_;
  const ResolverSkips& skips_;
  const RunEnv& env_;
  ImportEdges& import_edges_;
  std::optional<std::string> skip_text_;
  // An earlier step committed nodes: what the analysis committed may no
  // longer be all of the graph's nodes, so none is taken from the keeper.
  bool nodes_resolved_ = false;
};

}  // namespace

// The Kotlin and JVM cross-language resolvers read modules, imports,
// calls and declarations only: the parameters and the control-flow nodes
// (a fifth of a Kotlin project's nodes) and the edges are not streamed.
plugin::StreamSelection jvm_stream_selection() {
  return plugin::StreamSelection{{"IMPORT_BINDING", "IMPORT", "FUNCTION", "VARIABLE", "CONSTANT", "CLASS", "CALL",
                                  "METHOD", "TYPE_ALIAS", "ENUM", "MODULE", "INTERFACE", "RECORD"},
                                 false};
}

// The C/C++ resolver reads modules, includes, declarations, fields, aliases
// and calls only: scopes, variables, namespaces and enums (and the edges)
// are not streamed to it.
plugin::StreamSelection cpp_stream_selection() {
  return plugin::StreamSelection{{"IMPORT", "FUNCTION", "CLASS", "CALL", "METHOD", "TYPE_ALIAS", "RECORD_FIELD", "MODULE"},
                                 false};
}

// The Rust resolver reads no references, property accesses or `use` items
// (it reads their bindings), except where such a node is the one sign of an
// inline module (its "inlineModule"), and follows ASSIGNED_FROM from local
// bindings and parameters only.
plugin::StreamSelection rust_stream_selection() {
  plugin::StreamSelection selection;
  for (const std::string_view type : plugin::kNodeStreamTypes) selection.node_types.push_back(type);
  selection.types_needing_key = {"REFERENCE", "PROPERTY_ACCESS", "IMPORT"};
  selection.needed_key = "inlineModule";
  selection.edge_source_types = {"VARIABLE", "PARAMETER"};
  return selection;
}

std::vector<std::string_view> committed_stream_types(bool kotlin, bool cpp) {
  std::vector<std::string_view> types;
  const auto take = [&types](const plugin::StreamSelection& selection) {
    for (const std::string_view type : selection.node_types) {
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
  };
  if (kotlin) take(jvm_stream_selection());
  if (cpp) take(cpp_stream_selection());
  return types;
}

std::vector<std::string> select_resolve_steps(const std::set<std::string>& skip_steps,
                                              const std::vector<std::string>& candidates, const config::LogSink& sink) {
  std::vector<std::string> kept;
  for (const std::string& cmd : candidates) {
    if (skip_steps.count(cmd) != 0) {
      log(sink, config::LogLevel::kWarn, "Native resolve step skipped (TESSARY_SKIP_RESOLVE_STEPS)", {{"step", cmd}});
      continue;
    }
    kept.push_back(cmd);
  }
  return kept;
}

std::string resolve_plugin_name(std::string_view command) {
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"java-all", "java-resolution"},
      {"kotlin-all", "kotlin-resolution"},
      {"python-all", "python-resolution"},
      {"go-all", "go-resolution"},
      {"swift-all", "swift-resolution"},
      {"apple-cross-all", "apple-cross-resolution"},
      {"jvm-cross-all", "jvm-cross-resolution"},
      {"cpp-all", "cpp-resolution"},
      {"haskell-imports", "haskell-import-resolution"},
      {"haskell-globals", "haskell-runtime-globals"},
      {"rust-cross-methods", "rust-cross-method-calls"},
      {"rust-globals", "rust-runtime-globals"},
      {"beam-imports", "beam-import-resolution"},
  };
  for (const auto& [cmd, name] : names) {
    if (cmd == command) return std::string(name);
  }
  return std::string(command);
}

std::string kept_facts_path(const std::string& root, std::string_view step) {
  return config::join_text(config::join_text(root, ".tessary"), fmt::format("resolver-facts-{}.bin", step));
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

struct KeptFactsAhead::Read {
  std::string path;
  // What the reader found: the bytes, when the file was the same before and
  // after they were read, and that file's identity.
  struct Found {
    std::optional<gc::MappedStateFile> bytes;
    struct stat identity {};
  };
  std::future<Found> reading;
};

std::unique_ptr<KeptFactsAhead> KeptFactsAhead::start(const std::string& root,
                                                      const std::set<config::Language>& languages) {
  auto ahead = std::make_unique<KeptFactsAhead>();
  for (const StreamedStep& step : streamed_steps()) {
    if (!step.indexed || std::none_of(step.languages.begin(), step.languages.end(),
                                      [&](Language language) { return languages.contains(language); })) {
      continue;
    }
    auto read = std::make_unique<Read>();
    read->path = kept_facts_path(root, step.name);
    struct stat st {};
    if (::lstat(read->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    try {
      read->reading = std::async(std::launch::async, [path = read->path] {
        Read::Found found;
        struct stat before {};
        if (::lstat(path.c_str(), &before) != 0) return found;
        std::optional<gc::MappedStateFile> bytes = gc::map_state_file(path);
        if (!bytes || ::lstat(path.c_str(), &found.identity) != 0 || !same_file(before, found.identity)) return found;
        found.bytes = std::move(bytes);
        return found;
      });
    } catch (const std::system_error&) {
      continue;
    }
    ahead->reads_.push_back(std::move(read));
  }
  if (ahead->reads_.empty()) return nullptr;
  return ahead;
}

// A read still going on is waited for: its thread uses the path's text. A
// resolver started ahead and not taken is shut down.
KeptFactsAhead::~KeptFactsAhead() = default;

void KeptFactsAhead::start_resolvers(const NativeResolutionInputs& inputs, const ResolverSkips& skips,
                                     const config::LogSink& log) {
  if (!inputs.analyze || inputs.full_run || !BucketDigestStore(inputs.root).usable()) return;
  for (const StreamedStep& step : streamed_steps()) {
    // The step warns of its skip when it runs.
    const config::LogSink& quiet = config::null_log_sink();
    if (!step.indexed || !gate_passes(inputs.languages, step.languages, step.skip_keys, skips, quiet)) continue;
    // One that cannot start now is started (or warned about) by its step.
    process_pool::PoolConfig config = streamed_pool_config(step, inputs, [] { return true; });
    process_pool::PoolOptions options;
    options.log = log;
    auto pool = process_pool::ProcessPool::create(std::move(config), 1, options);
    if (pool.ok()) resolvers_.push_back(Resolver{step.name, std::move(pool).value()});
  }
}

std::shared_ptr<process_pool::ProcessPool> KeptFactsAhead::take_resolver(const std::string& step,
                                                                         const process_pool::PoolConfig& config) {
  for (auto it = resolvers_.begin(); it != resolvers_.end(); ++it) {
    // One that has ended (its memory ran out while it read ahead) would
    // fail the step's first request: the step starts its own.
    if (it->step != step || !same_pool_config(it->pool->config(), config) || !it->pool->workers_alive()) continue;
    std::shared_ptr<process_pool::ProcessPool> taken = std::move(it->pool);
    resolvers_.erase(it);
    return taken;
  }
  return nullptr;
}

std::vector<std::shared_ptr<process_pool::ProcessPool>> KeptFactsAhead::release_resolvers(const std::string& step) {
  std::vector<std::shared_ptr<process_pool::ProcessPool>> out;
  for (auto it = resolvers_.begin(); it != resolvers_.end();) {
    if (it->step != step) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->pool));
    it = resolvers_.erase(it);
  }
  return out;
}

std::optional<gc::MappedStateFile> KeptFactsAhead::take(const std::string& path) {
  for (const std::unique_ptr<Read>& read : reads_) {
    if (read->path != path || !read->reading.valid()) continue;
    Read::Found found = read->reading.get();
    struct stat now {};
    if (!found.bytes || ::lstat(path.c_str(), &now) != 0 || !same_file(now, found.identity)) return std::nullopt;
    return std::move(found.bytes);
  }
  return std::nullopt;
}

Status run_native_resolution(RunConnection& connection, const NativeResolutionInputs& inputs,
                             const ResolverSkips& skips, const RunEnv& env, ImportEdges& import_edges) {
  return NativeResolution(connection, inputs, skips, env, import_edges).run();
}

}  // namespace tessary::pipeline
