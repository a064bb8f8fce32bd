/*
 * Runs a server binary as a child process on a temporary directory and treats it as ready once its
 * Unix socket accepts a connection. start() prepares the directory and environment, then launch()
 * forks, execs and polls; restart() repeats stop() and launch() on the stored paths, so data and
 * log files carry over. A positive pid_ marks a child still to be stopped and a non-empty dir_ a
 * directory still to be removed; moves hand both over.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessary::quor::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether something accepts connections on the socket path.
bool socket_accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminator must fit sun_path, 108 bytes on Linux; a path from start() such as
  // /tmp/qci-XXXXXX/s.sock has 22 characters and takes 23 bytes.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// Reaps the child if it has ended; true when it is gone.
bool reaped(pid_t pid) {
  int status = 0;
  const pid_t got = ::waitpid(pid, &status, WNOHANG);
  // waitpid gives 0 while the child runs. ECHILD means there is nothing left to wait for, so it
  // counts as gone and ends the callers' polling.
  return got == pid || (got < 0 && errno == ECHILD);
}

}  // namespace

common::Result<ServerProcess, std::string> ServerProcess::start(const std::string& binary,
                                                                std::vector<std::string> extra_env,
                                                                std::chrono::milliseconds ready_within) {
  char dir_template[] = "/tmp/qci-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    return common::fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
  }
  // From here on an early return destroys server, which stops a launched child and removes the
  // directory.
  ServerProcess server;
  server.dir_ = dir_template;
  server.socket_path_ = server.dir_ + "/s.sock";
  server.log_path_ = server.dir_ + "/server.log";
  const std::string data_dir = server.dir_ + "/data";
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return common::fail(fmt::format("creating {}: {}", data_dir, ec.message()));

  server.binary_ = binary;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The '=' stays in the name, so an extra PATHS=x does not displace an inherited PATH=y.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool overridden = std::any_of(extra_env.begin(), extra_env.end(),
                                        [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    if (!overridden) server.env_.push_back(entry);
  }
  for (auto& e : extra_env) server.env_.push_back(std::move(e));
  auto launched = server.launch(binary, ready_within);
  if (!launched.ok()) return common::fail(std::move(launched).error());
  return server;
}

common::Result<void, std::string> ServerProcess::restart(std::chrono::milliseconds ready_within) {
  // The old server has to be gone first: it could still answer launch()'s probe, and launch()
  // overwrites pid_.
  stop();
  return launch(binary_, ready_within);
}

common::Result<void, std::string> ServerProcess::launch(const std::string& binary,
                                                        std::chrono::milliseconds ready_within) {
  const std::string data_dir = dir_ + "/data";
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> args = {binary, data_dir + "/default.quor", "--socket", socket_path_,
                                   "--data-dir", data_dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = env_;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Appending keeps the output of earlier runs across restart(). The dup2 copies do not inherit
  // close-on-exec, so they survive execve while log_fd does not.
  const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return common::fail(fmt::format("opening {}: {}", log_path_, std::strerror(errno)));
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return common::fail(fmt::format("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    // The server must not outlive a test process that dies abruptly.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come; the changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  pid_ = pid;

  const auto deadline = Clock::now() + ready_within;
  while (!socket_accepts(socket_path_)) {
    if (reaped(pid_)) {
      // The child is already reaped and its id may be reused, so stop() must not signal it.
      pid_ = -1;
      return common::fail(fmt::format("quor-server exited before listening; its log:\n{}", log()));
    }
    if (Clock::now() > deadline) {
      // pid_ stays set here, so a child that is merely slow is still ended by stop() or the
      // destructor.
      return common::fail(fmt::format("quor-server did not listen on {} within {} ms; its log:\n{}",
                                      socket_path_, ready_within.count(), log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A moved-from string need not be empty, so exchange clears dir_; otherwise both objects could
// remove the directory.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      binary_(std::move(other.binary_)),
      env_(std::move(other.env_)),
      dir_(std::exchange(other.dir_, {})),
      socket_path_(std::move(other.socket_path_)),
      log_path_(std::move(other.log_path_)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    stop();
    remove_directory();
    pid_ = std::exchange(other.pid_, -1);
    binary_ = std::move(other.binary_);
    env_ = std::move(other.env_);
    dir_ = std::exchange(other.dir_, {});
    socket_path_ = std::move(other.socket_path_);
    log_path_ = std::move(other.log_path_);
  }
  return *this;
}

ServerProcess::~ServerProcess() {
  stop();
  remove_directory();
}

std::string ServerProcess::log() const {
  std::ifstream in(log_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ServerProcess::stop() {
  // Besides making repeated calls harmless, this keeps kill from getting 0 or a negative id, which
  // would signal whole groups of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto grace = Clock::now() + std::chrono::seconds(5);
  while (!reaped(pid_)) {
    if (Clock::now() > grace) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void ServerProcess::remove_directory() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor or the
  // noexcept move assignment.
  fs::remove_all(dir_, ec);
  dir_.clear();
}

}  // namespace tessary::quor::testing
