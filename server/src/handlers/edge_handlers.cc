/*
 * Answers read queries that follow edges: neighbours, forward and backward walks, subgraphs,
 * dependent files and plain edge lists. A handler resolves the request's node texts to u128 ids,
 * reads the store through a const reference, and turns the ids and edges it gets back into texts
 * for the reply. The walks run here return a GraphResult, so a failing store read ends the walk
 * and the handler answers an error instead of a partial result. Nothing is kept between requests:
 * each walk owns its visited set and queue. Where a handler takes the protocol version, naming
 * endpoints is a late step over edges already in wire form.
 */
#include "handlers/edge_handlers.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <unordered_set>

#include "handlers/node_ids.h"
#include "handlers/replies.h"
#include "handlers/wire_convert.h"

namespace quor::handlers {

namespace {

using graph::EngineEdge;
using protocol::WireEdge;
using IdSet = std::unordered_set<u128, common::U128Hash>;
using TypeFilter = std::optional<std::vector<std::string>>;

// Above this version the edge lists name endpoints by semantic id.
constexpr uint32_t kNamingVersion = 2;

// Keeps the order and any duplicates of the texts; the walks below drop repeated ids through their
// visited sets.
std::vector<u128> resolve_all(const std::vector<std::string>& texts) {
  std::vector<u128> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(resolve_node_id(t));
  return out;
}

// Takes the result unopened, so a handler can pass a store call or a walk straight in and have its
// failure become the error reply.
Response ids_reply(GraphResult<std::vector<u128>> ids) {
  if (!ids.ok()) return error_reply(ids.error());
  return protocol::IdList{id_list_to_texts(ids.value())};
}

std::vector<WireEdge> to_wire(const std::vector<EngineEdge>& edges) {
  std::vector<WireEdge> out;
  out.reserve(edges.size());
  for (const EngineEdge& e : edges) out.push_back(wire_edge_from_record(e));
  return out;
}

// Version 2 and below get the endpoint texts as to_wire made them; from version 3 on each is
// looked up in the store. A lookup that fails discards the whole list.
Response edge_list_reply(const graph::GraphStore& store, std::vector<WireEdge> edges, uint32_t protocol_version) {
  if (protocol_version > kNamingVersion) {
    GraphStatus named = name_edge_endpoints(edges, store);
    if (!named.ok()) return error_reply(named.error());
  }
  return protocol::EdgeList{std::move(edges)};
}

Response engine_edges_reply(const graph::GraphStore& store, GraphResult<std::vector<EngineEdge>> edges,
                            uint32_t protocol_version) {
  if (!edges.ok()) return error_reply(edges.error());
  return edge_list_reply(store, to_wire(edges.value()), protocol_version);
}

// Replaces text only when it parses as a decimal id and the store has that node with a semantic
// id. In every other case the text stays as it was, which is no error; only a failed store read
// is.
GraphStatus name_one(std::string& text, const graph::GraphStore& store) {
  const std::optional<u128> id = parse_decimal_id(text);
  if (!id) return {};
  TRY_ASSIGN(const std::optional<graph::EngineNode> node, store.get_node(*id));
  if (node && node->semantic_id) text = *node->semantic_id;
  return {};
}

// Backward reachability over incoming edges, level by level. An empty type
// list follows every type, as the forward walk does.
GraphResult<std::vector<u128>> walk_backward(const graph::GraphStore& store, const Request::Reachability& req) {
  const TypeFilter filter = req.edge_types.empty() ? TypeFilter() : TypeFilter(req.edge_types);
  IdSet visited;
  std::vector<u128> result;
  std::deque<u128> queue;
  for (const u128 id : resolve_all(req.start_ids)) queue.push_back(id);
  for (uint64_t level = 0;; ++level) {
    // The queue's size is read once, when the level starts, so sources pushed meanwhile wait for
    // the next level.
    for (size_t n = queue.size(); n > 0; --n) {
      const u128 id = queue.front();
      queue.pop_front();
      // An id is marked when it is taken out, not when it is queued, so it can wait in the queue
      // several times; the later copies are dropped here.
      if (!visited.insert(id).second) continue;
      result.push_back(id);
      TRY_ASSIGN(const std::vector<EngineEdge> incoming, store.get_incoming_edges(id, filter));
      for (const EngineEdge& e : incoming) {
        if (!visited.count(e.src)) queue.push_back(e.src);
      }
    }
    // Tested after the level is done, so max_depth counts steps away from the start: 0 returns the
    // start ids alone, 1 adds the sources of their incoming edges.
    if (queue.empty() || level >= req.max_depth) break;
  }
  return result;
}

// Preorder walk with an explicit stack, so a deep graph cannot exhaust the call stack. The last id
// pushed is visited first: for start ids A, B, everything reached from B comes before A, unless A
// is reached from B.
GraphResult<std::vector<u128>> walk_depth_first(const graph::GraphStore& store, const Request::Dfs& req) {
  IdSet visited;
  std::vector<u128> result;
  std::vector<std::pair<u128, uint64_t>> stack;
  for (const u128 id : resolve_all(req.start_ids)) stack.emplace_back(id, 0);
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    // A node may be stacked by several neighbours before its first visit, hence the second check
    // on leaving the stack.
    if (depth > req.max_depth || visited.count(id)) continue;
    visited.insert(id);
    result.push_back(id);
    TRY_ASSIGN(const std::vector<u128> next, store.neighbors(id, req.edge_types));
    for (const u128 n : next) {
      if (!visited.count(n)) stack.emplace_back(n, depth + 1);
    }
  }
  return result;
}

// One edge met by the subgraph walk, with its own source and destination.
struct FoundEdge {
  u128 src = 0;
  u128 dst = 0;
  std::string type;
  std::optional<std::string> metadata;
};

struct SubgraphWalk {
  std::vector<u128> visited_order;
  std::vector<FoundEdge> edges;
  std::vector<FoundEdge> frontier;
};

// Breadth-first walk that records edges as well as nodes. A direction other than "forward",
// "backward" or "both" sets neither flag, and the walk then returns just the entries.
GraphResult<SubgraphWalk> walk_subgraph(const graph::GraphStore& store, const Request::Subgraph& req) {
  const bool outgoing = req.direction == "forward" || req.direction == "both";
  const bool incoming = req.direction == "backward" || req.direction == "both";
  const TypeFilter filter = req.edge_types.empty() ? TypeFilter() : TypeFilter(req.edge_types);
  SubgraphWalk walk;
  IdSet visited;
  std::deque<std::pair<u128, uint64_t>> queue;
  for (const u128 id : resolve_all(req.entries)) {
    // Marked on queueing, unlike in walk_backward: each id is queued once, with its smallest
    // depth.
    if (!visited.insert(id).second) continue;
    walk.visited_order.push_back(id);
    queue.emplace_back(id, 0);
  }
  while (!queue.empty()) {
    const auto [id, depth] = queue.front();
    queue.pop_front();
    // Nodes at max_depth belong to the result but are not expanded. With max_depth 1 the entries'
    // edges and their far ends are returned, and nothing beyond.
    if (depth >= req.max_depth) continue;
    std::vector<std::pair<EngineEdge, u128>> gathered;  // edge and its other end
    if (outgoing) {
      TRY_ASSIGN(const std::vector<EngineEdge> out, store.get_outgoing_edges(id, filter));
      for (const EngineEdge& e : out) gathered.emplace_back(e, e.dst);
    }
    if (incoming) {
      TRY_ASSIGN(const std::vector<EngineEdge> in, store.get_incoming_edges(id, filter));
      for (const EngineEdge& e : in) gathered.emplace_back(e, e.src);
    }
    for (auto& [edge, other] : gathered) {
      TRY_ASSIGN(const bool exists, store.node_exists(other));
      FoundEdge found{edge.src, edge.dst, edge.edge_type.value_or(""), {}};
      // The far end has no node in the store, so the edge goes to the frontier with its metadata.
      // The id is not marked visited, so every further edge that leads to it gets a frontier entry
      // too.
      if (!exists) {
        found.metadata = std::move(edge.metadata);
        walk.frontier.push_back(std::move(found));
        continue;
      }
      // Recorded before the visited test, so an edge to a node already met, such as one closing a
      // cycle, is kept.
      walk.edges.push_back(std::move(found));
      if (visited.insert(other).second) {
        walk.visited_order.push_back(other);
        queue.emplace_back(other, depth + 1);
      }
    }
  }
  return walk;
}

GraphResult<protocol::Subgraph> subgraph_reply(const graph::GraphStore& store, SubgraphWalk walk,
                                               uint32_t protocol_version) {
  protocol::Subgraph reply;
  // The lambda is called at once, so that a failed read inside its loop returns through it to the
  // outer TRY_ASSIGN. Ids without a node are left out, which can happen for entries, as the walk
  // does not check that they exist.
  TRY_ASSIGN(reply.nodes, [&]() -> GraphResult<std::vector<protocol::WireNode>> {
    std::vector<protocol::WireNode> nodes;
    for (const u128 id : walk.visited_order) {
      TRY_ASSIGN(const std::optional<graph::EngineNode> node, store.get_node(id));
      if (node) nodes.push_back(wire_node_from_record(*node));
    }
    return nodes;
  }());
  for (FoundEdge& e : walk.edges) {
    reply.edges.push_back(
        WireEdge{common::u128_to_decimal(e.src), common::u128_to_decimal(e.dst), std::move(e.type), {}});
  }
  if (protocol_version > kNamingVersion) TRY(name_edge_endpoints(reply.edges, store));
  for (FoundEdge& e : walk.frontier) {
    WireEdge wire{common::u128_to_decimal(e.src), common::u128_to_decimal(e.dst), std::move(e.type), {}};
    // An empty metadata text is sent as absent.
    if (e.metadata && !e.metadata->empty()) wire.metadata = std::move(e.metadata);
    // The frontier's far end has no node here; only its source is named.
    if (protocol_version > kNamingVersion) TRY(name_one(wire.src, store));
    reply.frontier.push_back(std::move(wire));
  }
  return reply;
}

}  // namespace

// Stops at the first failed read with earlier edges already renamed, so a caller should drop the
// list on error, as both callers here do.
GraphStatus name_edge_endpoints(std::vector<WireEdge>& edges, const graph::GraphStore& store) {
  for (WireEdge& e : edges) {
    TRY(name_one(e.src, store));
    TRY(name_one(e.dst, store));
  }
  return {};
}

Response handle_neighbors(const graph::GraphStore& store, const Request::Neighbors& req) {
  return ids_reply(store.neighbors(resolve_node_id(req.id), req.edge_types));
}

Response handle_bfs(const graph::GraphStore& store, const Request::Bfs& req) {
  return ids_reply(store.bfs(resolve_all(req.start_ids), req.max_depth, req.edge_types));
}

Response handle_reachability(const graph::GraphStore& store, const Request::Reachability& req) {
  if (!req.backward) return ids_reply(store.bfs(resolve_all(req.start_ids), req.max_depth, req.edge_types));
  return ids_reply(walk_backward(store, req));
}

Response handle_dfs(const graph::GraphStore& store, const Request::Dfs& req) {
  return ids_reply(walk_depth_first(store, req));
}

Response handle_subgraph(const graph::GraphStore& store, const Request::Subgraph& req, uint32_t protocol_version) {
  auto walk = walk_subgraph(store, req);
  if (!walk.ok()) return error_reply(walk.error());
  auto reply = subgraph_reply(store, std::move(walk).value(), protocol_version);
  if (!reply.ok()) return error_reply(reply.error());
  return std::move(reply).value();
}

// Incoming edges whose source has no node or no file add nothing; several sources in one file
// yield it once.
Response handle_find_dependent_files(const graph::GraphStore& store, const Request::FindDependentFiles& req) {
  auto edges = store.get_incoming_edges(resolve_node_id(req.id), req.edge_types);
  if (!edges.ok()) return error_reply(edges.error());
  std::set<std::string> files;  // ascending byte order
  for (const EngineEdge& e : edges.value()) {
    auto node = store.get_node(e.src);
    if (!node.ok()) return error_reply(node.error());
    if (node.value() && node.value()->file) files.insert(*node.value()->file);
  }
  return protocol::FileList{std::vector<std::string>(files.begin(), files.end())};
}

Response handle_get_outgoing_edges(const graph::GraphStore& store, const Request::GetOutgoingEdges& req,
                                   uint32_t protocol_version) {
  return engine_edges_reply(store, store.get_outgoing_edges(resolve_node_id(req.id), req.edge_types),
                            protocol_version);
}

Response handle_get_incoming_edges(const graph::GraphStore& store, const Request::GetIncomingEdges& req,
                                   uint32_t protocol_version) {
  return engine_edges_reply(store, store.get_incoming_edges(resolve_node_id(req.id), req.edge_types),
                            protocol_version);
}

Response handle_get_edges_by_type(const graph::GraphStore& store, const Request::GetEdgesByType& req,
                                  uint32_t protocol_version) {
  auto edges = store.get_edges_by_type(req.edge_type);
  if (!edges.ok()) return error_reply(edges.error());
  std::vector<WireEdge> wire = to_wire(edges.value());
  // Compares with the source text to_wire wrote, so it must run before edge_list_reply, which may
  // put semantic ids in its place.
  if (req.src_filter) {
    const std::set<std::string> keep(req.src_filter->begin(), req.src_filter->end());
    std::erase_if(wire, [&](const WireEdge& e) { return !keep.count(e.src); });
  }
  // Cut after the filter, so the limit counts matching edges, and before naming, so dropped edges
  // cost no lookups.
  if (req.limit && *req.limit < wire.size()) wire.resize(static_cast<size_t>(*req.limit));
  return edge_list_reply(store, std::move(wire), protocol_version);
}

Response handle_get_all_edges(const graph::GraphStore& store, uint32_t protocol_version) {
  return engine_edges_reply(store, store.get_all_edges(), protocol_version);
}

// Any direction but "incoming" and "outgoing" reads both sides, outgoing first. Endpoints are not
// named here, whatever the protocol version.
Response handle_query_edges(const graph::GraphStore& store, const Request::QueryEdges& req) {
  const u128 id = resolve_node_id(req.id);
  std::vector<EngineEdge> edges;
  if (req.direction != "incoming") {
    auto out = store.get_outgoing_edges(id, req.edge_types);
    if (!out.ok()) return error_reply(out.error());
    edges = std::move(out).value();
  }
  if (req.direction != "outgoing") {
    auto in = store.get_incoming_edges(id, req.edge_types);
    if (!in.ok()) return error_reply(in.error());
    edges.insert(edges.end(), in.value().begin(), in.value().end());
  }
  std::vector<WireEdge> wire = to_wire(edges);
  // The limit covers the joined list: with 5 outgoing and 4 incoming edges, a limit of 6 keeps all
  // 5 outgoing and 1 incoming.
  if (req.limit && *req.limit < wire.size()) wire.resize(*req.limit);
  return protocol::EdgeList{std::move(wire)};
}

}  // namespace quor::handlers
