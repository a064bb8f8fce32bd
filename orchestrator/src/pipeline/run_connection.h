// RunConnection: the one database connection of a command run, and the
// bulk-load guard of `analyze`.
//
// A client whose connection broke inside a frame refuses every later
// request (quor::QuorClient). Phases that go on after a failure (a warning
// rather than the end of the run) must not inherit that broken client, so
// each phase takes the client through usable(), which replaces a broken one
// with a fresh connection: hello again, and the database "default" opened
// read-write again when the run had opened it.
//
// Owned by the command's main task; not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/log_event.h"
#include "pipeline/run_errors.h"
#include "quor/client.h"

namespace tessary::pipeline {

class RunConnection {
 public:
  // Connects and greets. The error is the client's, unchanged.
  static common::Result<RunConnection, quor::ClientError> connect(const std::string& socket_path,
                                                                   quor::ClientOptions options,
                                                                   config::LogSink log);

  // Remember that "default" is open read-write, so a reconnection reopens it.
  void mark_default_open() { reopen_default_ = true; }

  // The current client, whatever its state.
  quor::QuorClient& client() { return *client_; }
  const std::string& socket_path() const { return socket_path_; }

  // The current client when it is usable, else a new connection in its
  // place (logged at WARN "Reconnecting to QUOR after a failed exchange").
  // Error: "Failed to reconnect to QUOR at {}" over the client error.
  Result<quor::QuorClient*> usable();

  // A second connection to the same server, for work that runs beside the
  // main one: "default" opened read-write on it when the run opened it.
  // A spare opened before is handed out first.
  // Error: "Failed to connect to QUOR at {}" over the client error.
  Result<quor::QuorClient> another();

  // Opens up to `count` connections as another() makes them and keeps them
  // for its later calls. The server answers a database's open with its
  // record counts, which after a bulk load's commits it takes by reading
  // every record: opened before the run's commits, the connections the
  // steps after them work on beside the main one cost next to nothing.
  // One that fails to open is not kept (another() then connects as before).
  void open_spares(size_t count);

 private:
  RunConnection(std::string socket_path, quor::ClientOptions options, config::LogSink log, quor::QuorClient client);
  // A new connection as another() describes it.
  Result<quor::QuorClient> open_another() const;
  // A new connection to the run's server, with "default" open again when
  // the run opened it; `context` heads a failure.
  Result<quor::QuorClient> connect_as_run(const std::string& context) const;

  std::string socket_path_;
  quor::ClientOptions options_;
  config::LogSink log_;
  std::optional<quor::QuorClient> client_;
  bool reopen_default_ = false;
  std::vector<quor::QuorClient> spares_;  // handed out in the order they were opened
};

// Keeps bulk-load mode from outliving a run: once armed, a run that ends
// before disarm() (an error on any path) sends a best-effort endBulkLoad
// when the guard goes away, on a fresh connection if need be, and logs a
// failure of that at WARN.
class BulkLoadGuard {
 public:
  explicit BulkLoadGuard(RunConnection& connection, config::LogSink log)
      : connection_(connection), log_(std::move(log)) {}
  BulkLoadGuard(const BulkLoadGuard&) = delete;
  BulkLoadGuard& operator=(const BulkLoadGuard&) = delete;
  ~BulkLoadGuard();

  // Also tells the interrupt watcher (pipeline/interrupt.h).
  void arm();
  // The run has left bulk-load mode itself (or no longer needs the guard).
  void disarm();
  bool armed() const { return armed_; }

 private:
  RunConnection& connection_;
  config::LogSink log_;
  bool armed_ = false;
};

}  // namespace tessary::pipeline
