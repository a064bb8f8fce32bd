/*
 * Decides from the Origin and Host headers whether a WebSocket handshake may proceed.
 * handshake_refusal() first tests an Origin, if there is one, against the page port and then
 * demands a loopback Host with the listener's port. Both tests rest on loopback_authority(), which
 * compares lower-cased text.
 */
#include "runtime/ws_origin.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace quor::runtime {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]"};

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower() is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "host" or "host:port" with a loopback host; `port` set requires that port.
bool loopback_authority(std::string_view authority, std::optional<uint16_t> port) {
  const std::string a = lower(authority);
  for (const auto host : kLoopbackHosts) {
    if (a.rfind(host, 0) != 0) continue;
    // What follows the host must match as a whole, so a longer name that merely begins like a
    // loopback host fails: "localhost.example:8080" leaves ".example:8080", which is not ":8080".
    const std::string_view rest = std::string_view(a).substr(host.size());
    if (port) return rest == fmt::format(":{}", *port);
    return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
  }
  return false;
}

}  // namespace

bool is_loopback_host(std::string_view host, uint16_t port) { return loopback_authority(host, port); }

bool is_page_origin(std::string_view origin, uint16_t page_port) {
  constexpr std::string_view kScheme = "http://";
  const std::string o = lower(origin);
  if (o.rfind(kScheme, 0) != 0) return false;
  const std::string_view authority = std::string_view(o).substr(kScheme.size());
  if (loopback_authority(authority, page_port)) return true;
  // A browser leaves the default port out of an Origin.
  if (page_port != 80) return false;
  for (const auto host : kLoopbackHosts)
    if (authority == host) return true;
  return false;
}

std::optional<std::string> handshake_refusal(std::optional<std::string_view> origin,
                                             std::optional<std::string_view> host, uint16_t port,
                                             std::optional<uint16_t> page_port) {
  // An Origin that is present but empty still counts as one and is refused; only an absent header
  // skips these two tests.
  if (origin && !page_port) return fmt::format("origin '{}' refused: this server serves no pages", *origin);
  if (origin && !is_page_origin(*origin, *page_port))
    return fmt::format("origin '{}' is not this server's own pages (http://127.0.0.1:{})", *origin, *page_port);
  if (!host || !is_loopback_host(*host, port))
    return fmt::format("host '{}' is not the loopback listener", host.value_or(""));
  return std::nullopt;
}

}  // namespace quor::runtime
