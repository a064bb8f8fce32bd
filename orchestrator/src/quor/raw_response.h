// RawResponse: one reply frame of quor-server decoded into a flat record.
//
// One optional field per reply key the client understands, whatever the
// command; a field is absent when its key was missing or nil. The decoder
// knows nothing of the request: operations pick the fields they need. The
// record owns all its data. Decoding is a pure function of the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor/msgpack_reader.h"
#include "quor/wire_records.h"

namespace tessary::quor {

struct RawResponse {
  std::optional<std::string> request_id;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<bool> ok;
  std::optional<bool> pong;
  std::optional<uint32_t> protocol_version;
  std::optional<std::string> server_version;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> database_id;
  std::optional<std::string> mode;
  std::optional<uint64_t> node_count;
  std::optional<uint64_t> edge_count;
  std::optional<CommitDelta> delta;
  std::optional<std::vector<DatalogResult>> results;
  std::optional<uint32_t> count;
  std::optional<std::vector<WireNode>> nodes;
  std::optional<bool> done;
  std::optional<uint32_t> chunk_index;
  std::optional<uint64_t> deleted;
  std::optional<uint64_t> deleted_nodes;
  std::optional<uint64_t> deleted_outgoing_edges;

  // Decodes the first MessagePack value of one frame's payload (bytes after
  // it are ignored) with a fresh nesting budget. On failure the message is
  // one of the decoder's fixed texts and nothing of the reply is kept.
  static DecodeResult<RawResponse> deserialize(std::span<const uint8_t> payload);
};

}  // namespace tessary::quor
