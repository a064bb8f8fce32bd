/*
 * Validates a WebSocket upgrade, reserves one of a limited number of run slots and relays a layout
 * run's reports to the client. The handler replies with a callback that creates the session once
 * the connection is handed over. The session then has two chains of asynchronous calls: one reads
 * until the client is gone, the other polls the channel, writes frames and waits for a wake. The
 * run works on another thread and shares only the channel and the stop flag with the session.
 */
#include "http/layout_live_endpoint.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "http/api_handlers.h"
#include "http/json_out.h"
#include "http/live_layout.h"
#include "runtime/beast_ops.h"

namespace quor::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace beast_http = boost::beast::http;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Holds one of the live runs allowed at once until it is released.
class RunSlot {
 public:
  static std::shared_ptr<RunSlot> take(std::shared_ptr<std::atomic<int>> counter) {
    int current = counter->load();
    do {
      // A failed exchange reloads current, so the limit is checked again on each retry and two
      // callers cannot both take the last slot.
      if (current >= kMaxLiveRuns) return nullptr;
    } while (!counter->compare_exchange_weak(current, current + 1));
    return std::shared_ptr<RunSlot>(new RunSlot(std::move(counter)));
  }
  ~RunSlot() { --*counter_; }

 private:
  explicit RunSlot(std::shared_ptr<std::atomic<int>> counter) : counter_(std::move(counter)) {}
  std::shared_ptr<std::atomic<int>> counter_;
};

// The shared pieces of one run: the report channel and the stop flag.
struct RunLink {
  ReportChannel channel;
  std::atomic<bool> stop{false};
};

// Pending asynchronous handlers hold the session through shared_from_this, and it is destroyed
// when the last of them lets go. Callbacks stored elsewhere, in the tracker and the channel, hold
// it weakly. Writes form a single chain, each started from the completion of the one before.
class LiveSession : public std::enable_shared_from_this<LiveSession> {
 public:
  LiveSession(runtime::UpgradedConnection connection, HttpState state, GraphQuery query,
              runtime::RequestContext context, std::shared_ptr<RunSlot> slot)
      : ws_(std::move(connection.stream)),
        request_(std::move(connection.request)),
        state_(std::move(state)),
        query_(std::move(query)),
        context_(context),
        slot_(std::move(slot)),
        link_(std::make_shared<RunLink>()) {}

  ~LiveSession() {
    // Either signal ends a run still going: the flag is read between batches, and a closed
    // receiver makes the next publish fail.
    link_->stop = true;
    link_->channel.close_receiver();
    if (context_.tracker) context_.tracker->remove(tracker_key_);
  }

  void start() {
    if (context_.tracker) {
      // A strong reference here would keep the session alive for good, since the entry is removed
      // only by the destructor.
      tracker_key_ = context_.tracker->add([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->terminate();
      });
    }
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(beast_http::field::server, "quor-server"); }));
    // The request has already been read from the stream, so it is passed in. If the accept fails,
    // the handler drops its reference and no run has been started.
    runtime::beast_ops::async_accept(ws_, request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->begin();
    });
  }

 private:
  void terminate() {
    // Posted so that the socket is closed on the stream's executor. Closing it makes the pending
    // read fail, which marks the client as gone.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->link_->stop = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  void begin() {
    std::optional<std::vector<std::string>> packages;
    if (query_.packages) packages = split_list(*query_.packages);
    const uint64_t max_nodes = std::min(query_.max_nodes.value_or(kDefaultMaxNodes), kLiveMaxNodesCap);
    const graph::DatabaseManager* manager = state_.db_manager;
    // The task shares ownership of the link, so the channel and flag outlive the session if it
    // goes first. The manager is a plain pointer and must outlive the run.
    run_blocking(context_, [link = link_, packages = std::move(packages), manager, max_nodes] {
      run_live_layout(packages, *manager, link->channel, max_nodes, link->stop);
    });
    read_next();
    send(true, "{\"type\":\"started\"}", [](const std::shared_ptr<LiveSession>& self) { self->relay(); });
  }

  // Reads (and drops) the client's messages; the end of the stream means
  // the client is gone, which stops the run.
  void read_next() {
    runtime::beast_ops::async_read(ws_, incoming_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Emptying the buffer after every message keeps it from growing over a long run.
      self->incoming_.consume(self->incoming_.size());
      if (ec) {
        self->client_gone_ = true;
        self->link_->stop = true;
        self->link_->channel.close_receiver();
        return;
      }
      self->read_next();
    });
  }

  using Then = void (*)(const std::shared_ptr<LiveSession>&);

  // Sends one frame. A failed send is not fatal: the session goes on as if
  // it had been delivered (the run and the channel decide when it ends).
  void send(bool text, std::string payload, Then then) {
    // The write refers to this member until it completes, so another send may start only from the
    // completion handler.
    outgoing_ = std::move(payload);
    ws_.text(text);
    runtime::beast_ops::async_write(ws_, asio::buffer(outgoing_), [self = shared_from_this(), then](beast::error_code, size_t) {
      then(self);
    });
  }

  void relay() {
    const ReportChannel::Poll p = link_->channel.poll(seen_);
    if (p.report) {
      seen_ = p.version;
      // Kept in a member because the positions frame is built after the progress frame is written,
      // when the channel may already hold a newer report.
      report_ = std::move(*p.report);
      send(true, progress_frame(report_), [](const std::shared_ptr<LiveSession>& self) {
        self->send(false, positions_frame(self->report_), [](const std::shared_ptr<LiveSession>& s) {
          if (s->report_.settled) return s->finish();
          s->relay();
        });
      });
      return;
    }
    // Also reached when the run failed before publishing anything: the client then gets "started"
    // and "settled" with no progress between.
    if (p.closed) return finish();
    // The channel belongs to the link the session owns, so a strong reference would form a cycle;
    // the pending read keeps the session alive while it waits. The wake runs on the publishing
    // thread and therefore only posts.
    const bool waiting = link_->channel.wake_on_change(seen_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->ws_.get_executor(), [self] { self->relay(); });
    });
    // Something changed between the poll and the registration, so no wake will come for it: poll
    // again.
    if (!waiting) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->relay(); });
  }

  void finish() {
    send(true, "{\"type\":\"settled\"}", [](const std::shared_ptr<LiveSession>& self) { self->await_run_end(); });
  }

  // The run ends right after its settled report; the connection is closed
  // once it has, so that a client never holds a finished socket open.
  void await_run_end() {
    // No version is above UINT64_MAX, so leftover reports are ignored and only the sender's
    // closing counts.
    const ReportChannel::Poll p = link_->channel.poll(UINT64_MAX);
    if (!p.closed && !client_gone_) {
      const bool waiting = link_->channel.wake_on_change(UINT64_MAX, [weak = weak_from_this()] {
        if (auto self = weak.lock()) asio::post(self->ws_.get_executor(), [self] { self->await_run_end(); });
      });
      // When the wait is refused here the sender has just closed, and control falls through to the
      // Close frame.
      if (waiting) return;
    }
    if (client_gone_) return;
    runtime::beast_ops::async_close(ws_, websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  runtime::beast_ops::WsStream ws_;
  runtime::HttpRequest request_;
  HttpState state_;
  GraphQuery query_;
  runtime::RequestContext context_;
  std::shared_ptr<RunSlot> slot_;
  std::shared_ptr<RunLink> link_;
  uint64_t tracker_key_ = 0;
  beast::flat_buffer incoming_;
  std::string outgoing_;
  LiveLayoutReport report_;
  // The first publish makes version 1, so 0 means that nothing has been seen.
  uint64_t seen_ = 0;
  bool client_gone_ = false;
};

runtime::HttpReply refuse(beast_http::status status, std::string body) {
  return runtime::HttpReply{text_response(status, std::move(body)), {}};
}

}  // namespace

std::string progress_frame(const LiveLayoutReport& report) {
  std::string out = "{\"cost\":";
  append_int(out, report.cost);
  out.append(",\"iteration\":");
  append_uint(out, report.iteration);
  out.append(",\"settled\":");
  out.append(report.settled ? "true" : "false");
  out.append(",\"temperature\":");
  append_double(out, report.temperature);
  out.append(",\"type\":\"progress\"}");
  return out;
}

std::string positions_frame(const LiveLayoutReport& report) {
  std::string out(report.positions.size() * 8, '\0');
  for (size_t i = 0; i < report.positions.size(); ++i) {
    const uint64_t v = report.positions[i];
    // Shifting writes the low byte first on any host: index 1, q -1, r 2 gives 01 00 00 00 FF FF
    // 02 00.
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  return out;
}

void layout_live_handler(const runtime::HttpRequest& request, const HttpState& state, std::string_view query_text,
                         const runtime::RequestContext& context, runtime::HttpRouter::Reply reply) {
  if (request.method() != beast_http::verb::get)
    return reply(refuse(beast_http::status::method_not_allowed, "Request method must be `GET`"));
  const auto connection = header(request, beast_http::field::connection);
  // Connection may be a list such as "keep-alive, Upgrade", hence the search for a part of it;
  // Upgrade below must match whole.
  if (!connection || lower(*connection).find("upgrade") == std::string::npos)
    return reply(refuse(beast_http::status::bad_request, "Connection header did not include 'upgrade'"));
  const auto upgrade = header(request, beast_http::field::upgrade);
  if (!upgrade || lower(*upgrade) != "websocket")
    return reply(refuse(beast_http::status::bad_request, "`Upgrade` header did not include 'websocket'"));
  if (!header(request, beast_http::field::sec_websocket_key))
    return reply(refuse(beast_http::status::bad_request, "`Sec-WebSocket-Key` header missing"));
  const auto version = header(request, beast_http::field::sec_websocket_version);
  if (!version || *version != "13")
    return reply(refuse(beast_http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"));
  auto parsed = parse_graph_query(query_text);
  if (!parsed.ok()) {
    return reply(refuse(beast_http::status::bad_request,
                        fmt::format("Failed to deserialize query string: {}", parsed.error())));
  }
  if (!context.tracker) {
    return reply(refuse(beast_http::status::upgrade_required,
                        "WebSocket request couldn't be upgraded since no upgrade state was present"));
  }
  // Taken after every other check, so a request refused above never occupies a slot.
  auto slot = RunSlot::take(state.live_runs);
  if (!slot) {
    return reply(refuse(beast_http::status::service_unavailable,
                        fmt::format("Too many live layout runs in flight (at most {}); try again later", kMaxLiveRuns)));
  }
  runtime::HttpReply handover;
  // The callback holds the slot too, so it is given back even if the callback is destroyed without
  // being called.
  handover.upgrade = [state, query = std::move(parsed).value(), context, slot](runtime::UpgradedConnection connection) {
    std::make_shared<LiveSession>(std::move(connection), state, query, context, slot)->start();
  };
  reply(std::move(handover));
}

}  // namespace quor::http
