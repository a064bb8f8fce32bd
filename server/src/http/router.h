// The router of the HTTP side: the route table, its method rules, the
// request guards and the cross-origin headers of the API.
//
// Routes: GET /api/graph-stream, /api/edges, /api/layout-live (WebSocket),
// /api/stats, /api/node/{id}, and the UI under /ui as the UiMode says; any
// other path is 404 with an empty body. A known path answers GET and HEAD;
// other methods get 405 with "Allow: GET, HEAD".
//
// Guards, so that no web page the user visits can read the code graph:
// a request whose Host is not 127.0.0.1, localhost or [::1] with the
// listener's port is refused (a DNS name rebound to the loopback address
// cannot reach the API), and an API request (or preflight) carrying an
// Origin other than the server's own is refused. API answers carry
// Access-Control-Allow-Origin with the server's own origin only.
#pragma once

#include <memory>

#include "http/http_state.h"
#include "runtime/http_listener.h"

namespace quor::http {

std::unique_ptr<runtime::HttpRouter> build_router(HttpState state, runtime::UiMode ui);

// Whether an Origin is this server's own: http, a loopback host and the
// listener's port.
bool is_own_origin(std::string_view origin, uint16_t port);

}  // namespace quor::http
