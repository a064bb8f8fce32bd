// The commit of a code map to the graph: it replaces the previous layout's
// facts of the source "layout-pack" (LAYOUT_POSITION edges and REGION
// nodes) with one REGION node per folder, CONTAINS edges from each region
// to its subregions and to its placed symbols, and one LAYOUT_POSITION edge
// per placed symbol to the cell id "HEX::{q},{r}". At most `hard_cap`
// symbols per file are placed (the best connected first).
//
// Ids, types, metadata keys and value forms are read back by the server's
// reader of committed layouts: they are a wire contract.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/log_event.h"
#include "layout/input.h"
#include "layout/state.h"
#include "quor/client.h"
#include "support/error.h"

namespace tessary::layout::commit {

inline constexpr std::string_view kSourceTag = "layout-pack";

struct Overflow {
  // Leaves of the file that were dropped.
  uint64_t overflow_skipped = 0;
  uint64_t hard_cap = 0;
  bool operator==(const Overflow&) const = default;
};

// File path → what the cap dropped; only files over the cap.
using OverflowMap = std::map<std::string, Overflow>;

struct LayoutPayload {
  std::vector<quor::WireNode> nodes;
  // Region-to-subregion, then region-to-symbol, then position edges.
  std::vector<quor::WireEdge> edges;
  OverflowMap overflow;
  uint64_t layout_position_edges = 0;
  uint64_t region_nodes = 0;
  uint64_t contains_edges = 0;
};

struct Selection {
  // Leaves kept under the cap, ascending.
  std::vector<uint32_t> kept;
  OverflowMap overflow;
};

// Deletes the earlier facts and commits the new payload. Fails before
// sending anything on an input without leaves, without semantic ids or
// with a coordinate count that differs from it, so a layout that cannot be
// committed never removes the one in the graph; a failed deletion or
// commit is returned wrapped in the step's message.
common::Result<LayoutPayload, support::Error> commit_layout(quor::QuorClient& client, const LayoutInput& input,
                                                            std::span<const HexCoord> coords, uint64_t hard_cap,
                                                            const config::LogSink& log = config::default_log_sink());

common::Result<LayoutPayload, support::Error> build_payload(const LayoutInput& input,
                                                            std::span<const HexCoord> coords, uint64_t hard_cap,
                                                            std::string_view timestamp);
Selection select_placeable(const LayoutInput& input, uint64_t hard_cap);
// The REGION nodes and the region-to-subregion edges.
std::pair<std::vector<quor::WireNode>, std::vector<quor::WireEdge>> region_nodes(const LayoutInput& input,
                                                                                 const OverflowMap& overflow);
common::Result<std::vector<quor::WireEdge>, support::Error> position_edges(const LayoutInput& input,
                                                                           std::span<const HexCoord> coords,
                                                                           std::span<const uint32_t> kept,
                                                                           std::string_view timestamp);
common::Result<std::vector<quor::WireEdge>, support::Error> region_member_edges(const LayoutInput& input,
                                                                                std::span<const uint32_t> kept);

// "REGION::{depth}::{percent-encoded path}".
std::string region_id(const tree::Folder& folder);
// The metadata string form: quotes, \" \\ \t \n \r, \u00xx below 32.
std::string json_quote(std::string_view text);
// Space # % / : ? as %20 %23 %25 %2F %3A %3F; all else unchanged.
std::string percent_encode_path(std::string_view path);
// YYYY-MM-DDTHH:MM:SSZ of seconds since 1970 (earlier times give 1970).
std::string utc_timestamp(std::time_t seconds);
std::string now_utc_timestamp();
// The text after the last "->", or the whole id.
std::string_view short_name(std::string_view semantic_id);
// Cap order: larger degree, then short name, then semantic id.
bool compare_symbols(const LayoutInput& input, uint32_t x, uint32_t y);

}  // namespace tessary::layout::commit
