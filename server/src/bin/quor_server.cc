// quor-server: the graph database server.
//
// Settles the command line, builds the database manager and the request
// dispatcher, then hands them to the runtime, which binds the listeners in
// their order and serves until the shutdown command or SIGINT/SIGTERM.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "database/database_manager.h"
#include "derive/materialize.h"
#include "error/graph_error.h"
#include "graph/engine_v2.h"
#include "handlers/engine_v2_bridge.h"
#include "handlers/graph_dispatcher.h"
#include "http/router.h"
#include "http/warmup.h"
#include "log/log.h"
#include "runtime/server.h"
#include "runtime/server_options.h"

namespace {

namespace fs = std::filesystem;
using quor::graph::DatabaseManager;

// Writes "Flushed database '{}'" or "Flush failed for '{}': {}" for every
// open database, in the order the manager lists them.
void flush_all(DatabaseManager& manager) {
  auto listed = manager.list_databases();
  if (!listed.ok()) {
    quor::log::line(fmt::format("Flush failed: {}", listed.error().message()));
    return;
  }
  for (const auto& row : listed.value()) {
    auto db = manager.get(row.name);
    if (!db.ok()) continue;
    std::unique_lock lock = db.value()->lock_exclusive();
    if (quor::graph::GraphEngineV2* engine = db.value()->store().as_any_mut()) engine->wait_for_background_writes();
    const auto flushed = db.value()->store().flush();
    if (flushed.ok()) {
      quor::log::line(fmt::format("Flushed database '{}'", row.name));
    } else {
      quor::log::line(fmt::format("Flush failed for '{}': {}", row.name, flushed.error().message()));
    }
  }
}

// "Some(\"name\")" or "None", the form the workspace line uses.
std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(" + quor::quoted(*name) + ")" : "None";
}

std::optional<std::string> workspace_name(const fs::path& db_path) {
  if (auto name = quor::graph::project_name_from_db_path(db_path)) return name;
  const fs::path parent = db_path.parent_path();
  const std::string last = parent.filename().string();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return quor::graph::project_name_from_db_path(cwd / db_path);
}

// Fixed allocator thresholds, set before any thread starts. Each commit
// allocates and frees some megabytes of records, segment images and tables.
// By default the allocator maps every block above an adaptive threshold on
// its own and trims each heap's free top back to the kernel, so the next
// commit faults the same memory in again page by page, and each unmap or trim
// takes the address-space lock that every other thread's page fault waits
// for. Blocks up to 32 MiB now come from the heaps, and up to 256 MiB of a
// heap's free top stays there for reuse: with eight clients committing at
// once, ingest ran about 30 % faster, and the resident memory after a bulk
// load of a million nodes grew by about 60 MiB.
void keep_freed_memory_for_reuse() {
  constexpr int kLargestHeapBlock = 32 << 20;
  constexpr int kKeptFreeTop = 256 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  quor::graph::keep_free_heap_top(kKeptFreeTop);
}

// What the thresholds above keep is kept per heap, and the allocator gives
// a thread that finds every heap busy a heap of its own, up to eight per
// processor. Under many clients at once (commits, queries, derivations and
// HTTP builds on the pool threads, ninety and more) each heap ends up holding
// the largest working set its threads ever needed, and the resident memory
// grew for as long as the load lasted: a mixed soak on a graph of constant
// size went from 560 to 660 MiB in 900 rounds, and handing the free pages
// back to the kernel every ten seconds barely changed that (each heap faults
// its working set in again at once). With at most eight heaps it stayed
// within 300-315 MiB. Fewer heaps hold less again (two: about a sixth less
// under the mixed soak of commits and map views) but make the committing
// threads wait for one another: with two, an analysis of 3,000 files
// committed about a third slower.
void bound_the_heaps() {
  constexpr int kHeaps = 8;
  (void)::mallopt(M_ARENA_MAX, kHeaps);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory_for_reuse();
  bound_the_heaps();
  auto settled = quor::runtime::parse_command_line(argc, argv);
  if (!settled.ok()) {
    const auto& exit = settled.error();
    std::fputs(exit.standard_output.c_str(), stdout);
    std::fputs(exit.standard_error.c_str(), stderr);
    return exit.status;
  }
  const quor::runtime::ServerOptions options = settled.value().options;
  for (const std::string& line : settled.value().log_lines) quor::log::line(line);
  quor::runtime::apply_ui_environment(options);

  DatabaseManager manager(options.data_dir);
  quor::handlers::EngineV2Bridge bridge;
  std::unique_ptr<quor::runtime::ServerMetrics> metrics;
  if (options.metrics) metrics = std::make_unique<quor::runtime::ServerMetrics>();
  quor::handlers::GraphDispatcher dispatcher(
      manager, quor::handlers::DispatcherOptions{metrics.get(), &bridge, options.root.string(), options.federate});

  quor::runtime::ServerHooks hooks;
  hooks.flush_databases = [&manager] { flush_all(manager); };
  hooks.after_socket_bound = [&manager, path = options.db_path] {
    // The built-in rule packs parsed beside the database load and the
    // analysis that follows, before the first run asks for them.
    if (quor::handlers::derive_engine_enabled()) quor::derive::prepare_stdlib_parses();
    quor::log::line(fmt::format("Opening default database in background: {}", path.string()));
    manager.begin_load(quor::graph::kDefaultDatabase);
    std::thread([&manager, path] { quor::graph::load_default_database(path, manager); }).detach();
  };
  // The HTTP side exists only with --http-port. The router reads the UI mode
  // now: the environment that decides it was settled above.
  const std::optional<std::string> workspace = workspace_name(options.db_path);
  const quor::http::HttpState http_state = quor::http::HttpState::create(workspace, manager);
  std::unique_ptr<quor::runtime::HttpRouter> router;
  if (options.http_port) {
    router = quor::http::build_router(http_state, quor::runtime::ui_mode_from_environment());
    hooks.warm_up_http = [&http_state, path = options.db_path]() -> std::optional<std::string> {
      quor::log::line(fmt::format("workspace_name = {} (from db path {})", debug_name(http_state.workspace_name),
                                  path.string()));
      return quor::http::warm_stream_cache(http_state);
    };
  }

  quor::runtime::ServerDeps deps{dispatcher, router.get(), std::move(hooks)};
  deps.metrics = metrics.get();
  auto server = quor::runtime::Server::start(options, std::move(deps));
  if (!server.ok()) return 1;
  server.value()->wait();
  return 0;
}
