// The commands the dispatcher answers itself: hello, the database
// management commands, ping, shutdown, getStats, datalogClearRules, the
// batch markers, cancelQuery and whoAreYou.
//
// Each updates the session's ConnectionState in place where the command
// says so and returns one reply; failures are replies (database management
// failures coded with GraphError::code).
#pragma once

#include "database/database_manager.h"
#include "handlers/graph_dispatcher.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"
#include "runtime/connection_state.h"

namespace quor::handlers {

using protocol::Request;
using protocol::Response;

// What the session commands share: the registry and the server's options.
struct SessionContext {
  graph::DatabaseManager& manager;
  const DispatcherOptions& options;
};

Response handle_hello(runtime::ConnectionState& state, const Request::Hello& req);
Response handle_create_database(const SessionContext& ctx, const Request::CreateDatabase& req);
Response handle_open_database(const SessionContext& ctx, runtime::ConnectionState& state,
                              const Request::OpenDatabase& req);
Response handle_close_database(const SessionContext& ctx, runtime::ConnectionState& state);
Response handle_drop_database(const SessionContext& ctx, const Request::DropDatabase& req);
Response handle_list_databases(const SessionContext& ctx);
Response handle_current_database(const runtime::ConnectionState& state);
Response handle_get_stats(const SessionContext& ctx, const runtime::ConnectionState& state);
Response handle_begin_batch(runtime::ConnectionState& state);
Response handle_abort_batch(runtime::ConnectionState& state);
Response handle_who_are_you(const SessionContext& ctx);

// Detaches the attached database, if any; leaves no database, writable and
// no batch.
void release_session_database(graph::DatabaseManager& manager, runtime::ConnectionState& state);

// "rw" when writable, else "ro".
const char* open_mode_str(bool writable);

}  // namespace quor::handlers
