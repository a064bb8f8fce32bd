// Checks of a WebSocket opening handshake that keep web pages away from the
// database: a browser sends the Origin of the page that opened the socket,
// and only the server's own pages (those of its HTTP listener) may drive
// it; a page of any other origin, another local port included, or one
// reaching the port through a DNS name that was rebound to 127.0.0.1, must
// not. Clients that are not browsers send no Origin and are not affected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime {

// True for a Host naming the loopback listener itself: 127.0.0.1, localhost
// or [::1] followed by ":" and `port`.
bool is_loopback_host(std::string_view host, uint16_t port);

// True for the Origin of a page of the HTTP listener on `page_port`:
// "http://" and 127.0.0.1, localhost or [::1] with that port (without one
// only for port 80), nothing else.
bool is_page_origin(std::string_view origin, uint16_t page_port);

// The refusal text for a handshake, or none when it may proceed. `origin`
// is absent when the request carried no Origin header; `page_port` is the
// server's HTTP listener, absent when it serves no pages (then every
// request with an Origin is refused).
std::optional<std::string> handshake_refusal(std::optional<std::string_view> origin,
                                             std::optional<std::string_view> host, uint16_t port,
                                             std::optional<uint16_t> page_port);

}  // namespace quor::runtime
