// A GraphStore double for the registry tests: fixed counts, every other
// operation answers empty.
#pragma once

#include <atomic>
#include <memory>

#include "graph/graph_store.h"

namespace quor::graph::testing {

// Writes report success and are dropped, and the counts never change after construction. A test
// can therefore recognise a store by the numbers it was built with.
class FakeStore final : public GraphStore {
 public:
  // The counter is shared with the test, which reads it after the store is gone. A null counter,
  // the default, leaves the store uncounted.
  FakeStore(uint64_t nodes, uint64_t edges, std::shared_ptr<std::atomic<int>> alive = nullptr)
      : nodes_(nodes), edges_(edges), alive_(std::move(alive)) {
    // Dereferences first and then increments the atomic, so stores made or destroyed on different
    // threads are counted correctly.
    if (alive_) ++*alive_;
  }
  // Runs when the store itself is destroyed, not when a registry entry goes. A handle still held
  // elsewhere thus keeps the count up, which is what the lifetime tests look for.
  ~FakeStore() override {
    if (alive_) --*alive_;
  }

  GraphStatus add_nodes(std::vector<EngineNode>) override { return {}; }
  GraphStatus delete_node(u128) override { return {}; }
  // An absent node is a success holding an empty optional, not an error, so callers take their
  // not-found path.
  GraphResult<std::optional<EngineNode>> get_node(u128) const override { return std::optional<EngineNode>{}; }
  GraphResult<bool> node_exists(u128) const override { return false; }
  GraphResult<std::optional<std::string>> get_node_identifier(u128) const override {
    return std::optional<std::string>{};
  }
  GraphResult<std::vector<u128>> find_by_attr(const AttrQuery&) const override { return std::vector<u128>{}; }
  // Returns success without calling the sink, which a caller sees as a search with no matches.
  GraphStatus find_by_attr_streaming(const AttrQuery&, size_t, const NodeIdSink&) const override { return {}; }
  GraphResult<std::vector<u128>> find_by_type(const std::string&) const override { return std::vector<u128>{}; }
  GraphStatus add_edges(std::vector<EngineEdge>, bool) override { return {}; }
  GraphStatus delete_edge(u128, u128, const std::string&) override { return {}; }
  GraphResult<std::vector<u128>> neighbors(u128, const std::vector<std::string>&) const override {
    return std::vector<u128>{};
  }
  GraphResult<std::vector<EngineEdge>> get_outgoing_edges(
      u128, const std::optional<std::vector<std::string>>&) const override {
    return std::vector<EngineEdge>{};
  }
  GraphResult<std::vector<EngineEdge>> get_incoming_edges(
      u128, const std::optional<std::vector<std::string>>&) const override {
    return std::vector<EngineEdge>{};
  }
  GraphResult<std::vector<EngineEdge>> get_all_edges() const override { return std::vector<EngineEdge>{}; }
  GraphResult<std::vector<EngineEdge>> get_edges_by_type(const std::string&) const override {
    return std::vector<EngineEdge>{};
  }
  GraphResult<std::map<std::string, uint64_t>> count_nodes_by_type(
      const std::optional<std::vector<std::string>>&) const override {
    return std::map<std::string, uint64_t>{};
  }
  GraphResult<std::map<std::string, uint64_t>> count_edges_by_type(
      const std::optional<std::vector<std::string>>&) const override {
    return std::map<std::string, uint64_t>{};
  }
  GraphResult<std::vector<u128>> bfs(const std::vector<u128>&, uint32_t,
                                     const std::vector<std::string>&) const override {
    return std::vector<u128>{};
  }
  GraphStatus flush() override { return {}; }
  GraphStatus flush_if_needed() override { return {}; }
  GraphStatus rebuild_indexes() override { return {}; }
  GraphStatus begin_bulk_load() override { return {}; }
  GraphStatus end_bulk_load() override { return {}; }
  GraphStatus compact() override { return {}; }
  // Gives the constructor's number whatever was added, deleted or cleared, so it does not agree
  // with get_node or the searches.
  GraphResult<uint64_t> node_count() const override { return nodes_; }
  GraphResult<uint64_t> edge_count() const override { return edges_; }
  GraphStatus clear() override { return {}; }
  void declare_fields(std::vector<FieldDecl>) override {}
  std::vector<ShardDiagnostics> shard_diagnostics() const override { return {}; }
  uint64_t disk_bytes() const override { return 0; }
  // Null tells a caller that no GraphEngineV2 stands behind this store.
  const GraphEngineV2* as_any() const override { return nullptr; }
  GraphEngineV2* as_any_mut() override { return nullptr; }

 private:
  uint64_t nodes_;
  uint64_t edges_;
  // Shared ownership keeps the counter valid even if the store outlives the test's own pointer to
  // it.
  std::shared_ptr<std::atomic<int>> alive_;
};

}  // namespace quor::graph::testing
