/*
 * Applies changes to a graph store and turns each outcome into a wire reply: a failed status
 * becomes an error reply, success becomes Ok or a count. Adds check the whole request before the
 * store is touched, then convert wire records to engine records and hand them over in one call.
 * The deletes by type and source first scan for records stamped by another producer, and delete
 * only when the scan finds none. The handlers take no lock, so the caller must keep other writers
 * out between a scan and its deletes. A small memory usage calculation sits at the end.
 */
#include "handlers/mutation_handlers.h"

#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "database/deletion.h"
#include "graph/engine_v2.h"
#include "handlers/node_ids.h"
#include "handlers/replies.h"
#include "handlers/wire_convert.h"

namespace quor::handlers {

namespace {

using graph::EngineEdge;
using graph::EngineNode;

Response ok_or_error(const GraphStatus& status) {
  if (!status.ok()) return error_reply(status.error());
  return protocol::Ok{};
}

// The match is exact and case-sensitive: "int" stays "int", while "Int", an unknown name or an
// absent type becomes "string" rather than an error.
std::string field_kind(const std::optional<std::string>& field_type) {
  if (field_type && (*field_type == "bool" || *field_type == "int" || *field_type == "id")) return *field_type;
  return "string";
}

// The noun `what` also builds the command name, so "edge" yields "delete_edges_by_type_and_source"
// and "node" the matching node command.
std::string collision_text(std::string_view what, std::string_view type_key, std::string_view type,
                           std::string_view found, std::string_view expected) {
  return fmt::format(
      "delete_{}s_by_type_and_source: collision \u2014 {}={} has {} with _source={} (expected {} or absent); "
      "refusing to proceed",
      what, type_key, type, what, quoted(found), quoted(expected));
}

// Whether metadata is stamped by producer; a foreign stamp is returned as
// the collision's found tag.
struct TagCheck {
  // Both members at their defaults mean the record carries no tag: it is neither deleted nor a
  // reason to refuse.
  bool matches = false;
  std::optional<std::string> foreign;
};

// Absent metadata and metadata without a tag give the same empty result. With producer "a", tag
// "a" sets matches, and tag "b" comes back in foreign.
TagCheck check_tag(const std::optional<std::string>& metadata, const std::string& producer) {
  if (!metadata) return {};
  std::optional<std::string> tag = source_tag_of(*metadata);
  if (!tag) return {};
  if (*tag == producer) return {true, {}};
  return {false, std::move(tag)};
}

}  // namespace

std::optional<std::string> source_tag_of(std::string_view metadata) {
  return deletion::extract_source_tag(metadata);
}

Response handle_add_nodes(graph::GraphStore& store, Request::AddNodes req) {
  for (const protocol::WireNode& n : req.nodes) {
    GraphStatus nesting = check_metadata_nesting(n.metadata, fmt::format("node \"{}\"", n.semantic_id ? *n.semantic_id : n.id));
    if (!nesting.ok()) return error_reply(nesting.error());
  }
  // The request's nodes are moved from here, so the nesting checks that read them must come first.
  return ok_or_error(store.add_nodes(wire_nodes_to_engine_nodes(std::move(req.nodes))));
}

Response handle_add_edges(graph::GraphStore& store, Request::AddEdges req) {
  std::vector<EngineEdge> edges;
  edges.reserve(req.edges.size());
  // Nesting is checked for all edges in a pass of its own, so a bad last edge is refused before
  // any end is looked up in the store.
  for (const protocol::WireEdge& wire : req.edges) {
    GraphStatus nesting = check_metadata_nesting(wire.metadata, fmt::format("edge {} -> {}", wire.src, wire.dst));
    if (!nesting.ok()) return error_reply(nesting.error());
  }
  // Both ends of every edge must resolve before add_edges is called; one unresolved end refuses
  // the whole request.
  for (protocol::WireEdge& wire : req.edges) {
    auto src = resolve_edge_end(wire.src, store);
    if (!src.ok()) return error_reply(src.error());
    auto dst = resolve_edge_end(wire.dst, store);
    if (!dst.ok()) return error_reply(dst.error());
    edges.push_back(EngineEdge{src.value(), dst.value(), std::move(wire.edge_type), std::move(wire.metadata)});
  }
  return ok_or_error(store.add_edges(std::move(edges), req.skip_validation));
}

Response handle_delete_node(graph::GraphStore& store, const Request::DeleteNode& req) {
  return ok_or_error(store.delete_node(resolve_node_id(req.id)));
}

Response handle_delete_edge(graph::GraphStore& store, const Request::DeleteEdge& req) {
  return ok_or_error(store.delete_edge(resolve_node_id(req.src), resolve_node_id(req.dst), req.edge_type));
}

Response handle_delete_edges_by_type_and_source(graph::GraphStore& store,
                                                const Request::DeleteEdgesByTypeAndSource& req) {
  auto edges = store.get_edges_by_type(req.edge_type);
  if (!edges.ok()) return error_reply(edges.error());
  // These pointers refer to elements of the vector held by `edges`, which must stay alive and
  // unmodified until the delete loop is done.
  std::vector<const EngineEdge*> doomed;
  for (const EngineEdge& e : edges.value()) {
    const TagCheck check = check_tag(e.metadata, req.source_tag);
    // One foreign tag refuses the whole command, even if matching edges were already collected.
    // Nothing has been deleted at this point, because deletion waits for the scan to finish.
    if (check.foreign) {
      return error_reply(collision_text("edge", "edge_type", req.edge_type, *check.foreign, req.source_tag));
    }
    if (check.matches) doomed.push_back(&e);
  }
  // The first failed delete ends the command, skipping the flush and the remaining edges.
  for (const EngineEdge* e : doomed) {
    GraphStatus deleted = store.delete_edge(e->src, e->dst, e->edge_type.value_or(""));
    if (!deleted.ok()) return error_reply(deleted.error());
  }
  GraphStatus flushed = store.flush();
  if (!flushed.ok()) return error_reply(fmt::format("flush failed: {}", flushed.error().message()));
  return protocol::EdgesDeleted{true, doomed.size()};
}

Response handle_delete_nodes_by_type_and_source(graph::GraphStore& store,
                                                const Request::DeleteNodesByTypeAndSource& req) {
  auto ids = store.find_by_type(req.node_type);
  if (!ids.ok()) return error_reply(ids.error());
  std::vector<u128> doomed;
  for (const u128 id : ids.value()) {
    auto node = store.get_node(id);
    if (!node.ok()) return error_reply(node.error());
    // An id listed under the type may have no node behind it; it is skipped and not counted.
    if (!node.value()) continue;
    const TagCheck check = check_tag(node.value()->metadata, req.source_tag);
    if (check.foreign) {
      return error_reply(collision_text("node", "node_type", req.node_type, *check.foreign, req.source_tag));
    }
    if (check.matches) doomed.push_back(id);
  }
  // Counts only the outgoing edges deleted below. Two doomed nodes with three and two outgoing
  // edges give 5.
  uint64_t edges_deleted = 0;
  for (const u128 id : doomed) {
    // Outgoing edges are removed one by one before their node, which lets the reply report how
    // many went.
    auto outgoing = store.get_outgoing_edges(id, std::nullopt);
    if (!outgoing.ok()) return error_reply(outgoing.error());
    for (const EngineEdge& e : outgoing.value()) {
      GraphStatus deleted = store.delete_edge(e.src, e.dst, e.edge_type.value_or(""));
      if (!deleted.ok()) return error_reply(deleted.error());
      ++edges_deleted;
    }
    GraphStatus deleted = store.delete_node(id);
    if (!deleted.ok()) return error_reply(deleted.error());
  }
  GraphStatus flushed = store.flush();
  if (!flushed.ok()) return error_reply(fmt::format("flush failed: {}", flushed.error().message()));
  return protocol::NodesDeleted{true, doomed.size(), edges_deleted};
}

// Acknowledges the command without reading the request or changing a store.
Response handle_update_node_version(const Request::UpdateNodeVersion&) { return protocol::Ok{}; }

Response handle_declare_fields(graph::GraphStore& store, Request::DeclareFields req) {
  std::vector<graph::FieldDecl> fields;
  fields.reserve(req.fields.size());
  for (protocol::WireFieldDecl& f : req.fields) {
    fields.push_back(graph::FieldDecl{std::move(f.name), field_kind(f.field_type), std::move(f.node_types)});
  }
  // Taken before the vector is moved into the store. It is the number of declarations sent, so a
  // name declared twice counts twice.
  const uint64_t count = fields.size();
  store.declare_fields(std::move(fields));
  return protocol::Count{count};
}

Response handle_clear(graph::GraphStore& store, const DurableClear& durable_clear) {
  // The durable path needs both a non-null as_any_mut and a callback that is set; otherwise the
  // store's own clear runs.
  if (store.as_any_mut() != nullptr && durable_clear) {
    GraphStatus cleared = durable_clear(store);
    if (!cleared.ok()) {
      return error_reply(fmt::format(
          "durable clear failed: {} (manual fallback: delete the .quor directory before starting the server)",
          cleared.error().message()));
    }
    return protocol::Ok{};
  }
  return ok_or_error(store.clear());
}

Response handle_flush(graph::GraphStore& store) { return ok_or_error(store.flush()); }
Response handle_begin_bulk_load(graph::GraphStore& store) { return ok_or_error(store.begin_bulk_load()); }
Response handle_end_bulk_load(graph::GraphStore& store) { return ok_or_error(store.end_bulk_load()); }
Response handle_compact(graph::GraphStore& store) { return ok_or_error(store.compact()); }

Response handle_rebuild_indexes(graph::GraphStore& store) {
  GraphStatus rebuilt = store.rebuild_indexes();
  if (!rebuilt.ok()) return error_reply(fmt::format("Index rebuild failed: {}", rebuilt.error().message()));
  return protocol::Ok{};
}

// An unknown total of 0 gives 0 instead of dividing by zero. Available above total counts as
// nothing used, since the unsigned subtraction would wrap to a huge number. Total 16000 with 4000
// available gives 12000 used, so 75.
float memory_percent_of(uint64_t total, uint64_t available) {
  if (total == 0) return 0.0f;
  const double used = static_cast<double>(total > available ? total - available : 0);
  return static_cast<float>(used / static_cast<double>(total) * 100.0);
}

float system_memory_percent() {
  const graph::MemoryInfo info = graph::system_memory_info();
  return memory_percent_of(info.total_bytes, info.available_bytes);
}

}  // namespace quor::handlers
