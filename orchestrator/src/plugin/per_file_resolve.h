// Per-file resolve: a resolver worker driven one source file at a time.
//
// For every module file of a language, the file's nodes are read from the
// database and sent to the worker as one "resolve-file" request; what the
// worker emits is committed every 500 resolved files (and once at the end)
// under the step's name, and everything is returned. One file per request
// keeps requests and replies bounded by the largest file. A few requests
// are sent ahead of their replies, which are read in file order, so the
// worker never waits for its next file; the next file's nodes are read and
// encoded while the worker resolves the current ones; given reader
// connections, helper threads read and encode the files ahead,
// never past the next commit, whose records a later file's nodes could
// include.
//
// Given the nodes the analysis committed (a full run's keeper), a file's
// request takes their kept forms: the server is asked for the ids of the
// file's nodes only, in the order it lists the nodes, and the file is read
// in full when one of them is not kept or once the step has committed
// nodes of its own, so the request is the one reading the file gives.
//
// The step's virtual file is replaced once per run, by its first commit:
// later commits of the same run add to it, so every batch's nodes without a
// file survive the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/language.h"
#include "config/log_event.h"
#include "config/workspace.h"
#include "plugin/committed_nodes.h"
#include "plugin/plugin_output.h"
#include "process_pool/process_pool.h"
#include "quor/client.h"

namespace tessary::plugin {

// The output not yet committed and how many resolved files it holds.
struct PluginOutputBatch {
  PluginOutput output;
  uint64_t commit_every = 500;  // 0: never commit mid-way
  uint64_t pending_files = 0;
};

// Appends copies of the records to the batch and counts one resolved file
// (also when both lists are empty).
void extend_plugin_output(PluginOutputBatch& batch, const std::vector<quor::WireNode>& nodes,
                          const std::vector<quor::WireEdge>& edges);

// The files of `modules` in `project` (node_in_project) whose language is
// `language`, in their order, repeats kept.
std::vector<std::string> collect_language_files(const std::vector<quor::WireNode>& modules,
                                                config::Language language, std::string_view project);

using ProgressFields = std::vector<std::pair<std::string, std::string>>;

// ("phase", phase), ("files_done", n), ("total_files", n), ("edges_so_far", n).
ProgressFields resolve_progress_fields(std::string_view phase, uint64_t files_done, uint64_t total_files,
                                       uint64_t edges_so_far);

// Where per-file resolve reports its progress.
struct ResolveReporting {
  config::LogSink log = config::default_log_sink();
  // Receives each profile event (name, fields); empty when there is no
  // profile log (it exists during `analyze` only).
  std::function<void(std::string_view event, const ProgressFields& fields)> profile;
  // Receives each progress line (with its line feed); standard error when empty.
  std::function<void(std::string_view line)> progress_line;
  // Opens another connection to the same database, for reading files' nodes
  // ahead of the worker (empty, or failing: every file is read on `client`).
  std::function<quor::ClientResult<quor::QuorClient>()> reader;
};

// Resolves every module file of `language` in `step`'s project (all of
// them when it has none) on the leased `worker`, with `step` as the
// producer ("js-resolution"). Logs INFO "Per-file
// resolve: discovered files" (files); every 500th and the last resolved
// file prints "    Per-file resolve: {}/{} files ({} edges so far)" and
// sends the profile event "resolve_progress". Returns every emitted record
// (virtual nodes de-duplicated, without stamps or virtual files). The first
// failure ends the run: the client's error, "resolve-file failed for '{}'"
// over the worker's error, the reply's decoding or status error, or a
// commit's error; earlier commits stay stored, and the replies to requests
// sent after the failing file are read and dropped, so the worker is left
// in step. The lease stays the caller's. `modules`, when given, are the
// database's MODULE nodes as the caller read them with nothing committed
// since; without them they are asked for here.
Result<PluginOutput> resolve_per_file(quor::QuorClient& client, process_pool::ProcessPool& pool,
                                      const process_pool::WorkerLease& worker, config::Language language,
                                      const Producer& step, uint64_t generation,
                                      const std::vector<config::WorkspacePackage>& workspace_packages,
                                      const ResolveReporting& reporting = {},
                                      const CommittedNodes* kept = nullptr,
                                      const std::vector<quor::WireNode>* modules = nullptr);

}  // namespace tessary::plugin
