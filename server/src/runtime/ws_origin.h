// Checks of a WebSocket opening handshake that keep web pages away from the
// database: a browser sends the Origin of the page that opened the socket,
// and a page served from elsewhere, or reaching the port through a DNS name
// that was rebound to 127.0.0.1, must not drive the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime {

// True for an Origin of a local page: http or https, host 127.0.0.1,
// localhost or [::1], optional port, nothing else.
bool is_local_origin(std::string_view origin);

// True for a Host naming the loopback listener itself: 127.0.0.1, localhost
// or [::1] followed by ":" and `port`.
bool is_loopback_host(std::string_view host, uint16_t port);

// The refusal text for a handshake, or none when it may proceed. `origin`
// is absent when the request carried no Origin header.
std::optional<std::string> handshake_refusal(std::optional<std::string_view> origin,
                                             std::optional<std::string_view> host, uint16_t port);

}  // namespace quor::runtime
