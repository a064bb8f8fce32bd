#include "plugin/node_stream.h"

#include "plugin/log_target.h"

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/node_json.h"
#include "analyzer/result_ids.h"
#include "plugin/resolve_protocol.h"

namespace tessary::plugin {

namespace {


bool selected(const quor::WireNode& node, const std::vector<config::Language>& languages, std::string_view project) {
  if (!node.file) return false;
  const auto language = config::language_of_path(*node.file);
  return language && std::find(languages.begin(), languages.end(), *language) != languages.end() &&
         analyzer::node_in_project(node.semantic_id, node.file, project);
}

// An edge end as Datalog binds it: the id text, or a number's digits.
std::string end_text(const nlohmann::json& end) { return end.is_string() ? end.get<std::string>() : end.dump(); }

Result<std::vector<CommandOutput>> send_on_worker(const RequestBytes& request,
                                                  const std::vector<StreamCommand>& commands,
                                                  process_pool::ProcessPool& pool,
                                                  const process_pool::WorkerLease& lease) {
  std::vector<CommandOutput> outputs;
  outputs.reserve(commands.size());
  for (const StreamCommand& command : commands) {
    TRY_ASSIGN(WorkerExchange exchanged, exchange_on_worker(request(command), command.cmd, pool, lease));
    outputs.push_back(CommandOutput{command.cmd, std::move(exchanged.output)});
  }
  return outputs;
}

}  // namespace

std::vector<uint16_t> selected_ranks(const StreamSelection& selection) {
  std::vector<uint16_t> ranks;
  for (size_t rank = 0; rank < kNodeStreamTypes.size(); ++rank) {
    const std::string_view type = kNodeStreamTypes[rank];
    if (!selection.node_types.empty() &&
        std::find(selection.node_types.begin(), selection.node_types.end(), type) == selection.node_types.end()) {
      continue;
    }
    ranks.push_back(static_cast<uint16_t>(rank));
  }
  return ranks;
}

Status query_stream_types(quor::QuorClient& client, const StreamSelection& selection,
                          const std::function<void(std::vector<quor::WireNode>, uint16_t rank)>& encode,
                          quor::QuorClient* beside, const config::LogSink& log) {
  const std::vector<uint16_t> ranks = selected_ranks(selection);
  using Found = quor::ClientResult<std::vector<quor::WireNode>>;
  std::future<void> encoding;
  // Two types at a time with a second connection: the second one's query
  // runs on it while this one asks for the first. The second connection
  // only saves time: once a query on it fails, its type is asked for again
  // here and the rest go on this connection alone.
  for (size_t i = 0; i < ranks.size();) {
    bool pair = beside != nullptr && i + 1 < ranks.size();
    std::future<Found> asked;
    if (pair) {
      asked = std::async(std::launch::async,
                         [beside, type = kNodeStreamTypes[ranks[i + 1]]] { return beside->query_nodes(type); });
    }
    Found first = client.query_nodes(kNodeStreamTypes[ranks[i]]);
    std::optional<Found> second;
    if (pair) second.emplace(asked.get());
    if (encoding.valid()) encoding.get();
    if (!first.ok()) return common::fail(client_failure(first.error()));
    if (second && !second->ok()) {
      log(config::LogEvent{config::LogLevel::kWarn, kPluginLogTarget,
                           "Node query on the second connection failed, asking on the main one",
                           {{"node_type", std::string(kNodeStreamTypes[ranks[i + 1]])},
                            {"error", second->error().message()}}});
      beside = nullptr;
      second.reset();
      pair = false;
    }
    std::vector<quor::WireNode> next;
    if (second) next = std::move(*second).value();
    encoding = std::async(std::launch::async, [&encode, nodes = std::move(first).value(), next = std::move(next),
                                               rank = ranks[i], next_rank = pair ? ranks[i + 1] : 0, pair]() mutable {
      encode(std::move(nodes), rank);
      if (pair) encode(std::move(next), next_rank);
    });
    i += pair ? 2 : 1;
  }
  if (encoding.valid()) encoding.get();
  return {};
}

bool query_stream_edges(quor::QuorClient& client, const StreamSelection& selection, const config::LogSink& log,
                        const std::function<void(std::string src, std::string dst, std::string_view type)>& take) {
  bool complete = true;
  for (const std::string_view type : kEdgeStreamTypes) {
    if (!selection.edges) break;
    auto rows = client.execute_datalog(fmt::format(R"(violation(S, D) :- edge(S, D, "{}").)", type));
    if (!rows.ok()) {
      log(config::LogEvent{config::LogLevel::kWarn, kPluginLogTarget, "Edge query for single-worker streaming failed",
                           {{"edge_type", std::string(type)}, {"error", rows.error().message()}}});
      complete = false;
      continue;
    }
    for (const quor::DatalogResult& row : *rows) {
      const auto src = row.bindings.find("S");
      const auto dst = row.bindings.find("D");
      if (src == row.bindings.end() || dst == row.bindings.end()) continue;
      take(end_text(src->second), end_text(dst->second), type);
    }
  }
  return complete;
}

bool stream_selects(const quor::WireNode& node, const std::vector<config::Language>& languages,
                    const StreamSelection& selection) {
  if (!selection.node_types.empty()) {
    if (!node.node_type) return false;
    if (std::find(selection.node_types.begin(), selection.node_types.end(), *node.node_type) ==
        selection.node_types.end()) {
      return false;
    }
  } else if (!node.node_type ||
             std::find(kNodeStreamTypes.begin(), kNodeStreamTypes.end(), *node.node_type) == kNodeStreamTypes.end()) {
    return false;
  }
  if (!selection.needed_key.empty() &&
      std::find(selection.types_needing_key.begin(), selection.types_needing_key.end(), *node.node_type) !=
          selection.types_needing_key.end()) {
    // A key of the metadata's JSON text; a value that happens to hold the
    // same quoted text keeps a node more, which the resolver passes over.
    if (!node.metadata || node.metadata->find(fmt::format("\"{}\"", selection.needed_key)) == std::string::npos) {
      return false;
    }
  }
  return selected(node, languages, selection.project);
}

Result<WorkerExchange> exchange_on_worker(std::vector<uint8_t> request, const std::string& cmd,
                                          process_pool::ProcessPool& pool, const process_pool::WorkerLease& lease) {
  auto reply =
      pool.request_on_worker(lease, std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
  request = {};
  if (!reply.ok()) {
    return common::fail(
        std::move(reply).error().context(fmt::format("Single-worker request failed for cmd '{}'", cmd)));
  }
  WorkerExchange exchanged;
  exchanged.reply = std::move(reply).value();
  TRY_ASSIGN(exchanged.output,
             decode_resolve_response(
                 {reinterpret_cast<const uint8_t*>(exchanged.reply.data()), exchanged.reply.size()}, cmd));
  return exchanged;
}

Result<std::vector<CommandOutput>> send_stream_commands(const RequestBytes& request,
                                                        const std::vector<StreamCommand>& commands,
                                                        process_pool::ProcessPool& pool) {
  const process_pool::WorkerLease lease = pool.acquire_worker();
  return send_on_worker(request, commands, pool, lease);
}

bool streams_kept_nodes(const StreamSelection& selection, const CommittedNodes* kept) {
  return kept != nullptr && selection.needed_key.empty();
}

Result<std::vector<CommandOutput>> stream_nodes_to_worker(quor::QuorClient& client,
                                                          const std::vector<config::Language>& languages,
                                                          const std::vector<StreamCommand>& commands,
                                                          process_pool::ProcessPool& pool,
                                                          const config::LogSink& log,
                                                          const StreamSelection& selection,
                                                          quor::QuorClient* beside, const CommittedNodes* kept) {
  const process_pool::WorkerLease lease = pool.acquire_worker();

  // Encoded as they arrive. One type's nodes are encoded on a helper thread
  // while the next type is queried (the query mostly waits for the server);
  // the encoding keeps the query order. Making a node's JSON form (its
  // metadata parsed) is most of the encoding: it is done for a window of
  // nodes in pieces on several threads, and only a window's JSON forms live
  // at once.
  ResolvePayload payload;
  // With a project, only edges from its nodes go: the ids sent, kept when
  // edges are asked for.
  const bool scoped_edges = selection.edges && !selection.project.empty();
  std::unordered_set<std::string> sent_ids;
  auto encode = [&](std::vector<quor::WireNode> nodes, uint16_t) {
    std::erase_if(nodes, [&](const quor::WireNode& node) { return !stream_selects(node, languages, selection); });
    if (scoped_edges) {
      for (const quor::WireNode& node : nodes) sent_ids.insert(node.id);
    }
    constexpr size_t kPiece = 1024;
    const size_t pieces_at_once = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    // Each piece is written in the request's form on its thread too: only
    // the copy of its bytes into the payload is left for this one.
    std::vector<std::future<std::vector<uint8_t>>> pieces;
    for (size_t start = 0; start < nodes.size(); start += kPiece * pieces_at_once) {
      const size_t window_end = std::min(nodes.size(), start + kPiece * pieces_at_once);
      pieces.clear();
      for (size_t from = start; from < window_end; from += kPiece) {
        const size_t to = std::min(window_end, from + kPiece);
        pieces.push_back(std::async(std::launch::async, [&nodes, from, to] {
          quor::MsgpackWriter out(256 * (to - from));
          for (size_t i = from; i < to; ++i) write_json_value(out, analyzer::node_to_json(nodes[i]));
          return out.take();
        }));
      }
      for (size_t from = start, p = 0; from < window_end; from += kPiece, ++p) {
        const std::vector<uint8_t> bytes = pieces[p].get();
        payload.add_encoded_nodes(bytes, static_cast<uint32_t>(std::min(window_end, from + kPiece) - from));
      }
    }
  };
  if (streams_kept_nodes(selection, kept)) {
    // Each type the keeper holds is asked for its ids only and takes their
    // kept request forms, in the server's order, when it knows them all.
    // The id requests of all those types go at once, pipelined.
    const std::vector<uint16_t> ranks = selected_ranks(selection);
    std::vector<std::string_view> kept_types;
    for (const uint16_t rank : ranks) {
      if (kept->keeps(kNodeStreamTypes[rank])) kept_types.push_back(kNodeStreamTypes[rank]);
    }
    auto id_lists = client.find_by_types(kept_types);
    if (!id_lists.ok()) return common::fail(client_failure(id_lists.error()));
    // The kept records of each type, the selected ones only: the payload
    // takes room for all of their forms at once.
    using Records = std::vector<const CommittedNodes::Record*>;
    std::vector<std::optional<Records>> kept_records;
    size_t kept_bytes = 0;
    for (const std::vector<std::string>& ids : *id_lists) {
      std::optional<Records>& records = kept_records.emplace_back(kept->records_of(ids));
      if (!records) continue;
      std::erase_if(*records, [&](const CommittedNodes::Record* record) {
        return !stream_selects(record->node, languages, selection);
      });
      for (const CommittedNodes::Record* record : *records) kept_bytes += record->request_form.size();
    }
    payload.reserve_nodes(kept_bytes);
    size_t next_list = 0;
    for (const uint16_t rank : ranks) {
      const std::string_view type = kNodeStreamTypes[rank];
      if (kept->keeps(type)) {
        if (const auto& records = kept_records[next_list++]) {
          for (const CommittedNodes::Record* record : *records) {
            if (scoped_edges) sent_ids.insert(record->node.id);
            payload.add_encoded_node(record->request_form);
          }
          continue;
        }
      }
      auto nodes = client.query_nodes(type);
      if (!nodes.ok()) return common::fail(client_failure(nodes.error()));
      encode(std::move(nodes).value(), rank);
    }
  } else {
    TRY(query_stream_types(client, selection, encode, beside, log));
  }
  if (payload.node_count() == 0) return std::vector<CommandOutput>{};

  query_stream_edges(client, selection, log, [&](std::string src, std::string dst, std::string_view type) {
    if (scoped_edges && !sent_ids.contains(src)) return;
    payload.add_edge({{"src", std::move(src)}, {"dst", std::move(dst)}, {"type", type}});
  });
  log(config::LogEvent{config::LogLevel::kInfo, kPluginLogTarget, "Streamed nodes to single worker",
                       {{"total_nodes", std::to_string(payload.node_count())},
                        {"total_edges", std::to_string(payload.edge_count())}}});

  // A step of one command sends the payload's own bytes: no copy of a
  // whole project's nodes is made for it.
  const bool one = commands.size() == 1;
  return send_on_worker(
      [&payload, one](const StreamCommand& command) {
        return one ? std::move(payload).into_command(command.cmd, command.workspace_packages)
                   : payload.for_command(command.cmd, command.workspace_packages);
      },
      commands, pool, lease);
}

}  // namespace tessary::plugin
