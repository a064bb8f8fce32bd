// The warm-up of the HTTP side, run once at start before the listener is
// bound: it waits (within the database manager's limit) for the background
// open of the default database, fills the file-to-nodes cache and the
// persisted layout, and precomputes the default graph-stream view, so that
// the first requests are answered from memory.
#pragma once

#include <optional>
#include <string>

#include "http/http_state.h"

namespace quor::http {

// The default view's request.
GraphStreamRequest default_view_request(const std::optional<std::string>& workspace_name);

// Runs the warm-up on the calling thread; a step that cannot be done is
// logged and skipped. Returns a failure text only for a failure of the task
// itself (none so far).
std::optional<std::string> warm_stream_cache(const HttpState& state);

}  // namespace quor::http
