/*
 * Runs the ending on whichever thread triggers it. Both paths first claim the ending through
 * begin(), whose flag is never reset, then log, flush and call finish(). The signal path removes
 * just the files that set_files() has recorded by then.
 */
#include "runtime/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"

namespace quor::runtime {

[[noreturn]] void terminate_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

ShutdownCoordinator::ShutdownCoordinator(ShutdownHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.exit_process) hooks_.exit_process = [](int status) { terminate_process(status); };
}

void ShutdownCoordinator::set_files(ServerFiles files) {
  std::lock_guard<std::mutex> lock(files_mutex_);
  files_ = std::move(files);
}

bool ShutdownCoordinator::begin() {
  bool expected = false;
  return ending_.compare_exchange_strong(expected, true);
}

// An exit hook that returns brings control back to the caller, so nothing here may rely on the
// process being gone.
void ShutdownCoordinator::finish() {
  log::line("Exiting");
  hooks_.exit_process(0);
}

void ShutdownCoordinator::shutdown_requested(std::string_view opening_line) {
  if (!begin()) return;
  log::line(opening_line);
  if (hooks_.flush_databases) hooks_.flush_databases();
  finish();
}

void ShutdownCoordinator::signal_received(int signal_number) {
  if (!begin()) return;
  log::line(fmt::format("Received signal {}, flushing...", signal_number));
  if (hooks_.flush_databases) hooks_.flush_databases();
  ServerFiles files;
  {
    // Copied under the lock so that the file removals run without holding it; an empty path means
    // none was recorded.
    std::lock_guard<std::mutex> lock(files_mutex_);
    files = files_;
  }
  std::error_code ignored;
  if (!files.socket_path.empty()) std::filesystem::remove(files.socket_path, ignored);
  if (!files.port_file.empty()) std::filesystem::remove(files.port_file, ignored);
  if (files.registration) {
    std::filesystem::remove(*files.registration, ignored);
    log::line("Federation: unregistered shard");
  }
  finish();
}

}  // namespace quor::runtime
