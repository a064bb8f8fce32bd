// FakeGraphStore: an in-memory GraphStore for tests and benchmarks of the
// Datalog evaluators. Nodes and edges live in vectors in insertion order,
// with id and endpoint indexes; every read answers plainly by the documented
// semantics of the operation. fail_operation() makes one named read fail with
// an Io error, to test that storage failures surface. Unlike GraphEngineV2,
// which reads every node back with a name, file and semantic id (empty, or
// derived as TYPE:name@file, when none was stored), the double keeps absent
// fields absent; datalog_engine_test runs the scenarios on both.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/graph_store.h"

namespace quor::datalog::testing {

using graph::AttrQuery;
using graph::EngineEdge;
using graph::EngineNode;

// Keeps the graph in plain vectors and answers reads from them. Nodes and edges enter through
// add_node and add_edge, which add_nodes and add_edges also use, so the indexes grow in step with
// the vectors. Edge lookups by endpoint go through indexes(), which yields positions in edges_,
// while attribute and type searches scan all nodes in matching(). A read that can be made to fail
// asks failing() first and returns injected() before it touches any data. Node and edge lists come
// back in insertion order, except that bfs returns its nodes level by level.
class FakeGraphStore final : public graph::GraphStore {
 public:
  // --- test set-up ------------------------------------------------------------
  void add_node(EngineNode n) {
    // The size before push_back is the new node's position, so the index must be set first. When
    // an id is added twice, the index moves to the newer node, but the older one stays in nodes_
    // and still shows up in scans and in node_count().
    node_index_[n.id] = nodes_.size();
    nodes_.push_back(std::move(n));
  }
  // The returned reference lets a test fill in further fields. It points into nodes_, so use it
  // before the next add_node, which may reallocate the vector.
  EngineNode& add_node(u128 id, std::string type, std::string name = {}, std::string file = {}) {
    EngineNode n;
    n.id = id;
    n.node_type = std::move(type);
    // An empty argument leaves the field unset. To store a name that is present but empty, pass a
    // filled EngineNode to the other overload.
    if (!name.empty()) n.name = std::move(name);
    if (!file.empty()) n.file = std::move(file);
    add_node(std::move(n));
    return nodes_.back();
  }
  void add_edge(u128 src, u128 dst, std::string type, std::optional<std::string> metadata = {}) {
    // Both index entries take the size before push_back, which is the position the edge is about
    // to get. The endpoints are not checked, so an edge may come before its nodes or point at an
    // id that has none.
    out_index_[src].push_back(edges_.size());
    in_index_[dst].push_back(edges_.size());
    edges_.push_back(EngineEdge{src, dst, std::move(type), std::move(metadata)});
  }
  // The name must equal the string that the read passes to failing(). A second call replaces the
  // first, so one operation fails at a time, and it keeps failing on each call.
  void fail_operation(std::string name) { failing_ = std::move(name); }
  // Null for an unknown id. Like the reference from add_node, the pointer lasts only until the
  // next node is added, and changing the id through it would leave node_index_ out of step.
  EngineNode* node_ref(u128 id) {
    auto it = node_index_.find(id);
    return it == node_index_.end() ? nullptr : &nodes_[it->second];
  }

  // --- reads ------------------------------------------------------------------
  GraphResult<std::optional<EngineNode>> get_node(u128 id) const override {
    if (failing("get_node")) return injected();
    auto it = node_index_.find(id);
    // An unknown id is a successful read with an empty optional, not an error.
    if (it == node_index_.end()) return std::optional<EngineNode>();
    return std::optional<EngineNode>(nodes_[it->second]);
  }
  GraphResult<bool> node_exists(u128 id) const override { return node_index_.count(id) > 0; }
  GraphResult<std::optional<std::string>> get_node_identifier(u128) const override {
    return std::optional<std::string>();
  }
  GraphResult<std::vector<u128>> find_by_attr(const AttrQuery& q) const override {
    if (failing("find_by_attr")) return injected();
    return matching(q);
  }
  GraphStatus find_by_attr_streaming(const AttrQuery& q, size_t chunk_size,
                                     const graph::NodeIdSink& sink) const override {
    if (failing("find_by_attr_streaming")) return injected();
    // The matches are collected in full before the first sink call; only the delivery is chunked.
    std::vector<u128> ids = matching(q);
    // A chunk size of 0 becomes 1, because the loop below would otherwise never advance.
    const size_t chunk = std::max<size_t>(chunk_size, 1);
    // Five matches with a chunk size of 2 arrive as 2, 2 and 1. With no matches the sink is not
    // called at all.
    for (size_t i = 0; i < ids.size(); i += chunk) {
      std::vector<u128> part(ids.begin() + static_cast<std::ptrdiff_t>(i),
                             ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + chunk)));
      // A sink that returns false ends the delivery early, and the call still reports success.
      if (!sink(std::move(part))) break;
    }
    return {};
  }
  GraphResult<std::vector<u128>> find_by_type(const std::string& type) const override {
    // This read goes straight to matching(), so failing "find_by_attr" does not affect it.
    if (failing("find_by_type")) return injected();
    AttrQuery q;
    q.node_type = type;
    return matching(q);
  }
  GraphResult<std::vector<u128>> neighbors(u128 id, const std::vector<std::string>& types) const override {
    if (failing("neighbors")) return injected();
    std::vector<u128> out;
    for (size_t i : indexes(out_index_, id)) {
      const EngineEdge& e = edges_[i];
      // An empty type list means every type here. Targets without a node are dropped, though
      // get_outgoing_edges still returns their edges. Parallel edges repeat the target: in the
      // code fixture, main both calls and reads from helper, so helper is listed twice.
      if ((types.empty() || listed(types, e)) && node_index_.count(e.dst)) out.push_back(e.dst);
    }
    return out;
  }
  GraphResult<std::vector<EngineEdge>> get_outgoing_edges(
      u128 id, const std::optional<std::vector<std::string>>& types) const override {
    if (failing("get_outgoing_edges")) return injected();
    return edges_at(out_index_, id, types);
  }
  GraphResult<std::vector<EngineEdge>> get_incoming_edges(
      u128 id, const std::optional<std::vector<std::string>>& types) const override {
    if (failing("get_incoming_edges")) return injected();
    return edges_at(in_index_, id, types);
  }
  GraphResult<std::vector<EngineEdge>> get_all_edges() const override {
    if (failing("get_all_edges")) return injected();
    return edges_;
  }
  GraphResult<std::vector<EngineEdge>> get_edges_by_type(const std::string& type) const override {
    if (failing("get_edges_by_type")) return injected();
    std::vector<EngineEdge> out;
    for (const EngineEdge& e : edges_) {
      // Edge types are compared exactly; the trailing "*" rule applies to node types alone.
      if (e.edge_type == type) out.push_back(e);
    }
    return out;
  }
  GraphResult<std::map<std::string, uint64_t>> count_nodes_by_type(
      const std::optional<std::vector<std::string>>&) const override {
    if (failing("count_nodes_by_type")) return injected();
    std::map<std::string, uint64_t> out;
    for (const EngineNode& n : nodes_) out[n.node_type.value_or("")] += 1;
    return out;
  }
  GraphResult<std::map<std::string, uint64_t>> count_edges_by_type(
      const std::optional<std::vector<std::string>>&) const override {
    std::map<std::string, uint64_t> out;
    for (const EngineEdge& e : edges_) out[e.edge_type.value_or("UNKNOWN")] += 1;
    return out;
  }
  GraphResult<std::vector<u128>> bfs(const std::vector<u128>& start, uint32_t max_depth,
                                     const std::vector<std::string>& types) const override {
    if (failing("bfs")) return injected();
    std::unordered_set<u128, common::U128Hash> visited;
    std::vector<u128> result;
    std::deque<u128> queue(start.begin(), start.end());
    // Each round handles one depth, with the start ids at depth 0, so max_depth 0 returns just the
    // distinct start ids. The 64-bit counter can go past the largest 32-bit max_depth without
    // wrapping.
    for (uint64_t depth = 0; !queue.empty() && depth <= max_depth; ++depth) {
      // The queue size is read once, before the round, so ids pushed during it wait for the next
      // depth.
      for (size_t n = queue.size(); n > 0; --n) {
        const u128 id = queue.front();
        queue.pop_front();
        // An id can be queued more than once before it is visited, through parallel edges, two
        // parents or repeated start ids; only its first turn counts. Start ids are not checked
        // against the nodes, so one without a node still appears in the result.
        if (!visited.insert(id).second) continue;
        result.push_back(id);
        const std::vector<u128> next_ids = neighbors(id, types).value();
        for (u128 next : next_ids) {
          if (!visited.count(next)) queue.push_back(next);
        }
      }
    }
    return result;
  }
  GraphResult<uint64_t> node_count() const override { return nodes_.size(); }
  GraphResult<uint64_t> edge_count() const override { return edges_.size(); }

  // --- writes and engine operations: not used by the evaluators -------------
  GraphStatus add_nodes(std::vector<EngineNode> nodes) override {
    for (EngineNode& n : nodes) add_node(std::move(n));
    return {};
  }
  GraphStatus delete_node(u128) override { return unsupported(); }
  GraphStatus add_edges(std::vector<EngineEdge> edges, bool) override {
    // An edge without a type is stored as "UNKNOWN", so a filter on that name finds it later.
    for (EngineEdge& e : edges) add_edge(e.src, e.dst, e.edge_type.value_or("UNKNOWN"), e.metadata);
    return {};
  }
  GraphStatus delete_edge(u128, u128, const std::string&) override { return unsupported(); }
  GraphStatus flush() override { return {}; }
  GraphStatus flush_if_needed() override { return {}; }
  GraphStatus rebuild_indexes() override { return {}; }
  GraphStatus begin_bulk_load() override { return {}; }
  GraphStatus end_bulk_load() override { return {}; }
  GraphStatus compact() override { return {}; }
  GraphStatus clear() override { return unsupported(); }
  void declare_fields(std::vector<graph::FieldDecl>) override {}
  std::vector<graph::ShardDiagnostics> shard_diagnostics() const override { return {}; }
  uint64_t disk_bytes() const override { return 0; }
  const graph::GraphEngineV2* as_any() const override { return nullptr; }
  graph::GraphEngineV2* as_any_mut() override { return nullptr; }

 private:
  using Index = std::unordered_map<u128, std::vector<size_t>, common::U128Hash>;

  // While no operation is set, the empty optional equals no name, so nothing fails.
  bool failing(const char* op) const { return failing_ == op; }
  // Returning the bare error rather than a finished result lets reads with different result types
  // share this helper.
  static common::Unexpected<GraphError> injected() { return common::fail(GraphError::io_message("injected read failure")); }
  static GraphStatus unsupported() { return common::fail(GraphError::io_message("not supported")); }

  static bool listed(const std::vector<std::string>& types, const EngineEdge& e) {
    return e.edge_type && std::find(types.begin(), types.end(), *e.edge_type) != types.end();
  }
  static const std::vector<size_t>& indexes(const Index& index, u128 id) {
    // A static empty list gives the returned reference something lasting to refer to when the id
    // has no edges.
    static const std::vector<size_t> kNone;
    auto it = index.find(id);
    return it == index.end() ? kNone : it->second;
  }
  // An absent filter keeps every edge, but a present, empty list keeps none, unlike the empty list
  // in neighbors.
  std::vector<EngineEdge> edges_at(const Index& index, u128 id,
                                   const std::optional<std::vector<std::string>>& types) const {
    std::vector<EngineEdge> out;
    for (size_t i : indexes(index, id)) {
      if (!types || listed(*types, edges_[i])) out.push_back(edges_[i]);
    }
    return out;
  }

  // The node-type rule: trailing "*" make the rest a prefix.
  static bool type_matches(const std::string& wanted, const std::optional<std::string>& type) {
    std::string w = wanted;
    bool prefix = false;
    while (!w.empty() && w.back() == '*') {
      w.pop_back();
      prefix = true;
    }
    const std::string t = type.value_or("");
    return prefix ? t.compare(0, w.size(), w) == 0 : t == w;
  }

  static bool extra_matches(const EngineNode& n, const std::string& key, const std::string& value) {
    if (!n.metadata) return false;
    // With exceptions turned off, malformed metadata yields a discarded value, which counts as no
    // match.
    nlohmann::json meta = nlohmann::json::parse(*n.metadata, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) return false;
    // The key is looked up whole at the top level. For main in the code fixture, "info.lang" finds
    // the flat key with the value "flat", not "rust" inside "info".
    auto it = meta.find(key);
    if (it == meta.end()) return false;
    if (it->is_boolean()) return value == (it->get<bool>() ? "true" : "false");
    // Numbers are compared as JSON text, so 0.5 matches "0.5" but not "0.50". Null, arrays and
    // objects match nothing.
    if (it->is_number()) return value == it->dump();
    if (it->is_string()) return value == it->get<std::string>();
    return false;
  }

  static bool text_matches(const std::string& wanted, const std::optional<std::string>& have, bool substring) {
    // A missing field counts as empty text, so an empty wanted text matches it in both modes.
    const std::string h = have.value_or("");
    return substring ? h.find(wanted) != std::string::npos : h == wanted;
  }

  std::vector<u128> matching(const AttrQuery& q) const {
    std::vector<u128> out;
    for (const EngineNode& n : nodes_) {
      if (q.node_type && !type_matches(*q.node_type, n.node_type)) continue;
      if (q.file && !text_matches(*q.file, n.file, q.substring_match)) continue;
      if (q.name && !text_matches(*q.name, n.name, q.substring_match)) continue;
      if (q.exported && *q.exported != n.exported) continue;
      bool extras = true;
      for (const auto& [k, v] : q.extra_filters) extras = extras && extra_matches(n, k, v);
      if (extras) out.push_back(n.id);
    }
    // Stand-in for the token index: names containing the wanted name.
    if (out.empty() && q.name && q.fuzzy_name_fallback) {
      // Runs only when the filters above found nothing, and compares names alone. In the code
      // fixture the name "elp" finds no exact match, then yields helper and the call "helper()".
      for (const EngineNode& n : nodes_) {
        if (n.name && n.name->find(*q.name) != std::string::npos) out.push_back(n.id);
      }
    }
    return out;
  }

  std::vector<EngineNode> nodes_;
  std::vector<EngineEdge> edges_;
  // Holds positions rather than pointers, so entries survive the growth of nodes_. They stay right
  // because nodes are never removed or reordered.
  std::unordered_map<u128, size_t, common::U128Hash> node_index_;
  Index out_index_;
  Index in_index_;
  std::optional<std::string> failing_;
};

}  // namespace quor::datalog::testing
