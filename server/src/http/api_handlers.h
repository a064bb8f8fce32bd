// The JSON and NDJSON endpoints of the HTTP API: node details, statistics,
// the graph stream and the edge stream.
//
// Each handler reads the default database on the blocking pool of the
// request's context (never on an I/O thread, so a writer holding the
// database cannot stall the listener) and answers through `reply`, exactly
// once. Node details and statistics answer errors as {"error": text} with
// status 200; the streams answer 500; a malformed query string 400.
#pragma once

#include <future>

#include <optional>
#include <string>
#include <string_view>

#include "common/u128.h"
#include "http/http_state.h"
#include "http/query.h"
#include "runtime/http_listener.h"

namespace quor::http {

// The value of a request header, or none when the request lacks it.
std::optional<std::string> header(const runtime::HttpRequest& request, boost::beast::http::field field);

// The node id of a path capture: its decimal value when it is an unsigned
// 128-bit decimal (an optional "+", digits), else the id its text hashes to
// (a semantic id).
common::u128 node_id_of_text(std::string_view text);

// {"exported":…,"file":…,"id":"…","metadata":…,"name":…,"type":…} of a node.
std::string node_details_json(const graph::EngineNode& node);

// The metadata text as a compact JSON value with sorted keys, or none when
// it is not exactly one JSON value (trailing white space allowed) or nests
// 128 levels or more.
std::optional<std::string> normalized_json(std::string_view text);

// {"edgeCount":…,"nodeCount":…,"nodesByType":{…}} of the store.
common::Result<std::string, std::string> stats_json(const graph::GraphStore& store);
// The same record from the engine's carried counts (nodes without a type
// under "UNKNOWN").
std::string stats_json(const graph::DeriveView& counts);

// The /api/stats body of the view, kept per version in the state's slot.
common::Result<std::shared_ptr<const std::string>, std::string> stats_body(const HttpState& state,
                                                                           const ReadView& view);

// Counts the view's statistics on a thread of its own (waited for when the
// returned future goes), so that they are known for the version a large
// build reads: a commit that follows then carries them forward instead of
// a later /api/stats counting the whole store again.
std::future<void> count_beside(const HttpState& state, const ReadView& view);

// The stream request of a graph query (limits applied).
GraphStreamRequest stream_request(const GraphQuery& query, const std::optional<std::string>& workspace_name);

// Whether a stream request is the view that the warm-up precomputes.
bool is_default_view(const GraphStreamRequest& request);

void node_handler(const HttpState& state, std::string id, const runtime::RequestContext& context,
                  runtime::HttpRouter::Reply reply);
void stats_handler(const HttpState& state, const runtime::RequestContext& context, runtime::HttpRouter::Reply reply);
void graph_stream_handler(const HttpState& state, GraphQuery query, const runtime::RequestContext& context,
                          runtime::HttpRouter::Reply reply);
void edges_handler(const HttpState& state, EdgesQuery query, const runtime::RequestContext& context,
                   runtime::HttpRouter::Reply reply);

// Response helpers shared by the routes.
runtime::HttpResponse json_response(boost::beast::http::status status, std::string body);
runtime::HttpResponse ndjson_response(std::string body);
runtime::HttpResponse text_response(boost::beast::http::status status, std::string body);
std::string error_json(std::string_view message);

// Runs task on the context's pool, or at once when it has none.
void run_blocking(const runtime::RequestContext& context, std::function<void()> task);

}  // namespace quor::http
