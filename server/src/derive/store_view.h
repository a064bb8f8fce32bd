// StoreView: the derive engine's only access to stored nodes and edges, and
// its in-memory implementations.
//
// Evaluations read the graph through the targeted operations of a view (by
// type, by endpoint, by id, by attribute) and stream whole-graph facts
// through facts(). No operation fails: absence gives nothing or an empty
// list. A view over a store that can fail to read records its first failure
// (read_failure), and the evaluation reports it instead of a result.
//
// OverlayView answers from its own in-memory facts (the changed facts of an
// incremental run, the simulated facts of a what-if request); LayeredView
// lays an overlay over a base view.
//
// Thread-safety: views are immutable once built; every operation may run on
// several threads at once (the parallel joins call them from the pool).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/u128.h"
#include "datalog/value.h"

namespace quor::derive {

using common::u128;

struct ViewNode {
  u128 id = 0;
  std::string node_type;
  std::string name;
  std::string file;

  bool operator==(const ViewNode&) const = default;
};

struct ViewEdge {
  u128 src = 0;
  u128 dst = 0;
  std::string edge_type;

  bool operator==(const ViewEdge&) const = default;
};

struct ViewEdgeMeta {
  u128 src = 0;
  u128 dst = 0;
  std::string metadata;

  bool operator==(const ViewEdgeMeta&) const = default;
};

using FactRecord = std::variant<ViewNode, ViewEdge>;

// An edge fact's identity, ordered by (src, type, dst).
struct EdgeFactKey {
  u128 src = 0;
  std::string type;
  u128 dst = 0;

  bool operator==(const EdgeFactKey&) const = default;
  bool operator<(const EdgeFactKey& o) const {
    if (src != o.src) return src < o.src;
    if (type != o.type) return type < o.type;
    return dst < o.dst;
  }
};

// Two independent 64-bit hashes of a record's metadata text (absent
// metadata reads as the empty text): equal texts give equal digests, and
// differing texts collide with a chance of about 2^-128.
struct MetadataDigest {
  uint64_t first = 0;
  uint64_t second = 0;

  bool operator==(const MetadataDigest&) const = default;
  static MetadataDigest of(std::string_view text);
  // Folds in the digest of another record with the same key (order-free).
  void combine(const MetadataDigest& other) {
    first += other.first;
    second ^= other.second;
  }
};

struct NodeMetadataDigest {
  u128 key = 0;
  MetadataDigest digest;
};

struct EdgeMetadataDigest {
  EdgeFactKey key;
  MetadataDigest digest;
};

// Fact orders: 0 nodes by id; 1 edges by (src, type, dst); 2 edges by
// (dst, type, src). Node facts sort after edge facts in orders 1 and 2,
// edge facts after node facts in order 0.
inline constexpr uint8_t kOrderNodes = 0;
inline constexpr uint8_t kOrderOut = 1;
inline constexpr uint8_t kOrderIn = 2;

// Negative, zero or positive as a is before, equal to or after b in order.
int compare_facts(const FactRecord& a, const FactRecord& b, uint8_t order);

// The ordered merge of pre-sorted runs of facts (a binary heap of run
// heads; equal records come out in run order, none is dropped). Single pass.
class FactIter {
 public:
  FactIter() = default;
  FactIter(std::vector<std::vector<FactRecord>> runs, uint8_t order);

  std::optional<FactRecord> next();

 private:
  struct Head {
    size_t run;
    size_t at;
  };
  bool later(const Head& a, const Head& b) const;

  std::vector<std::vector<FactRecord>> runs_;
  std::vector<Head> heap_;
  bool started_ = false;
  uint8_t order_ = 0;
};

class StoreView {
 public:
  virtual ~StoreView() = default;

  // The version of the facts behind the view (the store snapshot's version).
  virtual uint64_t generation() const = 0;
  // edges false with order 0: every node fact by id; edges true with order 1
  // or 2: every edge fact in that order; anything else: nothing.
  virtual FactIter facts(bool edges, uint8_t order) const = 0;
  virtual std::vector<ViewNode> nodes_of_type(std::string_view node_type) const = 0;
  // Sorted by (src, dst), or by (dst, src) when incoming.
  virtual std::vector<ViewEdge> edges_of_type(std::string_view edge_type, bool incoming) const = 0;
  virtual std::vector<ViewEdge> out_edges(u128 id, std::string_view edge_type) const = 0;
  virtual std::vector<ViewEdge> in_edges(u128 id, std::string_view edge_type) const = 0;
  virtual std::optional<ViewNode> node(u128 id) const = 0;
  // node() of each id, in the order of ids.
  virtual std::vector<std::optional<ViewNode>> nodes(std::span<const u128> ids) const;
  // At least the number of nodes of the view (records that other records
  // hide may count); the largest number when not known.
  virtual uint64_t node_count_bound() const { return UINT64_MAX; }
  // The number of nodes of the type, when the view knows it without reading
  // them.
  virtual std::optional<uint64_t> node_type_count(std::string_view /*node_type*/) const { return std::nullopt; }
  // The nodes whose attribute key has the value: "name", "file", "type",
  // "exported" ("true" or "false") or, in a store view, a metadata member.
  virtual std::vector<ViewNode> nodes_with_attr(std::string_view key, std::string_view value) const = 0;
  virtual std::optional<std::string> edge_metadata(u128 src, u128 dst, std::string_view edge_type) const = 0;
  virtual std::optional<std::string> node_metadata(u128 id) const = 0;
  // node_metadata() of each id, in the order of ids.
  virtual std::vector<std::optional<std::string>> node_metadatas(std::span<const u128> ids) const;
  virtual std::vector<ViewEdgeMeta> edges_with_metadata(std::string_view edge_type) const = 0;

  // The (first endpoint, second endpoint) pairs of the edges of the type, one
  // per edge (the endpoints swapped when incoming), in no particular order.
  // The scan tables are built from it; views over a store override it to
  // read the endpoints without materialising or sorting edge records.
  using EdgePairs = std::vector<std::pair<u128, u128>>;
  virtual EdgePairs edge_pairs(std::string_view edge_type, bool incoming) const;

  // Every node, each once, in no particular order: what facts(false, 0)
  // streams, for tables that do not need the id order. Views over a store
  // override it to skip the sort and the fact records.
  virtual std::vector<ViewNode> all_nodes() const;
  // The nodes of all_nodes() one by one, without a copy of them all:
  // reserve(n) first (n at least their number), then visit(id, type, name,
  // file) for each. False when the store could not be read, and then what
  // was visited is to be dropped, as all_nodes() answers no node then.
  using NodeVisit = std::function<void(u128, std::string_view, std::string_view, std::string_view)>;
  virtual bool visit_all_nodes(const std::function<void(uint64_t)>& reserve, const NodeVisit& visit) const;

  // The metadata digest of every node, ascending by id, each id once; and
  // of every edge, ascending by key, edges with the same key combined. They
  // tell which records' metadata changed between two views. Views over a
  // store override them to read the metadata in place.
  virtual std::vector<NodeMetadataDigest> node_metadata_digests() const;
  virtual std::vector<EdgeMetadataDigest> edge_metadata_digests() const;

  // For each of texts, the ids of the nodes whose attribute key ("name",
  // "file" or "type") is exactly that text (and whose type is of_type when
  // given), ascending, read through the store's indexes or columns without
  // building the nodes; nothing when the view cannot (the evaluation then
  // reads every node into a table).
  virtual std::optional<std::vector<std::vector<u128>>> node_ids_with(
      std::string_view /*key*/, std::span<const std::string> /*texts*/,
      std::optional<std::string_view> /*of_type*/ = std::nullopt) const {
    return std::nullopt;
  }

  // The other endpoints of the edges of the type at each of keys, read key
  // by key from the store's edge segments: the keys are sources when
  // by_source (else destinations); key k's endpoints are out[ends[k - 1]]
  // up to out[ends[k]] (from out[0] for the first), ascending, one per edge,
  // as edge_pairs gives them for that key. False, with nothing written, when
  // the view cannot read edges by endpoint (the evaluation then reads every
  // edge of the type into a table).
  virtual bool edge_ends(std::span<const u128> /*keys*/, std::string_view /*edge_type*/, bool /*by_source*/,
                         std::vector<u128>& /*out*/, std::vector<size_t>& /*ends*/) const {
    return false;
  }

  // The first failed read of the store behind the view, if any.
  virtual std::optional<std::string> read_failure() const { return std::nullopt; }

  // False only when no node of the view has a file ending with the suffix;
  // true when it cannot be told cheaply. It lets an evaluation pass over
  // rules whose nodes are filtered by file suffix, e.g. those for a
  // language the store holds no file of.
  virtual bool may_hold_file_ending(std::string_view /*suffix*/) const { return true; }
};

// A view of an in-memory set of facts, answering every operation from its
// own maps. The builders insert nodes and edges only; the metadata maps stay
// empty and the generation 0.
class OverlayView final : public StoreView {
 public:
  using EdgeMapKey = std::tuple<u128, std::string, u128>;  // (src, type, dst)

  OverlayView() = default;

  // A node fact of four values (Id, Str type, Str name, Str file) and an
  // edge fact of three (Id src, Str type, Id dst); other shapes are ignored.
  static OverlayView from_facts(const std::vector<std::vector<datalog::Value>>& node_facts,
                                const std::vector<std::vector<datalog::Value>>& edge_facts);

  // Replaces what the overlay holds under the same id or key.
  void insert_node(ViewNode node);
  void insert_edge(ViewEdge edge);

  bool empty() const { return nodes_.empty() && edges_.empty(); }
  size_t node_count() const { return nodes_.size(); }
  size_t edge_count() const { return edges_.size(); }

  uint64_t generation() const override { return generation_; }
  FactIter facts(bool edges, uint8_t order) const override;
  std::vector<ViewNode> nodes_of_type(std::string_view node_type) const override;
  std::vector<ViewEdge> edges_of_type(std::string_view edge_type, bool incoming) const override;
  std::vector<ViewEdge> out_edges(u128 id, std::string_view edge_type) const override;
  std::vector<ViewEdge> in_edges(u128 id, std::string_view edge_type) const override;
  std::optional<ViewNode> node(u128 id) const override;
  std::vector<ViewNode> nodes_with_attr(std::string_view key, std::string_view value) const override;
  std::optional<std::string> edge_metadata(u128 src, u128 dst, std::string_view edge_type) const override;
  std::optional<std::string> node_metadata(u128 id) const override;
  std::vector<ViewEdgeMeta> edges_with_metadata(std::string_view edge_type) const override;

 private:
  uint64_t generation_ = 0;
  std::map<u128, ViewNode> nodes_;
  std::map<EdgeMapKey, ViewEdge> edges_;
  std::map<EdgeMapKey, std::string> edge_meta_;
  std::map<u128, std::string> node_meta_;
};

// An overlay laid over a base view: results of both, the base's first.
class LayeredView final : public StoreView {
 public:
  // The base outlives the layered view.
  LayeredView(const StoreView& base, OverlayView overlay) : base_(base), overlay_(std::move(overlay)) {}

  uint64_t generation() const override { return base_.generation(); }
  FactIter facts(bool edges, uint8_t order) const override;
  std::vector<ViewNode> nodes_of_type(std::string_view node_type) const override;
  std::vector<ViewEdge> edges_of_type(std::string_view edge_type, bool incoming) const override;
  std::vector<ViewEdge> out_edges(u128 id, std::string_view edge_type) const override;
  std::vector<ViewEdge> in_edges(u128 id, std::string_view edge_type) const override;
  std::optional<ViewNode> node(u128 id) const override;
  std::vector<ViewNode> nodes_with_attr(std::string_view key, std::string_view value) const override;
  std::optional<std::string> edge_metadata(u128 src, u128 dst, std::string_view edge_type) const override;
  std::optional<std::string> node_metadata(u128 id) const override;
  std::vector<ViewEdgeMeta> edges_with_metadata(std::string_view edge_type) const override;
  std::optional<std::string> read_failure() const override { return base_.read_failure(); }

 private:
  const StoreView& base_;
  OverlayView overlay_;
};

// Sorts digests by key; nodes keep one digest per id, edges with the same
// key have theirs combined.
void sort_metadata_digests(std::vector<NodeMetadataDigest>& digests);
void sort_metadata_digests(std::vector<EdgeMetadataDigest>& digests);

// Sorts edges stably by (src, dst), or (dst, src) when incoming.
void sort_edges(std::vector<ViewEdge>& edges, bool incoming);

}  // namespace quor::derive
