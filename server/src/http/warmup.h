// The warm-up of the HTTP side, run once at start before the listener is
// bound: it waits (within the database manager's limit) for the background
// open of the default database, fills the file-to-nodes cache and the
// persisted layout, and precomputes the default graph-stream view, so that
// the first requests are answered from memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_state.h"

namespace quor::http {

// The default view's request.
GraphStreamRequest default_view_request(const std::optional<std::string>& workspace_name);

// How serve_default_view hands out the default view: the body (whole, or
// still growing), and whether this call builds it.
using DefaultViewAnswer = std::function<void(std::shared_ptr<runtime::GrowingBody> body, bool built_here)>;

// Answers the default view of `view` through `answer`: with the kept body
// when it was built from the view's version; else with the body being built
// for that version by another caller; else it builds the body here, on the
// calling thread, handing `answer` the growing body before the build starts
// and keeping that body (its pieces) in the stream cache when it is done,
// if its version is still the published one (else the cache lets go of
// every body of a version no longer published). One build per version thus
// serves every request that comes while it runs. Returns
// the error text of a build made here that failed (its growing body is then
// marked failed).
std::optional<std::string> serve_default_view(const HttpState& state, const ReadView& view,
                                              const DefaultViewAnswer& answer);

// Runs the warm-up on the calling thread; a step that cannot be done is
// logged and skipped. Returns a failure text only for a failure of the task
// itself (none so far).
std::optional<std::string> warm_stream_cache(const HttpState& state);

}  // namespace quor::http
