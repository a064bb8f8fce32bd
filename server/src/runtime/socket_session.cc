#include "runtime/socket_session.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"
#include "protocol/frame.h"
#include "protocol/reply_envelope.h"
#include "protocol/request_envelope.h"
#include "runtime/query_nodes_stream.h"
#include "sched/request_threads.h"

namespace quor::runtime {
namespace {

constexpr int kWatchIntervalMs = 200;

// From this many records on, the request that follows a batch commit is read
// and decoded while the commit is answered (see SocketSession::read_ahead).
// A smaller commit takes less than a thread's start.
constexpr size_t kReadAheadCommitRecords = 1024;

bool reads_ahead(const protocol::Request& request) {
  const auto* commit = std::get_if<protocol::Request::CommitBatch>(&request.command);
  return commit != nullptr && commit->nodes.size() + commit->edges.size() >= kReadAheadCommitRecords;
}

std::string_view bytes_view(const protocol::ByteBuffer& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Encodes and writes one reply; false when the write failed (the session
// ends), true otherwise. A reply that cannot be encoded (beyond the frame
// limit, out of memory) is logged and answered by an error reply in its
// place, so that the client does not wait for it for ever.
bool send_reply(int fd, uint64_t client, std::optional<std::string> request_id,
                protocol::Response reply, bool may_stream = false, size_t byte_limit = protocol::kMaxReplyBytes);

// The binding rows of a results or violations reply, or nullptr.
const std::vector<protocol::DatalogResult>* binding_rows(const protocol::Response& reply, std::string_view& key) {
  if (const auto* r = std::get_if<protocol::DatalogResults>(&reply)) {
    key = "results";
    return &r->results;
  }
  if (const auto* v = std::get_if<protocol::Violations>(&reply)) {
    key = "violations";
    return &v->violations;
  }
  return nullptr;
}

// Sends binding rows too many for one frame as chunk replies. A row that no
// frame can hold ends the stream with an error reply, so that the client,
// which reads until a chunk says done or an error comes, is not left
// waiting.
bool send_row_chunks(int fd, uint64_t client, const std::optional<std::string>& request_id, std::string_view key,
                     const std::vector<protocol::DatalogResult>& rows, size_t byte_limit) {
  std::optional<std::string_view> id;
  if (request_id) id = *request_id;
  bool write_failed = false;
  uint32_t chunks = 0;
  const auto sent = protocol::serialize_row_chunks(id, key, rows, [&](protocol::ByteBuffer bytes) {
    auto written = protocol::write_frame(fd, bytes_view(bytes));
    if (!written.ok()) {
      log::line(fmt::format("Client {} write error during a streamed reply: {}", client, written.error().text));
      write_failed = true;
      return false;
    }
    ++chunks;
    return true;
  }, byte_limit);
  if (write_failed) return false;
  if (!sent.ok()) {
    log::line(fmt::format("Serialize error: {}", sent.error().message()));
    return send_reply(fd, client, request_id,
                      protocol::Error{fmt::format("Response serialization failed: {}", sent.error().message())});
  }
  if (log::verbose()) log::trace(fmt::format("{} rows streamed in {} chunks (client {})", rows.size(), chunks, client));
  return true;
}

bool send_reply(int fd, uint64_t client, std::optional<std::string> request_id,
                protocol::Response reply, bool may_stream, size_t byte_limit) {
  protocol::ResponseEnvelope envelope{std::move(request_id), std::move(reply)};
  auto bytes = envelope.serialize(byte_limit);
  std::string_view key;
  const auto* rows = binding_rows(envelope.reply, key);
  if (!bytes.ok() && may_stream && rows != nullptr && bytes.error().kind() == ErrorKind::Serialization) {
    return send_row_chunks(fd, client, envelope.request_id, key, *rows, byte_limit);
  }
  if (!bytes.ok()) {
    const std::string why = bytes.error().message();
    log::line(fmt::format("Serialize error: {}", why));
    envelope.reply = protocol::Error{fmt::format("Response serialization failed: {}", why)};
    bytes = envelope.serialize();
    if (!bytes.ok()) return true;
  }
  auto written = protocol::write_frame(fd, bytes_view(*bytes));
  if (!written.ok()) {
    log::line(fmt::format("Client {} write error: {}", client, written.error().text));
    return false;
  }
  return true;
}

// The watcher thread and its stop flag; stopping joins it.
class Watcher {
 public:
  Watcher(int fd, uint64_t client, const CancelFlag& cancel) : fd_(fd) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
      log::line(fmt::format("Client {}: disconnect watcher unavailable (try_clone failed)", client));
      return;
    }
    try {
      thread_ = std::thread(disconnect_watcher, stop_, cancel, client, dup);
    } catch (const std::system_error& e) {
      log::line(fmt::format("Client {}: cannot start the disconnect watcher: {}", client, e.what()));
      ::close(dup);
      failed_ = true;
    }
  }
  // The watcher was wanted but its thread could not be started.
  bool failed() const { return failed_; }
  // Raises the stop flag, then shuts the connection down so that the
  // watcher's poll wakes at once instead of after its interval.
  ~Watcher() {
    stop_->store(true);
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  const int fd_;
  bool failed_ = false;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

class SocketSession {
 public:
  SocketSession(int fd, uint64_t client, const SessionContext& context)
      : fd_(fd), client_(client), context_(context) {
    state_.client_number = client;
  }

  void run() {
    log::line(fmt::format("Client {} connected", client_));
    bool served = false;
    {
      const Watcher watcher(fd_, client_, cancel_);
      if (!watcher.failed()) {
        context_.dispatcher.attach_default_database(state_);
        while (serve_one()) {
        }
        placement_.end();
        served = true;
      }
    }
    if (served) context_.dispatcher.release_database(state_);
    ::close(fd_);
  }

 private:
  // The connection's thread is kept to one processor for the wake-ups of
  // reads, and runs free for batch commits (see ConnectionPlacement). The
  // watcher thread was started before, so it does not take the pin.
  void place_for(const protocol::Request& request) {
    placement_.before_request(std::holds_alternative<protocol::Request::CommitBatch>(request.command));
  }

  // One request read and decoded: the frame's read error, or the frame
  // (which a batch commit's views keep alive) and its decoding.
  struct ReadRequest {
    std::optional<protocol::FrameError> read_error;
    std::optional<protocol::DecodeResult<protocol::RequestEnvelope>> decoded;
  };

  ReadRequest read_request() {
    auto frame = reader_.next();
    if (!frame.ok()) return ReadRequest{std::move(frame).error(), std::nullopt};
    // A batch commit keeps views into the frame, so the frame is shared with it.
    auto owner = std::make_shared<const protocol::FrameBuffer>(std::move(frame).value());
    return ReadRequest{std::nullopt, protocol::RequestEnvelope::deserialize_shared(owner, owner->view())};
  }

  // A client that commits in batches writes its next request while it waits
  // for the reply to the one before: reading and decoding it here, beside
  // the commit, takes that time off the connection's turn, and so does what
  // the dispatcher prepares from it alone (prepare_ahead). Nothing else is
  // done ahead; the request is answered after the reply before it, as
  // always. The thread takes every processor (the connection's may be kept
  // to one). Without a thread to be had, the request is read in its turn.
  void read_ahead() {
    try {
      const sched::EveryProcessor every;
      ahead_ = std::async(std::launch::async, [this] {
        ReadRequest next = read_request();
        if (next.decoded && next.decoded->ok()) context_.dispatcher.prepare_ahead(next.decoded->value().request);
        return next;
      });
    } catch (const std::system_error&) {
      ahead_.reset();
    }
  }

  // The request read ahead, else the next one from the connection.
  ReadRequest next_request() {
    if (!ahead_) return read_request();
    ReadRequest next = ahead_->get();
    ahead_.reset();
    return next;
  }

  // A session that ends while a request is read ahead stops that read: the
  // connection's reading side is shut, which wakes it.
  void end_read_ahead() {
    if (!ahead_) return;
    ::shutdown(fd_, SHUT_RD);
    ahead_->wait();
    ahead_.reset();
  }

  // One request; false when the session ends.
  bool serve_one() {
    const bool more = serve_next();
    if (!more) end_read_ahead();
    return more;
  }

  bool serve_next() {
    ReadRequest next = next_request();
    if (next.read_error) {
      if (next.read_error->kind == protocol::FrameErrorKind::Disconnected)
        log::line(fmt::format("Client {} disconnected", client_));
      else
        log::line(fmt::format("Client {} read error: {}", client_, next.read_error->text));
      return false;
    }
    auto& decoded = *next.decoded;
    if (!decoded.ok()) {
      send_reply(fd_, client_, std::nullopt,
                 protocol::Error{fmt::format("Invalid request: {}", decoded.error().text)});
      return true;
    }
    protocol::RequestEnvelope envelope = std::move(decoded).value();
    place_for(envelope.request);
    const auto start = std::chrono::steady_clock::now();
    const std::string operation = envelope.request.internal_name();
    const bool is_shutdown = std::holds_alternative<protocol::Request::Shutdown>(envelope.request.command);
    if (reads_ahead(envelope.request)) read_ahead();

    std::optional<protocol::Response> reply;
    const auto* query = std::get_if<protocol::Request::QueryNodes>(&envelope.request.command);
    if (query && state_.protocol_version > 2) {
      QueryNodesStream stream(fd_, envelope.request_id);
      reply = context_.dispatcher.stream_query_nodes(state_, query->query, QueryNodesStream::kChunkSize,
                                                     stream);
    } else {
      reply = context_.dispatcher.handle_request(state_, std::move(envelope.request), cancel_);
    }
    const uint64_t ms = elapsed_ms(start);
    if (log::verbose()) log::trace(fmt::format("{} {}ms (client {})", operation, ms, client_));
    if (context_.metrics) {
      count_request(*context_.metrics, operation, ms, reply ? uncoded_error_text(*reply) : nullptr);
      if (ms >= ServerMetrics::kSlowMs)
        log::line(fmt::format("{} {}: {}ms (client {})", kSlowTag, operation, ms, client_));
    }
    if (!reply) return true;
    // Clients of protocol version 3 read streamed replies: binding rows too
    // many for one frame reach them in chunks.
    if (!send_reply(fd_, client_, std::move(envelope.request_id), std::move(*reply), state_.protocol_version > 2,
                    context_.reply_byte_limit))
      return false;
    if (is_shutdown) {
      context_.shutdown.shutdown_requested(
          fmt::format("Shutdown requested by client {}, flushing...", client_));
    }
    return true;
  }

  const int fd_;
  const uint64_t client_;
  const SessionContext& context_;
  protocol::FrameReader reader_{fd_, context_.read_stall_timeout};
  ConnectionState state_;
  const CancelFlag cancel_ = make_cancel_flag();
  sched::ConnectionPlacement placement_;  // while requests are served
  // The request being read ahead (read_ahead); ended before the session's
  // other members go.
  std::optional<std::future<ReadRequest>> ahead_;
};

}  // namespace

std::chrono::milliseconds read_stall_timeout_from_environment() {
  constexpr std::chrono::milliseconds kDefault = std::chrono::seconds(120);
  const char* text = std::getenv("QUOR_READ_TIMEOUT_SECS");
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0) || seconds > 1e9) return kDefault;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

void serve_unix_client(int fd, uint64_t client_number, const SessionContext& context) {
  SocketSession(fd, client_number, context).run();
}

void disconnect_watcher(std::shared_ptr<std::atomic<bool>> stop, CancelFlag cancel,
                        uint64_t client_number, int fd) {
  while (!stop->load()) {
    // Only the peer's hang-up (and errors, always reported) wake the watcher:
    // waiting for POLLIN as well would wake it on every request that arrives
    // while the session's own thread waits for it, a second wake-up per
    // request on whichever processor the watcher last ran.
    pollfd p{fd, POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, kWatchIntervalMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 || stop->load()) continue;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      cancel->store(true);
      log::line(fmt::format("Client {} disconnected mid-request — cancelling in-flight work", client_number));
      break;
    }
    if (n > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchIntervalMs));
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    cancel->store(true);
    log::line(fmt::format("Client {} connection error ({}) — cancelling in-flight work", client_number,
                          std::strerror(errno)));
    break;
  }
  ::close(fd);
}

}  // namespace quor::runtime
