/*
 * Turns query replies into leaves, a folder tree and weighted links. load_layout_input gathers all
 * replies first and passes them to build_layout_input, which does no queries itself. That function
 * numbers the accepted nodes, maps contained ids to their containers, resolves link rows to leaf
 * pairs, and finally weights each pair. Ids are matched by their 128-bit node_key throughout, and
 * a leaf's number is its position in the path, id, key and degree lists alike. The passes must run
 * in this order, as each one reads the indexes or counts completed by those before it.
 */
#include "layout/loader.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "blake3_hash.h"
#include "layout/fatal.h"

namespace tessary::layout::loader {

namespace {

constexpr std::string_view kTarget = "tessary_orchestrator::layout::loader";
// Matched against the node id, not its file path. A node skipped for its prefix is not in the node
// index, so a link row can use it only as a source, through its container.
constexpr std::array<std::string_view, 4> kVirtualPrefixes = {"HEX::", "REGION::", "HASKELL_GLOBAL::", "GLOBAL::"};

using config::LogEvent;
using config::LogLevel;
using common::u128;

void emit(const config::LogSink& log, LogLevel level, std::string message,
          std::vector<std::pair<std::string, std::string>> fields) {
  log(LogEvent{level, std::string(kTarget), std::move(message), std::move(fields)});
}

// The string bound to `name` in a row, or nullptr.
const std::string* text_binding(const quor::DatalogResult& row, const std::string& name) {
  // A missing name and a value that is not a string give the same nullptr, so callers need one
  // test. The pointer refers into the row and is valid only as long as the row is.
  auto it = row.bindings.find(name);
  if (it == row.bindings.end() || !it->second.is_string()) return nullptr;
  return it->second.get_ptr<const std::string*>();
}

std::string bindings_text(const quor::DatalogResult& row) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : row.bindings) object[name] = value;
  return object.dump();
}

// Stays at the maximum instead of wrapping to 0, which would make the most connected leaf look
// unconnected when links are weighted.
uint32_t saturating_increment(uint32_t v) { return v == 0xFFFFFFFFu ? v : v + 1; }

// Accepted links of one link type, split by whether the source was a leaf itself or was replaced
// by its container.
struct TypeSplit {
  uint64_t direct = 0;
  uint64_t lifted = 0;
};

}  // namespace

u128 node_key(std::string_view id) {
  const blake3::Digest digest = blake3::hash(id);
  return common::u128_from_le(digest.data());
}

std::string link_program(std::string_view link_type) {
  return fmt::format("lift(Src, Dst) :- edge(Src, Dst, \"{}\").", link_type);
}

support::Error client_error(const quor::ClientError& error) {
  support::Error out(error.message());
  if (auto cause = error.cause()) out.causes.push_back(std::move(*cause));
  return out;
}

std::vector<tree::LeafRef> collect_leaf_refs(std::span<const std::string> paths, std::span<const std::string> ids,
                                             size_t start, size_t end) {
  std::vector<tree::LeafRef> refs;
  // An end before start yields an empty list; without the test the unsigned subtraction would wrap
  // to a huge reserve.
  refs.reserve(end > start ? end - start : 0);
  for (size_t leaf = start; leaf < end; ++leaf) {
    check_index(leaf, paths.size(), "collect_leaf_refs: leaf path");
    check_index(leaf, ids.size(), "collect_leaf_refs: leaf id");
    refs.push_back(tree::LeafRef{paths[leaf], static_cast<uint32_t>(leaf), ids[leaf]});
  }
  return refs;
}

LayoutInput build_layout_input(std::span<const TypedNodes> node_lists, std::span<const TypedRows> link_rows,
                               std::span<const quor::DatalogResult> contains_rows, const config::LogSink& log) {
  LayoutInput input;
  std::vector<std::string> ids;
  std::vector<u128> keys;
  size_t node_total = 0;
  // An upper bound on the leaves, since skipped and duplicate nodes are counted too; it spares the
  // index from rehashing.
  for (const TypedNodes& list : node_lists) node_total += list.nodes.size();
  std::unordered_map<u128, uint32_t, common::U128Hash> node_index;
  node_index.reserve(node_total);

  for (const TypedNodes& list : node_lists) {
    for (const quor::WireNode& node : list.nodes) {
      if (!node.file) {
        emit(log, LogLevel::kWarn, "placeable node missing file field — skipping",
             {{"node_id", node.id}, {"node_type", std::string(list.type)}});
        continue;
      }
      const std::string& file = *node.file;
      if (file.empty() || file.back() == '/') {
        emit(log, LogLevel::kDebug, "skipping node with empty or directory-sentinel file path",
             {{"node_id", node.id}, {"file", file}});
        continue;
      }
      const bool is_virtual = std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                                          [&](std::string_view prefix) { return node.id.starts_with(prefix); });
      if (is_virtual) {
        emit(log, LogLevel::kDebug, "skipping node with virtual semantic-id prefix", {{"node_id", node.id}});
        continue;
      }
      const u128 key = node_key(node.id);
      // The stored value is the position the node is about to take in the three lists below. This
      // insert has to come after the other skips, or the index would hold numbers for nodes that
      // never became leaves.
      if (!node_index.try_emplace(key, static_cast<uint32_t>(input.paths.size())).second) {
        emit(log, LogLevel::kWarn, "duplicate QUOR id across placeable types — keeping first", {{"node_id", node.id}});
        continue;
      }
      input.paths.push_back(file);
      ids.push_back(node.id);
      keys.push_back(key);
    }
  }
  input.leaf_count = input.paths.size();
  // The refs borrow strings from both lists, so they are made only once the lists have stopped
  // growing, and the tree is built before ids is moved out at the end.
  const std::vector<tree::LeafRef> refs = collect_leaf_refs(input.paths, ids, 0, input.leaf_count);
  input.tree = tree::FolderTree::from_leaves(refs, log);

  auto leaf_of = [&](u128 key) -> const uint32_t* {
    auto it = node_index.find(key);
    return it == node_index.end() ? nullptr : &it->second;
  };

  // Parent index: a CONTAINS child's placeable container (one level only).
  std::unordered_map<u128, uint32_t, common::U128Hash> parent_index;
  uint64_t parent_collisions = 0;
  if (!contains_rows.empty()) {
    parent_index.reserve(contains_rows.size());
    for (const quor::DatalogResult& row : contains_rows) {
      if (row.bindings.empty()) continue;
      const std::string* src = text_binding(row, "Src");
      const std::string* dst = text_binding(row, "Dst");
      if (src == nullptr || dst == nullptr || node_index.empty()) continue;
      const uint32_t* container = leaf_of(node_key(*src));
      if (container == nullptr) continue;
      // The first row naming a child decides its container. Later rows for that child only raise
      // the counter, even if they name the same container.
      if (!parent_index.try_emplace(node_key(*dst), *container).second) ++parent_collisions;
    }
  }

  // Link pass.
  std::vector<uint32_t> degrees(input.leaf_count, 0);
  std::unordered_set<u128, common::U128Hash> accepted;
  std::unordered_map<uint64_t, uint32_t> pair_count;
  // Pairs in the order first seen, so the order of the edges does not depend on the hash map's
  // iteration order.
  std::vector<uint64_t> pair_order;
  std::vector<TypeSplit> splits(link_rows.size());
  uint64_t direct = 0;
  uint64_t lifted = 0;
  uint64_t self_loops = 0;
  uint64_t unreachable = 0;
  for (size_t t = 0; t < link_rows.size(); ++t) {
    const TypedRows& list = link_rows[t];
    for (const quor::DatalogResult& row : list.rows) {
      const std::string* src = row.bindings.empty() ? nullptr : text_binding(row, "Src");
      if (src == nullptr) {
        emit(log, LogLevel::kWarn, "edge row has no Src binding — skipping",
             {{"edge_type", std::string(list.type)}, {"bindings", bindings_text(row)}});
        continue;
      }
      const std::string* dst = text_binding(row, "Dst");
      if (dst == nullptr) {
        emit(log, LogLevel::kWarn, "edge row has no Dst binding — skipping",
             {{"edge_type", std::string(list.type)}, {"bindings", bindings_text(row)}});
        continue;
      }
      const u128 src_key = node_key(*src);
      const u128 dst_key = node_key(*dst);
      if (node_index.empty()) continue;
      const uint32_t* to = leaf_of(dst_key);
      // Only sources are lifted to a container; a row whose target is not a leaf is dropped here
      // without being counted.
      if (to == nullptr) continue;
      uint32_t from = 0;
      bool is_lifted = false;
      // A source that is a leaf stands for itself even if it also has a container; the parent
      // index is only the fallback.
      if (const uint32_t* leaf = leaf_of(src_key)) {
        from = *leaf;
      } else if (auto parent = parent_index.find(src_key); parent != parent_index.end()) {
        from = parent->second;
        is_lifted = true;
      } else {
        ++unreachable;
        continue;
      }
      // Happens when a lifted source links to its own container, and also when a leaf links
      // directly to itself.
      if (from == *to) {
        ++self_loops;
        continue;
      }
      // Packs the link type into bits 0 to 7, the target into 8 to 39 and the source into 40 to
      // 71, so the type index must stay below 256. Two children lifted to one container that link
      // to the same target with the same type therefore count once, while another type or the
      // reverse direction counts separately.
      const u128 triple = (static_cast<u128>(from) << 40) | (static_cast<u128>(*to) << 8) | static_cast<u128>(t);
      if (!accepted.insert(triple).second) continue;
      // Raised once per accepted triple at both ends, so a degree counts links by type and
      // direction, not distinct neighbours.
      degrees[from] = saturating_increment(degrees[from]);
      degrees[*to] = saturating_increment(degrees[*to]);
      // The smaller leaf goes in the upper half, so 7 to 3 and 3 to 7 both become (3 << 32) | 7
      // and share one count.
      const uint64_t pair = (static_cast<uint64_t>(std::min(from, *to)) << 32) | std::max(from, *to);
      auto [count, fresh] = pair_count.try_emplace(pair, 0);
      if (fresh) pair_order.push_back(pair);
      ++count->second;
      if (is_lifted) {
        ++lifted;
        ++splits[t].lifted;
      } else {
        ++direct;
        ++splits[t].direct;
      }
    }
  }

  input.edges.reserve(pair_order.size());
  for (uint64_t pair : pair_order) {
    const auto a = static_cast<uint32_t>(pair >> 32);
    const auto b = static_cast<uint32_t>(pair);
    // The busier end sets the scale, which weakens the links of heavily connected leaves. With a
    // pair count of 2 and degrees 4 and 16, d is 16, the scale is 1/4 and the weight 0.5.
    const float d = static_cast<float>(std::max(degrees[a], degrees[b]));
    const float scale = 1.0f / std::max(std::sqrt(d), 1.0f);
    input.edges.push_back(LayoutEdge{a, b, static_cast<float>(pair_count[pair]) * scale});
  }

  // The total counts accepted triples, so it can exceed the number of edges, which holds one entry
  // per pair.
  emit(log, LogLevel::kInfo,
       fmt::format("layout loader: collected {} edges ({} direct + {} lifted via CONTAINS-parent)", direct + lifted,
                   direct, lifted),
       {{"total", fmt::to_string(direct + lifted)},
        {"direct", fmt::to_string(direct)},
        {"lifted", fmt::to_string(lifted)},
        {"self_loop_after_lift", fmt::to_string(self_loops)},
        {"dropped_unreachable", fmt::to_string(unreachable)},
        {"parent_collisions", fmt::to_string(parent_collisions)},
        {"parent_index_size", fmt::to_string(parent_index.size())}});
  for (size_t t = 0; t < link_rows.size(); ++t) {
    const TypeSplit& split = splits[t];
    if (split.direct + split.lifted == 0) continue;
    emit(log, LogLevel::kDebug, "layout loader per-type edge split",
         {{"edge_type", std::string(link_rows[t].type)},
          {"direct", fmt::to_string(split.direct)},
          {"lifted", fmt::to_string(split.lifted)},
          {"total", fmt::to_string(split.direct + split.lifted)}});
  }

  // Moved last, because the tree and the weights above still read these lists.
  input.semantic_ids = std::move(ids);
  input.quor_ids = std::move(keys);
  input.degrees = std::move(degrees);
  return input;
}

common::Result<LayoutInput, support::Error> load_layout_input(quor::QuorClient& client,
                                                                 const config::LogSink& log) {
  std::vector<TypedNodes> node_lists;
  node_lists.reserve(kPlaceableTypes.size());
  for (std::string_view type : kPlaceableTypes) {
    auto nodes = client.query_nodes(type);
    if (!nodes.ok()) return common::fail(client_error(nodes.error()).context(fmt::format("Failed to query {} nodes", type)));
    // The type is a view of a constant in the header's list, so it stays valid after the loop.
    node_lists.push_back(TypedNodes{type, std::move(*nodes)});
  }
  std::vector<TypedRows> link_rows;
  link_rows.reserve(kLinkTypes.size());
  for (std::string_view type : kLinkTypes) {
    auto rows = client.execute_datalog(link_program(type));
    if (!rows.ok()) return common::fail(client_error(rows.error()).context(fmt::format("Failed to query {} edges", type)));
    link_rows.push_back(TypedRows{type, std::move(*rows)});
  }
  auto contains = client.execute_datalog(kContainsProgram);
  if (!contains.ok()) return common::fail(client_error(contains.error()).context("Failed to query CONTAINS edges"));
  // Reached only when every query has succeeded, so a failed one never leads to a partial graph.
  return build_layout_input(node_lists, link_rows, *contains, log);
}

}  // namespace tessary::layout::loader
