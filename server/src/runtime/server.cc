/*
 * Brings the server up in a fixed order, lets a caller wait for its end, and takes it down again.
 * Startup binds the Unix socket first, then sets up signal handling, the I/O runtime and the pool,
 * and last the optional WebSocket and HTTP listeners, which share that runtime and pool. All
 * sessions get the same context, with the dispatcher, shutdown object and metrics pointer. The end
 * is announced through one flag and condition variable, set either by stop() or after the
 * shutdown's exit hook returns, and this releases wait().
 */
#include "runtime/server.h"

#include <chrono>
#include <future>

#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"

namespace quor::runtime {
namespace {

// A system clock set before 1970 gives a negative count, which is reported as 0 rather than
// wrapped to a huge unsigned value.
uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// The same lines go to the log and back to the caller, so a failed start can be reported in both
// places.
StartupFailure fail_startup(std::vector<std::string> lines) {
  for (const auto& l : lines) log::line(l);
  return StartupFailure{std::move(lines)};
}

}  // namespace

Server::Server(const ServerOptions& options, ServerDeps deps)
    : options_(options),
      deps_(std::move(deps)),
      metrics_(options.metrics && !deps_.metrics ? std::make_unique<ServerMetrics>() : nullptr),
      metrics_ptr_(!options.metrics ? nullptr : deps_.metrics ? deps_.metrics : metrics_.get()),
      shutdown_(ShutdownHooks{deps_.hooks.flush_databases,
                              [this](int status) {
                                // When an exit hook is given it replaces the ending of the
                                // process; once it returns, mark_ended() wakes the threads blocked
                                // in wait().
                                if (deps_.hooks.exit_process)
                                  deps_.hooks.exit_process(status);
                                else
                                  terminate_process(status);
                                mark_ended();
                              }}),
      context_{deps_.dispatcher, shutdown_, metrics_ptr_, read_stall_timeout_from_environment()},
      port_file_(port_file_path(options.data_dir)) {}

common::Result<std::unique_ptr<Server>, StartupFailure> Server::start(const ServerOptions& options,
                                                                      ServerDeps deps) {
  std::unique_ptr<Server> server(new Server(options, std::move(deps)));
  // On failure the half-started server is destroyed on return, and its destructor calls stop().
  // That is why stop() tests each listener and the runtime for null: startup may have ended before
  // they were made.
  if (auto failure = server->run_startup()) return common::fail(std::move(*failure));
  return server;
}

std::optional<StartupFailure> Server::run_startup() {
  const ServerOptions& o = options_;
  if (o.federate) {
    const ShardEntry entry{static_cast<int64_t>(::getpid()), o.root.string(), o.socket_path, unix_seconds_now(),
                           o.ws_port};
    // A failed registration is only logged and startup goes on; registration_ then stays empty.
    auto registered = register_shard(deps_.shard_registry_dir, entry);
    if (!registered.ok()) {
      log::line(registered.error());
    } else {
      registration_ = *registered;
      log::line(fmt::format("Federation: registered shard at {}", registration_->string()));
      log::line(fmt::format("Federation: territory = {}", o.root.string()));
    }
  }
  log::line(fmt::format("Data directory for multi-database: {}", o.data_dir.string()));

  auto bound = UnixListener::bind(o.socket_path, o.db_path.string());
  if (!bound.ok()) return fail_startup(std::move(bound).error());
  unix_ = std::move(bound).value();
  log::line(fmt::format("Listening on {}", o.socket_path));
  if (deps_.hooks.after_socket_bound) deps_.hooks.after_socket_bound();

  // The file set is handed over before the signal watcher starts, so a shutdown begun by a signal
  // already knows the socket, port file and registration paths.
  shutdown_.set_files(ServerFiles{o.socket_path, port_file_, registration_});
  if (deps_.install_signal_handlers) {
    auto watcher = SignalWatcher::start(shutdown_);
    if (!watcher.ok()) return fail_startup({"Failed to register signal handlers: " + watcher.error().message()});
    signals_ = std::move(watcher).value();
  }

  runtime_ = std::make_unique<IoRuntime>(deps_.io_threads);
  pool_ = std::make_unique<BlockingPool>();
  if (o.ws_port) {
    // The port is bound here so that a failure ends startup early, but sessions are accepted only
    // from the start() call at the end, which needs the HTTP port.
    auto ws = WsListener::bind(*runtime_, *o.ws_port);
    if (!ws.ok())
      return fail_startup({fmt::format("ERROR: Failed to bind WebSocket port {}: {}", *o.ws_port, ws.error()),
                           "Hint: Port may be in use. Try a different port."});
    ws_ = std::move(ws).value();
    log::line(fmt::format("WebSocket listening on 127.0.0.1:{}", ws_->port()));
  }
  unix_->start(context_, counter_, deps_.peer_policy);

  if (o.http_port) {
    // The port opens at once; the warm-up fills the caches behind it, and
    // requests that come before it is done build what they need (one build
    // per view, shared by every request that waits for it).
    auto http = HttpListener::bind(*runtime_, *o.http_port);
    if (!http.ok())
      return fail_startup({fmt::format("ERROR: Failed to bind HTTP port {}: {}", *o.http_port, http.error()),
                           "Hint: Port may be in use. Try --http-port 0 for OS-assigned."});
    http_ = std::move(http).value();
    // Without a router in the dependencies, requests go to the not-found router, still through the
    // compressing wrapper.
    compressing_ = std::make_unique<CompressingRouter>(deps_.router ? *deps_.router
                                                                    : static_cast<HttpRouter&>(not_found_));
    http_->start(*compressing_, *pool_);
    log::line(fmt::format("HTTP server listening on http://127.0.0.1:{}", http_->port()));
    log::line(fmt::format("HTTP listening on port {}", http_->port()));
    // The port is taken from the listener, not from the options: a requested port 0 means the
    // system chose one, and readers of the file need the real number. A failed write is only a
    // warning.
    if (auto failure = write_port_file(port_file_, http_->port()))
      log::line(fmt::format("WARN: failed to write HTTP port lockfile {}: {}", port_file_.string(), *failure));

    const auto started = std::chrono::steady_clock::now();
    log::line("warmup: building file\u2192nodes cache and loading persisted layout \u2026");
    // The promise is held by a shared pointer because std::function needs a copyable callable and
    // a promise can only be moved.
    auto warmed = std::make_shared<std::promise<void>>();
    warm_up_done_ = warmed->get_future().share();
    pool_->submit([this, started, warmed] {
      std::optional<std::string> failure;
      // Pool tasks must not throw, so a standard exception becomes the failure text. A failed
      // warm-up is logged but does not stop the server.
      try {
        if (deps_.hooks.warm_up_http) failure = deps_.hooks.warm_up_http();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure)
        log::line(fmt::format("warmup task failed: {} (HTTP is serving already)", *failure));
      else
        log::line(fmt::format("warmup complete in {}ms \u2014 HTTP server is now hot", elapsed_ms(started)));
      // Set after failure as well as success, so that waiters are released either way.
      warmed->set_value();
    });
  }
  if (ws_) {
    // Browsers may reach the socket protocol only from the server's own pages.
    WsSessionSettings settings;
    // Without an HTTP listener page_port keeps its default.
    if (http_) settings.page_port = http_->port();
    ws_->start(context_, counter_, *pool_, settings);
  }
  return std::nullopt;
}

void Server::wait_for_warm_up() const {
  // With no HTTP port the future was never set, and waiting on an invalid shared future is
  // undefined behaviour.
  if (warm_up_done_.valid()) warm_up_done_.wait();
}

void Server::mark_ended() {
  std::lock_guard<std::mutex> lock(ended_mutex_);
  ended_ = true;
  ended_cv_.notify_all();
}

void Server::wait() {
  std::unique_lock<std::mutex> lock(ended_mutex_);
  // The flag is tested under the mutex before sleeping, so an end that came before this call is
  // not missed and spurious wake-ups are ignored.
  ended_cv_.wait(lock, [this] { return ended_; });
}

// The order matters. The listeners stop first, while the I/O threads still run, since closing
// their connections depends on them. Resetting the pool then finishes queued tasks, including a
// warm-up that uses this object, and joins its workers. Only then do the I/O threads stop, and the
// WebSocket and HTTP listeners are destroyed once no handler can run on those threads. A second
// call returns at once, so the destructor may follow an explicit stop().
void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (ws_) ws_->stop();
  if (http_) http_->stop();
  if (unix_) unix_->stop();
  pool_.reset();
  if (runtime_) runtime_->stop();
  ws_.reset();
  http_.reset();
  signals_.reset();
  mark_ended();
}

Server::~Server() { stop(); }

std::optional<uint16_t> Server::ws_port() const {
  if (ws_) return ws_->port();
  return std::nullopt;
}

std::optional<uint16_t> Server::http_port() const {
  if (http_) return http_->port();
  return std::nullopt;
}

}  // namespace quor::runtime
