// QueryNodesStream: the socket session's receiver of a streamed queryNodes
// scan.
//
// Up to 100 matching ids are buffered and answered as one NodeList reply.
// Beyond that the ids become NodeChunk frames: the buffer in batches of up to
// 500 ids, then one chunk per engine slice. At most one chunk is pending, so
// that only the last one is sent with done true; indexes run from 0 without
// gaps and every chunk carries the request's id. A chunk that cannot be
// encoded or written stops the scan and nothing more is sent. The chunks are
// written while the database lock is held shared, so for the life of the
// stream every send on the socket gives up after kSendTimeout: a client that
// stops reading aborts its own stream (a send that makes no progress for that
// long fails) instead of holding writers and the shutdown flush off for
// ever. Used by one session thread for one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/time.h>

#include "runtime/request_dispatcher.h"

namespace quor::runtime {

class QueryNodesStream : public NodeSliceReceiver {
 public:
  static constexpr size_t kSingleReplyMax = 100;
  static constexpr size_t kChunkSize = 500;
  static constexpr std::chrono::seconds kSendTimeout{5};

  // Sets the socket's send time-out to kSendTimeout; the destructor puts the
  // previous one back.
  QueryNodesStream(int fd, std::optional<std::string> request_id);
  ~QueryNodesStream();
  QueryNodesStream(const QueryNodesStream&) = delete;
  QueryNodesStream& operator=(const QueryNodesStream&) = delete;

  bool on_slice(std::span<const common::u128> ids, const NodeResolver& resolver) override;
  std::optional<protocol::Response> finish(const NodeResolver& resolver) override;

  uint32_t chunks_sent() const { return chunk_counter_; }

 private:
  bool send_pending(bool done);
  bool push(std::vector<protocol::WireNode> nodes);

  int fd_;
  std::optional<std::string> request_id_;
  bool restore_timeout_ = false;
  timeval previous_timeout_{};
  std::vector<common::u128> buffer_;
  bool streaming_ = false;
  bool aborted_ = false;
  std::optional<std::vector<protocol::WireNode>> pending_;
  uint32_t chunk_counter_ = 0;
};

}  // namespace quor::runtime
