/*
 * Runs a program with its input supplied from memory and returns what it prints. One poll loop
 * both feeds the input and drains the output, so neither process can end up waiting on a full
 * buffer of the other. Small owner types close the descriptors, release the spawn setup and reap
 * the child on early returns.
 */
#include "source_hash/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tessary::source_hash {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting -1 makes a second reset harmless. Closing the old number again could hit a descriptor
  // opened since.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reaps the child when the owner goes away, whatever path the caller took.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  ~Reaper() {
    if (pid_ > 0) wait();
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Blocks until the child exits, retrying after signals. Clearing pid_ keeps the destructor from
  // waiting again.
  bool wait() {
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    pid_ = -1;
    return rc > 0;
  }

 private:
  pid_t pid_;
};

// File actions and attributes of posix_spawn, released on scope exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  SpawnSetup() { posix_spawn_file_actions_init(&actions); }
  ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::optional<std::string> run_with_input(const std::vector<std::string>& argv, std::string_view input) {
  if (argv.empty()) return std::nullopt;
  // A socket pair for standard input lets the writes use MSG_NOSIGNAL: a
  // child that exits early must not raise SIGPIPE in the orchestrator.
  int in_pair[2];
  // Close-on-exec keeps these ends out of the child, while the copies made by dup2 below stay open
  // there.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return std::nullopt;
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in_child.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out_child.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &setup.actions, nullptr, args.data(), environ) != 0) {
    return std::nullopt;
  }
  Reaper reaper(pid);
  in_child.reset();
  // While the parent held this write end, reading the output would never reach end of file.
  out_child.reset();

  std::string output;
  bool writing = true;
  while (true) {
    if (writing && input.empty()) {
      ::shutdown(in_parent.get(), SHUT_WR);
      in_parent.reset();
      writing = false;
    }
    // poll ignores an entry with a negative descriptor, which switches the write side off.
    pollfd fds[2] = {{out_parent.get(), POLLIN, 0}, {writing ? in_parent.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Must not block: the child may itself be stuck writing output that only this loop reads. A
      // partial send is normal, and the rest stays in input.
      const ssize_t n = ::send(in_parent.get(), input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        input = {};  // The child stopped reading; stop writing, silently.
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::read(out_parent.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that all write ends are closed, which ends the loop even if input remains.
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
  }
  // A child that closed its output but still reads needs end of file here, or the wait could last
  // forever.
  in_parent.reset();
  if (!reaper.wait()) return std::nullopt;
  return output;
}

}  // namespace tessary::source_hash
