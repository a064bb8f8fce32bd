// Handlers of the commands that read nodes and counts: getNode, nodeExists,
// findByType, findByAttr, queryNodes, queryNodesByFile, nodeCount,
// edgeCount, countNodesByType, countEdgesByType, isEndpoint and
// getNodeIdentifier.
//
// Each takes the database's store, which the caller holds locked shared for
// the whole call, and the command's decoded fields, and returns one reply.
// They never change the store. A store failure is an Error reply with its
// message; a missing node is never an error.
#pragma once

#include "graph/graph_store.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"

namespace quor::handlers {

using protocol::Request;
using protocol::Response;

Response handle_get_node(const graph::GraphStore& store, const Request::GetNode& req);
Response handle_node_exists(const graph::GraphStore& store, const Request::NodeExists& req);
Response handle_find_by_type(const graph::GraphStore& store, const Request::FindByType& req);
Response handle_find_by_attr(const graph::GraphStore& store, Request::FindByAttr req);
Response handle_query_nodes(const graph::GraphStore& store, Request::QueryNodes req);
Response handle_query_nodes_by_file(const graph::GraphStore& store, Request::QueryNodesByFile req);
Response handle_node_count(const graph::GraphStore& store);
Response handle_edge_count(const graph::GraphStore& store);
Response handle_count_nodes_by_type(const graph::GraphStore& store, const Request::CountNodesByType& req);
Response handle_count_edges_by_type(const graph::GraphStore& store, const Request::CountEdgesByType& req);
Response handle_is_endpoint(const graph::GraphStore& store, const Request::IsEndpoint& req);
Response handle_get_node_identifier(const graph::GraphStore& store, const Request::GetNodeIdentifier& req);

// The nodes of ids that exist, as wire nodes, in order; ids without a node
// are skipped. Shared with the streamed queryNodes.
GraphResult<std::vector<protocol::WireNode>> nodes_of_ids(const graph::GraphStore& store,
                                                          const std::vector<u128>& ids);

// Whether a node type is one of the nine endpoint types (exact text).
bool is_endpoint_type(std::string_view node_type);

}  // namespace quor::handlers
