// ZoneMap: the distinct values a segment holds per attribute field.
//
// Node segments record "file" and "node_type", edge segments "edge_type".
// A field absent from the map cannot exclude the segment: contains() answers
// true for it. Written fields and values are sorted byte-wise; a field with
// more than 10,000 values is left out when written. Immutable maps may be
// read by any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "error/graph_error.h"
#include "storage_v2/segment/segment_sink.h"

namespace quor::storage {

class ZoneMap {
 public:
  // Fields holding more values than this are left out of the written map.
  static constexpr size_t kMaxValuesPerField = 10000;

  // Records value as seen for field.
  void add(std::string_view field, std::string_view value);

  // Whether a segment may hold a record with value in field: membership when
  // the field is present, true when it is not.
  bool contains(std::string_view field, std::string_view value) const;

  // Whether the map has an entry for field.
  bool has_field(std::string_view field) const;

  // Appends the section (fields and values in ascending byte order). Fields
  // with more than 10,000 values are dropped, and so is a field whose name or
  // one of whose values exceeds the 65,535-byte length field: the reader then
  // cannot exclude the segment on it, which is always safe. Fails only when
  // the sink fails (Io).
  GraphStatus write(ByteSink& out) const;

  // Parses a zone-map section. Errors (InvalidFormat): "Zone map too small",
  // "Zone map field truncated", "Zone map value truncated", "Zone map
  // contains invalid UTF-8". A later field of the same name replaces an
  // earlier one; bytes after the last field are ignored.
  static GraphResult<ZoneMap> parse(std::span<const uint8_t> bytes);

  size_t field_count() const { return fields_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ValueSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

  std::unordered_map<std::string, ValueSet, Hash, std::equal_to<>> fields_;
};

}  // namespace quor::storage
