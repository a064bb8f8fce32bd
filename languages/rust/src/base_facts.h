// Facts a request need not carry. The orchestrator keeps every fact of the
// Rust step in the project's state folder between runs, and a run in which
// a few files changed sends only those files' facts with a "base":
//   {"path": the kept facts, "generation": the run that wrote them,
//    "nodes": n, "edges": m, "replaced": [files],
//    "node_at": [place of each node sent], "edge_at": [place of each edge sent]}
// The request's facts are then the kept ones less those of the replaced
// files (changed or removed), with the sent ones at their places among all
// n nodes and m edges: the same records, in the same order, as a request
// carrying every fact. The kept facts are read on a thread of their own
// while the orchestrator gathers what changed.
//
// The kept form is the orchestrator's: "TSFX", version 1, the generation,
// the step's key, the file names, each node's (id size, object size, file,
// type rank) and each edge's (source size, destination size, object size,
// file), then the texts: per node its id and request object, per edge its
// source, destination and request object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "request_records.h"

namespace tessary::rust_resolve {

struct BaseFacts {
  uint64_t generation = 0;
  std::vector<std::string_view> files;
  RequestRecords records;           // every kept node and edge; its texts view the bytes it holds
  // The parts the nodes were read in: their lists hold the metadata values
  // that are lists or maps.
  std::vector<std::unique_ptr<RequestRecords>> parts;
  std::vector<uint32_t> node_file;  // the file of each node, by place
  std::vector<uint32_t> edge_file;  // the file of each edge (its source's), by place
  // What the resolver made of the nodes while they were read ahead; none
  // when they were read once the request came.
  std::shared_ptr<void> prepared;
};

// What the resolver makes of the kept nodes `records` holds (its own
// preparation of each node, rust_resolve.cc): made while the facts are read
// ahead, beside the orchestrator's work, instead of once the request came.
// None once `dropped` is set (looked at every few thousand nodes): facts
// dropped are not waited for longer than need be.
// With `room` (kept_nodes_room of as many nodes), what is made goes there.
std::shared_ptr<void> prepare_kept_nodes(const RequestRecords& records, const std::atomic<bool>& dropped,
                                         std::shared_ptr<void> room = nullptr);

// Room for what prepare_kept_nodes makes of `nodes` nodes: made on a thread
// of its own while the kept facts are read, it is not made (a page fault
// per page of it) on the thread that then prepares them.
std::shared_ptr<void> kept_nodes_room(size_t nodes);

// The kept facts `bytes` hold; none when they are not of that form or a
// record does not read. The nodes are read on `threads` threads (0: by
// their number).
std::unique_ptr<BaseFacts> read_base_facts(std::shared_ptr<const std::string> bytes, size_t threads = 0);
// The same over `bytes` that `owner` keeps (a mapped file); `on_count`, when
// given, is told the number of nodes as soon as it is read.
std::unique_ptr<BaseFacts> read_base_facts(std::shared_ptr<const void> owner, std::string_view bytes,
                                           size_t threads = 0,
                                           const std::function<void(uint64_t nodes)>& on_count = {});

// Starts reading the kept facts at `path` on a thread of its own, and
// preparing their nodes. Called once, before the first request.
void preload_base_facts(const std::string& path);

// Waits for the facts read ahead and frees them: a request carrying every
// fact never asks for them, and they are as large as the facts.
void drop_preloaded_base_facts();

// Whether facts read ahead are held (for tests).
bool base_facts_preloaded();

// Applies the "base" of `request` (which must have one): its nodes and
// edges become every fact, as above. The kept facts are those read ahead
// when they are of the base's path and generation, else read now. Returns
// the empty text, or why the base cannot be used (the request's records
// are then not to be resolved).
std::string apply_base(RequestRecords& request);

}  // namespace tessary::rust_resolve
