// SessionContext: what every client session borrows from the server.
//
// The referenced objects outlive every session (the server joins its
// sessions before it lets them go). Read-only after start-up.
#pragma once

#include <chrono>

#include "protocol/reply_envelope.h"
#include "runtime/metrics.h"
#include "runtime/request_dispatcher.h"
#include "runtime/shutdown.h"

namespace quor::runtime {

struct SessionContext {
  RequestDispatcher& dispatcher;
  ShutdownCoordinator& shutdown;
  ServerMetrics* metrics = nullptr;  // null without --metrics
  // How long a socket client may send nothing inside a frame before its
  // session ends (0: no limit); see read_stall_timeout_from_environment.
  std::chrono::milliseconds read_stall_timeout{0};
  // The largest reply frame a socket session sends: the frame limit that
  // every reader applies (tests lower it to keep their replies small).
  size_t reply_byte_limit = protocol::kMaxReplyBytes;
};

// The socket sessions' stall time-out: QUOR_READ_TIMEOUT_SECS seconds
// (a decimal number; 0 for no limit), 120 s when unset or not a number.
// Generous, since a client writes a frame as a whole once it has built it.
std::chrono::milliseconds read_stall_timeout_from_environment();

// The uncoded Error text of a reply, or null for any other shape.
inline const std::string* uncoded_error_text(const protocol::Response& reply) {
  const auto* error = std::get_if<protocol::Error>(&reply);
  return error ? &error->error : nullptr;
}

}  // namespace quor::runtime
