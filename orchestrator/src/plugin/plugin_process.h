// PluginProcess: one user-plugin program run as a child process, and the
// text helpers its command line and output need.
//
// The program runs in a process group of its own, so that a run abandoned at
// its time limit can be stopped whole (the program and anything it started)
// and reaped. Every stream the process has is served while the orchestrator
// waits on it: standard input is written while standard output and standard
// error are read, so a talkative program never stalls on a full pipe.
// Standard error, and standard output where nothing reads it, is drained
// and dropped.
//
// The object owns the child and its pipe ends. Dropping it before the child
// was reaped closes the pipes, allows a grace period of one second, then
// kills the group and reaps it. Blocking calls on the caller's thread;
// not thread-safe. Writes never raise SIGPIPE in the orchestrator.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "support/error.h"

namespace tessary::plugin {

using Clock = std::chrono::steady_clock;

// The moment a run is abandoned; no value: no limit.
using Deadline = std::optional<Clock::time_point>;

// `seconds` from now, or no value when that moment lies beyond the clock's range.
Deadline deadline_after(uint64_t seconds);

// Whether `deadline` has passed.
bool expired(const Deadline& deadline);

// The words of a command: the text split at runs of Unicode white space,
// empty pieces dropped. No quoting, escaping or expansion.
std::vector<std::string> split_command(std::string_view command);

// `text` (UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// How a process ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  // "exit status: 3", or "signal: 9 (SIGKILL)" (plus " (core dumped)").
  std::string describe() const;
};

// Whether a wait ended because the awaited thing happened or the deadline passed.
enum class WaitEnd { kDone, kDeadline };

class PluginProcess {
 public:
  struct Options {
    // argv[0] is looked up on the search path unless it holds a slash.
    std::vector<std::string> argv;
    // Set in the child's environment on top of the inherited one.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // True: standard input is a pipe; false: the null device.
    bool pipe_stdin = true;
  };

  // Starts the program. The error is the operating system's text.
  static common::Result<PluginProcess, std::string> spawn(const Options& options);

  PluginProcess(PluginProcess&& other) noexcept;
  PluginProcess& operator=(PluginProcess&&) = delete;
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;
  ~PluginProcess();

  pid_t pid() const { return pid_; }

  // Produces the next piece of input into `chunk`; false once input is done.
  using InputSource = std::function<bool(std::string& chunk)>;
  // Receives each output line without its line feed and one carriage return
  // before it; an error ends the exchange with that error.
  using LineSink = std::function<common::Result<void, support::Error>(std::string_view line)>;

  // Writes all input (then closes standard input) while reading standard
  // output line by line until its end; standard error is drained meanwhile.
  // Errors: a failed write (the system's text, such as "Broken pipe"), a
  // failed read, output that is not UTF-8 ("stream did not contain valid
  // UTF-8"), or the sink's error.
  common::Result<WaitEnd, support::Error> exchange(const InputSource& input, const LineSink& lines,
                                                   const Deadline& deadline);

  // Waits for the process to end while draining whatever output pipes are
  // still open; the exit status is then available. Fails only when waiting
  // itself fails.
  common::Result<WaitEnd, support::Error> wait(const Deadline& deadline);

  // The status once wait() has returned kDone or kill() has run.
  const std::optional<ExitStatus>& status() const { return status_; }

  // Kills the whole process group and reaps the process.
  void kill();

 private:
  PluginProcess() = default;
  void close_fd(int& fd);
  // waitpid with `options`: 0 once reaped, EAGAIN while the child runs
  // (WNOHANG), otherwise the error.
  int reap(int options);
  common::Result<void, support::Error> drain(int& fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pid_fd_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace tessary::plugin
