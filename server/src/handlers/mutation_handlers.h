// Handlers of the commands that change a database or drive its upkeep
// (other than commitBatch): addNodes, addEdges, deleteNode, deleteEdge,
// deleteEdgesByTypeAndSource, deleteNodesByTypeAndSource, updateNodeVersion,
// declareFields, clear, flush, beginBulkLoad, endBulkLoad, compact and
// rebuildIndexes; plus the memory figure of getStats.
//
// Each takes the database's store, which the caller holds locked
// exclusively for the whole call, after the caller has checked the database
// and writable guards. Every store failure is an Error reply: none is
// reported as success.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "graph/graph_store.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"

namespace quor::handlers {

using protocol::Request;
using protocol::Response;

// Empties a sharded engine durably by recreating its storage; given by the
// engine's side, absent for stores that only know GraphStore::clear.
using DurableClear = std::function<GraphStatus(graph::GraphStore&)>;

Response handle_add_nodes(graph::GraphStore& store, Request::AddNodes req);
Response handle_add_edges(graph::GraphStore& store, Request::AddEdges req);
Response handle_delete_node(graph::GraphStore& store, const Request::DeleteNode& req);
Response handle_delete_edge(graph::GraphStore& store, const Request::DeleteEdge& req);
Response handle_delete_edges_by_type_and_source(graph::GraphStore& store,
                                                const Request::DeleteEdgesByTypeAndSource& req);
Response handle_delete_nodes_by_type_and_source(graph::GraphStore& store,
                                                const Request::DeleteNodesByTypeAndSource& req);
Response handle_update_node_version(const Request::UpdateNodeVersion& req);
Response handle_declare_fields(graph::GraphStore& store, Request::DeclareFields req);
// With durable_clear set and the store being the sharded engine, the engine
// recreates its storage; any other store is cleared through GraphStore::clear.
Response handle_clear(graph::GraphStore& store, const DurableClear& durable_clear);
Response handle_flush(graph::GraphStore& store);
Response handle_begin_bulk_load(graph::GraphStore& store);
Response handle_end_bulk_load(graph::GraphStore& store);
Response handle_compact(graph::GraphStore& store);
Response handle_rebuild_indexes(graph::GraphStore& store);

// The producer tag of a metadata text: its top-level "_source" string
// (deletion::extract_source_tag); nothing when there is none.
std::optional<std::string> source_tag_of(std::string_view metadata);

// Share of the machine's memory in use, in percent; 0 when the total reads 0
// or cannot be read.
float system_memory_percent();
// The same figure from total and available bytes.
float memory_percent_of(uint64_t total, uint64_t available);

}  // namespace quor::handlers
