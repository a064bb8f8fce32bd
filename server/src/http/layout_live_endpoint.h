// GET /api/layout-live: a WebSocket over which the browser watches a live
// layout of the default database being computed.
//
// The handler checks the upgrade request (method, Connection, Upgrade,
// Sec-WebSocket-Key and -Version, then the query) and the number of runs in
// flight, and hands the connection to a session. The session starts one run
// on the blocking pool, sends {"type":"started"}, then for every report it
// takes from the run's channel a progress text frame and a binary frame of
// the positions (8 bytes each: index u32, q i16, r i16, little-endian),
// {"type":"settled"} after the settled report, and a Close frame (1000). The
// session reads the client's frames only to notice that it is gone, and
// then stops the run. Reports the client is too slow for are replaced by
// newer ones: at most one waits at any time.
#pragma once

#include "http/http_state.h"
#include "http/live_layout.h"
#include "http/query.h"
#include "runtime/http_listener.h"

namespace quor::http {

// `query` is the request's raw query string; it is read after the upgrade
// checks, so that a request failing both gets the upgrade refusal.
void layout_live_handler(const runtime::HttpRequest& request, const HttpState& state, std::string_view query,
                         const runtime::RequestContext& context, runtime::HttpRouter::Reply reply);

// The frames of one report.
std::string progress_frame(const LiveLayoutReport& report);
std::string positions_frame(const LiveLayoutReport& report);

}  // namespace quor::http
