// FakeQuor: a stand-in quor-server on a Unix socket that answers every
// command the pipeline sends the way the real server does (ok replies,
// empty results), one thread per connection, and records each request.
// A test's handler may answer a command itself, or hang up in the middle
// of the exchange, to inject the failures the pipeline must survive.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "msgpack_oracle.h"

namespace tessary::pipeline::testing {

using quor::testing::Mp;
using quor::testing::Unpacked;

// One request as received.
struct Received {
  int connection = 0;  // 0 for the first connection, then 1, ...
  std::string cmd;
  std::vector<uint8_t> payload;

  Unpacked body() const { return Unpacked(payload); }
  // A top-level array of strings ("changedFiles").
  std::vector<std::string> strings(std::string_view key) const;
  size_t array_size(std::string_view key) const { return body().array_size(key); }
  std::optional<std::string> text(std::string_view key) const { return body().text(key); }
  std::optional<bool> flag(std::string_view key) const;
};

// What a handler wants done with one request.
struct Answer {
  enum class Kind { kDefault, kReply, kHangUp };
  Kind kind = Kind::kDefault;
  std::vector<uint8_t> payload;

  static Answer standard() { return {}; }
  static Answer reply(std::vector<uint8_t> payload) { return {Kind::kReply, std::move(payload)}; }
  static Answer hang_up() { return {Kind::kHangUp, {}}; }
  // {"requestId", "error": message}
  static Answer error(const std::string& request_id, const std::string& message);
};

class FakeQuor {
 public:
  using Handler = std::function<Answer(const Received& request, const std::string& request_id)>;

  struct Options {
    std::vector<std::string> features = {"multiDatabase", "ephemeral", "semanticIds", "streaming", "datalogDerive"};
    uint64_t node_count = 0;  // openDatabase's "nodeCount"
    Handler handler;
    // When set, requests the handler leaves alone go to the real server at
    // this socket (one upstream connection per connection) and its replies,
    // streamed ones included, come back unchanged.
    std::string upstream;
  };

  // Options with `handler` and everything else at its default.
  static Options handled(Handler handler) {
    Options options;
    options.handler = std::move(handler);
    return options;
  }

  explicit FakeQuor(Options options);
  FakeQuor() : FakeQuor(Options{}) {}
  ~FakeQuor();
  FakeQuor(const FakeQuor&) = delete;
  FakeQuor& operator=(const FakeQuor&) = delete;

  const std::string& path() const { return path_; }
  // Every request so far, in arrival order over all connections.
  std::vector<Received> requests() const;
  std::vector<std::string> commands() const;
  std::vector<Received> requests_of(std::string_view cmd) const;

 private:
  void accept_loop();
  void serve(int fd, int connection);
  // Relays one request upstream and its reply frames back; false when
  // either side has gone.
  bool relay(int fd, int upstream_fd, const Received& request);
  std::vector<uint8_t> standard_answer(const Received& request, const std::string& id) const;

  Options options_;
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
  std::vector<Received> received_;
};

}  // namespace tessary::pipeline::testing
