#include "handlers/commit_handler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/json_nesting.h"
#include "handlers/node_ids.h"
#include "handlers/replies.h"
#include "handlers/wire_convert.h"
#include "log/log.h"
#include "sched/request_threads.h"
#include "storage_v2/shard/routing.h"

namespace quor::handlers {

namespace {

using graph::EngineEdge;
using graph::EngineNode;

// A commit is tried at most this many times on the concurrent path.
constexpr uint64_t kMaxCommitAttempts = 8;

protocol::CommitDelta delta_of(storage::IngestResult outcome, uint64_t edges_sent) {
  protocol::CommitDelta delta;
  delta.changed_files = std::move(outcome.changed_files);
  delta.nodes_added = outcome.nodes_added;
  delta.nodes_removed = outcome.nodes_removed;
  delta.edges_added = edges_sent;
  delta.edges_removed = outcome.edges_removed;
  delta.changed_node_types.assign(outcome.changed_node_types.begin(), outcome.changed_node_types.end());
  delta.changed_edge_types.assign(outcome.changed_edge_types.begin(), outcome.changed_edge_types.end());
  return delta;
}

std::optional<std::string> owned_commit_text(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

GraphResult<std::optional<std::string>> edge_metadata(const Request::CommitBatch& req,
                                                      const std::optional<std::string_view>& metadata) {
  if (!req.file_context) return owned_commit_text(metadata);
  TRY_ASSIGN(std::string merged, storage::merge_existing_metadata(*req.file_context, owned_commit_text(metadata)));
  return std::optional<std::string>(std::move(merged));
}

GraphResult<std::vector<EngineEdge>> engine_edges_of(const Request::CommitBatch& req) {
  std::vector<EngineEdge> out;
  out.reserve(req.edges.size());
  for (const protocol::WireEdgeView& e : req.edges) {
    TRY_ASSIGN(std::optional<std::string> metadata, edge_metadata(req, e.metadata));
    out.push_back(EngineEdge{resolve_node_id(e.src), resolve_node_id(e.dst), owned_commit_text(e.edge_type), std::move(metadata)});
  }
  return out;
}

// Every metadata text of the batch within the nesting bound, before anything
// is parsed or changed.
GraphStatus check_batch_metadata(const Request::CommitBatch& req) {
  // The subject is named only for a record that fails: formatting it for
  // every record cost an allocation per record of every commit.
  for (const protocol::WireNodeView& n : req.nodes) {
    if (!n.metadata || common::json_nesting_within(*n.metadata)) continue;
    return check_metadata_nesting(n.metadata, fmt::format("node \"{}\"", n.semantic_id ? *n.semantic_id : n.id));
  }
  for (const protocol::WireEdgeView& e : req.edges) {
    if (!e.metadata || common::json_nesting_within(*e.metadata)) continue;
    return check_metadata_nesting(e.metadata, fmt::format("edge {} -> {}", e.src, e.dst));
  }
  return {};
}

// The node ids of a batch by the texts they were resolved from, for its
// edges, which mostly name nodes of the same batch. An open-addressing table
// (linear probing, at most half full) of record numbers with a part of their
// text's hash: eight bytes a slot, since every fresh page costs a fault, and
// no allocation per node.
class BatchIds {
 public:
  BatchIds(const std::vector<protocol::WireNodeView>& nodes, const std::vector<storage::NodeRecord>& records)
      : nodes_(nodes), records_(records), slots_(std::bit_ceil(std::max<size_t>(2 * nodes.size(), 16))) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      const std::string_view text = text_of(i);
      const uint64_t h = hash_of(text);
      for (size_t at = h & mask();; at = (at + 1) & mask()) {
        Slot& slot = slots_[at];
        if (slot.number == 0) {
          slot = Slot{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(h >> 32)};
          break;
        }
        if (slot.tag == static_cast<uint32_t>(h >> 32) && text_of(slot.number - 1) == text) break;  // first wins
      }
    }
  }

  // The id of the first node resolved from text, if any.
  std::optional<u128> find(std::string_view text) const {
    const uint64_t h = hash_of(text);
    for (size_t at = h & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.number == 0) return std::nullopt;
      if (slot.tag == static_cast<uint32_t>(h >> 32) && text_of(slot.number - 1) == text)
        return records_[slot.number - 1].id;
    }
  }

 private:
  struct Slot {
    uint32_t number = 0;  // record number + 1; 0: free
    uint32_t tag = 0;     // high half of the text's hash
  };

  std::string_view text_of(size_t i) const {
    const protocol::WireNodeView& n = nodes_[i];
    return n.semantic_id ? *n.semantic_id : n.id;
  }
  size_t mask() const { return slots_.size() - 1; }

  // Eight bytes at a time, each folded in by a 64 x 64 -> 128-bit multiply.
  static uint64_t hash_of(std::string_view text) {
    const auto mix = [](uint64_t a, uint64_t b) {
      const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
      return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    };
    uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      h = mix(h ^ word, 0xBF58476D1CE4E5B9ull);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, text.data() + i, text.size() - i);
    return mix(h ^ tail, 0x94D049BB133111EBull);
  }

  const std::vector<protocol::WireNodeView>& nodes_;
  const std::vector<storage::NodeRecord>& records_;
  std::vector<Slot> slots_;
};

struct EdgeKeyLess {
  bool operator()(const EngineEdge& a, const EngineEdge& b) const {
    return std::tie(a.src, a.dst, a.edge_type) < std::tie(b.src, b.dst, b.edge_type);
  }
};

// Removal of what the store holds for the changed files, GraphStore only.
struct GenericRemoval {
  std::set<std::string> node_types;
  std::set<std::string> edge_types;
  uint64_t nodes_removed = 0;
  uint64_t edges_removed = 0;
};

GraphStatus remove_file_data(graph::GraphStore& store, const std::vector<std::string>& files,
                             const std::vector<std::string>& protected_types, GenericRemoval& out) {
  std::set<EngineEdge, EdgeKeyLess> seen;
  for (const std::string& file : files) {
    TRY_ASSIGN(const std::vector<u128> ids, store.find_by_attr(file_query(file)));
    for (const u128 id : ids) {
      TRY_ASSIGN(const std::optional<EngineNode> node, store.get_node(id));
      if (node && node->node_type &&
          std::find(protected_types.begin(), protected_types.end(), *node->node_type) != protected_types.end()) {
        continue;
      }
      if (node && node->node_type) out.node_types.insert(*node->node_type);
      TRY_ASSIGN(const std::vector<EngineEdge> outgoing, store.get_outgoing_edges(id, std::nullopt));
      for (const EngineEdge& e : outgoing) {
        if (!seen.insert(EngineEdge{e.src, e.dst, e.edge_type, {}}).second) continue;
        if (e.edge_type) out.edge_types.insert(*e.edge_type);
        TRY(store.delete_edge(e.src, e.dst, e.edge_type.value_or("")));
        ++out.edges_removed;
      }
      TRY(store.delete_node(id));
      ++out.nodes_removed;
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> changed_file_list(const Request::CommitBatch& req) {
  std::vector<std::string> files = req.changed_files;
  if (req.file_context && std::find(files.begin(), files.end(), *req.file_context) == files.end()) {
    files.push_back(*req.file_context);
  }
  return files;
}

namespace {

// Calls make(i) for every i below n: on several threads for a large batch
// (kParallelCommitRecords).
// Isolated, so that the committing thread runs no other work while it waits;
// a connection thread may be pinned to one processor, and the pool's workers
// must not share it.
template <class Make>
void for_each_record(size_t n, const Make& make) {
  if (n < kParallelCommitRecords) {
    for (size_t i = 0; i < n; ++i) make(i);
    return;
  }
  const sched::EveryProcessor every;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 512), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) make(i);
    });
  });
}

}  // namespace

GraphResult<CommitRecords> build_commit_records(const Request::CommitBatch& req) {
  CommitRecords records;
  records.changed_files = changed_file_list(req);
  records.protected_types = req.protected_types;
  // Each record is made apart from the others (its id is a hash of its text),
  // so a large batch makes them on several threads. Each metadata text is
  // checked against the nesting bound on the thread that makes its record;
  // the first that fails, nodes before edges in batch order, names the
  // error before any other failure, as a check of the whole batch first
  // would.
  std::vector<uint8_t> too_deep(req.nodes.size(), 0);
  records.nodes.resize(req.nodes.size());
  for_each_record(req.nodes.size(), [&](size_t i) {
    const protocol::WireNodeView& n = req.nodes[i];
    if (n.metadata && !common::json_nesting_within(*n.metadata)) {
      too_deep[i] = 1;
      return;
    }
    storage::NodeRecord& r = records.nodes[i];
    r.semantic_id = n.semantic_id ? *n.semantic_id : n.id;
    r.id = resolve_node_id(r.semantic_id);
    r.node_type = n.node_type.value_or("");
    r.name = n.name.value_or("");
    r.file = n.file.value_or("");
    r.metadata = n.metadata.value_or("");
    if (n.exported) r.metadata = merge_exported_flag(std::move(r.metadata));
  });
  for (size_t i = 0; i < too_deep.size(); ++i) {
    if (!too_deep[i]) continue;
    const protocol::WireNodeView& n = req.nodes[i];
    return common::fail(
        check_metadata_nesting(n.metadata, fmt::format("node \"{}\"", n.semantic_id ? *n.semantic_id : n.id)).error());
  }
  // Edges mostly name nodes of the same batch, by the texts those nodes were
  // resolved from: looking the text up costs less than hashing it again.
  const BatchIds batch_ids(req.nodes, records.nodes);
  const auto id_of = [&](std::string_view text) {
    const std::optional<u128> found = batch_ids.find(text);
    return found ? *found : resolve_node_id(text);
  };
  too_deep.assign(req.edges.size(), 0);
  records.edges.resize(req.edges.size());
  // The first edge whose metadata fails, in batch order, names the error.
  std::vector<std::optional<GraphError>> failures(req.file_context ? req.edges.size() : 0);
  for_each_record(req.edges.size(), [&](size_t i) {
    const protocol::WireEdgeView& e = req.edges[i];
    if (e.metadata && !common::json_nesting_within(*e.metadata)) {
      too_deep[i] = 1;
      return;
    }
    // Filled in place: a record made apart and moved in cost an allocation
    // and a move of each text per edge of every commit.
    storage::EdgeRecord& r = records.edges[i];
    if (req.file_context) {
      GraphResult<std::optional<std::string>> metadata = edge_metadata(req, e.metadata);
      if (!metadata.ok()) {
        failures[i].emplace(std::move(metadata).error());
        return;
      }
      r.metadata = std::move(metadata).value().value_or("");
    } else if (e.metadata) {
      r.metadata.assign(*e.metadata);
    }
    r.src = id_of(e.src);
    r.dst = id_of(e.dst);
    r.edge_type.assign(e.edge_type.value_or(""));
  });
  for (size_t i = 0; i < too_deep.size(); ++i) {
    if (!too_deep[i]) continue;
    const protocol::WireEdgeView& e = req.edges[i];
    return common::fail(check_metadata_nesting(e.metadata, fmt::format("edge {} -> {}", e.src, e.dst)).error());
  }
  for (std::optional<GraphError>& failure : failures) {
    if (failure) return common::fail(std::move(*failure));
  }
  return records;
}

namespace {

// A command's records made ahead; taken by its commit once.
struct PreparedRecords {
  std::optional<GraphResult<CommitRecords>> records;
};

// The records made ahead (the first call takes them), else made now.
GraphResult<CommitRecords> commit_records(const Request::CommitBatch& req) {
  auto* prepared = static_cast<PreparedRecords*>(req.prepared.get());
  if (prepared == nullptr || !prepared->records) return build_commit_records(req);
  GraphResult<CommitRecords> made = std::move(*prepared->records);
  prepared->records.reset();
  return made;
}

}  // namespace

std::shared_ptr<void> prepare_commit_records(const Request::CommitBatch& req) {
  auto prepared = std::make_shared<PreparedRecords>();
  prepared->records.emplace(build_commit_records(req));
  return prepared;
}

Response commit_serial_sharded(EngineBridge& bridge, graph::GraphStore& store, const Request::CommitBatch& req) {
  auto records = commit_records(req);
  if (!records.ok()) return error_reply(fmt::format("V2 commit_batch failed: {}", records.error().message()));
  // Deletions answered ok before this commit are applied first; the store
  // commit itself does not see them.
  if (bridge.has_pending_deletions(store)) {
    GraphStatus flushed = store.flush();
    if (!flushed.ok()) return error_reply(fmt::format("V2 commit_batch failed: {}", flushed.error().message()));
  }
  auto outcome = bridge.ingest(store, std::move(records).value());
  if (!outcome.ok()) return error_reply(fmt::format("V2 commit_batch failed: {}", outcome.error().message()));
  // Only the segment lists are read here: a full shard diagnosis counts
  // every record and would make each commit of a bulk load cost as much as
  // the whole graph.
  if (bridge.in_bulk_load(store) && (bridge.compaction_pending(store) ||
                                     bridge.most_level0_segments(store) >= bridge.compaction_threshold(store))) {
    GraphStatus compacted = bridge.compact_level0(store);
    if (!compacted.ok()) return error_reply(fmt::format("V2 commit_batch failed: {}", compacted.error().message()));
  }
  const storage::IngestResult& o = outcome.value();
  if (log::verbose()) {
    log::trace(fmt::format("  commitBatch(v2): +{}n -{}n +{}e, files={}, mod={}", o.nodes_added, o.nodes_removed,
                           req.edges.size(), o.changed_files.size(), o.nodes_modified));
  }
  return protocol::BatchCommitted{true, delta_of(std::move(outcome).value(), req.edges.size())};
}

Response commit_batch_concurrent(EngineBridge& bridge, graph::GraphStore& store, const Request::CommitBatch& req,
                                 const BackgroundHold& hold) {
  auto records = commit_records(req);
  if (!records.ok()) {
    return error_reply(fmt::format("V2 commit_batch (concurrent) failed: {}", records.error().message()));
  }
  uint64_t conflicts = 0;
  while (true) {
    // The store takes the records; a retry builds them again from the
    // request, which costs less than copying them for every attempt.
    if (conflicts > 0) records = build_commit_records(req);
    if (!records.ok()) {
      return error_reply(fmt::format("V2 commit_batch (concurrent) failed: {}", records.error().message()));
    }
    auto outcome = bridge.commit_concurrent(store, std::move(records).value(), hold);
    if (outcome.ok()) {
      const storage::IngestResult& o = outcome.value();
      if (log::verbose()) {
        log::trace(fmt::format("  commitBatch(v2,concurrent): +{}n -{}n +{}e, files={}, mod={}, attempt={}",
                               o.nodes_added, o.nodes_removed, req.edges.size(), o.changed_files.size(),
                               o.nodes_modified, conflicts));
      }
      return protocol::BatchCommitted{true, delta_of(std::move(outcome).value(), req.edges.size())};
    }
    const GraphError& error = outcome.error();
    if (error.kind() != ErrorKind::ConflictedCommit) {
      return error_reply(fmt::format("V2 commit_batch (concurrent) failed: {}", error.message()));
    }
    if (++conflicts >= kMaxCommitAttempts) {
      return error_reply(fmt::format(
          "Commit conflict on {}: exhausted {} retries (same-file concurrent writes \u2014 partition work by file)",
          render_quoted_list(error.files()), kMaxCommitAttempts));
    }
  }
}

Response commit_generic(graph::GraphStore& store, Request::CommitBatch req) {
  if (GraphStatus nesting = check_batch_metadata(req); !nesting.ok()) return error_reply(nesting.error());
  const std::vector<std::string> files = changed_file_list(req);
  auto edges = engine_edges_of(req);
  if (!edges.ok()) return error_reply(edges.error());
  GenericRemoval removal;
  GraphStatus removed = remove_file_data(store, files, req.protected_types, removal);
  if (!removed.ok()) return error_reply(removed.error());
  for (const protocol::WireNodeView& n : req.nodes) {
    if (n.node_type) removal.node_types.emplace(*n.node_type);
  }
  for (const protocol::WireEdgeView& e : req.edges) {
    if (e.edge_type) removal.edge_types.emplace(*e.edge_type);
  }
  const uint64_t nodes_sent = req.nodes.size();
  const uint64_t edges_sent = req.edges.size();
  GraphStatus added = store.add_nodes(wire_nodes_to_engine_nodes(req.nodes));
  if (!added.ok()) return error_reply(added.error());
  added = store.add_edges(std::move(edges).value(), true);
  if (!added.ok()) return error_reply(added.error());
  GraphStatus flushed = req.defer_index ? store.flush_if_needed() : store.flush();
  if (!flushed.ok()) return error_reply(fmt::format("Flush failed during commit: {}", flushed.error().message()));
  if (log::verbose()) {
    log::trace(fmt::format("  commitBatch: +{}n -{}n +{}e -{}e, files={}, flush={}", nodes_sent,
                           removal.nodes_removed, edges_sent, removal.edges_removed, files.size(),
                           req.defer_index ? "data-only" : "full"));
  }
  protocol::CommitDelta delta;
  delta.changed_files = files;
  delta.nodes_added = nodes_sent;
  delta.nodes_removed = removal.nodes_removed;
  delta.edges_added = edges_sent;
  delta.edges_removed = removal.edges_removed;
  delta.changed_node_types.assign(removal.node_types.begin(), removal.node_types.end());
  delta.changed_edge_types.assign(removal.edge_types.begin(), removal.edge_types.end());
  return protocol::BatchCommitted{true, std::move(delta)};
}

}  // namespace quor::handlers
