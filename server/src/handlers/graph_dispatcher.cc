/*
 * Brings each request of a connection to the handler that answers it, under the lock its kind
 * needs. The command's index picks one of three guards: session commands run with no lock taken
 * here, reads run under the database's shared lock, and mutations need a writable session and by
 * default the exclusive lock. Ahead of that exclusive path, batch commits and compactions are
 * offered a way that lets reads go on beside them, and the endpoints of added edges are resolved
 * under the shared lock. The connection state carries the attached database and the one whose bulk
 * load this connection began, so that the load can be ended when the client goes away.
 */
#include "handlers/graph_dispatcher.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include <fmt/format.h>

#include "cypher/query_handler.h"
#include "datalog_handlers/datalog_handlers.h"
#include "derive_handlers/derive_handlers.h"
#include "handlers/commit_handler.h"
#include "handlers/edge_handlers.h"
#include "handlers/mutation_handlers.h"
#include "handlers/node_handlers.h"
#include "handlers/replies.h"
#include "handlers/session_commands.h"
#include "handlers/snapshot_handlers.h"
#include "handlers/wire_convert.h"
#include "log/log.h"
#include "sched/background_work.h"

namespace quor::handlers {

namespace {

using protocol::Request;
using protocol::Response;
using runtime::ConnectionState;

// Positions of commands in the request variant, as Request::index() gives them, not protocol
// numbers. They must follow the order of the variant's alternatives: inserting one in the middle
// shifts every later position, and a command then reaches the wrong visitor, whose last branch
// answers with an internal error. The 17 entries match the 17 command types that mutate_command
// handles.
constexpr std::array<size_t, 17> kMutating = {7, 8, 9, 10, 26, 27, 28, 29, 30, 42, 49, 50, 51, 52, 53, 54, 57};
// The same kind of positions for the 15 command types of inline_command. These are answered before
// the check for an attached database, so a command listed here must cope with a session that has
// none.
constexpr std::array<size_t, 15> kInline = {0, 1, 2, 3, 4, 5, 6, 31, 32, 33, 39, 55, 56, 63, 64};

// Folds the comparisons with ||, so it is true when T equals at least one of U and false for an
// empty list.
template <class T, class... U>
constexpr bool is_one_of = (std::is_same_v<T, U> || ...);

// Node lookups for the streamed queryNodes. A failed lookup is kept so that
// the stream ends with the error instead of a short result that looks whole.
class StoreNodeResolver final : public runtime::NodeResolver {
 public:
  // Keeps a reference to the store, so the resolver must not outlive the store lock under which it
  // was made.
  explicit StoreNodeResolver(const graph::GraphStore& store) : store_(store) {}
  // Once one lookup has failed, later calls return nothing without touching the store, so the
  // first error is the one that is kept. An empty result is therefore ambiguous to the receiver;
  // the caller has to ask failure() to tell an error from ids that gave no nodes.
  std::vector<protocol::WireNode> resolve(std::span<const common::u128> ids) const override {
    if (failure_) return {};
    auto nodes = nodes_of_ids(store_, std::vector<u128>(ids.begin(), ids.end()));
    if (!nodes.ok()) {
      failure_ = std::move(nodes).error();
      return {};
    }
    return std::move(nodes).value();
  }
  const std::optional<GraphError>& failure() const { return failure_; }

 private:
  const graph::GraphStore& store_;
  // Mutable because resolve is const in the interface but has to record its error.
  mutable std::optional<GraphError> failure_;
};

}  // namespace

// An index in neither list counts as a read. A new mutating command that is left out of kMutating
// would thus run under the shared lock and skip the check for a writable session, and it would end
// in the last branch of read_command with an internal error.
CommandGuard command_guard(size_t index) {
  for (const size_t i : kInline) {
    if (i == index) return CommandGuard::None;
  }
  for (const size_t i : kMutating) {
    if (i == index) return CommandGuard::Mutating;
  }
  return CommandGuard::NeedsDatabase;
}

// Reads the environment again on each call, so the answer is not cached between requests. An unset
// variable means on, and so does every value other than "off" in any letter case: "OFF" and "Off"
// turn the engine off, while "0" or "false" leave it on.
bool derive_engine_enabled() {
  const char* value = std::getenv("QUOR_DERIVE_ENGINE");
  if (!value) return true;
  std::string lower(value);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower != "off";
}

// The three visitors below each cover the command types of one guard and end in an error reply for
// any other type, so a mismatch between the index lists and the visitors shows up as a reply and
// not as a wrong action. Being nested, the struct can use the dispatcher's own members through
// self.
struct GraphDispatcher::Impl {
  // Runs without a database lock of its own. State is passed to the commands that read or change
  // the session, and ctx to those that need the database manager or the options.
  static Response inline_command(GraphDispatcher& self, ConnectionState& state, Request::Command&& command) {
    const SessionContext ctx{self.manager_, self.options_};
    return std::visit(
        [&](auto&& cmd) -> Response {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, Request::Hello>) return handle_hello(state, cmd);
          else if constexpr (std::is_same_v<T, Request::CreateDatabase>) return handle_create_database(ctx, cmd);
          else if constexpr (std::is_same_v<T, Request::OpenDatabase>) return handle_open_database(ctx, state, cmd);
          else if constexpr (std::is_same_v<T, Request::CloseDatabase>) return handle_close_database(ctx, state);
          else if constexpr (std::is_same_v<T, Request::DropDatabase>) return handle_drop_database(ctx, cmd);
          else if constexpr (std::is_same_v<T, Request::ListDatabases>) return handle_list_databases(ctx);
          else if constexpr (std::is_same_v<T, Request::CurrentDatabase>) return handle_current_database(state);
          else if constexpr (std::is_same_v<T, Request::Ping>) return protocol::Pong{true, std::string(kServerVersion)};
          else if constexpr (std::is_same_v<T, Request::Shutdown>) return protocol::Ok{};
          else if constexpr (std::is_same_v<T, Request::GetStats>) return handle_get_stats(ctx, state);
          else if constexpr (std::is_same_v<T, Request::DatalogClearRules>) {
            return datalog_handlers::handle_datalog_clear_rules(cmd);
          }
          else if constexpr (std::is_same_v<T, Request::BeginBatch>) return handle_begin_batch(state);
          else if constexpr (std::is_same_v<T, Request::AbortBatch>) return handle_abort_batch(state);
          else if constexpr (std::is_same_v<T, Request::CancelQuery>) {
            // A CancelQuery that arrives here is answered with an error; it does not set the
            // cancel flag of a running query.
            return error_reply("CancelQuery is only supported over WebSocket");
          } else if constexpr (std::is_same_v<T, Request::WhoAreYou>) return handle_who_are_you(ctx);
          else return error_reply("Internal error: command routed as a session command");
        },
        std::move(command));
  }

  // Defined ahead of read_command, whose visitor lambda names it: clang
  // instantiates a member template used there only when its definition comes first.
  template <class T>
  static Response snapshot_read(GraphDispatcher& self, graph::GraphStore& store, const T& cmd) {
    // Nothing comes back when no engine bridge is configured or when the store is not the sharded
    // engine. Each command then answers with a reply that names the command, since there is no
    // manifest store to read.
    std::optional<ManifestAccess> access = self.options_.engine ? self.options_.engine->manifests(store)
                                                                : std::nullopt;
    if constexpr (std::is_same_v<T, Request::FindSnapshot>) {
      if (!access) return v2_required_reply("FindSnapshot");
      // The whole access, mutex included, is handed on: other sessions may be using the same
      // manifest store under the shared lock at this moment, so the database lock alone does not
      // guard it.
      return handle_find_snapshot(*access, cmd);
    } else if constexpr (std::is_same_v<T, Request::ListSnapshots>) {
      if (!access) return v2_required_reply("ListSnapshots");
      return handle_list_snapshots(*access, cmd);
    } else {
      if (!access) return v2_required_reply("DiffSnapshots");
      return handle_diff_snapshots(*access, cmd);
    }
  }

  // The caller holds the shared lock until the reply is built. The version goes to the handlers
  // that list edges and choose between decimal and semantic endpoint ids by it; the cancel flag
  // goes to the Datalog and Cypher queries.
  static Response read_command(GraphDispatcher& self, const graph::GraphStore& store, uint32_t version,
                               const runtime::CancelFlag& cancel, Request::Command&& command) {
    return std::visit(
        [&](auto&& cmd) -> Response {
          using T = std::decay_t<decltype(cmd)>;
          // The chain is resolved at compile time for each command type, so a handler is compiled
          // only against the command it accepts. A command that is moved into its handler is gone
          // afterwards, which is fine because the visit is its last use.
          if constexpr (std::is_same_v<T, Request::GetNode>) return handle_get_node(store, cmd);
          else if constexpr (std::is_same_v<T, Request::NodeExists>) return handle_node_exists(store, cmd);
          else if constexpr (std::is_same_v<T, Request::FindByType>) return handle_find_by_type(store, cmd);
          else if constexpr (std::is_same_v<T, Request::FindByAttr>) return handle_find_by_attr(store, std::move(cmd));
          else if constexpr (std::is_same_v<T, Request::Neighbors>) return handle_neighbors(store, cmd);
          else if constexpr (std::is_same_v<T, Request::Bfs>) return handle_bfs(store, cmd);
          else if constexpr (std::is_same_v<T, Request::Reachability>) return handle_reachability(store, cmd);
          else if constexpr (std::is_same_v<T, Request::Dfs>) return handle_dfs(store, cmd);
          else if constexpr (std::is_same_v<T, Request::GetOutgoingEdges>) {
            return handle_get_outgoing_edges(store, cmd, version);
          } else if constexpr (std::is_same_v<T, Request::GetIncomingEdges>) {
            return handle_get_incoming_edges(store, cmd, version);
          } else if constexpr (std::is_same_v<T, Request::GetEdgesByType>) {
            return handle_get_edges_by_type(store, cmd, version);
          } else if constexpr (std::is_same_v<T, Request::NodeCount>) return handle_node_count(store);
          else if constexpr (std::is_same_v<T, Request::EdgeCount>) return handle_edge_count(store);
          else if constexpr (std::is_same_v<T, Request::CountNodesByType>) return handle_count_nodes_by_type(store, cmd);
          else if constexpr (std::is_same_v<T, Request::CountEdgesByType>) return handle_count_edges_by_type(store, cmd);
          else if constexpr (std::is_same_v<T, Request::GetAllEdges>) return handle_get_all_edges(store, version);
          else if constexpr (std::is_same_v<T, Request::QueryNodes>) return handle_query_nodes(store, std::move(cmd));
          else if constexpr (std::is_same_v<T, Request::QueryNodesByFile>) {
            return handle_query_nodes_by_file(store, std::move(cmd));
          } else if constexpr (std::is_same_v<T, Request::IsEndpoint>) return handle_is_endpoint(store, cmd);
          else if constexpr (std::is_same_v<T, Request::GetNodeIdentifier>) return handle_get_node_identifier(store, cmd);
          else if constexpr (std::is_same_v<T, Request::QueryEdges>) return handle_query_edges(store, cmd);
          else if constexpr (std::is_same_v<T, Request::FindDependentFiles>) return handle_find_dependent_files(store, cmd);
          else if constexpr (std::is_same_v<T, Request::Subgraph>) return handle_subgraph(store, cmd, version);
          else if constexpr (std::is_same_v<T, Request::DatalogQuery>) {
            // Requests without explain take the derive engine while it is on.
            if (!cmd.explain && derive_engine_enabled()) return derive_handlers::handle_datalog_query(store, cmd, cancel);
            // An explain request comes here whatever the environment says, and so does every
            // request while the derive engine is off. ExecuteDatalog and CheckGuarantee choose in
            // the same way.
            return datalog_handlers::handle_datalog_query(store, cmd, cancel);
          } else if constexpr (std::is_same_v<T, Request::ExecuteDatalog>) {
            if (!cmd.explain && derive_engine_enabled()) {
              return derive_handlers::handle_execute_datalog(store, cmd, cancel);
            }
            return datalog_handlers::handle_execute_datalog(store, cmd, cancel);
          } else if constexpr (std::is_same_v<T, Request::CheckGuarantee>) {
            if (!cmd.explain && derive_engine_enabled()) {
              return derive_handlers::handle_check_guarantee(store, cmd, cancel);
            }
            return datalog_handlers::handle_check_guarantee(store, cmd, cancel);
          } else if constexpr (std::is_same_v<T, Request::SimDatalog>) {
            // This command and the two explain commands below go to the derive handlers in either
            // case; the setting is passed along for the handler to act on instead of choosing the
            // handler here.
            return derive_handlers::handle_sim_datalog(store, cmd, cancel, derive_engine_enabled());
          } else if constexpr (std::is_same_v<T, Request::ExplainDatalogFact>) {
            return derive_handlers::handle_explain_datalog_fact(store, cmd, cancel, derive_engine_enabled());
          } else if constexpr (std::is_same_v<T, Request::ExplainDatalogGap>) {
            return derive_handlers::handle_explain_datalog_gap(store, cmd, cancel, derive_engine_enabled());
          } else if constexpr (std::is_same_v<T, Request::DatalogLoadRules>) {
            return datalog_handlers::handle_datalog_load_rules(cmd);
          } else if constexpr (std::is_same_v<T, Request::CypherQuery>) {
            return cypher::handle_cypher_query(store, cmd, cancel);
          } else if constexpr (is_one_of<T, Request::FindSnapshot, Request::ListSnapshots, Request::DiffSnapshots>) {
            // The const is cast away because EngineBridge::manifests takes a mutable store to hand
            // out its manifest store. The shared lock is still all that is held, so nothing on
            // this path may change the store itself.
            return snapshot_read(self, const_cast<graph::GraphStore&>(store), cmd);
          } else {
            return error_reply("Internal error: command routed as a read");
          }
        },
        std::move(command));
  }

  // The caller holds the exclusive lock for the whole call, so the handlers need no further
  // locking against other sessions. Of these commands, MaterializeDatalog alone is given the
  // cancel flag.
  static Response mutate_command(GraphDispatcher& self, graph::GraphStore& store, const runtime::CancelFlag& cancel,
                                 Request::Command&& command) {
    EngineBridge* engine = self.options_.engine;
    return std::visit(
        [&](auto&& cmd) -> Response {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, Request::AddNodes>) return handle_add_nodes(store, std::move(cmd));
          else if constexpr (std::is_same_v<T, Request::AddEdges>) return handle_add_edges(store, std::move(cmd));
          else if constexpr (std::is_same_v<T, Request::DeleteNode>) return handle_delete_node(store, cmd);
          else if constexpr (std::is_same_v<T, Request::DeleteEdge>) return handle_delete_edge(store, cmd);
          else if constexpr (std::is_same_v<T, Request::Flush>) return handle_flush(store);
          else if constexpr (std::is_same_v<T, Request::BeginBulkLoad>) return handle_begin_bulk_load(store);
          else if constexpr (std::is_same_v<T, Request::EndBulkLoad>) return handle_end_bulk_load(store);
          else if constexpr (std::is_same_v<T, Request::Compact>) return handle_compact(store);
          else if constexpr (std::is_same_v<T, Request::Clear>) {
            // Stays unset for a store that is not the sharded engine, and handle_clear is then
            // left to the store's own interface. When it is set, the clear goes through the
            // bridge, which recreates the engine's storage.
            DurableClear durable;
            if (engine && engine->is_sharded_engine(store)) {
              durable = [engine](graph::GraphStore& s) { return engine->durable_clear(s); };
            }
            return handle_clear(store, durable);
          } else if constexpr (std::is_same_v<T, Request::UpdateNodeVersion>) return handle_update_node_version(cmd);
          else if constexpr (std::is_same_v<T, Request::DeclareFields>) return handle_declare_fields(store, std::move(cmd));
          else if constexpr (std::is_same_v<T, Request::CommitBatch>) {
            // A sharded store gets here when try_concurrent_commit declined it: it is held in
            // memory, or a bulk load is active. Any other store takes the generic path, which
            // works through the GraphStore interface alone.
            if (engine && engine->is_sharded_engine(store)) return commit_serial_sharded(*engine, store, cmd);
            return commit_generic(store, std::move(cmd));
          } else if constexpr (std::is_same_v<T, Request::RebuildIndexes>) return handle_rebuild_indexes(store);
          else if constexpr (std::is_same_v<T, Request::DeleteEdgesByTypeAndSource>) {
            return handle_delete_edges_by_type_and_source(store, cmd);
          } else if constexpr (std::is_same_v<T, Request::DeleteNodesByTypeAndSource>) {
            return handle_delete_nodes_by_type_and_source(store, cmd);
          } else if constexpr (std::is_same_v<T, Request::TagSnapshot>) {
            std::optional<ManifestAccess> access = engine ? engine->manifests(store) : std::nullopt;
            if (!access) return v2_required_reply("TagSnapshot");
            // Unlike the snapshot reads, this passes the manifest store without its mutex: the
            // exclusive lock already keeps out every user that holds the database lock shared.
            return handle_tag_snapshot(*access->store, cmd);
          } else if constexpr (std::is_same_v<T, Request::MaterializeDatalog>) {
            return derive_handlers::handle_materialize_datalog(store, cmd, cancel, derive_engine_enabled());
          } else {
            return error_reply("Internal error: command routed as a mutation");
          }
        },
        std::move(command));
  }

  // compact on a store that offers it: the merge runs between two short
  // exclusive holds, under the shared lock, so that commits and reads go on
  // beside it; only planning and installing the result shut them out. A
  // compaction that a connection other than the loading one asks for inside
  // a bulk load merges below every other thread: the loading client works
  // beside it (a full run's resolvers), and the merge takes only the
  // processors that work leaves.
  static std::optional<Response> try_compact_beside(GraphDispatcher& self, ConnectionState& state) {
    // An empty result means that nothing was done and the request is still to be answered:
    // dispatch then compacts through mutate_command under the exclusive lock. A reply of either
    // kind, Ok or Error, ends the request.
    EngineBridge* engine = self.options_.engine;
    if (!engine) return std::nullopt;
    graph::Database& db = *state.database;
    std::unique_ptr<storage::CompactionPlan> plan;
    bool beside_load = false;
    {
      // The block ends this exclusive hold before the merge starts. Holding it any longer would
      // shut out the reads and commits that the split is meant to let through, and taking the
      // shared lock on the same thread while still holding it would deadlock.
      std::unique_lock lock = db.lock_exclusive();
      if (!engine->is_sharded_engine(db.store())) return std::nullopt;
      // True when a load is active and this connection is not the one recorded as having begun it
      // on this database. Both have to be read while the lock is held, since another session could
      // begin or end a load otherwise.
      beside_load = engine->in_bulk_load(db.store()) && state.bulk_load_database != state.database;
      auto planned = engine->prepare_compaction(db.store());
      // A failed plan is reported and not retried under the exclusive lock; only a null plan leads
      // to that fallback.
      if (!planned.ok()) return error_reply(planned.error());
      plan = std::move(planned).value();
    }
    if (!plan) return std::nullopt;
    // The priority has to be set before merge() runs, as it applies to that merge.
    if (beside_load) plan->merge_below_requests();
    {
      // A clear may have come between the two holds: then the plan merges
      // nothing, and finishing it leaves the new storage's files alone.
      std::shared_lock lock(db.store_lock());
      if (engine->compaction_plan_current(db.store(), *plan)) plan->merge();
    }
    std::unique_lock lock = db.lock_exclusive();
    // Called even when the merge was skipped because the plan was no longer current, so that every
    // plan handed out is also finished. The new exclusive hold is needed because installing the
    // result changes the segments that readers use.
    const GraphStatus finished = engine->finish_compaction(db.store(), *plan);
    if (!finished.ok()) return error_reply(finished.error());
    return protocol::Ok{};
  }

  // commitBatch on a disk-backed sharded engine outside a bulk load runs
  // under the shared lock; every other commit under the exclusive one. While
  // requests other than commits are being answered (one was within about the
  // time a commit takes), a concurrent commit of more than
  // kSmallCommitRecords runs on a background thread while this one waits
  // with the lock, so that reads beside it get the processors first;
  // otherwise it runs here, at the connection's own
  // priority: the background threads of several committers wake onto
  // processors that run background work as readily as onto idle ones, which
  // cost eight committing clients a fifth of their throughput. Either way
  // its reply is sent only once it is published.
  static std::optional<Response> try_concurrent_commit(GraphDispatcher& self, ConnectionState& state,
                                                       Request::CommitBatch& cmd) {
    // An empty result leaves cmd as it was, so that dispatch can still move it into the serial
    // commit. The checks that decline come before anything is taken from it.
    EngineBridge* engine = self.options_.engine;
    if (!engine) return std::nullopt;
    graph::Database& db = *state.database;
    {
      std::shared_lock lock(db.store_lock());
      const graph::GraphStore& store = db.store();
      // The order matters: the later two questions make sense only for a sharded engine. An
      // in-memory store and one inside a bulk load both commit under the exclusive lock instead.
      if (!engine->is_sharded_engine(store) || !engine->is_disk_backed(store) || engine->in_bulk_load(store)) {
        return std::nullopt;
      }
    }
    std::shared_lock lock(db.store_lock());
    // Called by the engine when the commit leaves a merge running after its reply. The token keeps
    // the database from exclusive use until that merge lets go of it, which the shared lock here
    // cannot do because it ends with this function.
    const BackgroundHold hold = [&db] { return db.hold_for_background(); };
    // Captures by reference, which holds on both paths: the function does not return before the
    // commit has ended, so cmd, hold and the lock outlive it.
    const auto commit = [&] { return commit_batch_concurrent(*engine, db.store(), cmd, hold); };
    // Nodes, edges and changed files count alike: 10 nodes, 20 edges and 3 files make 33 records.
    // A commit of exactly kSmallCommitRecords is still small. For a small one the scheduler is not
    // asked at all.
    if (cmd.nodes.size() + cmd.edges.size() + cmd.changed_files.size() <= kSmallCommitRecords ||
        !sched::answering_requests(sched::kReadsBesideCommit)) {
      return commit();
    }
    return sched::run_in_background(commit);
  }
};

GraphDispatcher::GraphDispatcher(graph::DatabaseManager& manager, DispatcherOptions options)
    : manager_(manager), options_(std::move(options)) {}

// A failed attach is not reported here. The session simply goes on without a database, and
// commands that need one are answered with the no-database reply until the client opens one. An
// exception also clears whatever database the state had.
void GraphDispatcher::attach_default_database(ConnectionState& state) {
  try {
    auto db = manager_.attach_or_wait(graph::kDefaultDatabase);
    if (db.ok()) state.database = std::move(db).value();
  } catch (const std::exception&) {
    state.database.reset();
  }
}

// Builds the store records of a batch commit before its turn comes, so that this work need not be
// done while a lock is held. It takes no lock and reads no store, only the request. Other commands
// are left alone, and so are commits without an engine bridge.
void GraphDispatcher::prepare_ahead(Request& request) const {
  auto* commit = std::get_if<Request::CommitBatch>(&request.command);
  if (commit == nullptr || options_.engine == nullptr) return;
  try {
    commit->prepared = prepare_commit_records(*commit);
  } catch (const std::exception&) {
    // Out of memory: the commit makes its records in its turn.
    commit->prepared.reset();
  }
}

// The boundary that keeps exceptions from reaching the connection: whatever a handler throws
// becomes an Error reply. The locks in dispatch and its helpers are scoped objects, so they are
// released while the exception unwinds.
Response GraphDispatcher::handle_request(ConnectionState& state, Request request, const runtime::CancelFlag& cancel) {
  try {
    return dispatch(state, std::move(request), cancel);
  } catch (const std::exception& e) {
    return error_reply(fmt::format("Internal error: {}", e.what()));
  } catch (...) {
    return error_reply("Internal error: unknown failure");
  }
}

// The order of the checks decides which error a client sees: a mutation without a database is
// answered with the missing database first, and only then with the missing write permission.
Response GraphDispatcher::dispatch(ConnectionState& state, Request request, const runtime::CancelFlag& cancel) {
  // Batch commits run on background threads while other requests are being
  // answered; every other request is what background work keeps processors
  // free for.
  if (!std::holds_alternative<Request::CommitBatch>(request.command)) sched::note_foreground_request();
  // Computed before the command is moved out of the request below.
  const CommandGuard guard = command_guard(request.index());
  if (guard == CommandGuard::None) return Impl::inline_command(*this, state, std::move(request.command));
  // From here on state.database is set, and the helpers dereference it without checking again.
  if (!state.database) return no_database_reply();
  if (guard == CommandGuard::NeedsDatabase) {
    // Held until the reply is complete, so that everything a read looks up, the names of edge
    // endpoints included, comes from a store that no exclusive holder changes in between.
    std::shared_lock lock(state.database->store_lock());
    return Impl::read_command(*this, state.database->store(), state.protocol_version, cancel,
                              std::move(request.command));
  }
  // Stands ahead of the special paths for commits and compactions, so a read-only session is
  // refused there as well.
  if (!state.writable) return read_only_reply();
  // The command is passed by reference and not moved, because an empty answer sends the same
  // command on to the exclusive path.
  if (auto* commit = std::get_if<Request::CommitBatch>(&request.command)) {
    if (auto reply = Impl::try_concurrent_commit(*this, state, *commit)) return std::move(*reply);
  }
  if (std::holds_alternative<Request::Compact>(request.command)) {
    if (auto reply = Impl::try_compact_beside(*this, state)) return std::move(*reply);
  }
  // The ids are rewritten in place: an endpoint whose semantic id belongs to node 7 becomes the
  // text "7". The first endpoint that cannot be resolved fails the whole request before any edge
  // has been written. The shared lock ends with this block, which it must, since waiting for the
  // exclusive lock below while still holding it would never end.
  if (auto* add = std::get_if<Request::AddEdges>(&request.command)) {
    // Endpoints named by semantic id are looked up under the shared lock and
    // handed on as decimal ids: a look-up reads the store, and the exclusive
    // lock is kept for the write alone.
    std::shared_lock lock(state.database->store_lock());
    const graph::GraphStore& store = state.database->store();
    for (protocol::WireEdge& edge : add->edges) {
      for (std::string* end : {&edge.src, &edge.dst}) {
        auto id = resolve_edge_end(*end, store);
        if (!id.ok()) return error_reply(id.error());
        *end = common::u128_to_decimal(id.value());
      }
    }
  }
  // Both answers are taken before the command is moved into mutate_command.
  const bool begins_bulk_load = std::holds_alternative<Request::BeginBulkLoad>(request.command);
  const bool ends_bulk_load = std::holds_alternative<Request::EndBulkLoad>(request.command);
  std::unique_lock lock = state.database->lock_exclusive();
  Response reply = Impl::mutate_command(*this, state.database->store(), cancel, std::move(request.command));
  // The session's record changes only after the store accepted the command, and while the
  // exclusive lock is still held. A refused begin therefore leaves no load to clean up.
  if (std::holds_alternative<protocol::Ok>(reply)) {
    if (begins_bulk_load) state.bulk_load_database = state.database;
    // Ending a load on another database keeps the record: if this connection began one on A and
    // now ends one on B, A stays recorded and is still ended when the client goes away.
    if (ends_bulk_load && state.bulk_load_database == state.database) state.bulk_load_database.reset();
  }
  return reply;
}

void GraphDispatcher::end_abandoned_bulk_load(ConnectionState& state) {
  // Takes the record out of the state first, so that a second call finds nothing to do. The local
  // pointer is declared before the lock and so keeps the database alive until after the lock is
  // released.
  const std::shared_ptr<graph::Database> db = std::move(state.bulk_load_database);
  state.bulk_load_database.reset();
  if (!db) return;
  try {
    std::unique_lock lock = db->lock_exclusive();
    graph::GraphStore& store = db->store();
    // Another connection may have ended the load already, and then there is nothing left to end.
    // Without an engine bridge the question cannot be asked, so the store is told to end the load
    // in any case.
    if (options_.engine && !options_.engine->in_bulk_load(store)) return;
    // A client that armed bulk load and died (or never ended it) would
    // otherwise leave every later commit of every client unsynced.
    const GraphStatus ended = store.end_bulk_load();
    // The client is gone, so the outcome goes to the log; a failure or an exception must not stop
    // the rest of the session's release.
    if (ended.ok()) {
      log::line(fmt::format("Client {} went away in bulk-load mode: bulk load ended, commits are synced again",
                            state.client_number));
    } else {
      log::line(fmt::format("Client {} went away in bulk-load mode: ending the bulk load failed: {}",
                            state.client_number, ended.error().message()));
    }
  } catch (const std::exception& e) {
    log::line(fmt::format("Client {} went away in bulk-load mode: ending the bulk load failed: {}",
                          state.client_number, e.what()));
  }
}

// Answers queryNodes in slices as the scan finds them. The shared lock is held from the start of
// the scan until the receiver has finished, so a slow receiver also delays those waiting for the
// exclusive lock.
std::optional<Response> GraphDispatcher::stream_query_nodes(ConnectionState& state,
                                                            const protocol::WireAttrQuery& query, size_t slice_size,
                                                            runtime::NodeSliceReceiver& receiver) {
  try {
    // This path does not pass through dispatch, so it has to report itself as foreground work,
    // which background commits then make room for.
    sched::note_foreground_request();
    if (!state.database) return no_database_reply();
    std::shared_lock lock(state.database->store_lock());
    const graph::GraphStore& store = state.database->store();
    const StoreNodeResolver resolver(store);
    GraphStatus scanned = store.find_by_attr_streaming(
        attr_query_from_wire(query), slice_size, [&](std::vector<u128> ids) {
          // The receiver gets ids and calls the resolver for the nodes when it needs them. The
          // scan stops early when the receiver wants no more or when a lookup has failed; in the
          // second case going on would send slices with nodes missing.
          const bool go_on = receiver.on_slice(std::span<const u128>(ids), resolver);
          return go_on && !resolver.failure();
        });
    if (!scanned.ok()) return error_reply(scanned.error());
    // Checked before finish, so that a stream with a failed lookup is not closed as if it were
    // complete.
    if (resolver.failure()) return error_reply(*resolver.failure());
    auto finished = receiver.finish(resolver);
    // Asked again because finish is given the resolver too and may look up remaining nodes itself;
    // such a failure replaces the reply it made.
    if (resolver.failure()) return error_reply(*resolver.failure());
    return finished;
  } catch (const std::exception& e) {
    return error_reply(fmt::format("Internal error: {}", e.what()));
  }
}

// The bulk load is ended first, while the session still has its database, and only then is the
// database released through the manager.
void GraphDispatcher::release_database(ConnectionState& state) {
  end_abandoned_bulk_load(state);
  release_session_database(manager_, state);
}

}  // namespace quor::handlers
