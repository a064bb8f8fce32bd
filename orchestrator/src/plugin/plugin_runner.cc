/*
 * Runs one configured plugin in one of three ways and reports how many nodes and edges it
 * produced, or a failure that says whether time ran out. Batch mode starts a program that gets the
 * database's whereabouts in its environment. The other two first run the plugin's query, then pass
 * the rows either through a child process as JSON lines or to a process pool in a single request,
 * and both end in commit_output(). One deadline covers all steps of a run, so each step has only
 * the time the earlier ones left.
 */
#include "plugin/plugin_runner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/node_json.h"

#include "plugin/emit_records.h"
#include "plugin/resolve_protocol.h"

namespace tessary::plugin {

namespace {

using RunResult = common::Result<PluginCounts, RunFailure>;

constexpr std::string_view kResolvePrefix = "tessary-resolve";
// Input rows are gathered into writes of about this size.
constexpr size_t kInputChunkBytes = 32 * 1024;

// The flag in RunFailure separates a run stopped by its time limit from every other error.
common::Unexpected<RunFailure> failed(Error error) { return common::fail(RunFailure{std::move(error), false}); }
common::Unexpected<RunFailure> timed_out() { return common::fail(RunFailure{Error("timed out"), true}); }

// Appends {"bindings":{...}} and a line feed for one result row.
void append_input_line(std::string& out, const quor::DatalogResult& row) {
  // Bindings a = 1 and b = "x" give {"bindings":{"a":1,"b":"x"}}. Names go through the JSON
  // library too, so that quotes in them are escaped.
  out += R"({"bindings":{)";
  bool first = true;
  for (const auto& [name, value] : row.bindings) {
    if (!first) out.push_back(',');
    first = false;
    out += analyzer::compact_json(nlohmann::json(name));
    out.push_back(':');
    out += analyzer::compact_json(value);
  }
  out += "}}\n";
}

common::Result<std::vector<quor::DatalogResult>, RunFailure> run_query(
    const config::PluginConfig& plugin, quor::QuorClient& client, const Deadline& deadline) {
  if (!plugin.query) {
    return failed(Error(fmt::format("Streaming plugin '{}' has no query configured", plugin.name)));
  }
  // execute_datalog() is given no deadline, so the limit can only be checked before and after the
  // call.
  if (expired(deadline)) return timed_out();
  auto rows = client.execute_datalog(*plugin.query);
  // Past the limit the run counts as abandoned whatever the reply said.
  if (expired(deadline)) return timed_out();
  if (!rows.ok()) {
    return failed(client_failure(rows.error())
                      .context(fmt::format("Failed to execute Datalog query for plugin '{}'", plugin.name)));
  }
  return std::move(rows).value();
}

RunResult commit_output(const config::PluginConfig& plugin, PluginOutput& output,
                        quor::QuorClient& client, uint64_t generation, const Deadline& deadline) {
  // Validation comes first, so invalid output is refused before anything is stamped or sent. The
  // expiry check is the last one: once the commit has begun, it is no longer given up for time.
  if (auto valid = validate_plugin_output(output); !valid.ok()) return failed(std::move(valid).error());
  if (expired(deadline)) return timed_out();
  stamp_output_provenance(output, plugin.name, generation);
  assign_virtual_file(output, plugin.name);
  // Collected after assign_virtual_file(), so that the list reflects the nodes in the form in
  // which they are committed.
  const auto replaceable = collect_virtual_files(output.nodes);
  const std::vector<std::string> changed(replaceable.begin(), replaceable.end());
  auto committed = client.commit_batch(changed, output.nodes, output.edges, false);
  if (!committed.ok()) {
    return failed(client_failure(committed.error())
                      .context(fmt::format("Failed to commit output of plugin '{}'", plugin.name)));
  }
  return PluginCounts{output.nodes.size(), output.edges.size()};
}

common::Result<std::vector<std::string>, RunFailure> command_words(const config::PluginConfig& plugin) {
  std::vector<std::string> words = split_command(plugin.command);
  if (words.empty()) return failed(Error(fmt::format("Plugin '{}' has an empty command", plugin.name)));
  return words;
}

// Waits for the program to end; at the deadline it is killed.
common::Result<ExitStatus, RunFailure> await_exit(PluginProcess& process, const Deadline& deadline) {
  auto waited = process.wait(deadline);
  if (!waited.ok()) return failed(std::move(waited).error());
  if (*waited == WaitEnd::kDeadline) {
    // The kill also reaps the child, so the caller's PluginProcess has nothing left to wait for
    // when it is destroyed.
    process.kill();
    return timed_out();
  }
  // wait() returned kDone, so the status is set and can be dereferenced.
  return *process.status();
}

RunResult run_batch(const config::PluginConfig& plugin, std::string_view socket_path,
                    std::string_view database, const Deadline& deadline) {
  TRY_ASSIGN(std::vector<std::string> words, command_words(plugin));
  PluginProcess::Options options;
  options.argv = std::move(words);
  options.extra_env = {{"QUOR_SOCKET", std::string(socket_path)},
                       {"QUOR_DATABASE", std::string(database)}};
  // The program gets no rows on standard input, and what it prints is dropped by wait().
  options.pipe_stdin = false;
  auto process = PluginProcess::spawn(options);
  if (!process.ok()) {
    return failed(Error(std::move(process).error())
                      .context(fmt::format("Failed to spawn batch plugin '{}'", plugin.name)));
  }
  TRY_ASSIGN(const ExitStatus status, await_exit(*process, deadline));
  if (!status.success()) {
    return failed(Error(fmt::format("Batch plugin '{}' exited with status: {}", plugin.name, status.describe())));
  }
  // Nothing the program wrote to the database is seen here, so the counts keep their defaults.
  return PluginCounts{};
}

RunResult run_streaming(const config::PluginConfig& plugin, quor::QuorClient& client,
                        uint64_t generation, const Deadline& deadline) {
  TRY_ASSIGN(const std::vector<quor::DatalogResult> rows, run_query(plugin, client, deadline));
  TRY_ASSIGN(std::vector<std::string> words, command_words(plugin));
  TRY_ASSIGN(PluginOutput output, stream_rows_through(plugin, std::move(words), rows, deadline));
  return commit_output(plugin, output, client, generation, deadline);
}

RunResult run_resolve_daemon(const config::PluginConfig& plugin, process_pool::ProcessPool& pool,
                             quor::QuorClient& client, uint64_t generation, const Deadline& deadline) {
  TRY_ASSIGN(std::vector<quor::DatalogResult> rows, run_query(plugin, client, deadline));
  ResolveRequest request;
  const std::vector<std::string> words = split_command(plugin.command);
  // The last word names the command: "tessary-resolve foo" sends "foo", and "tessary-resolve"
  // alone sends itself.
  request.cmd = words.empty() ? std::string(kResolvePrefix) : words.back();
  request.nodes.reserve(rows.size());
  for (quor::DatalogResult& row : rows) {
    nlohmann::json object = nlohmann::json::object();
    // Moves the values out of `rows`, which is not used again after this loop.
    for (auto& [name, value] : row.bindings) object[name] = std::move(value);
    request.nodes.push_back(std::move(object));
  }
  const std::vector<uint8_t> payload = request.serialize();
  if (expired(deadline)) return timed_out();
  // The pool is given a view into `payload`, which therefore has to live until the call returns.
  // As with the query, the deadline is checked around the call.
  auto reply = pool.request(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (expired(deadline)) return timed_out();
  if (!reply.ok()) {
    return failed(std::move(reply).error().context(fmt::format("Pool request failed for plugin '{}'", plugin.name)));
  }
  auto response = ResolveResponse::deserialize({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()});
  if (!response.ok()) {
    return failed(Error(std::move(response.error().message))
                      .context(fmt::format("Failed to decode resolve response for plugin '{}'", plugin.name)));
  }
  // A reply that decodes well can still carry an error from the daemon, which is reported apart
  // from a decoding failure.
  auto output = std::move(response).value().into_output();
  if (!output.ok()) {
    return failed(Error(fmt::format("Resolve daemon error for plugin '{}': {}", plugin.name, output.error())));
  }
  return commit_output(plugin, output.value(), client, generation, deadline);
}

}  // namespace

common::Result<PluginOutput, RunFailure> stream_rows_through(const config::PluginConfig& plugin,
                                                         std::vector<std::string> argv,
                                                         const std::vector<quor::DatalogResult>& rows,
                                                         const Deadline& deadline) {
  PluginProcess::Options options;
  options.argv = std::move(argv);
  auto process = PluginProcess::spawn(options);
  if (!process.ok()) {
    return failed(Error(std::move(process).error())
                      .context(fmt::format("Failed to spawn streaming plugin '{}'", plugin.name)));
  }

  size_t next_row = 0;
  const PluginProcess::InputSource input = [&](std::string& chunk) {
    // False is returned only on a call that adds nothing, because exchange() then closes the pipe
    // without writing the chunk. The last rows go out with true, and the next call ends the input.
    // With no rows the first call does.
    if (next_row == rows.size()) return false;
    while (next_row < rows.size() && chunk.size() < kInputChunkBytes) append_input_line(chunk, rows[next_row++]);
    return true;
  };
  PluginOutput output;
  const PluginProcess::LineSink lines = [&](std::string_view raw) -> Status {
    const std::string_view line = trim_unicode_space(raw);
    // Blank lines are allowed between records and skipped.
    if (line.empty()) return {};
    auto emitted = PluginEmit::deserialize(line);
    if (!emitted.ok()) {
      return common::fail(Error(std::move(emitted.error().message))
                              .context(fmt::format("Plugin '{}' emitted invalid NDJSON: {}", plugin.name, line)));
    }
    // Records are gathered in memory and committed by the caller, so a bad line later on leaves
    // nothing half stored.
    if (auto* node = std::get_if<EmitNode>(&emitted->record)) {
      output.nodes.push_back(std::move(*node).into_wire());
    } else {
      output.edges.push_back(std::move(std::get<EmitEdge>(emitted->record)).into_wire());
    }
    return {};
  };
  auto exchanged = process->exchange(input, lines, deadline);
  // On this path the child may still be running; the destructor of `process` closes its pipes and
  // sees to its end.
  if (!exchanged.ok()) return failed(std::move(exchanged).error());
  if (*exchanged == WaitEnd::kDeadline) {
    process->kill();
    return timed_out();
  }
  // The output is complete here but is returned only if the program also ends with status 0 in
  // time; otherwise all of it is discarded.
  TRY_ASSIGN(const ExitStatus status, await_exit(*process, deadline));
  if (!status.success()) {
    return failed(Error(fmt::format("Streaming plugin '{}' exited with status: {}", plugin.name, status.describe())));
  }
  return output;
}

RunResult plugin_run(const config::PluginConfig& plugin, process_pool::ProcessPool* pool, quor::QuorClient& client,
                     uint64_t generation, std::string_view socket_path, std::string_view database,
                     const Deadline& deadline) {
  // Batch mode is tested first, so it starts a program whatever the command begins with. Without a
  // pool, a resolve command runs as an ordinary streaming child.
  if (plugin.mode == config::PluginMode::kBatch) return run_batch(plugin, socket_path, database, deadline);
  if (pool && plugin.command.starts_with(kResolvePrefix)) {
    return run_resolve_daemon(plugin, *pool, client, generation, deadline);
  }
  return run_streaming(plugin, client, generation, deadline);
}

}  // namespace tessary::plugin
