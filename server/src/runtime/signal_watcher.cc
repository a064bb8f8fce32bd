/*
 * Moves signal handling out of the handler and onto an ordinary thread, where locks, logging and
 * flushing are allowed. start() claims the process-wide descriptor, installs the handlers and then
 * starts run(), which blocks until one byte arrives. That byte is either a signal number or the
 * destructor's stop byte, and either one ends the thread.
 */
#include "runtime/signal_watcher.h"

#include <atomic>
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"

namespace quor::runtime {
namespace {

// The write end of the wake-up pair, read by the signal handler.
std::atomic<int> g_wake_fd{-1};

// Byte that asks the thread to stop without a signal (destructor).
constexpr unsigned char kStopByte = 0;

extern "C" void record_signal(int signal_number) {
  // send may change errno, and the interrupted code may be about to read its own.
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // MSG_DONTWAIT keeps the handler from blocking when the pair is full; the byte is then
    // dropped.
    [[maybe_unused]] const ssize_t n = ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  errno = saved;
}

}  // namespace

GraphResult<std::unique_ptr<SignalWatcher>> SignalWatcher::start(ShutdownCoordinator& coordinator) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return common::fail(GraphError::io_errno(errno, "signal socket pair"));
  int expected = -1;
  // Succeeds only while the slot holds -1, so a second watcher cannot redirect the first one's
  // signals.
  if (!g_wake_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return common::fail(GraphError::io_message("signal watcher already installed"));
  }
  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher(coordinator, fds[0], fds[1]));
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &watcher->old_int_) != 0 ||
      ::sigaction(SIGTERM, &action, &watcher->old_term_) != 0)
    return common::fail(GraphError::io_errno(errno, "Failed to register signal handlers"));
  // A signal that arrives before the thread runs waits in the pair as a byte.
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

SignalWatcher::SignalWatcher(ShutdownCoordinator& coordinator, int read_fd, int write_fd)
    : coordinator_(coordinator), read_fd_(read_fd), write_fd_(write_fd) {}

SignalWatcher::~SignalWatcher() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  if (thread_.joinable()) {
    const unsigned char stop = kStopByte;
    [[maybe_unused]] const ssize_t n = ::send(write_fd_, &stop, 1, MSG_NOSIGNAL);
    thread_.join();
  }
  // Cleared before the descriptors are closed, so that a later handler call finds -1 and not a
  // reused number.
  g_wake_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

void SignalWatcher::run() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::recv(read_fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log::line("signal watcher: wait failed");
      std::abort();
    }
    // Signal numbers start at 1, so 0 cannot be mistaken for one.
    if (byte == kStopByte) return;
    // Signals recorded while the flush runs stay in the pair, unread.
    coordinator_.signal_received(byte);
    return;
  }
}

}  // namespace quor::runtime
