#include "pipeline/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "quor/client.h"

namespace tessary::pipeline {

namespace {

// How long the watcher spends on leaving bulk-load mode before it gives up:
// a server that does not answer must not keep an interrupted run alive.
constexpr std::chrono::milliseconds kEndBulkLoadTimeout{10'000};

int g_wake_fd = -1;  // write end of the watcher's pipe
std::atomic<int> g_signals{0};

std::mutex g_bulk_mutex;
std::optional<std::string> g_bulk_socket;  // guarded by g_bulk_mutex

void on_signal(int signo) {
  if (g_signals.fetch_add(1) > 0) ::_exit(128 + signo);
  const auto byte = static_cast<unsigned char>(signo);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(g_wake_fd, &byte, 1);
  errno = saved;
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Sends endBulkLoad on a connection of its own; reports what happened.
void end_bulk_load(const std::string& socket_path) {
  quor::ClientOptions options{[](const quor::CommitTiming&) {}};
  options.idle_timeout = kEndBulkLoadTimeout;
  auto client = quor::QuorClient::connect(socket_path, options);
  if (!client.ok()) {
    say(fmt::format("Could not leave QUOR bulk-load mode: {}\n", client.error().message()));
    return;
  }
  if (auto opened = client.value().open_database("default", "rw"); !opened.ok()) {
    say(fmt::format("Could not leave QUOR bulk-load mode: {}\n", opened.error().message()));
    return;
  }
  if (auto ended = client.value().end_bulk_load(); !ended.ok()) {
    say(fmt::format("Could not leave QUOR bulk-load mode: {}\n", ended.error().message()));
    return;
  }
  say("QUOR bulk-load mode ended\n");
}

void watch(int read_fd) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing more to watch
  }
  const int signo = byte;
  say(fmt::format("Error: interrupted by {}; the run did not finish\n", signo == SIGINT ? "SIGINT" : "SIGTERM"));
  std::optional<std::string> socket;
  {
    std::lock_guard<std::mutex> lock(g_bulk_mutex);
    socket = g_bulk_socket;
  }
  if (socket) end_bulk_load(*socket);
  ::_exit(128 + signo);
}

}  // namespace

void install_interrupt_handling() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    g_wake_fd = fds[1];
    std::thread(watch, fds[0]).detach();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Calls the signal cut short go on: the watcher ends the process.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

void note_bulk_load_armed(const std::string& socket_path) {
  std::lock_guard<std::mutex> lock(g_bulk_mutex);
  g_bulk_socket = socket_path;
}

void note_bulk_load_ended() {
  std::lock_guard<std::mutex> lock(g_bulk_mutex);
  g_bulk_socket.reset();
}

}  // namespace tessary::pipeline
