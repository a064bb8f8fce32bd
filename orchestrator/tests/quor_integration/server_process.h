// ServerProcess: one quor-server child process on a private temporary
// directory, for tests that drive the real server.
//
// start() makes a fresh directory under /tmp (short, so the socket path fits
// a socket address), launches the server on it with its output in a log
// file, and returns once the socket accepts connections. The destructor
// stops the child (SIGTERM, then SIGKILL after a grace period), reaps it and
// removes the directory, so a failing test never leaves a server behind; the
// child also dies with the test process. Not thread-safe; move-only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace tessary::quor::testing {

class ServerProcess {
 public:
  // Launches `binary` with this process's environment plus `extra_env`
  // ("NAME=value" entries, which win over inherited ones) and waits up to
  // `ready_within` for its socket. Fails with a text naming the step (and
  // the server's log) when it cannot.
  static common::Result<ServerProcess, std::string> start(
      const std::string& binary, std::vector<std::string> extra_env = {},
      std::chrono::milliseconds ready_within = std::chrono::seconds(20));

  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  const std::string& socket_path() const { return socket_path_; }
  // Everything the server wrote to its standard streams so far.
  std::string log() const;
  // Stops the child now; later calls do nothing.
  void stop();
  // Stops the child and starts a new one on the same directory and socket.
  common::Result<void, std::string> restart(
      std::chrono::milliseconds ready_within = std::chrono::seconds(20));

 private:
  ServerProcess() = default;
  common::Result<void, std::string> launch(const std::string& binary, std::chrono::milliseconds ready_within);
  void remove_directory();

  pid_t pid_ = -1;
  std::string binary_;
  std::vector<std::string> env_;
  std::string dir_;
  std::string socket_path_;
  std::string log_path_;
};

}  // namespace tessary::quor::testing
