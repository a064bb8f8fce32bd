// ShutdownCoordinator: the two ways the server ends, by the shutdown command
// and by SIGINT/SIGTERM.
//
// Both flush every open database through the flush hook, write
// "[quor-server] Exiting" and end the process with status 0 through the exit
// hook. The signal path also removes the socket file, the HTTP port file and
// the shard registration; the command leaves them in place. Only the first
// trigger runs; later ones (a second signal, a second shutdown) return at
// once. Thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime {

// Files of a running server outside its databases.
struct ServerFiles {
  std::filesystem::path socket_path;
  std::filesystem::path port_file;
  std::optional<std::filesystem::path> registration;  // only when one was written
};

struct ShutdownHooks {
  // Flushes every open database under its exclusive lock, writing
  // "Flushed database '{}'" / "Flush failed for '{}': {}" per database.
  std::function<void()> flush_databases;
  // Ends the process. The default flushes standard error and calls _Exit,
  // without waiting for other threads or running destructors.
  std::function<void(int status)> exit_process;
};

// The default exit hook.
[[noreturn]] void terminate_process(int status);

class ShutdownCoordinator {
 public:
  explicit ShutdownCoordinator(ShutdownHooks hooks);

  void set_files(ServerFiles files);

  // After the shutdown reply was written: `opening_line` (without prefix) is
  // the session's "Shutdown requested by ... flushing..." line.
  void shutdown_requested(std::string_view opening_line);

  // On the first SIGINT or SIGTERM.
  void signal_received(int signal_number);

  // True once a shutdown has begun.
  bool ending() const { return ending_.load(); }

 private:
  bool begin();
  void finish();

  ShutdownHooks hooks_;
  std::mutex files_mutex_;
  ServerFiles files_;
  std::atomic<bool> ending_{false};
};

}  // namespace quor::runtime
