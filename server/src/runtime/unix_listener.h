// UnixListener: the server's Unix-domain socket and its accept loop.
//
// The socket file is owner-only (0600, set before listen so no one can
// connect in between). A file already at the path is removed only when it
// is a socket on which nothing answers (a server that crashed); a live
// server keeps its socket and start-up fails. Every accepted peer is checked
// by its kernel credentials (SO_PEERCRED): only the server's own user and
// root are served, anyone else is logged and closed. Each client gets an
// operating-system thread running serve_unix_client.
//
// Owns the listening socket and the session threads; stop() (and the
// destructor) stops accepting, closes the listening socket, shuts every live
// session's connection down, waits for the sessions to end and removes
// nothing from the file system.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "runtime/client_counter.h"
#include "runtime/session_context.h"

namespace quor::runtime {

// Longest socket path that fits sockaddr_un with its terminating zero.
inline constexpr size_t kMaxSocketPathBytes = 107;

// Who may use the socket: the owner's uid and, when allowed, root.
struct PeerPolicy {
  uid_t owner;
  bool allow_root = true;

  static PeerPolicy current_user();
  bool allows(uid_t peer) const { return peer == owner || (allow_root && peer == 0); }
};

class UnixListener {
 public:
  // Binds and listens at `path`. On failure returns the start-up error lines
  // (without prefix) for the log; `db_path` only names the database in the
  // suggestion for a path that is too long.
  static common::Result<std::unique_ptr<UnixListener>, std::vector<std::string>> bind(
      const std::string& path, const std::string& db_path);

  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Starts the accept loop on its own thread. `context` and `counter` must
  // outlive the listener.
  void start(const SessionContext& context, ClientCounter& counter, PeerPolicy policy);

  void stop();

  const std::string& path() const { return path_; }

 private:
  UnixListener(int fd, int wake_fd, std::string path);
  void accept_loop(const SessionContext& context, ClientCounter& counter, PeerPolicy policy);
  void run_session(int fd, uint64_t client, const SessionContext& context);

  int fd_;  // listening socket; -1 once stopped
  const int wake_fd_;  // eventfd that wakes the accept loop for stop()
  const std::string path_;
  std::thread accept_thread_;

  std::mutex sessions_mutex_;
  std::condition_variable sessions_done_;
  std::multiset<int> session_fds_;  // a closed number may be reused before it is erased
  size_t live_sessions_ = 0;
  bool stopping_ = false;
};

}  // namespace quor::runtime
