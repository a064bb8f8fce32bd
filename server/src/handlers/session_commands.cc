/*
 * Carries out session-level commands against the database manager and one connection's state. That
 * state ties together the attached database, its writable flag and the open batch id; opening and
 * closing both go through release_session_database, so the three are reset together. Opening
 * attaches first, reads the counts, and only then records the database in the session. The stats
 * and identity handlers hold the database's store lock shared while they read its figures.
 */
#include "handlers/session_commands.h"

#include <mutex>
#include <shared_mutex>

#include "database/open_mode.h"
#include "handlers/graph_dispatcher.h"
#include "handlers/mutation_handlers.h"
#include "handlers/replies.h"

namespace quor::handlers {

const char* open_mode_str(bool writable) { return writable ? "rw" : "ro"; }

void release_session_database(graph::DatabaseManager& manager, runtime::ConnectionState& state) {
  // Detaching comes before the reset, which drops the handle that detach is given. With nothing
  // attached, only the defaults below are restored.
  if (state.database) manager.detach(state.database);
  state.database.reset();
  state.writable = true;
  // A batch belongs to the database it was begun on, so its id does not carry over to the next
  // one.
  state.batch_id.reset();
}

Response handle_hello(runtime::ConnectionState& state, const Request::Hello& req) {
  // A client that names no version is recorded as version 2. The value is stored as given, without
  // a range check here.
  state.protocol_version = req.protocol_version.value_or(2);
  protocol::Hello reply;
  reply.server_version = kServerVersion;
  reply.features = {"multiDatabase", "ephemeral", "semanticIds", "streaming"};
  // Advertised only while the derive engine is enabled, so the feature list can differ between
  // servers.
  if (derive_engine_enabled()) reply.features.push_back("datalogDerive");
  return reply;
}

// Creating does not attach: the session keeps whatever database it had, and an open must follow to
// use the new one.
Response handle_create_database(const SessionContext& ctx, const Request::CreateDatabase& req) {
  GraphStatus created = ctx.manager.create_database(req.name, req.ephemeral);
  if (!created.ok()) return coded_reply(created.error());
  return protocol::DatabaseCreated{true, req.name};
}

Response handle_open_database(const SessionContext& ctx, runtime::ConnectionState& state,
                              const Request::OpenDatabase& req) {
  // Whatever follows, the database attached before is released first: a
  // failed open leaves the session without one.
  release_session_database(ctx.manager, state);
  const bool writable = graph::open_mode_is_writable(req.mode);
  // A database still being loaded is attached through the waiting call, any other through the
  // plain one.
  auto db = ctx.manager.is_loading(req.name) ? ctx.manager.attach_or_wait(req.name) : ctx.manager.attach(req.name);
  if (!db.ok()) return coded_reply(db.error());
  auto nodes = db.value()->node_count();
  auto edges = db.value()->edge_count();
  // The session does not hold the new attachment yet, so release_session_database could not undo
  // it later. It has to be given back here, or the manager would go on counting a connection that
  // no session owns. When both counts fail, the node error is the one reported.
  if (!nodes.ok() || !edges.ok()) {
    ctx.manager.detach(db.value());
    return coded_reply(!nodes.ok() ? nodes.error() : edges.error());
  }
  // Recorded only after both counts were read, so a session never ends up with a database whose
  // open was answered as a failure.
  state.database = db.value();
  state.writable = writable;
  return protocol::DatabaseOpened{true, req.name, open_mode_str(state.writable), nodes.value(), edges.value()};
}

Response handle_close_database(const SessionContext& ctx, runtime::ConnectionState& state) {
  if (!state.database) return error_reply("No database currently open");
  release_session_database(ctx.manager, state);
  return protocol::Ok{};
}

Response handle_drop_database(const SessionContext& ctx, const Request::DropDatabase& req) {
  GraphStatus dropped = ctx.manager.drop_database(req.name);
  if (!dropped.ok()) return coded_reply(dropped.error());
  return protocol::Ok{};
}

Response handle_list_databases(const SessionContext& ctx) {
  auto rows = ctx.manager.list_databases();
  if (!rows.ok()) return coded_reply(rows.error());
  protocol::DatabaseList reply;
  for (const graph::DatabaseInfo& row : rows.value()) {
    reply.databases.push_back(
        protocol::DatabaseInfo{row.name, row.ephemeral, row.node_count, row.edge_count, row.connection_count});
  }
  return reply;
}

Response handle_current_database(const runtime::ConnectionState& state) {
  protocol::CurrentDatabase reply;
  if (state.database) {
    reply.database = state.database->name();
    reply.mode = open_mode_str(state.writable);
  }
  return reply;
}

Response handle_get_stats(const SessionContext& ctx, const runtime::ConnectionState& state) {
  protocol::Stats reply;
  // Without a metrics collector these figures keep the reply's defaults, and the command still
  // succeeds.
  if (ctx.options.metrics) {
    runtime::MetricsSnapshot m = ctx.options.metrics->snapshot();
    reply.query_count = m.query_count;
    reply.slow_query_count = m.slow_query_count;
    reply.query_p50_ms = m.query_p50_ms;
    reply.query_p95_ms = m.query_p95_ms;
    reply.query_p99_ms = m.query_p99_ms;
    reply.flush_count = m.flush_count;
    reply.last_flush_ms = m.last_flush_ms;
    reply.last_flush_nodes = m.last_flush_nodes;
    reply.last_flush_edges = m.last_flush_edges;
    reply.top_slow_queries = std::move(m.top_slow_queries);
    reply.timed_out_count = m.timed_out_count;
    reply.cancelled_count = m.cancelled_count;
    reply.uptime_secs = m.uptime_secs;
  }
  if (state.database) {
    // One shared lock spans the counts, disk size and diagnostics, so no writer holding the lock
    // exclusively can change the store between them. With no database attached, this part is left
    // at its defaults.
    std::shared_lock lock(state.database->store_lock());
    const graph::GraphStore& store = state.database->store();
    auto nodes = store.node_count();
    if (!nodes.ok()) return error_reply(nodes.error());
    auto edges = store.edge_count();
    if (!edges.ok()) return error_reply(edges.error());
    reply.disk_bytes = store.disk_bytes();
    reply.shard_diagnostics = store.shard_diagnostics();
    reply.node_count = nodes.value();
    reply.edge_count = edges.value();
  }
  // Read after the store lock is released, since it concerns the whole machine and not the
  // database.
  reply.memory_percent = system_memory_percent();
  return reply;
}

Response handle_begin_batch(runtime::ConnectionState& state) {
  auto id = state.start_batch();
  if (!id.ok()) return error_reply(id.error());
  return protocol::BatchStarted{true, id.value()};
}

Response handle_abort_batch(runtime::ConnectionState& state) {
  if (!state.batch_id) return error_reply("No batch in progress");
  // Dropping the id is all an abort does here; no store is touched.
  state.batch_id.reset();
  return protocol::Ok{};
}

Response handle_who_are_you(const SessionContext& ctx) {
  protocol::Identity reply;
  reply.root = ctx.options.root;
  reply.server_version = kServerVersion;
  reply.federated = ctx.options.federated;
  // The figures describe the default database, whichever one the session has open. If it cannot be
  // obtained, the identity is still answered, with the counts at their defaults.
  auto db = ctx.manager.get(graph::kDefaultDatabase);
  if (db.ok()) {
    std::shared_lock lock(db.value()->store_lock());
    const graph::GraphStore& store = db.value()->store();
    auto modules = store.find_by_type("MODULE");
    auto nodes = store.node_count();
    auto edges = store.edge_count();
    if (!modules.ok()) return error_reply(modules.error());
    if (!nodes.ok()) return error_reply(nodes.error());
    if (!edges.ok()) return error_reply(edges.error());
    // The file count is the number of nodes typed "MODULE".
    reply.file_count = modules.value().size();
    reply.node_count = nodes.value();
    reply.edge_count = edges.value();
  }
  return reply;
}

}  // namespace quor::handlers
