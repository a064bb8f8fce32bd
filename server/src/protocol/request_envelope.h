// RequestEnvelope: one request of the socket protocol, decoded.
//
// A request is one MessagePack map holding "requestId" (optional text, only
// echoed), "cmd" (the command's wire name, or its number as an unsigned
// 8/64-bit integer) and the command's own fields, all at the same level and
// in any order. Decoding reads exactly one value from the start of the bytes
// (bytes after it are not examined) and returns the envelope or one error
// text, which the sessions send as "Invalid request: {}". Pure function of its
// input: no state, callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/command.h"
#include "protocol/msgpack_reader.h"

namespace quor::protocol {

struct RequestEnvelope {
  // Both sessions decode with this nesting limit: the request map and 1022
  // levels of maps and arrays below it are accepted.
  static constexpr uint32_t kNestingLimit = 1024;

  std::optional<std::string> request_id;  // stored exactly as sent
  Request request;

  bool operator==(const RequestEnvelope&) const = default;

  // Decodes one request. The map is read whole first (truncation, reserved
  // markers, nesting and "requestId" errors come first, wherever they stand),
  // then "cmd" is looked up, then the command's fields are decoded. A request
  // id that was read is not returned on failure. Announced lengths never
  // drive an allocation: everything allocated is bounded by the bytes present.
  // A command that views its bytes (commitBatch) gets a copy of them here;
  // deserialize_shared spares that copy.
  static DecodeResult<RequestEnvelope> deserialize(std::string_view bytes,
                                                   uint32_t nesting_limit = kNestingLimit);

  // The same, for bytes that `owner` keeps alive: a command that views its
  // bytes shares `owner` instead of copying them.
  static DecodeResult<RequestEnvelope> deserialize_shared(std::shared_ptr<const void> owner,
                                                          std::string_view bytes,
                                                          uint32_t nesting_limit = kNestingLimit);
};

// The "unknown variant" text for a command name that names no command.
std::string unknown_command_text(std::string_view name);

}  // namespace quor::protocol
