// The persisted-layout reader: the committed code map of the default
// database (LAYOUT_POSITION edges, REGION nodes and CONTAINS edges of the
// source "layout-pack") read back, checked and kept for the HTTP views.
//
// The reader depends only on the stored facts: their metadata is searched as
// text (the layout commit writes compact JSON with a fixed key order), never
// parsed as a whole. Bad facts are skipped and counted; a containment cycle
// under a top-level region refuses the layout as a whole, which then reads
// as empty. The result is kept per version of the database (VersionedSlot),
// so a layout committed while the server runs shows on the next read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "graph/graph_store.h"
#include "http/file_to_nodes.h"
#include "http/flat_id_map.h"
#include "http/versioned_slot.h"

namespace quor::http {

// An axial hex cell.
struct HexCell {
  int32_t q = 0;
  int32_t r = 0;
  bool operator==(const HexCell&) const = default;
};

struct LayoutRegion {
  u128 id = 0;
  std::string path;
  std::string kind;  // "file" or "folder"
  std::string name;  // empty when the node has none
  int32_t depth = 0;
  bool operator==(const LayoutRegion&) const = default;
};

struct LayoutMeta {
  std::string committed_at;  // of the first accepted position edge that has one; may be empty
  uint64_t symbol_count = 0;
  bool operator==(const LayoutMeta&) const = default;
};

struct FileOverflow {
  int64_t skipped = 0;  // always above 0
  int64_t cap = 0;      // never negative
  bool operator==(const FileOverflow&) const = default;
};

using U128Map = std::unordered_map<u128, std::vector<u128>, common::U128Hash>;

struct PersistedLayout {
  std::vector<LayoutRegion> regions;  // store order, duplicates and rejected nodes left out
  std::optional<LayoutMeta> meta;     // present exactly when positions is not empty
  FlatIdMap<HexCell> positions;
  U128Map contains;  // source -> destinations of the accepted CONTAINS edges, edge order
  std::unordered_map<std::string, FileOverflow> overflow;
};

using LayoutSlot = VersionedSlot<PersistedLayout>;

// The 23 characters that mark a fact written by the layout commit.
inline constexpr std::string_view kLayoutSourceMarker = "\"_source\":\"layout-pack\"";

// The string value of the first member `key` of a metadata text: the text
// right after the first `"key":"`, up to the closing quotation mark, with its
// JSON escapes decoded (so paths holding `"` or `\` read back whole). None
// when the member is missing, the string is not closed or an escape is
// malformed.
std::optional<std::string> json_str_field(std::string_view metadata, std::string_view key);

// The integer value of the first member `key`: the characters after
// `"key":` up to white space, a comma, a closing brace or the end, read as
// a decimal signed 64-bit integer with an optional sign. None for anything
// else (a space after the colon, a quoted number, a fraction, an overflow).
std::optional<int64_t> json_int_field(std::string_view metadata, std::string_view key);

class EdgeReads;

// The layout of the store at `version`, loaded (and kept) when the slot holds
// none for it. The file-to-nodes cache is built first when it is empty,
// except for a caller that hands over the edge reads of its build (and
// builds the cache itself). The
// load writes the warn, ERROR, "loaded" and WARN lines of the layout area.
// Fails only when the store cannot be read.
GraphResult<std::shared_ptr<const PersistedLayout>> load_persisted_layout(LayoutSlot& slot,
                                                                          FileToNodesCache& file_cache,
                                                                          const graph::GraphStore& store,
                                                                          const std::optional<DataVersion>& version,
                                                                          EdgeReads* reads = nullptr);

}  // namespace quor::http
