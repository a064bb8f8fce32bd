/*
 * Serves a Unix socket in a fresh temporary folder and answers framed msgpack requests, each frame
 * being a four-byte big-endian length and then the body. One thread accepts clients and starts a
 * further thread for each connection, which reads a request, records it, and lets the optional
 * handler choose the answer. That answer is a given reply, a hang-up, or the default, which is
 * either a canned response or a relay to an upstream socket. The mutex guards the recorded
 * requests and the connection lists while these threads run. Waits for incoming data also watch a
 * stop pipe, through which the destructor ends all threads before it closes their sockets.
 */
#include "fake_quor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tessary::pipeline::testing {

namespace {

// Waits until `fd` is readable or the stop pipe fires; false on stop.
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Stop is tested first, so it wins when data is waiting too. The stop byte is never read from
    // the pipe, which therefore stays readable and wakes every waiting thread with a single write.
    if (fds[1].revents != 0) return false;
    // A hang-up or error on the socket also ends up here; the recv that follows reports it.
    return true;
  }
}

// Fills the whole buffer across as many short reads as it takes. False means stop, end of stream
// or an error, possibly with part of the buffer written; a size of 0 succeeds at once, which
// allows empty payloads.
bool read_exact(int fd, int stop_fd, uint8_t* out, size_t size) {
  while (size > 0) {
    if (!wait_readable(fd, stop_fd)) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void send_frame(int fd, const std::vector<uint8_t>& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  // The length goes out high byte first: a payload of 300 bytes starts with 0, 0, 1, 44.
  std::vector<uint8_t> frame = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  size_t off = 0;
  while (off < frame.size()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and could end
    // the whole test process. Here it is an ordinary error, and the rest of the frame is dropped
    // without telling the caller.
    const ssize_t sent = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    off += static_cast<size_t>(sent);
  }
}

// A reply map that starts with "requestId" when the request had one.
Mp reply_head(const std::string& id, uint32_t other_keys) {
  // A msgpack map states its size up front, so the caller must append exactly `other_keys` pairs
  // after this head.
  Mp mp;
  if (id.empty()) {
    mp.map(other_keys);
  } else {
    mp.map(other_keys + 1).str("requestId").str(id);
  }
  return mp;
}

}  // namespace

// Gives an empty list when the key is missing or is not an array, and leaves out items that are
// not strings.
std::vector<std::string> Received::strings(std::string_view key) const {
  std::vector<std::string> out;
  // Kept in a local because `value` points into it.
  const Unpacked unpacked = body();
  const msgpack::object* value = unpacked.get(key);
  if (value == nullptr || value->type != msgpack::type::ARRAY) return out;
  for (uint32_t i = 0; i < value->via.array.size; ++i) {
    const msgpack::object& item = value->via.array.ptr[i];
    if (item.type == msgpack::type::STR) out.emplace_back(item.via.str.ptr, item.via.str.size);
  }
  return out;
}

// A missing key and a value of another type both give nullopt, which keeps them distinct from an
// explicit false.
std::optional<bool> Received::flag(std::string_view key) const {
  const Unpacked unpacked = body();
  const msgpack::object* value = unpacked.get(key);
  if (value == nullptr || value->type != msgpack::type::BOOLEAN) return std::nullopt;
  return value->via.boolean;
}

Answer Answer::error(const std::string& request_id, const std::string& message) {
  return reply(reply_head(request_id, 1).str("error").str(message).bytes());
}

FakeQuor::FakeQuor(Options options) : options_(std::move(options)) {
  std::string templ = "/tmp/quor-pipeline-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  path_ = dir_ + "/quor.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake quor: bind/listen failed");
  }
  // Started last, since the loop needs both the listening socket and the stop pipe. Clients can
  // connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeQuor::~FakeQuor() {
  const char stop = 's';
  (void)!::write(stop_pipe_[1], &stop, 1);
  // The acceptor is joined first, so no connection can be added once the list is taken below.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because serve() takes the same mutex
    // to record a request and a join under it could deadlock.
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  // Closed only after every thread that used them has ended.
  for (const int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

void FakeQuor::accept_loop() {
  int next = 0;
  while (wait_readable(listen_fd_, stop_pipe_[0])) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    // The number is taken here on the accepting thread, so connections are numbered from 0 in the
    // order they were accepted.
    connections_.emplace_back([this, fd, connection = next++] { serve(fd, connection); });
  }
}

namespace {

int connect_upstream(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_frame(int fd, int stop_fd, std::vector<uint8_t>& payload) {
  uint8_t header[4];
  if (!read_exact(fd, stop_fd, header, 4)) return false;
  // Each byte is widened before its shift, as a byte of 128 or more shifted by 24 would not fit a
  // signed int.
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  payload.resize(n);
  return read_exact(fd, stop_fd, payload.data(), n);
}

}  // namespace

// Passes the request on byte for byte and copies reply frames back until the last one. False means
// the upstream closed, failed or the server is stopping.
bool FakeQuor::relay(int fd, int upstream_fd, const Received& request) {
  send_frame(upstream_fd, request.payload);
  std::vector<uint8_t> reply;
  while (true) {
    if (!read_frame(upstream_fd, stop_pipe_[0], reply)) return false;
    send_frame(fd, reply);
    // A streamed reply goes on until its chunk with "done": true.
    const Unpacked body(reply);
    const msgpack::object* done = body.get("done");
    // Only an explicit "done": false keeps the loop going; a plain reply without that key is
    // complete after one frame.
    if (done == nullptr || done->type != msgpack::type::BOOLEAN || done->via.boolean) return true;
  }
}

void FakeQuor::serve(int fd, int connection) {
  int upstream_fd = -1;
  if (!options_.upstream.empty()) {
    upstream_fd = connect_upstream(options_.upstream);
    if (upstream_fd < 0) return;
  }
  // Closes the upstream socket on every way out of the loop below.
  struct CloseUpstream {
    int fd;
    ~CloseUpstream() {
      if (fd >= 0) ::close(fd);
    }
  } close_upstream{upstream_fd};
  while (true) {
    uint8_t header[4];
    if (!read_exact(fd, stop_pipe_[0], header, 4)) return;
    const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                       header[3];
    Received request;
    request.connection = connection;
    request.payload.resize(n);
    if (!read_exact(fd, stop_pipe_[0], request.payload.data(), n)) return;
    const Unpacked body = request.body();
    request.cmd = body.text("cmd").value_or("");
    const std::string id = body.text("requestId").value_or("");
    {
      // Recorded before any answer is sent, so a client that has its reply will find the request
      // in requests(). The lock is released before the handler runs, so a handler may call
      // requests() itself; handlers of different connections can run at the same time.
      std::lock_guard lock(mutex_);
      received_.push_back(request);
    }
    Answer answer = options_.handler ? options_.handler(request, id) : Answer::standard();
    switch (answer.kind) {
      // Shutdown ends the conversation but keeps the descriptor, which the destructor closes.
      // Closing it here would let its number be reused and then closed a second time.
      case Answer::Kind::kHangUp:
        ::shutdown(fd, SHUT_RDWR);
        return;
      case Answer::Kind::kReply:
        send_frame(fd, answer.payload);
        break;
      case Answer::Kind::kDefault:
        if (upstream_fd < 0) {
          send_frame(fd, standard_answer(request, id));
        } else if (!relay(fd, upstream_fd, request)) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        break;
    }
  }
}

// Builds a canned reply from the request alone and stores no data. Each map size must match the
// pairs that follow it, not counting "requestId", which reply_head adds itself.
std::vector<uint8_t> FakeQuor::standard_answer(const Received& request, const std::string& id) const {
  const std::string& cmd = request.cmd;
  if (cmd == "hello") {
    Mp mp = reply_head(id, 4);
    mp.str("ok").boolean(true).str("protocolVersion").u(3).str("serverVersion").str("fake-0.1");
    mp.str("features").arr(static_cast<uint32_t>(options_.features.size()));
    for (const std::string& f : options_.features) mp.str(f);
    return mp.bytes();
  }
  if (cmd == "createDatabase") {
    return reply_head(id, 2).str("ok").boolean(true).str("databaseId").str(request.text("name").value_or("")).bytes();
  }
  if (cmd == "openDatabase") {
    return reply_head(id, 5)
        .str("ok").boolean(true)
        .str("databaseId").str(request.text("name").value_or(""))
        .str("mode").str("rw")
        .str("nodeCount").u(options_.node_count)
        .str("edgeCount").u(0)
        .bytes();
  }
  if (cmd == "commitBatch") {
    Mp mp = reply_head(id, 2);
    mp.str("ok").boolean(true).str("delta").map(7);
    // The counts echo the request: a batch with 3 nodes reports 3 as added, even if the same nodes
    // were sent before.
    mp.str("changedFiles").arr(0).str("nodesAdded").u(request.array_size("nodes")).str("nodesRemoved").u(0);
    mp.str("edgesAdded").u(request.array_size("edges")).str("edgesRemoved").u(0);
    mp.str("changedNodeTypes").arr(0).str("changedEdgeTypes").arr(0);
    return mp.bytes();
  }
  if (cmd == "materializeDatalog") return reply_head(id, 1).str("count").u(0).bytes();
  if (cmd == "executeDatalog") return reply_head(id, 1).str("results").arr(0).bytes();
  if (cmd == "queryNodes" || cmd == "queryNodesByFile") return reply_head(id, 1).str("nodes").arr(0).bytes();
  // Any other command, including one with no "cmd" text, is simply acknowledged.
  return reply_head(id, 1).str("ok").boolean(true).bytes();
}

// Returns a copy made under the lock, so callers can walk it while connections go on recording.
std::vector<Received> FakeQuor::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> FakeQuor::commands() const {
  std::vector<std::string> out;
  for (const Received& r : requests()) out.push_back(r.cmd);
  return out;
}

std::vector<Received> FakeQuor::requests_of(std::string_view cmd) const {
  std::vector<Received> out;
  for (const Received& r : requests()) {
    if (r.cmd == cmd) out.push_back(r);
  }
  return out;
}

}  // namespace tessary::pipeline::testing
