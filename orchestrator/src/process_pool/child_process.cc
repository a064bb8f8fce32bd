/*
 * Starts a child process with optional pipes to its standard streams, exchanges bytes with it
 * under a deadline, and makes sure it is reaped. The parent's ends are non-blocking, so each
 * transfer tries the call first and waits in poll() only when it would block. A caller either
 * talks in turns with write_all and read_exact, which share a buffer of output read early, or
 * hands the whole exchange to communicate. A descriptor of -1 means closed, and reaped_ guards the
 * pid: once it is set, nothing signals or waits for that pid again.
 */
#include "process_pool/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <thread>

extern char** environ;

namespace tessary::process_pool {

namespace {

// The read-ahead buffer's capacity kept once it is drained; more is freed.
constexpr size_t kKeptAheadBytes = 1 << 20;

std::string system_text(int error) { return std::system_category().message(error); }

// Setting -1 makes a second close harmless; otherwise it could close an unrelated descriptor that
// was given the same number since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool set_nonblocking(int fd) {
  // The flags are read first so that those already set survive; F_SETFL replaces the whole set.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Milliseconds to hand to poll() before `deadline` (rounded up, so a wait
// never ends just before it); -1 without a deadline.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto now = Clock::now();
  if (now >= *deadline) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  // With 0.3 ms left this gives 1, where rounding down would give 0 and make the caller spin. The
  // cap (about 12 days) keeps the value within int; a wait cut short by it is not taken for a
  // time-out, since callers also check expired().
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// The parent's environment with `overrides` set, as "NAME=value" entries.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // An inherited entry whose name is overridden is dropped rather than followed by a second one:
    // with A=1 inherited and A=2 given, the child gets A=2 alone.
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// posix_spawn's file actions and attributes, released on scope exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// An exit with code 3 gives {true, 3}; a death by SIGKILL gives {false, 9}.
ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status)};
  return ExitStatus{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

Deadline deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout.count() < 0) return now;
  // Compared by subtraction, because now + timeout could overflow for a huge time-out. Such a
  // time-out becomes no deadline at all, while a negative one has already expired.
  if (timeout > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

common::Result<ChildProcess, support::Error> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                                 const ChildOptions& options) {
  if (argv.empty()) return common::fail(support::Error("no program given"));
  // Child-side ends are closed by the guards once the child holds copies.
  int in_pair[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Used on failure and on success alike: ends that were never opened, or were handed to the child
  // object, are -1 and are skipped.
  auto close_all = [&] {
    for (int* fd : {&in_pair[0], &in_pair[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) {
      close_fd(*fd);
    }
  };
  auto os_failure = [&](int error) {
    close_all();
    return common::fail(support::Error(system_text(error)));
  };
  // Input goes through a socket pair, not a pipe, because send() with MSG_NOSIGNAL works on
  // sockets only; it turns a vanished reader into an EPIPE error instead of a signal.
  // Close-on-exec keeps these descriptors out of other children, which could otherwise hold an end
  // open and delay the end of file.
  if (options.stdin_mode == Stdio::kPipe &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return os_failure(errno);
  }
  if (options.stdout_mode == Stdio::kPipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return os_failure(errno);
  if (options.stderr_mode == Stdio::kPipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) return os_failure(errno);
  // Only the parent's ends are changed. The child's ends are separate open files and stay
  // blocking, as ordinary programs expect of their standard streams.
  for (int fd : {in_pair[0], out_pipe[0], err_pipe[0]}) {
    if (fd >= 0 && !set_nonblocking(fd)) return os_failure(errno);
  }

  SpawnSetup setup;
  // The duplicate made by dup2 does not carry close-on-exec, so the child keeps the standard
  // stream while the original descriptor closes at exec. A stream that is not piped has -1 here
  // and gets no action.
  if (in_pair[1] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, in_pair[1], STDIN_FILENO);
  if (out_pipe[1] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDOUT_FILENO);
  if (err_pipe[1] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], STDERR_FILENO);
  std::string program = argv.empty() ? std::string() : argv[0];
  if (options.working_dir) {
    if (const int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str()); rc != 0) {
      return os_failure(rc);
    }
    // The directory change happens in the child before the program is looked up, so "bin/tool"
    // would be sought under the working directory. It is made absolute against the parent's
    // directory first. A bare name has no slash and is left to the PATH search.
    if (program.find('/') != std::string::npos && program.front() != '/') {
      std::error_code error;
      const std::filesystem::path found = std::filesystem::absolute(program, error);
      if (!error) program = found.string();
    }
  }
  // The orchestrator ignores SIGPIPE; its children get the default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Blocked signals are inherited across exec, so the child is given an empty mask whatever the
  // spawning thread blocks.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer into argv, and those below into env_text, so both must stay unchanged until
  // the spawn call returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options.env);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The error comes back as the return value, not through errno. The first argument the child sees
  // is still argv[0] as given, even when the path was made absolute.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) return os_failure(rc);

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.grace_ = options.grace;
  // Each swap leaves -1 behind, so close_all then closes just the child's ends. The parent must
  // drop its copies of the output ends, or reading would never meet the end of file.
  std::swap(child.stdin_fd_, in_pair[0]);
  std::swap(child.stdout_fd_, out_pipe[0]);
  std::swap(child.stderr_fd_, err_pipe[0]);
  close_all();
  return child;
}

// The source is left with no pid, no descriptors and reaped_ set, so its destructor neither waits
// for nor closes what now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      grace_(other.grace_),
      output_ahead_(std::exchange(other.output_ahead_, {})),
      output_taken_(std::exchange(other.output_taken_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far moves into a local, whose destructor closes and reaps it at the end
    // of this block. The assignment may therefore block for that child's grace period.
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    grace_ = other.grace_;
    output_ahead_ = std::exchange(other.output_ahead_, {});
    output_taken_ = std::exchange(other.output_taken_, 0);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) close_and_reap(grace_);
  release_fds();
}

void ChildProcess::release_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

// Writes all of the data, taking in the child's output meanwhile, up to read_ahead unread bytes.
// Without that, a child blocked on a full output pipe would stop reading its input, and both sides
// would wait for each other. On failure, part of the data may already have been sent.
common::Result<void, IoError> ChildProcess::write_all(std::string_view data, Deadline deadline, size_t read_ahead) {
  if (stdin_fd_ < 0) return common::fail(IoError{IoError::Kind::kSystem, system_text(EBADF)});
  while (!data.empty()) {
    const ssize_t n = ::send(stdin_fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return common::fail(IoError{IoError::Kind::kSystem, "write accepted no bytes"});
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::fail(IoError{IoError::Kind::kSystem, system_text(errno)});
    }
    const size_t kept = output_ahead_.size() - output_taken_;
    const bool reading = stdout_fd_ >= 0 && kept < read_ahead;
    // poll() skips a negative descriptor, so a full buffer or a closed output leaves just the
    // input to wait for.
    pollfd fds[2] = {{stdin_fd_, POLLOUT, 0}, {reading ? stdout_fd_ : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return common::fail(IoError{IoError::Kind::kSystem, system_text(errno)});
    if (ready == 0 && expired(deadline)) return common::fail(IoError{IoError::Kind::kTimedOut, "timed out"});
    if (reading && fds[1].revents != 0) {
      // The end of the output or an error is left for read_exact to meet
      // in its turn, after the bytes before it.
      char chunk[64 * 1024];
      // With read_ahead 100000 and 70000 bytes buffered, 10000 of them taken, kept is 60000 and at
      // most 40000 more are read.
      const ssize_t got = ::read(stdout_fd_, chunk, std::min(sizeof chunk, read_ahead - kept));
      if (got > 0) {
        // The taken prefix goes first, so the buffer holds no more than
        // the bytes not yet read (at most `read_ahead`).
        output_ahead_.erase(0, output_taken_);
        output_taken_ = 0;
        output_ahead_.append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        // Nothing more will come: wait on the input alone from here on.
        read_ahead = 0;
      }
    }
  }
  return {};
}

// Serves the bytes write_all read early before touching the pipe, which keeps the output in order:
// for a size of 10 with 4 buffered, 4 are copied and 6 are read. Bytes consumed before a failure
// are not put back.
common::Result<void, IoError> ChildProcess::read_exact(char* out, size_t size, Deadline deadline) {
  if (output_taken_ < output_ahead_.size()) {
    const size_t taken = std::min(size, output_ahead_.size() - output_taken_);
    std::memcpy(out, output_ahead_.data() + output_taken_, taken);
    output_taken_ += taken;
    out += taken;
    size -= taken;
    if (output_taken_ == output_ahead_.size()) {
      // Drained. A buffer grown past a few replies' worth is given back
      // rather than kept for the rest of the run.
      if (output_ahead_.capacity() > kKeptAheadBytes) {
        std::string().swap(output_ahead_);
      } else {
        output_ahead_.clear();
      }
      output_taken_ = 0;
    }
  }
  // Checked after the buffer, so a request it covers in full succeeds even when the output is
  // closed.
  if (size > 0 && stdout_fd_ < 0) return common::fail(IoError{IoError::Kind::kSystem, system_text(EBADF)});
  while (size > 0) {
    const ssize_t n = ::read(stdout_fd_, out, size);
    if (n > 0) {
      out += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return common::fail(IoError{IoError::Kind::kEndOfFile, "unexpected end of file"});
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::fail(IoError{IoError::Kind::kSystem, system_text(errno)});
    }
    pollfd fd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return common::fail(IoError{IoError::Kind::kSystem, system_text(errno)});
    if (ready == 0 && expired(deadline)) return common::fail(IoError{IoError::Kind::kTimedOut, "timed out"});
  }
  return {};
}

// Feeds the input and collects both outputs in one loop, so that no stream can fill up while
// another is waited for. A time-out kills and reaps the child; other errors return with the child
// still held, for the caller or the destructor to end.
common::Result<ChildProcess::Output, ChildProcess::RunError> ChildProcess::communicate(std::string_view input,
                                                                                      Deadline deadline) {
  Output output;
  auto timed_out = [&] {
    kill_and_reap();
    return common::fail(RunError{RunError::Step::kTimedOut, "timed out"});
  };
  // With nothing to send, the child must see the end of its input at once, or it could wait for it
  // forever.
  if (stdin_fd_ >= 0 && input.empty()) close_stdin();
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    pollfd fds[3] = {{stdin_fd_, POLLOUT, 0}, {stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 3, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return common::fail(RunError{RunError::Step::kWait, system_text(errno)});
    }
    if (ready == 0 && expired(deadline)) return timed_out();
    // Any event counts, not just POLLOUT: on an error or hang-up the send() itself reports what
    // went wrong.
    if (stdin_fd_ >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::send(stdin_fd_, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        if (input.empty()) close_stdin();
      } else if (n == 0) {
        return common::fail(RunError{RunError::Step::kWrite, "write accepted no bytes"});
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return common::fail(RunError{RunError::Step::kWrite, system_text(errno)});
      }
    }
    for (auto [index, fd, sink] : {std::tuple{1, &stdout_fd_, &output.out}, std::tuple{2, &stderr_fd_, &output.err}}) {
      if (*fd < 0 || fds[index].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n > 0) {
        sink->append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        // Closing at the end of file sets the member to -1, which is what lets the outer loop
        // finish.
        close_fd(*fd);
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return common::fail(RunError{RunError::Step::kWait, system_text(errno)});
      }
    }
  }
  // A child may close its outputs and still run, so its exit is awaited separately, under the same
  // deadline.
  auto waited = wait_until(deadline);
  if (!waited.ok()) return common::fail(RunError{RunError::Step::kWait, waited.error().display()});
  if (!waited.value()) return timed_out();
  output.status = *waited.value();
  return output;
}

void ChildProcess::kill() {
  // A reaped pid may already belong to another process, and kill() with -1 would signal every
  // process it may reach.
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

// Gives the exit status, or an empty optional when the deadline passes first. The child is checked
// before the deadline, so even an expired one gets one look. Without a deadline it waits until the
// child ends.
common::Result<std::optional<ExitStatus>, support::Error> ChildProcess::wait_until(Deadline deadline) {
  if (reaped_) return common::fail(support::Error(system_text(ECHILD)));
  // Polled with a short, growing pause: waitpid() itself takes no time-out.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      reaped_ = true;
      return std::optional<ExitStatus>(decode_status(status));
    }
    if (rc < 0 && errno != EINTR) {
      const int error = errno;
      if (error == ECHILD) reaped_ = true;  // Nothing left to reap.
      return common::fail(support::Error(system_text(error)));
    }
    if (expired(deadline)) return std::optional<ExitStatus>();
    auto sleep = pause;
    if (deadline) {
      // The pause doubles from 200 microseconds (400, 800 and so on) up to 10 ms, and is cut to
      // the time left so that the last sleep does not overrun the deadline.
      sleep = std::min(sleep, std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()));
    }
    std::this_thread::sleep_for(sleep);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

// The wait needs no deadline because SIGKILL cannot be caught or ignored. Reaping afterwards keeps
// the child from staying behind as a zombie.
void ChildProcess::kill_and_reap() {
  if (reaped_) return;
  kill();
  (void)wait_until(std::nullopt);
  release_fds();
}

// Closing the input is the request to finish; a child that has not ended within the grace period
// is killed. Returns whether it ended without that.
bool ChildProcess::close_and_reap(std::chrono::milliseconds grace) {
  if (reaped_) return true;
  close_stdin();
  auto waited = wait_until(deadline_after(grace));
  const bool exited = waited.ok() && waited.value().has_value();
  if (!exited) kill_and_reap();
  // Needed on both paths: a child that ended by itself never goes through kill_and_reap, which
  // also returns early when nothing is left to reap.
  release_fds();
  return exited;
}

}  // namespace tessary::process_pool
