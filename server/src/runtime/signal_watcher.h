// SignalWatcher: catches SIGINT and SIGTERM and handles them on a thread of
// its own.
//
// The handlers only write the signal number into a socket pair (the one
// async-signal-safe step); the watcher thread reads it and calls the
// coordinator's signal path, once. Other signals keep their usual effect.
// One watcher per process at a time (a signal handler cannot carry a
// pointer, so the pair's write end is the one process-wide value). The
// destructor restores the previous handlers and joins the thread.
#pragma once

#include <csignal>
#include <memory>
#include <thread>

#include "error/graph_error.h"
#include "runtime/shutdown.h"

namespace quor::runtime {

class SignalWatcher {
 public:
  // Installs the handlers and starts the thread. Fails with an Io error when
  // the socket pair or a handler cannot be set up, or when a watcher is
  // already installed.
  static GraphResult<std::unique_ptr<SignalWatcher>> start(ShutdownCoordinator& coordinator);

  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(ShutdownCoordinator& coordinator, int read_fd, int write_fd);
  void run();

  ShutdownCoordinator& coordinator_;
  int read_fd_;
  int write_fd_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

}  // namespace quor::runtime
