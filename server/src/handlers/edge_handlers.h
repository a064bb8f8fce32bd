// Handlers of the commands that read edges and walk the graph: neighbors,
// bfs, reachability, dfs, subgraph, findDependentFiles, getOutgoingEdges,
// getIncomingEdges, getEdgesByType, getAllEdges and queryEdges.
//
// Each takes the database's store, which the caller holds locked shared for
// the whole call (endpoint naming included), the command's fields and, where
// the reply lists edges, the session's protocol version: above 2, edge
// endpoints are named by semantic id where the node has one. The walks keep
// their state on the calling thread. A store failure is an Error reply.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph_store.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"

namespace quor::handlers {

using protocol::Request;
using protocol::Response;

Response handle_neighbors(const graph::GraphStore& store, const Request::Neighbors& req);
Response handle_bfs(const graph::GraphStore& store, const Request::Bfs& req);
Response handle_reachability(const graph::GraphStore& store, const Request::Reachability& req);
Response handle_dfs(const graph::GraphStore& store, const Request::Dfs& req);
Response handle_subgraph(const graph::GraphStore& store, const Request::Subgraph& req, uint32_t protocol_version);
Response handle_find_dependent_files(const graph::GraphStore& store, const Request::FindDependentFiles& req);
Response handle_get_outgoing_edges(const graph::GraphStore& store, const Request::GetOutgoingEdges& req,
                                   uint32_t protocol_version);
Response handle_get_incoming_edges(const graph::GraphStore& store, const Request::GetIncomingEdges& req,
                                   uint32_t protocol_version);
Response handle_get_edges_by_type(const graph::GraphStore& store, const Request::GetEdgesByType& req,
                                  uint32_t protocol_version);
Response handle_get_all_edges(const graph::GraphStore& store, uint32_t protocol_version);
Response handle_query_edges(const graph::GraphStore& store, const Request::QueryEdges& req);

// Puts each endpoint's semantic id in place of its decimal id, src before
// dst, edge by edge, where the text is a decimal id and its node exists and
// has a semantic id; every other field stays. Fails only when the store does.
GraphStatus name_edge_endpoints(std::vector<protocol::WireEdge>& edges, const graph::GraphStore& store);

}  // namespace quor::handlers
