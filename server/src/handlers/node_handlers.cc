/*
 * Answers the read commands by turning request fields into store calls and store results into
 * reply shapes. An id in a request goes through resolve_node_id, so decimal texts and semantic ids
 * both work. Attribute and file queries are converted to one engine query; the two that return
 * whole nodes share node_list_reply, which finds ids first and then loads each record. Every store
 * result is checked before its value is read, and a failure ends the handler with an error reply.
 */
#include "handlers/node_handlers.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "handlers/node_ids.h"
#include "handlers/replies.h"
#include "handlers/wire_convert.h"

namespace quor::handlers {

namespace {

// Keep the size equal to the number of entries: a larger size would pad the array with empty
// views, and an empty node type would then count as an endpoint.
constexpr std::array<std::string_view, 9> kEndpointTypes = {
    "db:query",      "http:route",    "http:request",     "http:endpoint",       "grpc:method",
    "graphql:query", "graphql:mutation", "graphql:subscription", "websocket:handler",
};

Response node_list_reply(const graph::GraphStore& store, const graph::AttrQuery& query) {
  auto ids = store.find_by_attr(query);
  if (!ids.ok()) return error_reply(ids.error());
  auto nodes = nodes_of_ids(store, ids.value());
  if (!nodes.ok()) return error_reply(nodes.error());
  return protocol::NodeList{std::move(nodes).value()};
}

}  // namespace

bool is_endpoint_type(std::string_view node_type) {
  for (const std::string_view t : kEndpointTypes) {
    if (t == node_type) return true;
  }
  return false;
}

GraphResult<std::vector<protocol::WireNode>> nodes_of_ids(const graph::GraphStore& store,
                                                          const std::vector<u128>& ids) {
  std::vector<protocol::WireNode> out;
  // Only a starting capacity; the vector grows past four when more nodes are found.
  out.reserve(4);
  for (const u128 id : ids) {
    // A failed read ends the whole call and gives up the nodes gathered so far, while an absent
    // record is merely skipped. The result can therefore be shorter than ids, and positions in the
    // two need not match.
    TRY_ASSIGN(const std::optional<graph::EngineNode> node, store.get_node(id));
    if (node) out.push_back(wire_node_from_record(*node));
  }
  return out;
}

Response handle_get_node(const graph::GraphStore& store, const Request::GetNode& req) {
  auto node = store.get_node(resolve_node_id(req.id));
  if (!node.ok()) return error_reply(node.error());
  protocol::NodeReply reply;
  if (node.value()) reply.node = wire_node_from_record(*node.value());
  return reply;
}

Response handle_node_exists(const graph::GraphStore& store, const Request::NodeExists& req) {
  auto exists = store.node_exists(resolve_node_id(req.id));
  if (!exists.ok()) return error_reply(exists.error());
  return protocol::Flag{exists.value()};
}

Response handle_find_by_type(const graph::GraphStore& store, const Request::FindByType& req) {
  auto ids = store.find_by_type(req.node_type);
  if (!ids.ok()) return error_reply(ids.error());
  return protocol::IdList{id_list_to_texts(ids.value())};
}

Response handle_find_by_attr(const graph::GraphStore& store, Request::FindByAttr req) {
  // The request is taken by value so that its query texts can be moved into the engine query.
  auto ids = store.find_by_attr(attr_query_from_wire(std::move(req.query)));
  if (!ids.ok()) return error_reply(ids.error());
  return protocol::IdList{id_list_to_texts(ids.value())};
}

Response handle_query_nodes(const graph::GraphStore& store, Request::QueryNodes req) {
  return node_list_reply(store, attr_query_from_wire(std::move(req.query)));
}

Response handle_query_nodes_by_file(const graph::GraphStore& store, Request::QueryNodesByFile req) {
  return node_list_reply(store, file_query(std::move(req.file)));
}

// The full 64-bit count is answered: cutting it to 32 bits would report a
// store of 2^32 + 5 nodes as holding 5.
Response handle_node_count(const graph::GraphStore& store) {
  auto count = store.node_count();
  if (!count.ok()) return error_reply(count.error());
  return protocol::Count{count.value()};
}

Response handle_edge_count(const graph::GraphStore& store) {
  auto count = store.edge_count();
  if (!count.ok()) return error_reply(count.error());
  return protocol::Count{count.value()};
}

Response handle_count_nodes_by_type(const graph::GraphStore& store, const Request::CountNodesByType& req) {
  auto counts = store.count_nodes_by_type(req.types);
  if (!counts.ok()) return error_reply(counts.error());
  return protocol::Counts{std::move(counts).value()};
}

Response handle_count_edges_by_type(const graph::GraphStore& store, const Request::CountEdgesByType& req) {
  auto counts = store.count_edges_by_type(req.edge_types);
  if (!counts.ok()) return error_reply(counts.error());
  return protocol::Counts{std::move(counts).value()};
}

Response handle_is_endpoint(const graph::GraphStore& store, const Request::IsEndpoint& req) {
  auto node = store.get_node(resolve_node_id(req.id));
  if (!node.ok()) return error_reply(node.error());
  // The order matters: the record and then its type must be present before either is dereferenced.
  // A missing node or one without a type answers false.
  const bool endpoint = node.value() && node.value()->node_type && is_endpoint_type(*node.value()->node_type);
  return protocol::Flag{endpoint};
}

Response handle_get_node_identifier(const graph::GraphStore& store, const Request::GetNodeIdentifier& req) {
  auto node = store.get_node(resolve_node_id(req.id));
  if (!node.ok()) return error_reply(node.error());
  protocol::Identifier reply;
  if (const auto& n = node.value()) {
    // The name wins when there is one. Otherwise the type is joined to the id text exactly as the
    // client sent it: an unnamed node of type "MODULE" asked for as "42" gives "MODULE:42", and
    // without a type "UNKNOWN:42".
    reply.identifier = n->name ? *n->name : fmt::format("{}:{}", n->node_type.value_or("UNKNOWN"), req.id);
  }
  return reply;
}

}  // namespace quor::handlers
