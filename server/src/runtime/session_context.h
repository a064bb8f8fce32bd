// SessionContext: what every client session borrows from the server.
//
// The referenced objects outlive every session (the server joins its
// sessions before it lets them go). Read-only after start-up.
#pragma once

#include "runtime/metrics.h"
#include "runtime/request_dispatcher.h"
#include "runtime/shutdown.h"

namespace quor::runtime {

struct SessionContext {
  RequestDispatcher& dispatcher;
  ShutdownCoordinator& shutdown;
  ServerMetrics* metrics = nullptr;  // null without --metrics
};

// The uncoded Error text of a reply, or null for any other shape.
inline const std::string* uncoded_error_text(const protocol::Response& reply) {
  const auto* error = std::get_if<protocol::Error>(&reply);
  return error ? &error->error : nullptr;
}

}  // namespace quor::runtime
