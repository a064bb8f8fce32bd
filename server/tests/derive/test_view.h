// A small in-memory StoreView with metadata and exported flags, for the
// derive tests that need no engine. Answers like the store views do: types
// exactly, edges of a type sorted by endpoints, attributes by name, file,
// type, exported flag or metadata member.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "derive/store_view.h"

namespace quor::derive::testing {

// Tests fill the view through chained node() and edge() calls, and the reads then scan those two
// containers and return copies. Nodes sit in a map keyed by id, so node reads come back in
// ascending id; edges keep insertion order until a read sorts them. Two switches decide whether
// node_type_count and edge_ends answer at all, which lets a test steer its caller onto either
// path. Only the read counter is atomic, so filling the view and flipping switches must be
// finished before threads read it.
class TestView final : public StoreView {
 public:
  struct Node {
    ViewNode node;
    std::string metadata;
    bool exported = false;
  };
  struct Edge {
    ViewEdge edge;
    std::string metadata;
  };

  // Adding an id a second time replaces the whole earlier node, metadata and exported flag
  // included.
  TestView& node(u128 id, std::string type, std::string name = "", std::string file = "", std::string metadata = "",
                 bool exported = false) {
    nodes_[id] = Node{ViewNode{id, std::move(type), std::move(name), std::move(file)}, std::move(metadata), exported};
    return *this;
  }
  // Edges are appended unchecked: repeated triples stay as separate entries, and neither endpoint
  // has to exist as a node.
  TestView& edge(u128 src, u128 dst, std::string type, std::string metadata = "") {
    edges_.push_back(Edge{ViewEdge{src, dst, std::move(type)}, std::move(metadata)});
    return *this;
  }
  // Neither node() nor edge() moves the generation, so a test that changes the data and wants the
  // change noticed by generation has to set a new one itself.
  void set_generation(uint64_t g) { generation_ = g; }

  uint64_t generation() const override { return generation_; }

  // Everything goes into one run, handed to the iterator as its sole source. A combination of
  // edges and order that fits neither branch gives an empty run, not an error.
  FactIter facts(bool edges, uint8_t order) const override {
    std::vector<FactRecord> run;
    if (!edges && order == kOrderNodes) {
      for (const auto& [id, n] : nodes_) run.emplace_back(n.node);
    } else if (edges && (order == kOrderOut || order == kOrderIn)) {
      for (const Edge& e : edges_) run.emplace_back(e.edge);
      // Sorts with the same comparison and order that the iterator is given. Being stable, it
      // leaves repeated edges in insertion order.
      std::stable_sort(run.begin(), run.end(),
                       [order](const FactRecord& a, const FactRecord& b) { return compare_facts(a, b, order) < 0; });
    }
    std::vector<std::vector<FactRecord>> runs;
    runs.push_back(std::move(run));
    return FactIter(std::move(runs), order);
  }

  std::vector<ViewNode> nodes_of_type(std::string_view type) const override {
    ++*type_reads_;
    std::vector<ViewNode> out;
    for (const auto& [id, n] : nodes_) {
      if (n.node.node_type == type) out.push_back(n.node);
    }
    return out;
  }

  // No value means the count is unknown, while 0 means the type is known to have no nodes. This
  // does not count as a type read.
  std::optional<uint64_t> node_type_count(std::string_view type) const override {
    if (!counts_types_) return std::nullopt;
    uint64_t n = 0;
    for (const auto& [id, node] : nodes_) n += node.node.node_type == type;
    return n;
  }
  // Whether node_type_count knows the counts (a store view does).
  void count_types(bool on) { counts_types_ = on; }

  // How many times a whole edge type or node type was read.
  int type_reads() const { return *type_reads_; }

  std::vector<ViewEdge> edges_of_type(std::string_view type, bool incoming) const override {
    ++*type_reads_;
    std::vector<ViewEdge> out;
    for (const Edge& e : edges_) {
      if (e.edge.edge_type == type) out.push_back(e.edge);
    }
    sort_edges(out, incoming);
    return out;
  }

  // Matches come in insertion order, unlike edges_of_type, and the read counter stays untouched.
  std::vector<ViewEdge> out_edges(u128 id, std::string_view type) const override {
    std::vector<ViewEdge> out;
    for (const Edge& e : edges_) {
      if (e.edge.src == id && e.edge.edge_type == type) out.push_back(e.edge);
    }
    return out;
  }

  std::vector<ViewEdge> in_edges(u128 id, std::string_view type) const override {
    std::vector<ViewEdge> out;
    for (const Edge& e : edges_) {
      if (e.edge.dst == id && e.edge.edge_type == type) out.push_back(e.edge);
    }
    return out;
  }

  std::optional<ViewNode> node(u128 id) const override {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.node;
  }

  // The four built-in keys win over metadata members of the same name. For "exported", a value
  // other than "true" or "false" matches no node.
  std::vector<ViewNode> nodes_with_attr(std::string_view key, std::string_view value) const override {
    std::vector<ViewNode> out;
    for (const auto& [id, n] : nodes_) {
      bool match = false;
      if (key == "name") match = n.node.name == value;
      else if (key == "file") match = n.node.file == value;
      else if (key == "type") match = n.node.node_type == value;
      else if (key == "exported") match = (value == "true" && n.exported) || (value == "false" && !n.exported);
      else match = member_text(n.metadata, key) == std::optional<std::string>(std::string(value));
      if (match) out.push_back(n.node);
    }
    return out;
  }

  // Among repeated edges the first one with non-empty metadata answers; those without are passed
  // over.
  std::optional<std::string> edge_metadata(u128 src, u128 dst, std::string_view type) const override {
    for (const Edge& e : edges_) {
      if (e.edge.src == src && e.edge.dst == dst && e.edge.edge_type == type && !e.metadata.empty()) {
        return e.metadata;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> node_metadata(u128 id) const override {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.metadata.empty()) return std::nullopt;
    return it->second.metadata;
  }

  // Edges read by endpoint, as a store's view reads them (off unless asked
  // for: without it an evaluation reads whole edge types into tables).
  void read_edges_by_key(bool on) { reads_by_key_ = on; }

  // Each entry of ends is the size of out after that key, so a key's slice starts where the
  // previous one stopped. With out empty, a first key reaching 5 and 3 and a second reaching 9
  // give out 3, 5, 9 and ends 2, 3. A key without edges repeats the previous offset. Since out is
  // appended to and not cleared, offsets include whatever it held before.
  bool edge_ends(std::span<const u128> keys, std::string_view type, bool by_source, std::vector<u128>& out,
                 std::vector<size_t>& ends) const override {
    if (!reads_by_key_) return false;
    ends.clear();
    for (const u128 key : keys) {
      const size_t from = out.size();
      for (const ViewEdge& e : by_source ? out_edges(key, type) : in_edges(key, type)) {
        out.push_back(by_source ? e.dst : e.src);
      }
      // Sorting starts at this key's first entry, so the slices of earlier keys stay intact.
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
      ends.push_back(out.size());
    }
    return true;
  }

  std::vector<ViewEdgeMeta> edges_with_metadata(std::string_view type) const override {
    std::vector<ViewEdgeMeta> out;
    for (const Edge& e : edges_) {
      if (e.edge.edge_type == type && !e.metadata.empty()) out.push_back({e.edge.src, e.edge.dst, e.metadata});
    }
    return out;
  }

 private:
  // Strings come back without quotes and other values as their JSON text, so both 4 and "4" match
  // an attribute value of 4. Parsing runs without exceptions; empty or malformed metadata simply
  // has no members.
  static std::optional<std::string> member_text(const std::string& metadata, std::string_view key) {
    auto doc = nlohmann::json::parse(metadata, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
  }

  // Held through a pointer so that const reads can increment it; copies of a view share one count.
  std::shared_ptr<std::atomic<int>> type_reads_ = std::make_shared<std::atomic<int>>(0);
  uint64_t generation_ = 1;
  bool counts_types_ = true;
  bool reads_by_key_ = false;
  std::map<u128, Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace quor::derive::testing
