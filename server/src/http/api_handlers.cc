#include "http/api_handlers.h"
#include "http/build_helper.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/engine_v2.h"
#include "http/edge_stream.h"
#include "http/json_out.h"
#include "http/read_view.h"
#include "http/warmup.h"
#include "log/log.h"

namespace quor::http {
namespace {

namespace beast_http = boost::beast::http;
using runtime::HttpReply;
using runtime::HttpResponse;

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

std::optional<std::vector<std::string>> list_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return split_list(*text);
}

void answer(const runtime::HttpRouter::Reply& reply, HttpResponse response) {
  reply(HttpReply{std::move(response), {}});
}

}  // namespace

HttpResponse json_response(beast_http::status status, std::string body) {
  HttpResponse r(status, 11);
  r.set(beast_http::field::content_type, "application/json");
  r.body() = std::move(body);
  return r;
}

HttpResponse ndjson_response(std::string body) {
  HttpResponse r(beast_http::status::ok, 11);
  r.set(beast_http::field::content_type, "application/x-ndjson");
  r.set(beast_http::field::cache_control, "no-cache");
  r.body() = std::move(body);
  return r;
}

HttpResponse text_response(beast_http::status status, std::string body) {
  HttpResponse r(status, 11);
  r.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(body);
  return r;
}

std::string error_json(std::string_view message) {
  std::string out = "{\"error\":";
  append_json_string(out, message);
  out.push_back('}');
  return out;
}

void run_blocking(const runtime::RequestContext& context, std::function<void()> task) {
  if (context.pool) {
    context.pool->submit(std::move(task));
  } else {
    task();
  }
}

std::optional<std::string> header(const runtime::HttpRequest& request, beast_http::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

common::u128 node_id_of_text(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  if (auto id = common::u128_from_decimal(digits)) return *id;
  return graph::node_id_from_semantic_id(text);
}

std::optional<std::string> normalized_json(std::string_view text) {
  if (json_nesting_depth(text) >= 128) return std::nullopt;
  const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string node_details_json(const graph::EngineNode& node) {
  std::string out = "{\"exported\":";
  out.append(node.exported ? "true" : "false");
  out.append(",\"file\":");
  append_optional_string(out, node.file);
  out.append(",\"id\":\"");
  common::append_u128_decimal(out, node.id);
  out.append("\",\"metadata\":");
  const std::optional<std::string> metadata = node.metadata ? normalized_json(*node.metadata) : std::nullopt;
  out.append(metadata ? *metadata : "null");
  out.append(",\"name\":");
  append_optional_string(out, node.name);
  out.append(",\"type\":");
  append_optional_string(out, node.node_type);
  out.push_back('}');
  return out;
}

namespace {

std::string stats_text(uint64_t nodes, uint64_t edges, const std::map<std::string, uint64_t>& by_type) {
  std::string out = "{\"edgeCount\":";
  append_uint(out, edges);
  out.append(",\"nodeCount\":");
  append_uint(out, nodes);
  out.append(",\"nodesByType\":{");
  bool first = true;
  for (const auto& [type, count] : by_type) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, type);
    out.push_back(':');
    append_uint(out, count);
  }
  out.append("}}");
  return out;
}

}  // namespace

std::string stats_json(const graph::DeriveView& counts) {
  std::map<std::string, uint64_t> by_type;
  for (const auto& [type, count] : counts.node_type_counts)
    if (count > 0) by_type[type.empty() ? "UNKNOWN" : type] += count;
  return stats_text(counts.nodes_counted, counts.edges_counted, by_type);
}

common::Result<std::string, std::string> stats_json(const graph::GraphStore& store) {
  const auto failed = [](const GraphError& e) { return common::fail(e.message()); };
  auto nodes = store.node_count();
  if (!nodes.ok()) return failed(nodes.error());
  auto edges = store.edge_count();
  if (!edges.ok()) return failed(edges.error());
  // The store counts live nodes by type from its segments (kept per segment
  // pair across commits) instead of fetching every node.
  auto counts = store.count_nodes_by_type(std::nullopt);
  if (!counts.ok()) return failed(counts.error());
  std::map<std::string, uint64_t> by_type;
  for (const auto& [type, count] : counts.value())
    if (count > 0) by_type[type.empty() ? "UNKNOWN" : type] += count;
  return stats_text(nodes.value(), edges.value(), by_type);
}

GraphStreamRequest stream_request(const GraphQuery& query, const std::optional<std::string>& workspace_name) {
  GraphStreamRequest r;
  r.max_nodes = std::min(query.max_nodes.value_or(kDefaultMaxNodes), kMaxNodesCap);
  r.packages = list_of(query.packages);
  r.node_types = list_of(query.node_types);
  r.edge_types = list_of(query.edge_types);
  r.lod_level = query.lod_level;
  r.workspace_name = workspace_name;
  r.no_edges = flag_value(query.no_edges);
  r.no_excluded = flag_value(query.no_excluded);
  return r;
}

bool is_default_view(const GraphStreamRequest& r) {
  return r.no_edges && r.no_excluded && !r.packages && !r.node_types && (!r.edge_types || r.edge_types->empty()) &&
         !r.lod_level && r.max_nodes >= kWarmMaxNodes;
}

void node_handler(const HttpState& state, std::string id, const runtime::RequestContext& context,
                  runtime::HttpRouter::Reply reply) {
  run_blocking(context, [state, id = std::move(id), reply = std::move(reply)] {
    auto db = state.db_manager->get_or_wait(graph::kDefaultDatabase);
    if (!db.ok()) return answer(reply, json_response(beast_http::status::ok, error_json(db.error().message())));
    const ReadView view = ReadView::open(std::move(db).value());
    auto node = view.store().get_node(node_id_of_text(id));
    if (!node.ok()) return answer(reply, json_response(beast_http::status::ok, error_json(node.error().message())));
    if (!node.value()) return answer(reply, json_response(beast_http::status::ok, error_json("not found")));
    answer(reply, json_response(beast_http::status::ok, node_details_json(*node.value())));
  });
}

common::Result<std::shared_ptr<const std::string>, std::string> stats_body(const HttpState& state,
                                                                           const ReadView& view) {
  return state.stats_cache->get_or_make(view.version(), [&]() -> common::Result<std::string, std::string> {
    if (const auto counts = view.counts()) return stats_json(*counts);
    return stats_json(view.store());
  });
}

std::future<void> count_beside(const HttpState& state, const ReadView& view) {
  if (!view.version() || state.stats_cache->find(view.version())) return {};
  return build_helper([&state, &view] { (void)stats_body(state, view); });
}

void stats_handler(const HttpState& state, const runtime::RequestContext& context, runtime::HttpRouter::Reply reply) {
  run_blocking(context, [state, reply = std::move(reply)] {
    auto db = state.db_manager->get_or_wait(graph::kDefaultDatabase);
    if (!db.ok()) return answer(reply, json_response(beast_http::status::ok, error_json(db.error().message())));
    const ReadView view = ReadView::open(std::move(db).value());
    auto body = stats_body(state, view);
    if (!body.ok()) return answer(reply, json_response(beast_http::status::ok, error_json(body.error())));
    HttpResponse response = json_response(beast_http::status::ok, *body.value());
    // The published version of the data: it changes with every commit, also
    // one that leaves the counts as they were (a new layout), so that the
    // map can tell when to reload.
    if (view.version()) response.set(beast_http::field::etag, fmt::format("\"v{}\"", view.version()->manifest_version));
    answer(reply, std::move(response));
  });
}

namespace {

// A view's build allocates its tables and its body (megabytes, at a large
// graph hundreds of them) in the heap of the thread that builds it. Freed,
// that memory stays in the heap, and under many clients each heap keeps the
// largest build it ever served, so the resident memory of a server that
// answers streams while commits come kept climbing. Once a build has ended
// the free pages go back to the kernel and the arena of the build shrinks
// (on the trimming thread, which coalesces requests that come while it
// runs); a body still being sent is freed later and goes at the next
// build's trim. Every build's end asks for one: under clients that stream
// without pause, with these passes left out or spaced a second or more
// apart the heaps held their largest builds again, and the server's own
// memory rose by a half or more.
class ReturnFreePagesAfter {
 public:
  ReturnFreePagesAfter() = default;
  ~ReturnFreePagesAfter() { graph::return_own_heap_top_soon(); }
  ReturnFreePagesAfter(const ReturnFreePagesAfter&) = delete;
  ReturnFreePagesAfter& operator=(const ReturnFreePagesAfter&) = delete;
};

// The 200 head at once; the body follows as it is made.
void answer_growing(const runtime::HttpRouter::Reply& reply, std::shared_ptr<runtime::GrowingBody> body) {
  reply(HttpReply{ndjson_response(""), {}, nullptr, std::move(body)});
}

// Runs `write` (which hands its pieces to the sink) into a body that the
// client receives while it grows. A failure after the head has gone out
// cuts the reply off; it is logged as `what` failed.
// The body has one reader, which lets go of each piece once it has it: the
// build keeps no more of its body than the client has yet to take.
template <class Write>
void stream_built(const runtime::HttpRouter::Reply& reply, std::string_view what, PiecePool* pieces, Write&& write) {
  auto body = std::make_shared<runtime::GrowingBody>(runtime::GrowingBody::Readers::One);
  runtime::GrowingBodyEnd end(body);
  answer_growing(reply, body);
  common::Result<void, std::string> written =
      write([&](std::string piece) { append_piece(*body, pieces, std::move(piece)); });
  if (!written.ok()) {
    log::area(fmt::format("[http] {} failed: {}", what, written.error()));
    return end.fail();
  }
  end.finish();
}

}  // namespace

void graph_stream_handler(const HttpState& state, GraphQuery query, const runtime::RequestContext& context,
                          runtime::HttpRouter::Reply reply) {
  const GraphStreamRequest request = stream_request(query, state.workspace_name);
  run_blocking(context, [state, request, reply = std::move(reply)] {
    auto view = open_default_view(*state.db_manager);
    if (!view.ok()) {
      log::area(fmt::format("[http] graph-stream failed: {}", view.error()));
      return answer(reply, json_response(beast_http::status::internal_server_error, error_json(view.error())));
    }
    if (is_default_view(request)) {
      // One build of the default view per database version, whoever asks
      // first; the requests that come meanwhile read that build as it grows,
      // and later ones the same pieces, kept.
      bool built = false;
      const auto failure = serve_default_view(state, view.value(),
                                              [&](std::shared_ptr<runtime::GrowingBody> body, bool built_here) {
                                                built = built_here;
                                                answer_growing(reply, std::move(body));
                                              });
      if (failure) log::area(fmt::format("[http] graph-stream failed: {}", *failure));
      if (built) graph::return_own_heap_top_soon();
      return;
    }
    const ReturnFreePagesAfter trim;
    BuildTurn turn(state);
    const std::future<void> counting = count_beside(state, view.value());
    stream_built(reply, "graph-stream", turn.scratch().pieces, [&](const PieceSink& sink) {
      return write_graph_stream(view.value(), state.caches(), request, sink, turn.scratch());
    });
  });
}

void edges_handler(const HttpState& state, EdgesQuery query, const runtime::RequestContext& context,
                   runtime::HttpRouter::Reply reply) {
  std::optional<std::vector<std::string>> types;
  if (query.types && !query.types->empty()) types = split_list(*query.types);
  const uint64_t max_nodes = std::min(query.max_nodes.value_or(kWarmMaxNodes), kMaxNodesCap);
  run_blocking(context, [state, types = std::move(types), max_nodes, reply = std::move(reply)] {
    auto view = open_default_view(*state.db_manager);
    if (!view.ok()) {
      log::area(fmt::format("[http] /api/edges failed: {}", view.error()));
      return answer(reply, json_response(beast_http::status::internal_server_error, error_json(view.error())));
    }
    const ReturnFreePagesAfter trim;
    BuildTurn turn(state);
    const std::future<void> counting = count_beside(state, view.value());
    stream_built(reply, "/api/edges", turn.scratch().pieces, [&](const PieceSink& sink) {
      return write_edge_stream(view.value(), state.caches(), types, max_nodes, sink, turn.scratch());
    });
  });
}

}  // namespace quor::http
