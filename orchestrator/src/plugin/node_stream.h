// Single-worker node streaming: a whole-program resolver gets, once per
// command, every node of the step's languages whose type is one of
// kNodeStreamTypes and every ASSIGNED_FROM edge of the graph.
//
// Nothing is committed here: each command's reply becomes one
// CommandOutput, which the caller commits (commit_plugin_output) under a
// producer name of its own.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/language.h"
#include "config/log_event.h"
#include "config/workspace.h"
#include "plugin/committed_nodes.h"
#include "plugin/plugin_output.h"
#include "plugin/resolve_protocol.h"
#include "process_pool/process_pool.h"
#include "quor/client.h"

namespace tessary::plugin {

// One resolver command and the workspace packages its request carries.
struct StreamCommand {
  std::string cmd;
  std::vector<config::WorkspacePackage> workspace_packages;
  // Where the resolver keeps what lets its next run resolve only what the
  // changes reach ("state"); empty: it keeps nothing.
  std::string state_path;
  // False for a command its resolver answers without the facts: its
  // request from kept facts carries none.
  bool reads_facts = true;
  // More entries of the request's map from kept facts, encoded (keys and
  // values), and how many.
  uint32_t extra_entries = 0;
  std::vector<uint8_t> extra = {};
};

// What one command's reply emitted.
struct CommandOutput {
  std::string cmd;
  PluginOutput output;
};

// The node types gathered, queried in this order.
inline constexpr std::array<std::string_view, 47> kNodeStreamTypes = {
    "IMPORT_BINDING", "IMPORT",        "EXPORT_BINDING",     "EXPORT",      "FUNCTION",
    "VARIABLE",       "CONSTANT",      "CLASS",              "CALL",        "METHOD",
    "REFERENCE",      "PROPERTY_ACCESS", "PROPERTY_ASSIGNMENT", "TYPE_ALIAS", "NAMESPACE",
    "TYPE_CLASS",     "INSTANCE",      "DATA_TYPE",          "CONSTRUCTOR", "TYPE_SYNONYM",
    "TYPE_FAMILY",    "RECORD_FIELD",  "STRUCT",             "ENUM",        "VARIANT",
    "TRAIT",          "IMPL_BLOCK",    "MODULE",             "INTERFACE",   "RECORD",
    "PARAMETER",      "ATTRIBUTE",     "CLOSURE",            "TYPE_PARAMETER", "EXTENSION",
    "SPM_TARGET",     "SPM_PACKAGE",   "UNSAFE_DYNAMIC",     "MESSAGE_TYPE", "PROCESS",
    "PUBSUB_TOPIC",   "LOOP",          "BRANCH",             "TRY_BLOCK",   "CATCH_BLOCK",
    "FINALLY_BLOCK",  "CASE",
};

// The edge types gathered.
inline constexpr std::array<std::string_view, 1> kEdgeStreamTypes = {"ASSIGNED_FROM"};

// What a step's resolver reads of the streamed facts. A resolver that reads
// a few node types names them, and the rest are neither queried nor sent:
// for a large project most nodes are of types it never looks at.
struct StreamSelection {
  // The node types sent, always in kNodeStreamTypes order (a resolver may
  // let the first of two same-named declarations win); empty: all of them.
  std::vector<std::string_view> node_types;
  bool edges = true;  // whether the kEdgeStreamTypes edges are sent
  // Of the types above, those sent only when the node's metadata holds
  // `needed_key` (the resolver reads such a node for that key alone).
  std::vector<std::string_view> types_needing_key;
  std::string_view needed_key;
  // The node types whose edges a resolver follows; empty: every node's.
  // Only the kept facts (stream_index.h) leave the others out; the plain
  // stream sends every edge.
  std::vector<std::string_view> edge_source_types;
  // The project whose nodes are sent (analyzer::node_in_project), and the
  // edges from them; empty: every project's.
  std::string project;
};

// The ranks in kNodeStreamTypes of the types `selection` takes, in that order.
std::vector<uint16_t> selected_ranks(const StreamSelection& selection);

// Queries the nodes of each type `selection` takes, in kNodeStreamTypes
// order, and hands each type's nodes with the type's rank in that list to
// `encode` on a helper thread while the next type is queried (the query
// mostly waits for the server); one `encode` runs at a time, in order. The
// error is the first failed query's, once the running `encode` is done.
// With `beside` (a second connection to the same database) two types are
// asked for at a time, one on each connection; `encode` still sees them in
// order. A failed query on `beside` is a warning to `log`: that type and
// the rest are asked for on `client`.
Status query_stream_types(quor::QuorClient& client, const StreamSelection& selection,
                          const std::function<void(std::vector<quor::WireNode>, uint16_t rank)>& encode,
                          quor::QuorClient* beside = nullptr,
                          const config::LogSink& log = config::default_log_sink());

// Hands every kEdgeStreamTypes edge of the graph to `take` (its source and
// destination ids as texts, and its type), one type after another, when
// `selection` streams edges. A failed query of a type is logged at WARN
// "Edge query for single-worker streaming failed" and that type gives no
// edges; the answer is whether every query succeeded.
bool query_stream_edges(quor::QuorClient& client, const StreamSelection& selection, const config::LogSink& log,
                        const std::function<void(std::string src, std::string dst, std::string_view type)>& take);

// Whether a node that a node query returned goes to the step's resolver:
// its file is of one of `languages` and `selection` takes its type.
bool stream_selects(const quor::WireNode& node, const std::vector<config::Language>& languages,
                    const StreamSelection& selection);

// One command's exchange with a leased worker of `pool`: the request
// (dropped once sent), the reply as it came, and the output decoded from
// it. Errors: "Single-worker request failed for cmd '<cmd>'" with the
// pool's, or the decoding's.
struct WorkerExchange {
  std::string reply;
  PluginOutput output;
};
Result<WorkerExchange> exchange_on_worker(std::vector<uint8_t> request, const std::string& cmd,
                                          process_pool::ProcessPool& pool, const process_pool::WorkerLease& lease);

// Sends each command in order, as the payload `request` gives for it, to
// one leased worker of `pool`, as stream_nodes_to_worker does once it has
// gathered the facts (same errors).
using RequestBytes = std::function<std::vector<uint8_t>(const StreamCommand&)>;
Result<std::vector<CommandOutput>> send_stream_commands(const RequestBytes& request,
                                                        const std::vector<StreamCommand>& commands,
                                                        process_pool::ProcessPool& pool);

// Whether stream_nodes_to_worker takes the nodes of `selection` from
// `kept` (a type at a time, on the one connection) rather than querying
// them: a second connection would go unused then.
bool streams_kept_nodes(const StreamSelection& selection, const CommittedNodes* kept);

// Leases one worker of `pool` for the whole call, gathers the nodes (files
// of `languages` only, types and project as `selection` says) and edges, and sends them with each command in
// order (the nodes two types at a time with `beside`, as query_stream_types
// does). With `kept` (and a selection that needs no metadata key), a type it
// keeps is asked for its ids only and takes their kept records when it
// knows them all (CommittedNodes::records_of), one type after another; the
// request is the same. With no node selected nothing is sent and the result
// is empty.
// Logs INFO "Streamed nodes to single worker" (total_nodes, total_edges); a
// failed edge query is logged at WARN and that type contributes no edges.
// Errors: a node query's client error, "Single-worker request failed for
// cmd '{}'" over the worker's error, or the reply's decoding or status
// error; a failure drops every output and sends no later command.
Result<std::vector<CommandOutput>> stream_nodes_to_worker(quor::QuorClient& client,
                                                          const std::vector<config::Language>& languages,
                                                          const std::vector<StreamCommand>& commands,
                                                          process_pool::ProcessPool& pool,
                                                          const config::LogSink& log = config::default_log_sink(),
                                                          const StreamSelection& selection = {},
                                                          quor::QuorClient* beside = nullptr,
                                                          const CommittedNodes* kept = nullptr);

}  // namespace tessary::plugin
