// ResponseEnvelope: one reply as it leaves the server, and its encoder.
//
// A reply is one MessagePack map: "requestId" first when the request carried
// one, then the keys of the Response shape in their fixed order. The bytes
// become one frame on the socket or one binary WebSocket message.
//
// Encoding is a pure function of the reply: a fresh buffer per call, no
// shared state, safe from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/graph_error.h"
#include "protocol/frame.h"
#include "protocol/reply_field_writer.h"
#include "protocol/reply_shapes.h"

namespace quor::protocol {

// The largest reply: the frame limit that every reader applies. A reply
// above it is never sent: the encoder reports its size instead.
inline constexpr size_t kMaxReplyBytes = kMaxFrameLength;

// Writes the keys of one shape into the open reply map.
void serialize_response(const Response& reply, ReplyMap& map);

struct ResponseEnvelope {
  std::optional<std::string> request_id;  // echoed exactly; absent when the request had none
  Response reply;

  // The bytes of the reply map. Fails with a Serialization error whose
  // message names the reply's full size and the limit when the reply would
  // be larger than `byte_limit` bytes (the caller should answer with an
  // Error reply carrying that message instead), or with an Io error when
  // memory runs out. A failure yields no bytes.
  GraphResult<ByteBuffer> serialize(size_t byte_limit = kMaxReplyBytes) const;
};

// One chunk of a streamed queryNodes answer, as ResponseEnvelope{request_id,
// NodeChunk{nodes, done, chunk_index}} would encode it, without copying the
// nodes. Fails like ResponseEnvelope::serialize.
GraphResult<ByteBuffer> serialize_node_chunk(std::optional<std::string_view> request_id,
                                                       std::span<const WireNode> nodes, bool done,
                                                       uint32_t chunk_index,
                                                       size_t byte_limit = kMaxReplyBytes);

// Binding rows ("results" or "violations") too many for one frame, cut into
// a sequence of chunk replies: each a map of the request id (when the request
// had one), `key` with a slice of the rows, "done" and "chunkIndex", in the
// key order of a streamed queryNodes chunk. Slices keep the rows' order;
// chunk indexes run from 0 without gaps; only the last chunk has "done"
// true, and an empty row list gives that one chunk. Each chunk is at most
// `byte_limit` bytes: a slice that would be larger is made smaller. `send`
// receives each chunk's bytes in order and returns false to stop. Fails
// (after the chunks already sent) when `send` stopped, or with the
// encoder's error when one row alone is larger than `byte_limit`.
using ChunkSender = std::function<bool(ByteBuffer)>;
inline constexpr size_t kRowChunkBytes = 8u << 20;  // a chunk's aimed size
GraphStatus serialize_row_chunks(std::optional<std::string_view> request_id, std::string_view key,
                                 std::span<const DatalogResult> rows, const ChunkSender& send,
                                 size_t byte_limit = kMaxReplyBytes);

}  // namespace quor::protocol
