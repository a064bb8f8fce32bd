// ChildProcess: one external program started by the orchestrator, with the
// standard streams it asked for, owned until it has been reaped.
//
// Programs are started from an argument vector, never through a shell; a
// first element without "/" is looked up through PATH. They inherit this
// process's environment (plus the entries the caller adds) and working
// directory, and get the default disposition of SIGPIPE back even when the
// orchestrator ignores it.
//
// Standard input, when piped, is one end of a Unix stream socket pair: writes
// use MSG_NOSIGNAL, so a child that has closed its input makes the write fail
// with EPIPE instead of raising SIGPIPE in the orchestrator. The parent ends
// are non-blocking; write_all()/read_exact() wait with poll() up to a
// deadline.
//
// Whatever path the owner takes, the child is reaped: the destructor closes
// its input, gives it the grace period to exit and kills it after that.
// Not thread-safe: one owner at a time (the process pool locks a worker's
// cell around every use).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "support/error.h"

namespace tessary::process_pool {

using Clock = std::chrono::steady_clock;
// A point in time after which an operation gives up; nothing means never.
using Deadline = std::optional<Clock::time_point>;

// The deadline `timeout` from now; nothing when the sum would overflow the clock.
Deadline deadline_after(std::chrono::nanoseconds timeout);

// How one standard stream of a child is connected.
enum class Stdio { kInherit, kPipe };

struct ChildOptions {
  Stdio stdin_mode = Stdio::kPipe;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kInherit;
  // Set (or replaced) in the child's environment, on top of this process's.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; unset: this process's. A program named by
  // a relative path is still found from this process's folder.
  std::optional<std::string> working_dir;
  // How long the destructor waits for the child after closing its input.
  std::chrono::milliseconds grace{5000};
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // exit code when `exited`, else the signal number

  bool success() const { return exited && code == 0; }
  // The exit code in decimal, or "signal" when a signal ended the child.
  std::string code_text() const { return exited ? std::to_string(code) : "signal"; }
};

// Why an I/O step on a child's stream stopped.
struct IoError {
  enum class Kind { kTimedOut, kEndOfFile, kSystem };
  Kind kind = Kind::kSystem;
  std::string text;  // the system's description, or "unexpected end of file"

  bool timed_out() const { return kind == Kind::kTimedOut; }
};

class ChildProcess {
 public:
  // Starts argv[0] with argv[1...]. The error is the system's description
  // of why the program could not be started (or its pipes made).
  static common::Result<ChildProcess, support::Error> spawn(const std::vector<std::string>& argv,
                                                            const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the input, waits up to the grace period, then kills; always reaps.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return stdin_fd_ >= 0; }

  // Writes all of `data` to the child's standard input before `deadline`.
  // A child that stopped reading gives a kSystem error (EPIPE). While its
  // input is full, up to `read_ahead` bytes of its standard output are read
  // and kept for read_exact: a child answering earlier requests while it is
  // still being written to would otherwise wait on a full output pipe while
  // we wait on its full input.
  common::Result<void, IoError> write_all(std::string_view data, Deadline deadline, size_t read_ahead = 0);
  // Reads exactly `size` bytes of the child's standard output into `out`,
  // those kept by write_all first.
  common::Result<void, IoError> read_exact(char* out, size_t size, Deadline deadline);

  // Closes the parent's end of the child's standard input (end of input).
  void close_stdin();

  struct Output {
    std::string out;
    std::string err;
    ExitStatus status;
  };
  struct RunError {
    enum class Step { kWrite, kWait, kTimedOut };
    Step step = Step::kWait;
    std::string text;
  };
  // Feeds `input` to standard input (when piped) while draining standard
  // output and error (when piped), closes the input, drains both streams to
  // their ends and waits for the exit, all before `deadline`. At the
  // deadline the child is killed and reaped. A write error stops the run at
  // once (the destructor still reaps the child).
  common::Result<Output, RunError> communicate(std::string_view input, Deadline deadline);

  // Sends SIGKILL (errors ignored: the child may be gone already).
  void kill();
  // Waits for the exit until `deadline`: the status, or nothing at the
  // deadline. An error when waiting itself fails.
  common::Result<std::optional<ExitStatus>, support::Error> wait_until(Deadline deadline);
  // Kills the child and reaps it, ignoring failures.
  void kill_and_reap();
  // Closes the input, waits up to `grace` for the exit and kills the child
  // when it has not exited by then; reaps it either way. True when the
  // child exited by itself within the grace period.
  bool close_and_reap(std::chrono::milliseconds grace);

 private:
  ChildProcess() = default;
  void release_fds();

  pid_t pid_ = -1;
  bool reaped_ = true;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::chrono::milliseconds grace_{5000};
  // Standard output read by write_all and not yet taken by read_exact; from
  // `output_taken_` on.
  std::string output_ahead_;
  size_t output_taken_ = 0;
};

}  // namespace tessary::process_pool
