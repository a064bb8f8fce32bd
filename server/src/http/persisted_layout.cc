/*
 * Rebuilds the committed hex layout from the graph store: cells come from LAYOUT_POSITION edges,
 * regions and file overflow from REGION nodes, and nesting from CONTAINS edges. Positions and
 * containment are read in helpers while the calling thread reads the regions, each step filling
 * its own members of one PersistedLayout. Once all three have finished, the containment is walked,
 * and a region met twice turns the result into an empty layout instead of an error. Metadata is
 * read by text search for single members, not by a full JSON parse, so it has to be compact. The
 * public loader passes all of this to a LayoutSlot as a callback.
 */
#include "http/persisted_layout.h"
#include "http/build_helper.h"

#include <charconv>
#include <chrono>
#include <future>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "http/node_index.h"
#include "http/snapshot_store.h"
#include "http/unicode_space.h"
#include "log/log.h"

namespace quor::http {
namespace {

// The `_source` value a position edge or REGION node must carry to be used; anything else belongs
// to another producer and is passed over.
constexpr std::string_view kLayoutSource = "layout-pack";

// Reads exactly four hex digits at `at`. from_chars stops quietly at the first non-digit, so the
// end pointer is compared too: "12G4" would otherwise pass as 0x12.
std::optional<unsigned> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  const auto r = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  if (r.ec != std::errc() || r.ptr != text.data() + at + 4) return std::nullopt;
  return value;
}

// Appends one code point as one to four UTF-8 bytes. For example 0x20AC takes the three-byte
// branch and gives E2 82 AC. Surrogates must be combined or replaced beforehand, since nothing
// here rejects them.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the JSON string body that starts at text[i] up to its closing
// quotation mark.
std::optional<std::string> decode_string_at(std::string_view text, size_t i) {
  // Bytes other than a quotation mark or backslash are copied unchanged, so UTF-8 in the text
  // survives. A text that ends before the closing mark, a cut-off escape or an unknown one gives
  // nullopt, never a partial string.
  std::string out;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto unit = hex4(text, i);
        if (!unit) return std::nullopt;
        i += 4;
        unsigned cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate needs its low half in a second escape.
          std::optional<unsigned> low;
          if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u') low = hex4(text, i + 2);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The index then skips the six characters of the second escape.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          } else {
            // The index stays where it is, so whatever follows the lone high half, even another
            // escape, is decoded on its own in the next round.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Tallies of position edges that did not contribute a cell, gathered so that one log line can
// report them all. An edge counts as a duplicate only when its cell differs from the one already
// kept.
struct PositionCounters {
  uint64_t missing_meta = 0;
  uint64_t wrong_source = 0;
  uint64_t bad_fields = 0;
  uint64_t duplicates = 0;
  uint64_t total() const { return missing_meta + wrong_source + bad_fields + duplicates; }
};

// Guards the narrowing casts to the 32-bit cell coordinates, which would otherwise wrap silently.
bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// What one position edge says: its cell, or why it is skipped.
struct ParsedPosition {
  enum Kind : uint8_t { Cell, MissingMeta, WrongSource, BadFields } kind = Cell;
  HexCell cell;
};

// The source is checked before the coordinates, so an edge from another producer counts as wrong
// source even if its q or r is unusable. It touches only its argument, which lets the parallel
// loop call it freely.
ParsedPosition parse_position(std::string_view metadata) {
  const std::optional<std::string> source = json_str_field(metadata, "_source");
  if (!source) return {ParsedPosition::MissingMeta, {}};
  if (*source != kLayoutSource) return {ParsedPosition::WrongSource, {}};
  const auto q = json_int_field(metadata, "q");
  const auto r = json_int_field(metadata, "r");
  if (!q || !r || !fits_i32(*q) || !fits_i32(*r)) return {ParsedPosition::BadFields, {}};
  return {ParsedPosition::Cell, HexCell{static_cast<int32_t>(*q), static_cast<int32_t>(*r)}};
}

GraphStatus read_positions(EdgeReads& reads, PersistedLayout& layout, std::optional<std::string>& committed_at) {
  // Taken rather than shared: no later step of this load needs these edges, so the set of reads
  // need not keep them.
  TRY_ASSIGN(const auto edges, reads.take("LAYOUT_POSITION"));
  // The metadata texts are parsed in parallel over slices; the cells are
  // then taken in edge order (the first accepted edge of a node decides).
  std::vector<ParsedPosition> parsed(edges->size());
  // The vector already has its full size and each index writes only its own slot, so the slices
  // need no lock.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, edges->size(), 16384), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) parsed[i] = parse_position(edges->metadata(i));
  });
  PositionCounters n;
  layout.positions.reserve(edges->size());
  for (size_t i = 0; i < edges->size(); ++i) {
    const ParsedPosition& p = parsed[i];
    switch (p.kind) {
      case ParsedPosition::MissingMeta: ++n.missing_meta; continue;
      case ParsedPosition::WrongSource: ++n.wrong_source; continue;
      case ParsedPosition::BadFields: ++n.bad_fields; continue;
      case ParsedPosition::Cell: break;
    }
    // Keeps looking until an accepted edge has the field; edges skipped above never supply it.
    if (!committed_at) committed_at = json_str_field(edges->metadata(i), "committed_at");
    // emplace leaves an existing entry alone. If a node has edges for (1,2) and then (3,4), it
    // stays at (1,2) and one duplicate is counted; a second (1,2) is not counted.
    const auto [it, inserted] = layout.positions.emplace(edges->src(i), p.cell);
    if (!inserted && it->second != p.cell) ++n.duplicates;
  }
  if (n.total() > 0) {
    log::area(fmt::format(
        "[layout] warn: skipped {} missing-meta, {} wrong-source, {} bad-fields, {} duplicates LAYOUT_POSITION edges",
        n.missing_meta, n.wrong_source, n.bad_fields, n.duplicates));
  }
  return {};
}

// Reads the REGION nodes; `seen` receives every id the type query returned.
GraphStatus read_regions(const graph::GraphStore& store, PersistedLayout& layout,
                         std::unordered_set<u128, common::U128Hash>& seen) {
  // Parallel lists: nodes[i] must be the record of ids[i], so both branches have to fill them in
  // the same order.
  std::vector<u128> ids;
  std::vector<std::optional<graph::EngineNode>> nodes;
  if (const auto* snapshot = dynamic_cast<const SnapshotStore*>(&store)) {
    // The records where the type scan finds them, instead of a lookup by id
    // through every segment for each.
    TRY(snapshot->scan_nodes_of_type("REGION", [&](const storage::NodeSegmentHandle& segment, uint64_t i) {
      const u128 id = segment->id_at(i);
      // An id the scan reports again is dropped here, which keeps the first record and stops the
      // region from being listed twice.
      if (seen.insert(id).second) {
        ids.push_back(id);
        nodes.emplace_back(graph::node_from_segment(*segment, i));
      }
      return true;
    }));
  } else {
    TRY_ASSIGN(const auto listed, store.find_by_type("REGION"));
    for (const u128 id : listed)
      if (seen.insert(id).second) ids.push_back(id);
    TRY_ASSIGN(nodes, fetch_nodes(store, ids));
  }
  uint64_t malformed = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!nodes[i]) continue;
    const std::optional<std::string>& metadata = nodes[i]->metadata;
    // A node without metadata or without a source counts as malformed, while one with a different
    // source is skipped silently below.
    const std::optional<std::string> source = metadata ? json_str_field(*metadata, "_source") : std::nullopt;
    if (!source) {
      ++malformed;
      continue;
    }
    if (*source != kLayoutSource) continue;
    const auto depth = json_int_field(*metadata, "depth");
    // The commit never writes a depth beyond 32 bits; such a value is as
    // unusable as a negative one.
    if (!depth || *depth < 0 || *depth > std::numeric_limits<int32_t>::max()) {
      ++malformed;
      continue;
    }
    auto path = json_str_field(*metadata, "path");
    if (!path) {
      ++malformed;
      continue;
    }
    auto kind = json_str_field(*metadata, "kind");
    if (!kind || (*kind != "file" && *kind != "folder")) {
      ++malformed;
      continue;
    }
    std::string name = json_str_field(*metadata, "name").value_or("");
    if (*kind == "file") {
      const auto skipped = json_int_field(*metadata, "overflow_skipped");
      // Only files that really skipped something get an entry. A missing or negative hard_cap
      // becomes 0, and a later region with the same path replaces the earlier entry. This has to
      // happen before path is moved into the region below.
      if (skipped && *skipped > 0) {
        const int64_t cap = std::max<int64_t>(json_int_field(*metadata, "hard_cap").value_or(0), 0);
        layout.overflow[*path] = FileOverflow{*skipped, cap};
      }
    }
    layout.regions.push_back(
        LayoutRegion{ids[i], std::move(*path), std::move(*kind), std::move(name), static_cast<int32_t>(*depth)});
  }
  if (malformed > 0) log::area(fmt::format("[layout] warn: skipped {} malformed REGION nodes", malformed));
  return {};
}

// Uses get, not take, so that other steps sharing these reads can still use the CONTAINS edges.
// The layout's own edges are recognised by a plain substring search, and children keep edge order.
GraphStatus read_containment(EdgeReads& reads, PersistedLayout& layout) {
  TRY_ASSIGN(const auto edges, reads.get("CONTAINS"));
  for (size_t i = 0; i < edges->size(); ++i) {
    if (edges->metadata(i).find(kLayoutSourceMarker) == std::string_view::npos) continue;
    layout.contains[edges->src(i)].push_back(edges->dst(i));
  }
  return {};
}

// Describes a refused walk: `region` is the one met the second time, `path` that of the top-level
// region the walk started from.
struct LayoutLoadRefusal {
  u128 region = 0;
  std::string path;
  std::string text() const {
    return fmt::format("cycle detected in REGION containment at region {} ({})", common::u128_to_decimal(region),
                       path);
  }
};

// Walks the containment tree of every top-level region; a region met twice
// within one walk refuses the layout.
std::optional<LayoutLoadRefusal> find_cycle(const PersistedLayout& layout,
                                            const std::unordered_set<u128, common::U128Hash>& regions) {
  // Shared empty list for regions without children; being static, it outlives every frame that
  // points to it.
  static const std::vector<u128> kNone;
  const auto children_of = [&](u128 id) -> const std::vector<u128>& {
    const auto it = layout.contains.find(id);
    return it == layout.contains.end() ? kNone : it->second;
  };
  // One level of the explicit stack, which replaces recursion so that deep nesting cannot exhaust
  // the call stack. The pointers lead into layout.contains, which must not change during the walk.
  struct Frame {
    const std::vector<u128>* children;
    size_t remaining;  // children are taken from the end
  };
  for (const LayoutRegion& root : layout.regions) {
    if (root.depth != 0) continue;
    // Fresh for each root, so a region below two different roots is accepted. Within one root a
    // second path is enough to refuse: with A over B and C, and both over D, the second arrival at
    // D ends the walk.
    std::unordered_set<u128, common::U128Hash> visited{root.id};
    std::vector<Frame> stack;
    const auto& first = children_of(root.id);
    stack.push_back(Frame{&first, first.size()});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.remaining == 0) {
        stack.pop_back();
        continue;
      }
      const u128 child = (*top.children)[--top.remaining];
      // Contained ids that the REGION query did not return, such as ordinary nodes, are not
      // followed.
      if (!regions.contains(child)) continue;
      if (!visited.insert(child).second) return LayoutLoadRefusal{child, root.path};
      const auto& grand = children_of(child);
      // The push may move the stack's storage and leave `top` dangling, so `top` must not be used
      // after it.
      stack.push_back(Frame{&grand, grand.size()});
    }
  }
  return std::nullopt;
}

GraphResult<PersistedLayout> read_layout(FileToNodesCache& file_cache, const graph::GraphStore& store,
                                         const std::optional<DataVersion>& version, EdgeReads* shared_reads) {
  const auto start = std::chrono::steady_clock::now();
  // A caller that shares its reads builds the file map beside this load.
  if (!shared_reads) TRY(build_file_to_nodes(file_cache, store, version));
  std::optional<EdgeReads> own_reads;
  EdgeReads& reads = shared_reads ? *shared_reads : own_reads.emplace(store);
  // Both reads are started before the region scan so that they overlap with it.
  reads.prefetch("LAYOUT_POSITION");
  reads.prefetch("CONTAINS");
  PersistedLayout layout;
  std::optional<std::string> committed_at;
  std::unordered_set<u128, common::U128Hash> seen;
  // The three kinds of facts fill disjoint parts of the layout: read and
  // parsed side by side.
  auto positions = build_helper([&] { return read_positions(reads, layout, committed_at); });
  auto containment = build_helper([&] { return read_containment(reads, layout); });
  const GraphStatus regions = read_regions(store, layout, seen);
  // The helpers write into locals of this function, so both are waited for before any TRY can
  // return. When several steps fail, the region error is reported first, then positions, then
  // containment.
  const GraphStatus placed = positions.get();
  const GraphStatus contained = containment.get();
  TRY(regions);
  TRY(placed);
  TRY(contained);
  // Needs the finished containment and every REGION id, including malformed ones, so it can run
  // only after the joins. The refusal returns a successful but empty layout without meta.
  if (auto refusal = find_cycle(layout, seen)) {
    log::area(fmt::format("[layout] ERROR: refusing to load layout: {}", refusal->text()));
    return PersistedLayout{};
  }
  if (!layout.positions.empty())
    layout.meta = LayoutMeta{committed_at.value_or(""), static_cast<uint64_t>(layout.positions.size())};
  log::area(fmt::format("[layout] loaded persisted layout: {} positions, {} regions, {} overflow files, {}ms",
                        layout.positions.size(), layout.regions.size(), layout.overflow.size(), elapsed_ms(start)));
  if (layout.positions.empty()) {
    log::area(
        "[layout] WARN: No LAYOUT_POSITION edges. Run `tessary-orchestrator layout --socket <sock> --config <yaml> "
        "--commit` after `tessary analyze`.");
  }
  return layout;
}

}  // namespace

namespace {

// Where the text after the first `"key":` (with `quoted`: `"key":"`)
// begins, or npos. The reader runs over every position edge of a map, so
// the needle is put together without an allocation for the usual short keys.
size_t member_value_at(std::string_view metadata, std::string_view key, bool quoted) {
  // Room for keys of up to 60 characters when quoted and 61 when not; longer ones use the heap
  // string. For key q unquoted the needle is the four bytes `"q":`.
  char small[64];
  std::string large;
  const size_t length = key.size() + (quoted ? 4 : 3);
  char* needle = small;
  if (length > sizeof small) {
    large.resize(length);
    needle = large.data();
  }
  needle[0] = '"';
  std::copy(key.begin(), key.end(), needle + 1);
  needle[key.size() + 1] = '"';
  needle[key.size() + 2] = ':';
  if (quoted) needle[key.size() + 3] = '"';
  // The first match in the text wins, at whatever nesting depth it stands. No space is allowed
  // before the colon, nor, when quoted, between the colon and the opening mark.
  const size_t at = metadata.find(std::string_view(needle, length));
  return at == std::string_view::npos ? at : at + length;
}

}  // namespace

// Returns the decoded value, or nullopt when the member is absent, is not a string or does not
// decode.
std::optional<std::string> json_str_field(std::string_view metadata, std::string_view key) {
  const size_t at = member_value_at(metadata, key, true);
  if (at == std::string_view::npos) return std::nullopt;
  return decode_string_at(metadata, at);
}

// Takes the characters up to a comma, closing brace or space and requires all of them to form one
// integer: `{"q":-12,"r":3}` gives -12 for q. Values such as 12.5, a quoted number, or one beyond
// 64 bits give nullopt, as does a space right after the colon.
std::optional<int64_t> json_int_field(std::string_view metadata, std::string_view key) {
  const size_t begin = member_value_at(metadata, key, false);
  if (begin == std::string_view::npos) return std::nullopt;
  size_t end = begin;
  while (end < metadata.size() && metadata[end] != ',' && metadata[end] != '}' &&
         unicode_space_at(metadata, end) == 0)
    ++end;
  std::string_view token = metadata.substr(begin, end - begin);
  // from_chars does not accept a leading plus, so it is removed first. Without the check for a
  // minus behind it, "+-5" would then be read as -5.
  if (!token.empty() && token.front() == '+') {
    token.remove_prefix(1);
    if (!token.empty() && token.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
  if (token.empty() || r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return value;
}

// Hands the slot the version and a callback that does the read. With `reads` null, that callback
// also builds the file map and uses edge reads of its own; otherwise the caller's reads must
// outlive the call.
GraphResult<std::shared_ptr<const PersistedLayout>> load_persisted_layout(LayoutSlot& slot,
                                                                          FileToNodesCache& file_cache,
                                                                          const graph::GraphStore& store,
                                                                          const std::optional<DataVersion>& version,
                                                                          EdgeReads* reads) {
  return slot.get_or_make(version, [&] { return read_layout(file_cache, store, version, reads); });
}

}  // namespace quor::http
