/*
 * Turns one HTTP request into one reply: the target is split at its first '?', the Host is
 * checked, UI paths are answered, and what remains passes the origin check and reaches the API
 * switch. The answer leaves through the Reply callback, either before route returns or later from
 * a handler or the blocking pool, so a late reply must own the data it uses. The API part wraps
 * that callback once, which is why the handlers are not asked to set cross-origin headers. The
 * router's own state is constant after construction.
 */
#include "http/router.h"

#include <cctype>

#include <fmt/format.h>

#include "http/api_handlers.h"
#include "http/beast_text.h"
#include "http/layout_live_endpoint.h"
#include "http/static_ui.h"
#include "runtime/ws_origin.h"

namespace quor::http {
namespace {

namespace beast_http = boost::beast::http;
using runtime::HttpReply;
using runtime::HttpRequest;
using runtime::HttpResponse;
using runtime::HttpRouter;
using runtime::RequestContext;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kNodePrefix = "/api/node/";

// Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
HttpResponse empty(beast_http::status status) {
  HttpResponse r(status, 11);
  return r;
}

HttpResponse method_not_allowed() {
  HttpResponse r = empty(beast_http::status::method_not_allowed);
  r.set(beast_http::field::allow, "GET, HEAD");
  return r;
}

bool readable(const HttpRequest& request) {
  return request.method() == beast_http::verb::get || request.method() == beast_http::verb::head;
}

enum class ApiRoute { GraphStream, Edges, LayoutLive, Stats, Node, None };

ApiRoute api_route(std::string_view path) {
  if (path == "/api/graph-stream") return ApiRoute::GraphStream;
  if (path == "/api/edges") return ApiRoute::Edges;
  if (path == "/api/layout-live") return ApiRoute::LayoutLive;
  if (path == "/api/stats") return ApiRoute::Stats;
  if (path.starts_with(kNodePrefix)) {
    // "/api/node/ab" gives the id "ab", while "/api/node/" and "/api/node/a/b" are no route and
    // end as 404. The slash test runs on the path as sent, before decoding, so an escaped slash
    // (%2F) does not split the id.
    const std::string_view id = path.substr(kNodePrefix.size());
    if (!id.empty() && id.find('/') == std::string_view::npos) return ApiRoute::Node;
  }
  return ApiRoute::None;
}

class Router final : public HttpRouter {
 public:
  Router(HttpState state, runtime::UiMode ui) : state_(std::move(state)), ui_(std::move(ui)) {}

  void route(const HttpRequest& request, const RequestContext& context, Reply reply) override {
    // path and query are views into the request's own buffer; work that runs after this call
    // returns has to copy them.
    const std::string_view target(request.target().data(), request.target().size());
    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

    const std::optional<std::string> host = header(request, beast_http::field::host);
    // This comes before the UI and the API alike, so a missing or foreign Host gets 403 on every
    // path.
    if (!host || !runtime::is_loopback_host(*host, context.listener_port)) {
      return reply(HttpReply{text_response(beast_http::status::forbidden,
                                           fmt::format("Forbidden: Host '{}' is not this server's loopback address",
                                                       host.value_or(""))),
                             {}});
    }
    if (path == "/ui" || path.starts_with("/ui/")) {
      // Files on disk are read on the blocking pool: a slow disk or a
      // network mount must not hold up the I/O threads.
      if (ui_.kind == runtime::UiMode::Kind::Directory && readable(request)) {
        // The job owns a copy of the rest, since the request may be gone when the pool runs it.
        // The leading slash stays: "/ui/app.js" gives "/app.js" and "/ui" gives an empty rest.
        return run_blocking(context, [root = ui_.directory, rest = std::string(path.substr(3)), reply] {
          reply(HttpReply{static_ui::serve_directory(root, rest), {}});
        });
      }
      // In directory mode only methods other than GET and HEAD get this far, and ui_route answers
      // them with 405. With the UI disabled it returns nothing, and the request ends as an
      // ordinary 404 from the API part.
      if (auto handled = ui_route(request, path)) return reply(HttpReply{std::move(*handled), {}});
    }
    api(request, path, query, *host, context, std::move(reply));
  }

 private:
  // The UI routes, which carry no cross-origin headers; none when the mode
  // serves nothing there (the request then reaches the fallback).
  std::optional<HttpResponse> ui_route(const HttpRequest& request, std::string_view path) {
    using Kind = runtime::UiMode::Kind;
    if (ui_.kind == Kind::Disabled) return std::nullopt;
    if (!readable(request)) return method_not_allowed();
    if (path == "/ui" || path == "/ui/") return static_ui::serve_index();
    // The path starts with "/ui/" by now, because the bare "/ui" was answered above, so cutting
    // four characters stays in range.
    const auto rest = decode_path_segment(path.substr(4));
    if (!rest) return bad_capture();
    return static_ui::serve(*rest);
  }

  static HttpResponse bad_capture() {
    return text_response(beast_http::status::bad_request, "Invalid URL: a path segment is not valid UTF-8");
  }

  // The API routes and the fallback, inside the cross-origin layer.
  void api(const HttpRequest& request, std::string_view path, std::string_view query, const std::string& host,
           const RequestContext& context, Reply reply) {
    // A request without an Origin passes; only one that names a foreign origin is refused, and
    // that refusal carries no cross-origin headers.
    const std::optional<std::string> origin = header(request, beast_http::field::origin);
    if (origin && !is_own_origin(*origin, context.listener_port)) {
      return reply(HttpReply{text_response(beast_http::status::forbidden,
                                           fmt::format("Forbidden: origin '{}' may not use this API", *origin)),
                             {}});
    }
    const std::string allowed = origin.value_or("http://" + host);
    // A preflight is answered before the route lookup, so OPTIONS gets 200 on unknown paths too.
    if (request.method() == beast_http::verb::options) {
      HttpResponse r = empty(beast_http::status::ok);
      r.set(beast_http::field::access_control_allow_origin, allowed);
      r.set(beast_http::field::vary, beast_text(kVary));
      r.set(beast_http::field::access_control_allow_methods, "*");
      r.set(beast_http::field::access_control_allow_headers, "*");
      return reply(HttpReply{std::move(r), {}});
    }
    // The wrapper keeps its own copy of the allowed origin because a handler may reply after this
    // function has returned. A reply that carries an upgrade is passed on untouched.
    Reply with_headers = [allowed, reply = std::move(reply)](HttpReply r) {
      if (!r.upgrade) {
        r.response.set(beast_http::field::access_control_allow_origin, allowed);
        r.response.set(beast_http::field::vary, beast_text(kVary));
        r.response.set(beast_http::field::access_control_expose_headers, "*");
      }
      reply(std::move(r));
    };
    const ApiRoute route = api_route(path);
    // The path is judged before the method: a POST to an unknown path is 404, not 405.
    if (route == ApiRoute::None) return with_headers(HttpReply{empty(beast_http::status::not_found), {}});
    if (!readable(request)) return with_headers(HttpReply{method_not_allowed(), {}});
    // This captures locals by reference, so it may only run inside this call and before
    // with_headers is moved into a handler; both uses return at once.
    const auto refuse_query = [&](const std::string& reason) {
      with_headers(HttpReply{
          text_response(beast_http::status::bad_request, fmt::format("Failed to deserialize query string: {}", reason)),
          {}});
    };
    switch (route) {
      case ApiRoute::GraphStream: {
        auto q = parse_graph_query(query);
        if (!q.ok()) return refuse_query(q.error());
        return graph_stream_handler(state_, std::move(q).value(), context, std::move(with_headers));
      }
      case ApiRoute::Edges: {
        auto q = parse_edges_query(query);
        if (!q.ok()) return refuse_query(q.error());
        return edges_handler(state_, std::move(q).value(), context, std::move(with_headers));
      }
      case ApiRoute::LayoutLive:
        return layout_live_handler(request, state_, query, context, std::move(with_headers));
      case ApiRoute::Stats:
        return stats_handler(state_, context, std::move(with_headers));
      case ApiRoute::Node: {
        auto id = decode_path_segment(path.substr(kNodePrefix.size()));
        if (!id) return with_headers(HttpReply{bad_capture(), {}});
        return node_handler(state_, std::move(*id), context, std::move(with_headers));
      }
      case ApiRoute::None:
        break;
    }
  }

  const HttpState state_;
  const runtime::UiMode ui_;
};

}  // namespace

bool is_own_origin(std::string_view origin, uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(origin[i])) != kScheme[i]) return false;
  return runtime::is_loopback_host(origin.substr(kScheme.size()), port);
}

std::unique_ptr<HttpRouter> build_router(HttpState state, runtime::UiMode ui) {
  return std::make_unique<Router>(std::move(state), std::move(ui));
}

}  // namespace quor::http
