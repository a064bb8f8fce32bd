/*
 * Turns the id slices of a scan into either one reply or a run of chunk frames written straight to
 * the socket. Ids collect in a buffer until the limit is passed; from then on each batch is
 * resolved and parked as the pending chunk, and parking a new one sends the one before. finish()
 * sends the last with the done mark. After a failed push the aborted flag makes later calls do
 * nothing.
 */
#include "runtime/query_nodes_stream.h"

#include <algorithm>

#include <sys/socket.h>

#include <fmt/format.h>

#include "log/log.h"
#include "protocol/frame.h"
#include "protocol/reply_envelope.h"

namespace quor::runtime {

QueryNodesStream::QueryNodesStream(int fd, std::optional<std::string> request_id)
    : fd_(fd), request_id_(std::move(request_id)) {
  socklen_t size = sizeof(previous_timeout_);
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &previous_timeout_, &size) != 0) return;
  const timeval limit{static_cast<time_t>(kSendTimeout.count()), 0};
  // The old time-out is put back only if it was read and the new one was set; otherwise the
  // destructor leaves the socket alone.
  restore_timeout_ = ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

QueryNodesStream::~QueryNodesStream() {
  if (restore_timeout_) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &previous_timeout_, sizeof(previous_timeout_));
}

bool QueryNodesStream::send_pending(bool done) {
  if (!pending_) return true;
  // The pending slot is emptied before encoding, so a chunk that fails is not tried again.
  const std::vector<protocol::WireNode> nodes = std::move(*pending_);
  pending_.reset();
  std::optional<std::string_view> id;
  if (request_id_) id = *request_id_;
  auto bytes = protocol::serialize_node_chunk(id, nodes, done, chunk_counter_);
  if (!bytes.ok()) {
    // The client would wait for ever for this chunk: an error reply ends
    // the stream for it instead.
    const std::string why = bytes.error().message();
    log::line(fmt::format("Serialize error during streaming: {}", why));
    auto error = protocol::ResponseEnvelope{request_id_, protocol::Error{fmt::format(
                                                             "Response serialization failed: {}", why)}}
                     .serialize();
    if (error.ok()) {
      (void)protocol::write_frame(fd_, std::string_view(reinterpret_cast<const char*>(error->data()), error->size()));
    }
    return false;
  }
  const std::string_view payload(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto written = protocol::write_frame(fd_, payload);
  if (!written.ok()) {
    log::line(fmt::format("Write error during streaming (implicit cancel): {}", written.error().text));
    return false;
  }
  // The index moves on only after a successful write, so it also equals the number of chunks sent.
  ++chunk_counter_;
  return true;
}

bool QueryNodesStream::push(std::vector<protocol::WireNode> nodes) {
  if (!send_pending(false)) {
    aborted_ = true;
    return false;
  }
  pending_ = std::move(nodes);
  return true;
}

bool QueryNodesStream::on_slice(std::span<const common::u128> ids, const NodeResolver& resolver) {
  if (aborted_) return false;
  if (streaming_) return push(resolver.resolve(ids));
  buffer_.insert(buffer_.end(), ids.begin(), ids.end());
  // Exactly 100 ids still fit the single reply; the 101st switches to streaming for good.
  if (buffer_.size() <= kSingleReplyMax) return true;
  streaming_ = true;
  const std::span<const common::u128> all(buffer_);
  // With 1200 buffered ids the batches are 500, 500 and 200: the first two are written here and
  // the third stays pending. As the buffer holds over 100 ids at this point, at least one chunk is
  // always pending once streaming has begun, and finish() can mark it done.
  for (size_t pos = 0; pos < all.size(); pos += kChunkSize) {
    const size_t n = std::min(kChunkSize, all.size() - pos);
    if (!push(resolver.resolve(all.subspan(pos, n)))) return false;
  }
  buffer_.clear();
  return true;
}

std::optional<protocol::Response> QueryNodesStream::finish(const NodeResolver& resolver) {
  if (aborted_) return std::nullopt;
  if (!streaming_) {
    protocol::NodeList list{resolver.resolve(buffer_)};
    log::trace(fmt::format("  queryNodes: {} nodes (single frame)", list.nodes.size()));
    return protocol::Response(std::move(list));
  }
  // The result is empty whether or not this send succeeds, because the answer has already gone out
  // as frames.
  if (send_pending(true))
    log::trace(fmt::format("  queryNodes: streamed {} chunks", chunk_counter_));
  return std::nullopt;
}

}  // namespace quor::runtime
