/*
 * Opens a Unix-domain socket, accepts clients on one thread and serves each on a detached thread
 * of its own. bind() must succeed before start(), and stop() ends both kinds of thread. Detached
 * threads cannot be joined, so stop() relies on live_sessions_ and session_fds_, which
 * accept_loop() fills before a session thread starts and run_session() empties after its session
 * ends; sessions_mutex_ guards both, together with stopping_.
 */
#include "runtime/unix_listener.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/federation_registry.h"
#include "runtime/socket_session.h"

namespace quor::runtime {
namespace {

// Copies no terminating zero: the zero-filled struct supplies it, so bind() must check the length
// first. A path of 107 bytes leaves just the last byte of sun_path for the zero.
sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

std::vector<std::string> bind_failure(const std::string& path, int err, bool zero_byte) {
  std::vector<std::string> lines{
      fmt::format("ERROR: Failed to bind socket at {}: {}", path, std::strerror(err))};
  if (err == EINVAL || zero_byte)
    lines.push_back("Hint: path may exceed OS socket path limit. Use --socket /tmp/quor.sock");
  return lines;
}

// Whether a server answers on the socket file at `path`. The probe does not
// block: a listener whose backlog is full answers EAGAIN, which counts.
bool someone_listens(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const sockaddr_un address = socket_address(path);
  int rc;
  do {
    rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  const bool answered = rc == 0 || errno == EAGAIN;
  ::close(probe);
  return answered;
}

// Removes a socket file left behind by a server that is gone. Returns the
// errno that refuses the path, or 0.
int clear_stale_socket(const std::string& path) {
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link at the path counts as a file that is not a
  // socket and is left alone.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISSOCK(st.st_mode)) return EADDRINUSE;  // never delete a file that is not a socket
  if (someone_listens(path)) return EADDRINUSE;
  ::unlink(path.c_str());
  return 0;
}

}  // namespace

PeerPolicy PeerPolicy::current_user() { return PeerPolicy{::geteuid(), true}; }

common::Result<std::unique_ptr<UnixListener>, std::vector<std::string>> UnixListener::bind(
    const std::string& path, const std::string& db_path) {
  if (path.size() > kMaxSocketPathBytes) {
    return common::fail(std::vector<std::string>{
        fmt::format("ERROR: Socket path too long ({} bytes, limit {}):", path.size(),
                    kMaxSocketPathBytes + 1),
        fmt::format("  {}", path), "Your project path is too deep. Use --socket with a shorter path:",
        fmt::format("  quor-server {} --socket {}", db_path, suggested_socket_path(path))});
  }
  // An embedded zero byte would make lstat(), unlink() and chmod() act on a shorter path than the
  // one given, so such a path is refused before any of them runs.
  const bool zero_byte = path.find('\0') != std::string::npos;
  if (zero_byte || path.empty()) return common::fail(bind_failure(path, EINVAL, zero_byte));
  if (const int refused = clear_stale_socket(path); refused != 0)
    return common::fail(bind_failure(path, refused, false));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(bind_failure(path, errno, false));
  const sockaddr_un address = socket_address(path);
  // Nobody can connect between bind and listen, so the mode is tightened
  // before the socket can be reached.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, INT_MAX) != 0) {
    // Saved first, because close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return common::fail(bind_failure(path, err, false));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return common::fail(bind_failure(path, err, false));
  }
  return std::unique_ptr<UnixListener>(new UnixListener(fd, wake, path));
}

UnixListener::UnixListener(int fd, int wake_fd, std::string path)
    : fd_(fd), wake_fd_(wake_fd), path_(std::move(path)) {}

UnixListener::~UnixListener() {
  stop();
  ::close(wake_fd_);
}

void UnixListener::start(const SessionContext& context, ClientCounter& counter, PeerPolicy policy) {
  accept_thread_ = std::thread([this, &context, &counter, policy] { accept_loop(context, counter, policy); });
}

void UnixListener::stop() {
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  // Nothing reads the eventfd, so once written it stays readable and the accept loop sees the
  // wake-up even if it polls later.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  // Joined before fd_ is closed and session_fds_ is walked, so the accept thread neither polls a
  // closed descriptor nor adds a session that the walk would miss.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);  // new connections are refused from here on
    fd_ = -1;
  }
  std::unique_lock<std::mutex> lock(sessions_mutex_);
  // This wakes a session blocked on its socket but leaves closing the descriptor to
  // serve_unix_client(). The wait below releases the lock so that run_session() can take it to
  // sign off.
  for (const int fd : session_fds_) ::shutdown(fd, SHUT_RDWR);
  sessions_done_.wait(lock, [this] { return live_sessions_ == 0; });
}

void UnixListener::accept_loop(const SessionContext& context, ClientCounter& counter, PeerPolicy policy) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::line(fmt::format("Unix socket accept error: {}", std::strerror(errno)));
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno != EINTR && errno != EAGAIN)
        log::line(fmt::format("Unix socket accept error: {}", std::strerror(errno)));
      continue;
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The call's failure is tested before the uid: the zero-filled ucred would otherwise read as
    // uid 0, which the policy admits when allow_root is set.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !policy.allows(peer.uid)) {
      log::line(fmt::format("Refused socket client (uid {}, pid {}): not the server's user", peer.uid,
                            peer.pid));
      ::close(client);
      continue;
    }
    const uint64_t number = counter.take();
    {
      std::lock_guard<std::mutex> lock(sessions_mutex_);
      // Counted before the thread exists, so that stop() also waits for a session whose thread has
      // not run yet. The catch below undoes both steps and closes the descriptor, since no session
      // took it over.
      ++live_sessions_;
      session_fds_.insert(client);
    }
    try {
      std::thread([this, client, number, &context] { run_session(client, number, context); }).detach();
    } catch (const std::system_error& e) {
      log::line(fmt::format("Client {}: cannot start a session thread: {}", number, e.what()));
      std::lock_guard<std::mutex> lock(sessions_mutex_);
      session_fds_.erase(session_fds_.find(client));
      --live_sessions_;
      ::close(client);
    }
  }
}

void UnixListener::run_session(int fd, uint64_t client, const SessionContext& context) {
  {
    // A session that starts after stop() began is ended at once.
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  }
  serve_unix_client(fd, client, context);
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  // serve_unix_client() has closed fd by now, so accept4() may already have handed the number out
  // again. Erasing through find() takes out one entry, where erase(fd) would drop the new
  // session's as well.
  session_fds_.erase(session_fds_.find(fd));
  --live_sessions_;
  // Notified with the lock held, so stop() cannot return, and the destructor cannot go on, before
  // this call on sessions_done_ is over.
  sessions_done_.notify_all();
}

}  // namespace quor::runtime
