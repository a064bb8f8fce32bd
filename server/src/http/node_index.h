// The node index and the visual edge vocabulary shared by the graph stream,
// the edge stream and the live layout: the numbered list of the nodes a view
// shows, each node's committed cell or the reason it has none, and the edges
// worth drawing as pairs of node indexes.
//
// Everything reads the store handed in and never writes; the results belong
// to the caller. Reads that fail (an unreadable segment) fail the call.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "graph/graph_store.h"
#include "http/flat_id_map.h"
#include "http/persisted_layout.h"
#include "http/snapshot_store.h"

namespace quor::http {

struct IndexedNode {
  u128 id = 0;
  std::string type;  // "UNKNOWN" when the node has none
  std::string file;  // empty when it has none
  std::string name;  // the display name
  // For callers that group nodes by a metadata field. index_nodes leaves it
  // out: no view writes it, and every build paid a copy of each node's
  // metadata (checked as JSON on the way) for nothing.
  std::optional<std::string> metadata;
  uint32_t index = 0;  // position in the list
};

struct NodeIndex {
  std::vector<IndexedNode> records;
  std::vector<std::string> type_table;  // distinct types, order of first appearance
  std::unordered_map<std::string, uint32_t> type_index;
};

// The node types placed on the hex grid (MODULE is not among them).
inline constexpr std::array<std::string_view, 23> kPlaceableNodeTypes = {
    "FUNCTION",          "METHOD",          "CLASS",   "TYPE_ALIAS",     "TYPE_SYNONYM",      "TYPE_CLASS",
    "DATA_TYPE",         "ENUM",            "STRUCT",  "TRAIT",          "IMPL_BLOCK",        "INSTANCE",
    "NAMESPACE",         "MACRO",           "PROCESS", "MESSAGE_TYPE",   "ASYNC_FUNCTION",    "GLOBAL_DEFINITION",
    "EXTERNAL_FUNCTION", "EXTERNAL_MODULE", "CLOSURE", "LAMBDA",         "CONSTRUCTOR"};

bool is_placeable(std::string_view node_type);

// The edge types the views draw, in their fixed order.
inline constexpr std::array<std::string_view, 15> kVisualEdgeTypes = {
    "CALLS",      "READS_FROM", "IMPORTS_FROM", "WRITES_TO", "PASSES_ARGUMENT", "AWAITS",        "RETURNS",
    "ITERATES_OVER", "DEPENDS_ON", "HAS_METHOD", "CONTAINS", "CO_DEPENDS_ON", "CO_CALLS", "DIRECT_CALLS",
    "CALLS_TRANSITIVELY"};

enum class LayoutReason { Excluded = 0, MissingLayout = 1, SkippedOverflow = 2 };

// "excluded", "missing_layout", "skipped_overflow": also the reason table of
// the graph stream, so a reason's number is its position there.
std::string_view reason_text(LayoutReason reason);

struct LayoutStatus {
  std::optional<HexCell> pos;  // the committed cell
  std::optional<LayoutReason> reason;  // set exactly when pos is not
};

// Up to max_nodes nodes, in the store's order: all nodes, or with node_types
// the nodes of those types (ids found for the listed types in list order,
// each once). REGION nodes are left out; packages keeps only files that start
// with one of the texts, node_types only the exactly listed types. A node
// whose name holds "/" in a file that holds "/" is named by its file's last
// path segment. The records come without metadata.
GraphResult<NodeIndex> index_nodes(const graph::GraphStore& store, uint64_t max_nodes,
                                   const std::optional<std::vector<std::string>>& packages,
                                   const std::optional<std::vector<std::string>>& node_types);

// Where a node that the segment scan of index_nodes took is stored.
struct NodePlace {
  u128 id = 0;
  uint32_t segment = 0;  // position in the scan's segment list
  uint64_t row = 0;
};

// The same list written into `index`, whose records (and their texts) are
// overwritten in place, with `places` as the scan's working list: a caller
// that keeps both between calls reuses their room. `index` holds exactly the
// list on success and is unspecified after a failure.
GraphStatus index_nodes_into(NodeIndex& index, std::vector<NodePlace>& places, const graph::GraphStore& store,
                             uint64_t max_nodes, const std::optional<std::vector<std::string>>& packages,
                             const std::optional<std::vector<std::string>>& node_types);

// The node's committed cell when its type is placeable and the layout has
// one; otherwise "excluded" (not placeable), "missing_layout" (no layout at
// all: layout_absent) or "skipped_overflow" (a layout without this node).
LayoutStatus classify_layout_status(const IndexedNode& node, const PersistedLayout& layout, bool layout_absent);

struct VisualEdge {
  uint32_t type = 0;  // position of the edge's type in the set's edge_type_table
  uint32_t src = 0;
  uint32_t dst = 0;
};

struct VisualEdgeSet {
  std::vector<VisualEdge> edges;
  std::vector<std::string> edge_type_table;  // types with at least one edge, in vocabulary order
};

using IndexOf = FlatIdMap<uint32_t>;

// The live edges of one type, in the order get_edges_by_type lists them:
// for a snapshot where its segments keep them (no copy of the records is
// made), for another store copied. Immutable; any thread may read it.
class EdgeList {
 public:
  EdgeList() = default;
  explicit EdgeList(std::vector<graph::EngineEdge> edges) : edges_(std::move(edges)), copied_(true) {}
  explicit EdgeList(SnapshotStore::EdgeRows rows) : rows_(std::move(rows)) {}

  size_t size() const { return copied_ ? edges_.size() : rows_.rows.size(); }
  u128 src(size_t i) const { return copied_ ? edges_[i].src : segment(i).src_at(row(i)); }
  u128 dst(size_t i) const { return copied_ ? edges_[i].dst : segment(i).dst_at(row(i)); }
  // Empty when the edge has none.
  std::string_view metadata(size_t i) const {
    if (!copied_) return segment(i).metadata_at(row(i));
    return edges_[i].metadata ? std::string_view(*edges_[i].metadata) : std::string_view();
  }
  std::string_view type(size_t i) const {
    if (!copied_) return segment(i).edge_type_at(row(i));
    return edges_[i].edge_type ? std::string_view(*edges_[i].edge_type) : std::string_view("UNKNOWN");
  }

 private:
  static constexpr uint64_t kRowMask = (uint64_t{1} << SnapshotStore::EdgeRows::kRowBits) - 1;
  const storage::EdgeSegment& segment(size_t i) const {
    return *rows_.segments[rows_.rows[i] >> SnapshotStore::EdgeRows::kRowBits];
  }
  uint64_t row(size_t i) const { return rows_.rows[i] & kRowMask; }

  std::vector<graph::EngineEdge> edges_;
  SnapshotStore::EdgeRows rows_;
  bool copied_ = false;
};

// The edges of one type as one build reads them: each type is read from the
// store at most once, on a thread of its own as soon as a step announces
// that it will need it, so that the reads of a build overlap, and steps
// that need the same type (CONTAINS: parents, the layout's regions, the
// visual edges) share one read. A step that is the last to need a type
// takes the edges out, which frees them. Thread-safe.
class EdgeReads {
 public:
  using Edges = std::shared_ptr<const EdgeList>;

  explicit EdgeReads(const graph::GraphStore& store) : store_(store) {}
  EdgeReads(const EdgeReads&) = delete;
  EdgeReads& operator=(const EdgeReads&) = delete;
  // Waits for the reads still running.
  ~EdgeReads();

  // Starts reading `type` unless it is read already.
  void prefetch(std::string_view type);
  // The edges of `type` (read now when nobody started the read).
  GraphResult<Edges> get(std::string_view type);
  // The same, and this holder forgets them (a later get reads them again).
  GraphResult<Edges> take(std::string_view type);

 private:
  struct Read {
    Edges edges;
    std::optional<GraphError> error;
  };
  std::shared_future<Read> start(std::string_view type);
  static GraphResult<Edges> result_of(const Read& read);

  const graph::GraphStore& store_;
  std::mutex mutex_;
  std::map<std::string, std::shared_future<Read>, std::less<>> reads_;
};

// The edges of the selected visual types (all 15 without edge_types; those
// of the vocabulary that edge_types lists otherwise) whose two ends map to
// two different indexes through index_of, each (source, destination, type)
// once, type by type in vocabulary order and in store order within a type.
GraphResult<VisualEdgeSet> collect_visual_edges(const graph::GraphStore& store, const IndexOf& index_of,
                                                const std::optional<std::vector<std::string>>& edge_types);
// The same through a build's shared reads; the edges of each type are taken
// out of `reads` as they are used.
GraphResult<VisualEdgeSet> collect_visual_edges(EdgeReads& reads, const IndexOf& index_of,
                                                const std::optional<std::vector<std::string>>& edge_types);

// Whether the visual edges of a request read edges of `type`.
bool selects_visual_type(std::string_view type, const std::optional<std::vector<std::string>>& edge_types);

// Appends {"d":dst,"s":src,"t":type,"type":"edge"} (no line end).
void emit_edge_line(std::string& out, const VisualEdge& edge);

// The directory of a file path as the views group nodes: the text before the
// last "/" (empty when that is the first character), the whole path when it
// holds none.
std::string_view node_directory(std::string_view file);

}  // namespace quor::http
