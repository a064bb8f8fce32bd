/*
 * Runs a child program with its output on pipes, feeds it input while splitting what it prints
 * into lines, and collects its exit status under a time limit. spawn() makes the pipes and hands
 * the parent's ends to a PluginProcess; exchange() moves data through them and wait() reaps the
 * child, both as poll() loops over non-blocking descriptors. A descriptor of -1 counts as closed
 * and stays out of the poll set. A set status_ means the child is reaped, after which its pid is
 * neither signalled nor waited for. exchange() has to come before wait(), which throws away the
 * output that is left.
 */
#include "plugin/plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "quor/msgpack_reader.h"

extern char** environ;

namespace tessary::plugin {

namespace {

using support::Error;

constexpr size_t kReadBuffer = 8192;
constexpr auto kDropGrace = std::chrono::seconds(1);
// How often an exit is checked for where the kernel offers no process handle.
constexpr int kExitPollMs = 10;

Error os_error(int err) { return Error(std::strerror(err)); }

// Decodes the code point at text[i] (valid UTF-8) and moves i past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  // The lead byte gives the number of continuation bytes and the top bits. For 0xC2 0xA0 it leaves
  // 0x02, and the loop makes (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = 0;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  }
  ++i;
  // The size check stops a sequence cut off by the end of the text from being read past it.
  for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return cp;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Milliseconds to wait in poll() before the deadline; -1 without one.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up because callers take 0 to mean the deadline has passed: 0.4 ms left gives 1, where
  // rounding down would end the wait too early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

// Blocks SIGPIPE on this thread while it lives, so that a write to a pipe
// whose reader is gone fails with EPIPE instead of ending the orchestrator;
// a SIGPIPE raised meanwhile is taken off the thread before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the block belongs to someone else, so the destructor
    // leaves it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // With a zero timeout sigtimedwait() takes the pending signal and never sleeps. Left
        // pending, it would be delivered as soon as the old mask is back.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The environment of the child: ours, with `extra` set on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // An inherited entry whose name is in `extra` is left out, so the child does not get that name
    // twice. An entry without '=' is taken whole as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

// Builds the null-terminated pointer array that posix_spawnp() expects. The pointers lead into
// `texts`, which must outlive the result and stay unchanged while it is used.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Owns the descriptors made while starting a child until they are handed over.
struct PipePair {
  int read = -1;
  int write = -1;
  ~PipePair() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the child, which gets only the copies made by
    // dup2. If the child inherited the write end of its own input pipe, it would never see end of
    // file there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  // Taking an end gives up ownership of it. The ends not taken are closed by the destructor, which
  // matters for the child's write ends: while the parent held one, reading that pipe would never
  // reach end of file.
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

}  // namespace

Deadline deadline_after(uint64_t seconds) {
  const Clock::time_point now = Clock::now();
  // The comparison is done in whole seconds and before the cast to a signed type, so neither the
  // cast nor the addition can overflow. The largest uint64_t value, for instance, yields no
  // deadline.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds > static_cast<uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < command.size()) {
    const size_t start = i;
    // next_code_point() moves i on, so start..i spans the bytes of one code point. A space ends
    // the current word, and further spaces find it empty: "a  b" gives "a" and "b".
    if (is_unicode_space(next_code_point(command, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(command.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;  // one past the last non-space code point
  bool found = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    // One forward pass, as UTF-8 is decoded from the front. For " ab " begin is set once, to 1,
    // and end moves to 2 and then 3, so the result is "ab".
    if (!is_unicode_space(next_code_point(text, i))) {
      if (!found) begin = start;
      found = true;
      end = i;
    }
  }
  return found ? text.substr(begin, end - begin) : std::string_view();
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    // sigabbrev_np() returns null for a number it has no name for; the text then carries the
    // number alone.
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", raw);
}

common::Result<PluginProcess, std::string> PluginProcess::spawn(const Options& options) {
  // Without this check argv[0] would be the null terminator, and there would be no program to
  // start.
  if (options.argv.empty()) return common::fail(std::string(std::strerror(EINVAL)));
  PipePair in;
  PipePair out;
  PipePair err;
  if ((options.pipe_stdin && !in.open()) || !out.open() || !err.open()) {
    return common::fail(std::string(std::strerror(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  // Its own process group (so it can be stopped whole), default SIGPIPE
  // handling and an empty signal mask whatever this thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child the leader of a new group whose id equals its pid. kill() relies on
  // this when it signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = child_environment(options.extra_env);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  // posix_spawnp() returns its error code rather than setting errno, hence strerror(rc) below.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return common::fail(std::string(std::strerror(rc)));

  PluginProcess process;
  process.pid_ = pid;
  // Only the parent's ends are taken over. The child's ends are closed when the PipePair objects
  // go out of scope, on the failure paths as well.
  if (options.pipe_stdin) {
    process.stdin_fd_ = in.take_write();
    set_nonblocking(process.stdin_fd_);
  }
  process.stdout_fd_ = out.take_read();
  process.stderr_fd_ = err.take_read();
  // drain() reads until EAGAIN, so on a blocking descriptor it would hang as soon as the pipe was
  // empty.
  set_nonblocking(process.stdout_fd_);
  set_nonblocking(process.stderr_fd_);
  // The handle becomes readable when the child exits, so wait() can poll it together with the
  // pipes. If it cannot be had, pid_fd_ stays -1 and wait() checks at short intervals.
  const long pid_fd = ::syscall(SYS_pidfd_open, pid, 0);
  process.pid_fd_ = pid_fd >= 0 ? static_cast<int>(pid_fd) : -1;
  if (process.pid_fd_ >= 0) fcntl(process.pid_fd_, F_SETFD, FD_CLOEXEC);
  return process;
}

// The source is left with -1 in its pid and descriptors, which makes its destructor do nothing;
// otherwise two objects would close the same descriptors and reap the same child.
PluginProcess::PluginProcess(PluginProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      pid_fd_(std::exchange(other.pid_fd_, -1)),
      status_(std::move(other.status_)) {}

// The pipes must go first: a program reading its input then sees end of file, and one that keeps
// writing gets SIGPIPE, which spawn() set to its default action. close_fd() also resets them to
// -1, so wait() polls just the process handle.
PluginProcess::~PluginProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !status_) {
    // With its pipes gone a well-behaved program ends by itself.
    const Deadline grace = Clock::now() + kDropGrace;
    (void)wait(grace);
    if (!status_) kill();
  }
  close_fd(pid_fd_);
}

void PluginProcess::close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// waitpid() returns 0 only with WNOHANG while the child still runs, which is passed on as EAGAIN.
// An interrupted call is repeated.
int PluginProcess::reap(int options) {
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, options);
    if (got == pid_) {
      status_ = ExitStatus{raw};
      close_fd(pid_fd_);
      return 0;
    }
    if (got == 0) return EAGAIN;
    if (errno != EINTR) return errno;
  }
}

// Does nothing once status_ is set, because a reaped pid may already belong to another process.
// After SIGKILL the blocking reap() collects the child. The fallback status of 9 decodes as death
// by signal 9, so status() has a value either way.
void PluginProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  // Not reapable here only when someone else took the child's status.
  if (reap(0) != 0) status_ = ExitStatus{SIGKILL};
}

// Reads and discards until the pipe is empty or ended. At end of file or on an error the
// descriptor is closed, since poll() would otherwise report it again on every turn.
common::Result<void, Error> PluginProcess::drain(int& fd) {
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0) {
      close_fd(fd);
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {};
    const int err = errno;
    close_fd(fd);
    return common::fail(os_error(err));
  }
}

common::Result<WaitEnd, Error> PluginProcess::exchange(const InputSource& input, const LineSink& lines,
                                                       const Deadline& deadline) {
  std::string chunk;
  size_t written = 0;
  std::string partial;
  char buf[kReadBuffer];

  // Checked by the line and not by the read, because a read may end in the middle of a multi-byte
  // character.
  auto emit = [&](std::string_view line) -> common::Result<void, Error> {
    if (!quor::is_valid_utf8({reinterpret_cast<const uint8_t*>(line.data()), line.size()})) {
      return common::fail(Error("stream did not contain valid UTF-8"));
    }
    return lines(line);
  };
  // Passes on the complete lines in `data` and keeps the rest in `partial`. If reads bring "ab"
  // and then "c\r\nd", the first leaves "ab", the second emits "abc" and leaves "d".
  auto take_lines = [&](std::string_view data) -> common::Result<void, Error> {
    size_t start = 0;
    for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', start)) {
      std::string_view piece = data.substr(start, nl - start);
      start = nl + 1;
      std::string joined;
      if (!partial.empty()) {
        joined = std::move(partial);
        partial.clear();
        joined.append(piece);
        piece = joined;
      }
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      TRY(emit(piece));
    }
    partial.append(data.substr(start));
    return {};
  };

  for (;;) {
    // Both sizes start at 0, so the first turn asks for input at once; later pieces are fetched
    // when the previous one is fully written. When input() returns false, anything it put in the
    // chunk is dropped with the pipe. An empty piece just leads to another request.
    if (stdin_fd_ >= 0 && written == chunk.size()) {
      chunk.clear();
      written = 0;
      if (!input(chunk)) close_fd(stdin_fd_);
      if (stdin_fd_ >= 0 && chunk.empty()) continue;
    }
    // Standard error does not count here: it may still be open, and wait() goes on draining it.
    if (stdin_fd_ < 0 && stdout_fd_ < 0) return WaitEnd::kDone;

    const int timeout = poll_timeout(deadline);
    if (timeout == 0) return WaitEnd::kDeadline;
    pollfd fds[3];
    nfds_t count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (stdin_fd_ >= 0) {
      in_slot = static_cast<int>(count);
      fds[count++] = pollfd{stdin_fd_, POLLOUT, 0};
    }
    if (stdout_fd_ >= 0) {
      out_slot = static_cast<int>(count);
      fds[count++] = pollfd{stdout_fd_, POLLIN, 0};
    }
    if (stderr_fd_ >= 0) {
      err_slot = static_cast<int>(count);
      fds[count++] = pollfd{stderr_fd_, POLLIN, 0};
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return common::fail(os_error(errno));
    }
    if (ready == 0) continue;

    // Any event counts, not just POLLOUT: when the reader is gone poll() reports an error
    // condition, and the write turns it into EPIPE.
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      SigpipeBlock no_sigpipe;
      const ssize_t n = ::write(stdin_fd_, chunk.data() + written, chunk.size() - written);
      if (n >= 0) {
        // A pipe may accept part of the chunk; the rest goes out on later turns.
        written += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        return common::fail(os_error(errno));
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n > 0) {
        TRY(take_lines(std::string_view(buf, static_cast<size_t>(n))));
      } else if (n == 0) {
        close_fd(stdout_fd_);
        // Text after the last line feed is still a line. It is passed on as it stands, without
        // removing a carriage return.
        if (!partial.empty()) {
          const std::string last = std::move(partial);
          partial.clear();
          TRY(emit(last));
        }
      } else if (errno != EAGAIN && errno != EINTR) {
        return common::fail(os_error(errno));
      }
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) TRY(drain(stderr_fd_));
  }
}

common::Result<WaitEnd, Error> PluginProcess::wait(const Deadline& deadline) {
  for (;;) {
    if (status_) return WaitEnd::kDone;
    // Reaping is tried before the deadline is looked at, so a child that has already ended is
    // reported as done even when the time is up.
    const int reaped = reap(WNOHANG);
    if (reaped == 0) return WaitEnd::kDone;
    if (reaped != EAGAIN) return common::fail(os_error(reaped));
    int timeout = poll_timeout(deadline);
    if (timeout == 0) return WaitEnd::kDeadline;
    pollfd fds[3];
    nfds_t count = 0;
    if (pid_fd_ >= 0) {
      // Its event needs no handling below; waking up is enough, as the next turn reaps the child.
      fds[count++] = pollfd{pid_fd_, POLLIN, 0};
    } else if (timeout < 0 || timeout > kExitPollMs) {
      timeout = kExitPollMs;
    }
    const int out_slot = stdout_fd_ >= 0 ? static_cast<int>(count) : -1;
    if (stdout_fd_ >= 0) fds[count++] = pollfd{stdout_fd_, POLLIN, 0};
    const int err_slot = stderr_fd_ >= 0 ? static_cast<int>(count) : -1;
    if (stderr_fd_ >= 0) fds[count++] = pollfd{stderr_fd_, POLLIN, 0};
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return common::fail(os_error(errno));
    }
    // Output nobody reads is dropped; a read error only stops the draining.
    if (out_slot >= 0 && fds[out_slot].revents != 0 && !drain(stdout_fd_).ok()) close_fd(stdout_fd_);
    if (err_slot >= 0 && fds[err_slot].revents != 0 && !drain(stderr_fd_).ok()) close_fd(stderr_fd_);
  }
}

}  // namespace tessary::plugin
