/*
 * Implements a shard's lookups across its write buffer, level-0 and level-1 segments, and the
 * reading of file contexts from edge metadata. Segment reads go through bloom filters first, so
 * that segments without the asked ids are mostly passed over. Edge lookups share
 * records_from_sources, which picks between a lookup per id and a column scan, and may then drop
 * edges by their file context. That check runs a streaming JSON reader that keeps one string
 * instead of building a document. The lookups change nothing in the shard and return copies.
 */
#include "storage_v2/shard/shard.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json_nesting.h"

namespace quor::storage {
namespace {

// The filter can admit an id the segment lacks, so find_id has the final say; a refusal from the
// filter is final.
std::optional<NodeRecord> find_in_segment(const NodeSegment& segment, u128 id) {
  if (!segment.bloom().may_contain(id)) return std::nullopt;
  const auto at = segment.find_id(id);
  if (!at) return std::nullopt;
  return segment.record_at(*at);
}

// Stops at the first admitted id. A false positive costs only a fruitless read of the segment.
bool admits_any(const BloomFilter& bloom, const NodeIdSet& ids) {
  for (const u128 id : ids) {
    if (bloom.may_contain(id)) return true;
  }
  return false;
}

void collect_keys_from(const EdgeSegment& segment, const NodeIdSet& ids, bool skip_file_context,
                       std::vector<EdgeKey>& out) {
  if (!admits_any(segment.src_bloom(), ids)) return;
  for_each_record_from(segment, ids, [&](uint64_t i) {
    // Metadata is parsed only when the caller asks for the filter, and only for records whose
    // source already matched.
    if (skip_file_context && has_file_context(segment.metadata_at(i))) return;
    out.push_back(EdgeKey{segment.src_at(i), segment.dst_at(i), std::string(segment.edge_type_at(i))});
  });
}

}  // namespace

std::vector<uint64_t> records_from_sources(const EdgeSegment& segment, const NodeIdSet& ids) {
  std::vector<uint64_t> at;
  const uint64_t count = segment.record_count();
  // Integer division: 1600 records give 100, so 99 ids are looked up one by one and 100 ids cause
  // a scan. Below 16 records the quotient is 0 and the scan is always taken.
  if (ids.size() < count / kRecordsPerIdForLookup) {
    for (const u128 id : ids) {
      if (segment.src_bloom().may_contain(id)) segment.for_each_from(id, [&](uint64_t i) { at.push_back(i); });
    }
    // The ids come in hash order, so the collected record numbers need sorting to match what the
    // scan below yields.
    std::sort(at.begin(), at.end());
    return at;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (ids.contains(segment.src_at(i))) at.push_back(i);
  }
  return at;
}

namespace {

// Reads a metadata text for its top-level "__file_context" string without
// building the document: a resolver's commit stamps that key into every edge,
// and a parsed tree per edge was most of such a commit's routing. The whole
// text is still read, so that a text the full parser refuses names no file
// context either; a key given twice counts by its last value, as in a parsed
// object.
class FileContextReader {
 public:
  using json = nlohmann::json;

  bool null() { return value(nullptr); }
  bool boolean(bool) { return value(nullptr); }
  bool number_integer(json::number_integer_t) { return value(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
  bool string(json::string_t& text) { return value(&text); }
  bool binary(json::binary_t&) { return value(nullptr); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& key) {
    // Keys of nested objects are ignored: in {"a":{"__file_context":"x"}} the inner key arrives at
    // depth 2. Each top-level key resets the flag.
    if (depth_ == 1) wanted_ = key == kFileContextKey;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::string> take() { return top_is_object_ ? std::move(found_) : std::nullopt; }

 private:
  // Takes the value that follows the wanted key. A non-string clears an earlier find, so
  // {"__file_context":"a","__file_context":1} ends with nothing. The text is moved out of the
  // parser's buffer.
  bool value(json::string_t* text) {
    if (depth_ == 1 && wanted_) {
      found_ = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
      wanted_ = false;
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    // An object or array under the wanted key counts as a non-string value. This has to happen
    // before the depth rises, or value would ignore it and an earlier string would survive.
    value(nullptr);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  bool top_is_object_ = false;
  bool wanted_ = false;  // the next value at the top level is the key's
  std::optional<std::string> found_;
};

}  // namespace

// The text search is only a cheap filter, since the words may also stand in a value or a nested
// key: {"note":"__file_context"} passes it, and the reader then finds nothing.
std::optional<std::string> file_context_from_metadata(std::string_view metadata) {
  // Most metadata never names a file context; only those texts are read.
  if (metadata.empty() || metadata.find(kFileContextKey) == std::string_view::npos) return std::nullopt;
  // Too deep counts as not JSON, as for every other reader of metadata.
  if (!common::json_nesting_within(metadata)) return std::nullopt;
  FileContextReader reader;
  if (!nlohmann::json::sax_parse(metadata.begin(), metadata.end(), &reader)) return std::nullopt;
  return reader.take();
}

bool has_file_context(std::string_view metadata) { return file_context_from_metadata(metadata).has_value(); }

Shard Shard::empty(std::optional<uint16_t> shard_id, std::optional<std::filesystem::path> dir) {
  Shard shard;
  shard.shard_id = shard_id;
  shard.dir = std::move(dir);
  shard.tombstones = TombstoneView::empty();
  return shard;
}

// Two digits is a minimum width: index 7 gives segments/07 and index 123 gives segments/123.
std::filesystem::path Shard::directory_for(const std::filesystem::path& db_dir, uint16_t index) {
  return db_dir / "segments" / fmt::format("{:02}", index);
}

Shard Shard::on_disk(const std::filesystem::path& db_dir, uint16_t index) {
  return empty(index, directory_for(db_dir, index));
}

// Each handle must come with its own descriptor; nothing here checks the pairing. The level-1
// indexes are left as they were.
void Shard::assemble(NodeSegmentHandle node_segment, std::optional<SegmentDescriptor> node_descriptor,
                     EdgeSegmentHandle edge_segment, std::optional<SegmentDescriptor> edge_descriptor) {
  l1_node_segment = std::move(node_segment);
  l1_node_descriptor = std::move(node_descriptor);
  l1_edge_segment = std::move(edge_segment);
  l1_edge_descriptor = std::move(edge_descriptor);
}

// The first hit wins, so the search runs from newest to oldest: if two flushes both wrote id 9,
// the later flush's record is returned. The tombstone test comes first and hides even a buffered
// record.
std::optional<NodeRecord> Shard::find_node(u128 id) const {
  if (tombstones->has_node(id)) return std::nullopt;
  if (const auto it = node_buffer.find(id); it != node_buffer.end()) return it->second;
  for (auto it = l0_node_segments.rbegin(); it != l0_node_segments.rend(); ++it) {
    if (!*it) continue;
    if (auto found = find_in_segment(**it, id)) return found;
  }
  if (l1_node_segment) return find_in_segment(*l1_node_segment, id);
  return std::nullopt;
}

// Tombstones are not consulted here, so a returned key may belong to a deleted edge.
std::vector<EdgeKey> Shard::outgoing_edge_keys(const NodeIdSet& ids, bool skip_file_context) const {
  std::vector<EdgeKey> out;
  if (ids.empty()) return out;
  for (const auto& segment : l0_edge_segments) {
    if (segment) collect_keys_from(*segment, ids, skip_file_context, out);
  }
  if (l1_edge_segment) collect_keys_from(*l1_edge_segment, ids, skip_file_context, out);
  for (const EdgeRecord& edge : edge_buffer) {
    // The cheap source test goes first, so metadata is parsed only for edges that could be
    // returned.
    if (!ids.contains(edge.src)) continue;
    if (skip_file_context && has_file_context(edge.metadata)) continue;
    out.push_back(EdgeKey{edge.src, edge.dst, edge.edge_type});
  }
  return out;
}

}  // namespace quor::storage
