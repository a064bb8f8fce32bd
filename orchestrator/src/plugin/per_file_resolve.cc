#include "plugin/per_file_resolve.h"

#include "plugin/log_target.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "analyzer/node_json.h"
#include "analyzer/result_ids.h"
#include "plugin/resolve_protocol.h"

namespace tessary::plugin {

namespace {

constexpr uint64_t kCommitEvery = 500;
constexpr uint64_t kProgressEvery = 500;
constexpr std::string_view kResolveFile = "resolve-file";

void print_to_stderr(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Commits what the batch holds, if anything, and empties it. With `last`
// set the run's last commit is made even when empty if none came before
// it: it replaces what the previous run emitted.
Status commit_pending(PluginOutputBatch& batch, const Producer& step, quor::QuorClient& client,
                      uint64_t generation, ReplacedFiles& replaced, bool last = false) {
  if (batch.output.empty() && !(last && !replaced.any_taken())) return {};
  PluginOutput taken = std::exchange(batch.output, PluginOutput{});
  return commit_plugin_output(step, taken, client, generation, replaced);
}

}  // namespace

void extend_plugin_output(PluginOutputBatch& batch, const std::vector<quor::WireNode>& nodes,
                          const std::vector<quor::WireEdge>& edges) {
  batch.output.nodes.insert(batch.output.nodes.end(), nodes.begin(), nodes.end());
  batch.output.edges.insert(batch.output.edges.end(), edges.begin(), edges.end());
  ++batch.pending_files;
}

std::vector<std::string> collect_language_files(const std::vector<quor::WireNode>& modules,
                                                config::Language language) {
  std::vector<std::string> files;
  for (const quor::WireNode& m : modules) {
    if (!m.file) continue;
    if (config::language_of_path(*m.file) == language) files.push_back(*m.file);
  }
  return files;
}

ProgressFields resolve_progress_fields(std::string_view phase, uint64_t files_done, uint64_t total_files,
                                       uint64_t edges_so_far) {
  return {{"phase", std::string(phase)},
          {"files_done", std::to_string(files_done)},
          {"total_files", std::to_string(total_files)},
          {"edges_so_far", std::to_string(edges_so_far)}};
}

Result<PluginOutput> resolve_per_file(quor::QuorClient& client, process_pool::ProcessPool& pool,
                                      const process_pool::WorkerLease& worker, config::Language language,
                                      const Producer& step, uint64_t generation,
                                      const std::vector<config::WorkspacePackage>& workspace_packages,
                                      const ResolveReporting& reporting) {
  auto modules = client.query_nodes("MODULE");
  if (!modules.ok()) return common::fail(client_failure(modules.error()));
  std::erase_if(*modules, [&](const quor::WireNode& m) {
    return !analyzer::node_in_project(m.semantic_id, m.file, step.project);
  });
  const std::vector<std::string> files = collect_language_files(*modules, language);
  reporting.log(config::LogEvent{config::LogLevel::kInfo, kPluginLogTarget, "Per-file resolve: discovered files",
                                 {{"files", std::to_string(files.size())}}});

  PluginOutputBatch batch;
  batch.commit_every = kCommitEvery;
  PluginOutput totals;
  std::vector<std::string> named = {virtual_file_of(step), edge_file_of(step)};
  if (step.replaces_unscoped && !step.project.empty()) {
    named.push_back(virtual_file_of(step.unscoped()));
    named.push_back(edge_file_of(step.unscoped()));
  }
  ReplacedFiles replaced(std::move(named));
  const auto& progress_line = reporting.progress_line ? reporting.progress_line : print_to_stderr;

  // While the worker resolves one file, the next file's nodes are read from
  // the database and encoded: the request is sent, the next one prepared,
  // and only then the reply read. Failures still end the run in file order:
  // the next file's query result is looked at only after the current file's
  // reply.
  struct Prepared {
    std::optional<Error> error;  // the query failed
    std::vector<uint8_t> payload;  // empty: the file has no nodes, nothing is sent
  };
  auto prepare = [&](const std::string& file) {
    Prepared out;
    auto nodes = client.query_nodes_by_file(file);
    if (!nodes.ok()) {
      out.error = client_failure(nodes.error());
      return out;
    }
    if (nodes->empty()) return out;
    // Each node encoded as it is made: its JSON form lives only while it is written.
    ResolvePayload request;
    for (const quor::WireNode& n : *nodes) request.add_node(analyzer::node_to_json(n));
    out.payload = request.for_command(kResolveFile, workspace_packages);
    return out;
  };
  auto failed_for = [](const std::string& file, support::Error error) {
    return std::move(error).context(fmt::format("resolve-file failed for '{}'", file));
  };

  Prepared next;
  if (!files.empty()) next = prepare(files[0]);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    Prepared current = std::move(next);
    next = Prepared{};
    if (current.error) return common::fail(std::move(*current.error));
    if (current.payload.empty()) {
      if (i + 1 < files.size()) next = prepare(files[i + 1]);
      continue;
    }
    auto sent = pool.send_on_worker(
        worker, std::string_view(reinterpret_cast<const char*>(current.payload.data()), current.payload.size()));
    if (!sent.ok()) return common::fail(failed_for(file, std::move(sent).error()));
    if (i + 1 < files.size()) next = prepare(files[i + 1]);
    auto reply = pool.receive_on_worker(worker);
    if (!reply.ok()) return common::fail(failed_for(file, std::move(reply).error()));
    TRY_ASSIGN(PluginOutput output,
               decode_resolve_response({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()},
                                       kResolveFile));

    extend_plugin_output(batch, output.nodes, output.edges);
    totals.nodes.insert(totals.nodes.end(), std::make_move_iterator(output.nodes.begin()),
                        std::make_move_iterator(output.nodes.end()));
    totals.edges.insert(totals.edges.end(), std::make_move_iterator(output.edges.begin()),
                        std::make_move_iterator(output.edges.end()));

    if (batch.commit_every != 0 && batch.pending_files >= batch.commit_every) {
      batch.pending_files = 0;
      TRY(commit_pending(batch, step, client, generation, replaced));
    }

    const uint64_t done = i + 1;
    if (done % kProgressEvery == 0 || done == files.size()) {
      progress_line(fmt::format("    Per-file resolve: {}/{} files ({} edges so far)\n", done, files.size(),
                                totals.edges.size()));
      if (reporting.profile) {
        reporting.profile("resolve_progress",
                          resolve_progress_fields(step.name, done, files.size(), totals.edges.size()));
      }
    }
  }
  TRY(commit_pending(batch, step, client, generation, replaced, /*last=*/!files.empty()));
  dedup_virtual_nodes(totals);
  return totals;
}

}  // namespace tessary::plugin
