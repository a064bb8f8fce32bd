/*
 * Turns a finished placement into graph nodes and edges and puts them in place of the previous
 * ones through the client. The payload is assembled without the client: the per-file cap is
 * applied first, the overflow it reports goes into the region metadata, and the leaves it keeps
 * drive both the position and the member edges. Region ids are derived anew from depth and path
 * wherever an edge needs one, so nodes and edges agree only while that derivation stays
 * deterministic. Committing then runs in a fixed order: build, delete old edges, delete old
 * regions, log, send.
 */
#include "layout/commit.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "layout/fatal.h"
#include "layout/loader.h"

namespace tessary::layout::commit {

namespace {

constexpr std::string_view kTarget = "tessary_orchestrator::layout::commit";
constexpr std::string_view kNoSemanticIds =
    "commit_layout: input lacks semantic IDs (synthetic mode?). Only QUOR-loaded layouts can be committed.";

// Display name of a region: "/" for the folder without a parent, else the last path segment, so
// "src/ui" gives "ui" and "src" stays "src".
std::string region_name(const tree::Folder& folder) {
  if (!folder.parent) return "/";
  const size_t slash = folder.path.rfind('/');
  return slash == std::string::npos ? folder.path : folder.path.substr(slash + 1);
}

// Doubled braces are fmt escapes for literal ones; the result is {"_source":"layout-pack"}, shared
// by both kinds of CONTAINS edge.
std::string contains_metadata() { return fmt::format("{{\"_source\":{}}}", json_quote(kSourceTag)); }

// Missing degrees count as 0, so without a degree table all leaves tie and the cap order falls
// through to the names.
uint32_t degree_of(const LayoutInput& input, uint32_t leaf) {
  if (!input.degrees || leaf >= input.degrees->size()) return 0;
  return (*input.degrees)[leaf];
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // The unsigned copy keeps bytes from 128 up out of the control range where char is signed;
    // UTF-8 sequences thus pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 32) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string percent_encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    switch (c) {
      // '%' is encoded too, so a path that already contains "%2F" becomes "%252F" and cannot
      // collide with an encoded slash.
      case ' ': case '#': case '%': case '/': case ':': case '?':
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Since ':' is encoded in the path, the "::" separators stay unambiguous. Depth 2 with path "src/a
// b" gives "REGION::2::src%2Fa%20b".
std::string region_id(const tree::Folder& folder) {
  return fmt::format("REGION::{}::{}", folder.depth, percent_encode_path(folder.path));
}

std::string utc_timestamp(std::time_t seconds) {
  if (seconds < 0) seconds = 0;
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets: 86400 seconds yields year 70,
  // month 0, day 2, printed as 1970-01-02T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string now_utc_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_timestamp(static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

std::string_view short_name(std::string_view semantic_id) {
  const size_t arrow = semantic_id.rfind("->");
  return arrow == std::string_view::npos ? semantic_id : semantic_id.substr(arrow + 2);
}

// Strict weak ordering for std::sort, best connected first. The full id breaks ties between equal
// short names, so the leaves kept do not depend on the initial order unless two ids are identical.
// Semantic ids must be present and cover x and y.
bool compare_symbols(const LayoutInput& input, uint32_t x, uint32_t y) {
  const uint32_t dx = degree_of(input, x);
  const uint32_t dy = degree_of(input, y);
  if (dx != dy) return dx > dy;
  const std::string& ix = (*input.semantic_ids)[x];
  const std::string& iy = (*input.semantic_ids)[y];
  const int by_name = short_name(ix).compare(short_name(iy));
  if (by_name != 0) return by_name < 0;
  return ix < iy;
}

// Splits the leaves into kept and dropped by grouping them per file path and ranking only the
// groups above the cap. Without semantic ids it returns an empty selection, and the edge builders
// report the error.
Selection select_placeable(const LayoutInput& input, uint64_t hard_cap) {
  Selection selection;
  if (!input.semantic_ids) return selection;
  const size_t n = input.leaf_count;
  // The test for n > 0 keeps n - 1 from wrapping around; checking the last index covers the whole
  // loop below.
  if (n > 0) check_index(n - 1, input.paths.size(), "select_placeable: leaf path");
  // The keys are views into input.paths, so they cost no copies and are valid only while the input
  // lives.
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_file;
  for (uint32_t leaf = 0; leaf < n; ++leaf) by_file[input.paths[leaf]].push_back(leaf);
  std::vector<uint8_t> dropped(n, 0);
  for (auto& [file, leaves] : by_file) {
    if (leaves.size() <= hard_cap) continue;
    std::sort(leaves.begin(), leaves.end(), [&](uint32_t x, uint32_t y) { return compare_symbols(input, x, y); });
    // Ranks from hard_cap on are dropped: five leaves under a cap of 3 lose ranks 3 and 4 and
    // record Overflow{2, 3}. A cap of 0 drops every leaf.
    for (size_t k = hard_cap; k < leaves.size(); ++k) dropped[leaves[k]] = 1;
    selection.overflow.emplace(std::string(file), Overflow{leaves.size() - hard_cap, hard_cap});
  }
  // Walking leaf indexes rather than the groups gives ascending output, whatever the hash map's
  // iteration order or the sorting above.
  for (uint32_t leaf = 0; leaf < n; ++leaf) {
    if (!dropped[leaf]) selection.kept.push_back(leaf);
  }
  return selection;
}

std::pair<std::vector<quor::WireNode>, std::vector<quor::WireEdge>> region_nodes(const LayoutInput& input,
                                                                                 const OverflowMap& overflow) {
  const auto& folders = input.tree.folders;
  std::vector<std::string> ids;
  ids.reserve(folders.size());
  // Ids for all folders are made first because the edges below refer to children by index.
  for (const tree::Folder& folder : folders) ids.push_back(region_id(folder));

  std::vector<quor::WireNode> nodes;
  nodes.reserve(folders.size());
  for (size_t f = 0; f < folders.size(); ++f) {
    const tree::Folder& folder = folders[f];
    const std::string name = region_name(folder);
    // A folder that directly holds leaves is labelled a file; one without members is a plain
    // folder.
    const bool is_file = !folder.members.empty();
    std::string metadata = fmt::format("{{\"_source\":{},\"depth\":{},\"path\":{},\"kind\":{},\"name\":{}",
                                       json_quote(kSourceTag), folder.depth, json_quote(folder.path),
                                       json_quote(is_file ? "file" : "folder"), json_quote(name));
    if (is_file) {
      // Matches only if the folder's path is spelled exactly like the leaf path under which the
      // cap recorded its overflow.
      if (auto it = overflow.find(folder.path); it != overflow.end()) {
        metadata += fmt::format(",\"overflow_skipped\":{},\"hard_cap\":{}", it->second.overflow_skipped,
                                it->second.hard_cap);
      }
    }
    metadata += "}";
    quor::WireNode node;
    node.id = ids[f];
    node.node_type = "REGION";
    node.name = name;
    node.file = fmt::format("<virtual>/{}/{}", kSourceTag, folder.path);
    node.exported = false;
    node.metadata = std::move(metadata);
    nodes.push_back(std::move(node));
  }

  std::vector<quor::WireEdge> edges;
  const std::string metadata = contains_metadata();
  for (size_t f = 0; f < folders.size(); ++f) {
    for (uint32_t child : folders[f].children) {
      check_index(child, folders.size(), "region_nodes: child folder");
      edges.push_back(quor::WireEdge{ids[f], ids[child], "CONTAINS", metadata});
    }
  }
  return {std::move(nodes), std::move(edges)};
}

common::Result<std::vector<quor::WireEdge>, support::Error> position_edges(const LayoutInput& input,
                                                                           std::span<const HexCoord> coords,
                                                                           std::span<const uint32_t> kept,
                                                                           std::string_view timestamp) {
  if (!input.semantic_ids) return common::fail(support::Error(std::string(kNoSemanticIds)));
  const auto& ids = *input.semantic_ids;
  // Coordinates cover all leaves, dropped ones included, so the count is compared with the ids and
  // not with kept.
  if (coords.size() != ids.size()) {
    return common::fail(support::Error(
        fmt::format("commit_layout: coord count {} != semantic ID count {} (runner produced misaligned output)",
                    coords.size(), ids.size())));
  }
  std::vector<quor::WireEdge> edges;
  edges.reserve(kept.size());
  const std::string source = json_quote(kSourceTag);
  const std::string committed_at = json_quote(timestamp);
  for (uint32_t leaf : kept) {
    check_index(leaf, ids.size(), "position_edges: leaf");
    // Indexed by leaf number, not by position in kept: with kept {0, 2} the cells read are
    // coords[0] and coords[2].
    const HexCoord cell = coords[leaf];
    // Cell (3, -1) becomes the target "HEX::3,-1"; the metadata repeats q and r as numbers.
    edges.push_back(quor::WireEdge{
        ids[leaf], fmt::format("HEX::{},{}", cell.q, cell.r), "LAYOUT_POSITION",
        fmt::format("{{\"_source\":{},\"q\":{},\"r\":{},\"committed_at\":{}}}", source, cell.q, cell.r,
                    committed_at)});
  }
  return edges;
}

common::Result<std::vector<quor::WireEdge>, support::Error> region_member_edges(const LayoutInput& input,
                                                                                std::span<const uint32_t> kept) {
  if (!input.semantic_ids) return common::fail(support::Error(std::string(kNoSemanticIds)));
  const auto& ids = *input.semantic_ids;
  const std::vector<uint32_t> folder_of = input.tree.leaf_folder_index(input.leaf_count);
  const std::string metadata = contains_metadata();
  std::vector<quor::WireEdge> edges;
  edges.reserve(kept.size());
  for (uint32_t leaf : kept) {
    check_index(leaf, folder_of.size(), "region_member_edges: leaf");
    check_index(leaf, ids.size(), "region_member_edges: leaf id");
    // A leaf outside any folder gets no CONTAINS edge, though position_edges still places it, so
    // the two edge counts can differ.
    if (folder_of[leaf] == tree::kNoFolder) continue;
    edges.push_back(
        quor::WireEdge{region_id(input.tree.folders[folder_of[leaf]]), ids[leaf], "CONTAINS", metadata});
  }
  return edges;
}

// Makes no client calls and takes the timestamp as an argument, so all position edges of one
// commit carry the same time. Missing ids or misaligned coordinates surface from position_edges.
common::Result<LayoutPayload, support::Error> build_payload(const LayoutInput& input,
                                                            std::span<const HexCoord> coords, uint64_t hard_cap,
                                                            std::string_view timestamp) {
  Selection selection = select_placeable(input, hard_cap);
  auto [nodes, subregion_edges] = region_nodes(input, selection.overflow);
  TRY_ASSIGN(std::vector<quor::WireEdge> positions, position_edges(input, coords, selection.kept, timestamp));
  TRY_ASSIGN(std::vector<quor::WireEdge> members, region_member_edges(input, selection.kept));

  LayoutPayload payload;
  // Counts are read before the vectors are moved from. With 2 subregion, 4 member and 5 position
  // edges, contains_edges is 6 and the payload holds 11 edges.
  payload.layout_position_edges = positions.size();
  payload.region_nodes = nodes.size();
  payload.contains_edges = subregion_edges.size() + members.size();
  payload.nodes = std::move(nodes);
  payload.edges = std::move(subregion_edges);
  payload.edges.reserve(payload.edges.size() + members.size() + positions.size());
  std::move(members.begin(), members.end(), std::back_inserter(payload.edges));
  std::move(positions.begin(), positions.end(), std::back_inserter(payload.edges));
  payload.overflow = std::move(selection.overflow);
  return payload;
}

common::Result<LayoutPayload, support::Error> commit_layout(quor::QuorClient& client, const LayoutInput& input,
                                                            std::span<const HexCoord> coords, uint64_t hard_cap,
                                                            const config::LogSink& log) {
  if (input.leaf_count == 0) {
    return common::fail(
        support::Error("commit_layout: no placeable symbols loaded from QUOR — run `tessary analyze` first"));
  }
  // The payload is built before the earlier layout is deleted: an input
  // that cannot be committed must not leave the graph without any layout.
  TRY_ASSIGN(LayoutPayload payload, build_payload(input, coords, hard_cap, now_utc_timestamp()));

  auto deleted_edges = client.delete_edges_by_type_and_source("LAYOUT_POSITION", kSourceTag);
  if (!deleted_edges.ok()) {
    return common::fail(loader::client_error(deleted_edges.error()).context("Failed to delete prior LAYOUT_POSITION edges"));
  }
  // CONTAINS edges have no deletion call of their own: they start at REGION nodes, and this result
  // also counts outgoing edges.
  auto deleted_regions = client.delete_nodes_by_type_and_source("REGION", kSourceTag);
  if (!deleted_regions.ok()) {
    return common::fail(loader::client_error(deleted_regions.error()).context("Failed to delete prior REGION nodes"));
  }
  log(config::LogEvent{config::LogLevel::kInfo,
                       std::string(kTarget),
                       "layout-pack: delete pre-pass complete",
                       {{"deleted_edges", fmt::to_string(*deleted_edges)},
                        {"deleted_regions", fmt::to_string(deleted_regions->nodes)},
                        {"deleted_region_outgoing", fmt::to_string(deleted_regions->outgoing_edges)}}});

  // The payload is passed without moving it, since it is returned to the caller afterwards.
  auto committed = client.commit_batch({}, payload.nodes, payload.edges, false);
  if (!committed.ok()) {
    return common::fail(
        loader::client_error(committed.error()).context("Failed to commit LAYOUT_POSITION / REGION / CONTAINS payload"));
  }
  return payload;
}

}  // namespace tessary::layout::commit
