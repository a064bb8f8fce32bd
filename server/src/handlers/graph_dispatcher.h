// GraphDispatcher: the RequestDispatcher that answers every command against
// the databases of a DatabaseManager.
//
// It answers the session and housekeeping commands itself (greeting,
// database selection and management, batch markers, statistics, identity)
// and hands every graph and snapshot command to its handler group, after
// the guards: a command that needs a database answers NO_DATABASE_SELECTED
// without one, and a mutating command answers READ_ONLY_MODE on a read-only
// session. Read handlers run under the database's lock shared, mutating ones
// under it exclusively (the concurrent batch commit shared). Datalog queries
// without explain run on the derive engine while QUOR_DERIVE_ENGINE is on,
// otherwise (and with explain) on the query evaluator; the what-if,
// explanation and materialize commands run on the derive engine; Cypher on
// its executor.
//
// Thread-safety: one dispatcher serves every session at once; it keeps no
// per-session state (that lives in ConnectionState). No exception leaves it:
// an unexpected one becomes an Error reply.
#pragma once

#include <cstddef>
#include <string>

#include "database/database_manager.h"
#include "handlers/engine_bridge.h"
#include "runtime/metrics.h"
#include "runtime/request_dispatcher.h"
#include "runtime/server_options.h"

namespace quor::handlers {

using runtime::kServerVersion;

// What the dispatcher needs to know of the server besides its databases.
struct DispatcherOptions {
  const runtime::ServerMetrics* metrics = nullptr;  // null without --metrics
  EngineBridge* engine = nullptr;  // null: every store takes the GraphStore-only paths
  std::string root;                // project root for whoAreYou, empty when none
  bool federated = false;
};

// How a command is guarded before it runs.
enum class CommandGuard {
  None,          // answered inline, with or without a database
  NeedsDatabase, // reads the attached database
  Mutating,      // changes the attached database: also refused when read-only
};

// The guard of command number `index` (below protocol::kCommandCount).
CommandGuard command_guard(size_t index);

// A concurrent commit of at most this many records (nodes, edges and changed
// files, since each changed file's old records are replaced) runs on the
// connection's thread even while reads are answered beside it. Such a
// commit (a few files) spends about a millisecond of processor time, which
// reads lose little to; on a background thread it ranks below every runnable
// thread of the machine, not only below this server's reads, and a one-file
// commit that took about 10 ms took about 100 ms while an analysis's
// resolvers kept the processors busy. Batch commits (thousands of records
// each) still yield to reads.
inline constexpr size_t kSmallCommitRecords = 1024;

// Whether the derive engine is switched on: QUOR_DERIVE_ENGINE is anything
// but "off" in any letter case (read at every call).
bool derive_engine_enabled();

class GraphDispatcher final : public runtime::RequestDispatcher {
 public:
  // The manager and the objects named by options outlive the dispatcher.
  GraphDispatcher(graph::DatabaseManager& manager, DispatcherOptions options);

  void attach_default_database(runtime::ConnectionState& state) override;
  protocol::Response handle_request(runtime::ConnectionState& state, protocol::Request request,
                                    const runtime::CancelFlag& cancel) override;
  std::optional<protocol::Response> stream_query_nodes(runtime::ConnectionState& state,
                                                       const protocol::WireAttrQuery& query, size_t slice_size,
                                                       runtime::NodeSliceReceiver& receiver) override;
  // Ends the bulk load the connection began and did not end (a client that
  // died mid-run), then detaches its database.
  void release_database(runtime::ConnectionState& state) override;
  // A batch commit's store records (build_commit_records), made once the
  // dispatcher has a sharded engine to commit them to.
  void prepare_ahead(protocol::Request& request) const override;

 private:
  struct Impl;
  protocol::Response dispatch(runtime::ConnectionState& state, protocol::Request request,
                              const runtime::CancelFlag& cancel);
  // Under the database's exclusive lock: end_bulk_load on the database of
  // state.bulk_load_database while it is still in bulk load; logged.
  void end_abandoned_bulk_load(runtime::ConnectionState& state);

  graph::DatabaseManager& manager_;
  DispatcherOptions options_;
};

}  // namespace quor::handlers
