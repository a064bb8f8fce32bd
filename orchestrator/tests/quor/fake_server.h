// A scripted stand-in for quor-server on a Unix socket under a fresh
// temporary directory. It accepts one connection on its own thread and runs
// the test's script against it; every frame it reads is kept for the test to
// inspect after join(). Reads and the accept are bounded (10 s), so a test
// that goes wrong fails instead of hanging.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "msgpack_oracle.h"

namespace tessary::quor::testing {

// The server's side of the one connection.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  // The next frame's payload; nullopt when the client closed the connection.
  std::optional<std::vector<uint8_t>> read_frame();
  // The next frame's "requestId" (empty when absent or at end of stream).
  std::string read_request_id();
  // Exactly n raw bytes (fewer when the stream ends first).
  std::vector<uint8_t> read_raw(size_t n);
  void send_frame(const std::vector<uint8_t>& payload);
  void send_raw(const std::vector<uint8_t>& bytes);
  // Reads the hello request and answers it as the server does.
  void answer_hello(std::vector<std::string> features = {"multiDatabase", "datalogDerive"});
  // Reads one request and answers {"requestId", "ok": true}.
  void answer_ok();
  // Whether the client has sent more bytes within `ms` milliseconds.
  bool readable(int ms);

  std::vector<std::vector<uint8_t>> received;

 private:
  bool read_exact(uint8_t* dst, size_t n);
  int fd_;
};

class FakeServer {
 public:
  using Script = std::function<void(FakePeer&)>;
  explicit FakeServer(Script script);
  ~FakeServer();

  const std::string& path() const { return path_; }
  // Waits for the script to end and returns every frame it read.
  const std::vector<std::vector<uint8_t>>& join();

 private:
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::vector<std::vector<uint8_t>> received_;
  std::thread thread_;
  bool joined_ = false;
};

// {"requestId": id, "ok": true} as a payload.
std::vector<uint8_t> ok_reply(const std::string& id);

}  // namespace tessary::quor::testing
