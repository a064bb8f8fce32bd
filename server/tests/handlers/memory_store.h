// MemoryStore: a small mutable in-memory GraphStore for the handler tests.
//
// Nodes and edges live in insertion order. deleteNode / deleteEdge only
// record the deletion; flush() applies them, as the sharded engine does, so
// tests can see whether a later step keeps or loses them. fail() makes one
// named operation fail with an Io error.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "graph/graph_store.h"

namespace quor::handlers::testing {

using graph::AttrQuery;
using graph::EngineEdge;
using graph::EngineNode;

// Stands in for the real graph engine behind the GraphStore interface, holding everything in plain
// vectors that are scanned linearly. Tests fill it with put_node and put_edge, hand it to the code
// under test, then read the contents and counters back. A write checks the failure switch first,
// so an injected failure leaves the store unchanged. Deletions travel from the pending lists to
// the live vectors in flush(), so until then reads still return the deleted records. Reads filter
// the same vectors and return copies in insertion order.
class MemoryStore final : public graph::GraphStore {
 public:
  // --- set-up and inspection ------------------------------------------------
  EngineNode& put_node(u128 id, std::string type, std::string file = {}, std::optional<std::string> semantic = {},
                       std::optional<std::string> metadata = {}) {
    EngineNode n;
    n.id = id;
    n.node_type = std::move(type);
    // An empty file argument leaves the field unset, so the node fails a query that names a file.
    if (!file.empty()) n.file = std::move(file);
    n.semantic_id = std::move(semantic);
    n.metadata = std::move(metadata);
    // Replaces an existing node with this id. Its edges stay, because erase_node touches nodes
    // only.
    erase_node(id);
    nodes_.push_back(std::move(n));
    // The reference points into the vector, so use it before the next call that adds or removes
    // nodes.
    return nodes_.back();
  }
  void put_edge(u128 src, u128 dst, std::optional<std::string> type, std::optional<std::string> metadata = {}) {
    // Adds without looking for an equal edge, unlike add_edges, so a test can set up parallel
    // edges.
    edges_.push_back(EngineEdge{src, dst, std::move(type), std::move(metadata)});
  }
  // Holds one name at a time: a second call replaces the first, and the named operation keeps
  // failing until then.
  void fail(std::string op) { failing_ = std::move(op); }
  const std::vector<EngineNode>& nodes() const { return nodes_; }
  const std::vector<EngineEdge>& edges() const { return edges_; }
  size_t pending_deletions() const { return pending_nodes_.size() + pending_edges_.size(); }
  int flushes = 0;
  int clears = 0;
  bool bulk_load = false;
  std::vector<graph::FieldDecl> fields;

  // --- writes ---------------------------------------------------------------
  GraphStatus add_nodes(std::vector<EngineNode> nodes) override {
    if (failing("add_nodes")) return injected();
    for (EngineNode& n : nodes) {
      // Erasing first keeps ids unique, also when one batch repeats an id: the last node wins and
      // takes the last position. The id has to be read before the node is moved away.
      erase_node(n.id);
      nodes_.push_back(std::move(n));
    }
    return {};
  }
  GraphStatus delete_node(u128 id) override {
    if (failing("delete_node")) return injected();
    // The id is recorded whether or not such a node exists; flush() simply finds nothing for an
    // unknown one.
    pending_nodes_.push_back(id);
    return {};
  }
  GraphStatus add_edges(std::vector<EngineEdge> edges, bool) override {
    if (failing("add_edges")) return injected();
    for (EngineEdge& e : edges) {
      // An edge with the same ends and type is replaced, with its metadata, not merged. This must
      // run before the move below, since same_key still reads e.
      std::erase_if(edges_, [&](const EngineEdge& x) { return same_key(x, e); });
      edges_.push_back(std::move(e));
    }
    return {};
  }
  GraphStatus delete_edge(u128 src, u128 dst, const std::string& type) override {
    if (failing("delete_edge")) return injected();
    pending_edges_.emplace_back(src, dst, type);
    return {};
  }
  GraphStatus flush() override {
    if (failing("flush")) return injected();
    // Counted after the failure check, so the counter shows successful flushes only, and a failed
    // flush keeps its pending deletions for a later one.
    ++flushes;
    for (const u128 id : pending_nodes_) {
      erase_node(id);
      // A deleted node takes along the edges on both of its sides: deleting 5 drops 5 -> 9 as well
      // as 3 -> 5. A node added again under a pending id is removed here too.
      std::erase_if(edges_, [&](const EngineEdge& e) { return e.src == id || e.dst == id; });
    }
    for (const auto& pending : pending_edges_) {
      std::erase_if(edges_, [&pending](const EngineEdge& e) {
        return e.src == std::get<0>(pending) && e.dst == std::get<1>(pending) &&
               e.edge_type.value_or("") == std::get<2>(pending);
      });
    }
    pending_nodes_.clear();
    pending_edges_.clear();
    return {};
  }
  GraphStatus flush_if_needed() override { return failing("flush_if_needed") ? injected() : GraphStatus{}; }
  GraphStatus rebuild_indexes() override { return failing("rebuild_indexes") ? injected() : GraphStatus{}; }
  GraphStatus begin_bulk_load() override {
    if (failing("begin_bulk_load")) return injected();
    bulk_load = true;
    return {};
  }
  GraphStatus end_bulk_load() override {
    if (failing("end_bulk_load")) return injected();
    bulk_load = false;
    return {};
  }
  GraphStatus compact() override { return failing("compact") ? injected() : GraphStatus{}; }
  GraphStatus clear() override {
    if (failing("clear")) return injected();
    ++clears;
    nodes_.clear();
    edges_.clear();
    return {};
  }
  void declare_fields(std::vector<graph::FieldDecl> f) override { fields = std::move(f); }

  // --- reads ----------------------------------------------------------------
  GraphResult<std::optional<EngineNode>> get_node(u128 id) const override {
    if (failing("get_node")) return injected();
    for (const EngineNode& n : nodes_) {
      if (n.id == id) return std::optional<EngineNode>(n);
    }
    // An unknown id is a successful, empty answer; only the injected failure gives an error.
    return std::optional<EngineNode>();
  }
  GraphResult<bool> node_exists(u128 id) const override {
    if (failing("node_exists")) return injected();
    return std::any_of(nodes_.begin(), nodes_.end(), [&](const EngineNode& n) { return n.id == id; });
  }
  GraphResult<std::optional<std::string>> get_node_identifier(u128) const override {
    return std::optional<std::string>();
  }
  GraphResult<std::vector<u128>> find_by_attr(const AttrQuery& q) const override {
    if (failing("find_by_attr")) return injected();
    std::vector<u128> out;
    for (const EngineNode& n : nodes_) {
      // The conditions combine with "and", and an unset one is skipped, so an empty query returns
      // every id. Only the type understands a trailing star; file and name must be equal.
      if (q.node_type && !type_matches(*q.node_type, n.node_type)) continue;
      if (q.file && n.file != q.file) continue;
      if (q.name && n.name != q.name) continue;
      out.push_back(n.id);
    }
    return out;
  }
  GraphStatus find_by_attr_streaming(const AttrQuery& q, size_t chunk, const graph::NodeIdSink& sink) const override {
    TRY_ASSIGN(const std::vector<u128> ids, find_by_attr(q));
    for (size_t i = 0; i < ids.size(); i += chunk) {
      // The last chunk may be short: five ids with a chunk of 2 arrive as 2, 2 and 1. The chunk
      // must be above zero for the loop to advance. A sink that returns false ends the stream
      // early, which still counts as success.
      if (!sink(std::vector<u128>(ids.begin() + i, ids.begin() + std::min(ids.size(), i + chunk)))) break;
    }
    return {};
  }
  GraphResult<std::vector<u128>> find_by_type(const std::string& type) const override {
    AttrQuery q;
    q.node_type = type;
    // Shares the failure switch of find_by_attr, and its star patterns.
    return find_by_attr(q);
  }
  GraphResult<std::vector<u128>> neighbors(u128 id, const std::vector<std::string>& types) const override {
    if (failing("neighbors")) return injected();
    std::vector<u128> out;
    for (const EngineEdge& e : edges_) {
      // An empty type list means no filter here. Edges to ids without a node are skipped, and
      // parallel edges repeat their target.
      if (e.src == id && (types.empty() || listed(types, e)) && node_exists(e.dst).value()) out.push_back(e.dst);
    }
    return out;
  }
  GraphResult<std::vector<EngineEdge>> get_outgoing_edges(
      u128 id, const std::optional<std::vector<std::string>>& types) const override {
    if (failing("get_outgoing_edges")) return injected();
    // Here only an absent list means no filter: a list that is present but empty matches nothing.
    // Edges to missing nodes are returned, unlike in neighbors().
    return select([&](const EngineEdge& e) { return e.src == id && (!types || listed(*types, e)); });
  }
  GraphResult<std::vector<EngineEdge>> get_incoming_edges(
      u128 id, const std::optional<std::vector<std::string>>& types) const override {
    if (failing("get_incoming_edges")) return injected();
    return select([&](const EngineEdge& e) { return e.dst == id && (!types || listed(*types, e)); });
  }
  GraphResult<std::vector<EngineEdge>> get_all_edges() const override {
    if (failing("get_all_edges")) return injected();
    return edges_;
  }
  GraphResult<std::vector<EngineEdge>> get_edges_by_type(const std::string& type) const override {
    if (failing("get_edges_by_type")) return injected();
    return select([&](const EngineEdge& e) { return e.edge_type == type; });
  }
  GraphResult<std::map<std::string, uint64_t>> count_nodes_by_type(
      const std::optional<std::vector<std::string>>& types) const override {
    std::map<std::string, uint64_t> out;
    for (const EngineNode& n : nodes_) {
      const std::string t = n.node_type.value_or("");
      // Nodes without a type are counted under "".
      if (!types || std::find(types->begin(), types->end(), t) != types->end()) out[t] += 1;
    }
    return out;
  }
  GraphResult<std::map<std::string, uint64_t>> count_edges_by_type(
      const std::optional<std::vector<std::string>>&) const override {
    std::map<std::string, uint64_t> out;
    for (const EngineEdge& e : edges_) out[e.edge_type.value_or("")] += 1;
    return out;
  }
  GraphResult<std::vector<u128>> bfs(const std::vector<u128>& start, uint32_t max_depth,
                                     const std::vector<std::string>& types) const override {
    if (failing("bfs")) return injected();
    std::set<u128> seen;
    std::vector<u128> out;
    std::deque<u128> queue(start.begin(), start.end());
    // One pass is one level, with the start ids at depth 0. With edges 1 -> 2 -> 3, start {1} and
    // max_depth 1, the result is 1, 2. The 64-bit counter can pass even the largest 32-bit
    // max_depth.
    for (uint64_t depth = 0; !queue.empty() && depth <= max_depth; ++depth) {
      // The size is taken once, before this level pushes its successors, so those wait for the
      // next depth.
      for (size_t n = queue.size(); n > 0; --n) {
        const u128 id = queue.front();
        queue.pop_front();
        // Duplicates are dropped when taken from the queue, so cycles end and repeated start ids
        // appear once.
        if (!seen.insert(id).second) continue;
        out.push_back(id);
        // The named vector keeps the ids alive while the loop below walks them.
        const std::vector<u128> next_ids = neighbors(id, types).value();
        for (const u128 next : next_ids) queue.push_back(next);
      }
    }
    return out;
  }
  GraphResult<uint64_t> node_count() const override { return count_override ? *count_override : nodes_.size(); }
  GraphResult<uint64_t> edge_count() const override { return edges_.size(); }
  std::vector<graph::ShardDiagnostics> shard_diagnostics() const override { return diagnostics; }
  uint64_t disk_bytes() const override { return 0; }
  const graph::GraphEngineV2* as_any() const override { return nullptr; }
  graph::GraphEngineV2* as_any_mut() override { return nullptr; }

  // When set, node_count() reports this number, so a test can claim any size without creating
  // nodes.
  std::optional<uint64_t> count_override;
  std::vector<graph::ShardDiagnostics> diagnostics;

 private:
  bool failing(const char* op) const { return failing_ == op; }
  // The one Unexpected value converts to GraphStatus and to every GraphResult used above.
  static common::Unexpected<GraphError> injected() { return common::fail(GraphError::io_message("injected failure")); }
  static bool listed(const std::vector<std::string>& types, const EngineEdge& e) {
    // An edge without a type is never listed, so it passes only where no filter applies.
    return e.edge_type && std::find(types.begin(), types.end(), *e.edge_type) != types.end();
  }
  static bool same_key(const EngineEdge& a, const EngineEdge& b) {
    // Metadata is not part of an edge's identity, and two edges without a type count as equal.
    return a.src == b.src && a.dst == b.dst && a.edge_type == b.edge_type;
  }
  // Takes the pattern by value because the stars are cut off it. "REG*" becomes the prefix "REG"
  // and matches "REGION"; "*" leaves an empty prefix, which matches everything, even a node
  // without a type.
  static bool type_matches(std::string wanted, const std::optional<std::string>& type) {
    bool prefix = false;
    while (!wanted.empty() && wanted.back() == '*') {
      wanted.pop_back();
      prefix = true;
    }
    const std::string t = type.value_or("");
    return prefix ? t.compare(0, wanted.size(), wanted) == 0 : t == wanted;
  }
  template <class Pred>
  std::vector<EngineEdge> select(Pred pred) const {
    std::vector<EngineEdge> out;
    for (const EngineEdge& e : edges_) {
      if (pred(e)) out.push_back(e);
    }
    return out;
  }
  void erase_node(u128 id) {
    std::erase_if(nodes_, [&](const EngineNode& n) { return n.id == id; });
  }

  std::vector<EngineNode> nodes_;
  std::vector<EngineEdge> edges_;
  std::vector<u128> pending_nodes_;
  std::vector<std::tuple<u128, u128, std::string>> pending_edges_;
  // Unset until fail() is called, and an unset optional equals no operation name.
  std::optional<std::string> failing_;
};

}  // namespace quor::handlers::testing
