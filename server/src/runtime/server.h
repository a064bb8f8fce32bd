// Server: the listeners of quor-server started in their order, and the
// shutdown paths that end them.
//
// Server::start runs the start-up sequence after the command line has been
// settled: shard registration (with --federate), the Unix socket, the
// caller's step after the socket is bound (the background open of the
// default database), the signal watcher, the WebSocket listener, the Unix
// accept loop, the HTTP listener and port file with the HTTP warm-up started
// behind them on the blocking pool, then the WebSocket accept loop. It writes every start-up line itself. The database side is
// reached only through the dispatcher and the hooks.
//
// Ending: the shutdown command or SIGINT/SIGTERM flush through the flush hook
// and call the exit hook (by default the process ends at once). wait()
// returns once an exit hook has run (when it returns) or stop() was called;
// stop() and the destructor close every listener and session. Call wait()
// and stop() from one owning thread, never from a session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "runtime/client_counter.h"
#include "runtime/federation_registry.h"
#include "runtime/http_compression.h"
#include "runtime/http_listener.h"
#include "runtime/io_runtime.h"
#include "runtime/metrics.h"
#include "runtime/request_dispatcher.h"
#include "runtime/server_options.h"
#include "runtime/shutdown.h"
#include "runtime/signal_watcher.h"
#include "runtime/unix_listener.h"
#include "runtime/ws_listener.h"

namespace quor::runtime {

struct ServerHooks {
  // Flushes every open database, writing one line per database.
  std::function<void()> flush_databases;
  // Runs right after the Unix socket listens (open the default database in
  // the background). Optional.
  std::function<void()> after_socket_bound;
  // The HTTP warm-up, run on the blocking pool once the HTTP listener
  // serves; returns a failure text, or none. Optional.
  std::function<std::optional<std::string>()> warm_up_http;
  // Ends the process; default terminate_process.
  std::function<void(int status)> exit_process;
};

struct ServerDeps {
  RequestDispatcher& dispatcher;
  HttpRouter* router = nullptr;  // null: every HTTP request gets 404; wrapped in compression
  ServerHooks hooks;
  bool install_signal_handlers = true;
  std::filesystem::path shard_registry_dir = std::filesystem::path(kShardRegistryDir);
  PeerPolicy peer_policy = PeerPolicy::current_user();
  size_t io_threads = 0;  // 0: one per hardware thread
  // The metrics record the sessions fill when --metrics is on, owned by the
  // caller so that its dispatcher can read it too; null: the server keeps
  // its own.
  ServerMetrics* metrics = nullptr;
};

// Start-up failed; the lines have been written and the process should end
// with status 1.
struct StartupFailure {
  std::vector<std::string> lines;
};

class Server {
 public:
  static common::Result<std::unique_ptr<Server>, StartupFailure> start(const ServerOptions& options,
                                                                       ServerDeps deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks until an exit hook has run or stop() was called.
  void wait();
  void stop();

  // Returns once the HTTP warm-up has ended (at once without one).
  void wait_for_warm_up() const;

  ServerMetrics* metrics() { return metrics_ptr_; }
  std::optional<uint16_t> ws_port() const;
  std::optional<uint16_t> http_port() const;
  const std::optional<std::filesystem::path>& registration() const { return registration_; }
  const std::filesystem::path& port_file() const { return port_file_; }

 private:
  Server(const ServerOptions& options, ServerDeps deps);
  std::optional<StartupFailure> run_startup();
  void start_http();
  void mark_ended();

  const ServerOptions options_;
  ServerDeps deps_;
  std::unique_ptr<ServerMetrics> metrics_;
  ServerMetrics* metrics_ptr_;  // deps_.metrics or metrics_; null without --metrics
  ShutdownCoordinator shutdown_;
  SessionContext context_;
  ClientCounter counter_;
  NotFoundRouter not_found_;
  std::unique_ptr<CompressingRouter> compressing_;
  std::filesystem::path port_file_;
  std::optional<std::filesystem::path> registration_;

  std::unique_ptr<IoRuntime> runtime_;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<UnixListener> unix_;
  std::unique_ptr<WsListener> ws_;
  std::unique_ptr<HttpListener> http_;
  std::unique_ptr<SignalWatcher> signals_;
  std::shared_future<void> warm_up_done_;

  std::mutex ended_mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace quor::runtime
