// The batch commit (commitBatch): replaces the graph data of the changed
// files by the batch's nodes and edges and answers what changed.
//
// Three paths: the concurrent commit of a disk-backed sharded engine outside
// a bulk load (shared database lock, conflicting commits retried, at most 8
// attempts), the serial commit of the sharded engine (exclusive lock), and
// the generic path for any other GraphStore, built from GraphStore
// operations only (exclusive lock). Deletions recorded by deleteNode and
// deleteEdge before a serial sharded commit are flushed first, so a commit
// never discards deletions already answered ok. With QUOR_VERBOSE each
// commit writes one trace line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "graph/graph_store.h"
#include "handlers/engine_bridge.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"

namespace quor::handlers {

using protocol::Request;
using protocol::Response;

// changedFiles with fileContext appended when it is given and not yet listed.
std::vector<std::string> changed_file_list(const Request::CommitBatch& req);

// From this many nodes (or edges) on, a batch's node (or edge) records are
// made on several threads; fewer are made on the calling thread. An
// analysis batch (about 1,400 nodes and 2,700 edges) stays below it: its
// records take about 2 ms to make on one thread, and waking the pool's
// workers for them cost the connection more than it saved, the more so
// while the analysis keeps every processor busy.
inline constexpr size_t kParallelCommitRecords = 8192;

// The store records of the request (node ids by resolve_node_id of the
// semantic id, else the id; exported flag merged into node metadata;
// "__file_context" merged into edge metadata when a file context is given).
// Fails when an edge's metadata cannot be merged with the file context.
GraphResult<CommitRecords> build_commit_records(const Request::CommitBatch& req);

// build_commit_records' outcome, for the command's `prepared`: a commit takes
// it instead of making its records again.
std::shared_ptr<void> prepare_commit_records(const Request::CommitBatch& req);

// The serial sharded path; the caller holds the exclusive lock.
Response commit_serial_sharded(EngineBridge& bridge, graph::GraphStore& store, const Request::CommitBatch& req);

// The concurrent path; the caller holds the shared lock, and hold keeps the
// database from exclusive use for work a commit leaves running after it.
Response commit_batch_concurrent(EngineBridge& bridge, graph::GraphStore& store, const Request::CommitBatch& req,
                                 const BackgroundHold& hold = {});

// The generic path over GraphStore operations; exclusive lock held.
Response commit_generic(graph::GraphStore& store, Request::CommitBatch req);

}  // namespace quor::handlers
