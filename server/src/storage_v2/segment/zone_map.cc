/*
 * Collects distinct values per field in hash sets, writes them as a sorted, length-prefixed
 * section and parses such a section back. add() fills the map while a segment is built, and
 * contains() answers whether the segment can be skipped for a value. Since a missing field
 * excludes nothing, write() may drop a whole field that does not fit the format.
 */
#include "storage_v2/segment/zone_map.h"

#include <algorithm>
#include <vector>

namespace quor::storage {
namespace {

constexpr size_t kMaxLength = UINT16_MAX;

// The length is cast to u16, so callers must pass at most kMaxLength bytes; write() filters for
// that. "file" takes 6 bytes.
GraphStatus append_short_string(ByteSink& out, std::string_view s) {
  TRY(out.append_le<uint16_t>(static_cast<uint16_t>(s.size())));
  return out.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads a u16 length and that many bytes at *pos; nothing when they do not
// fit the section.
bool read_short_string(std::span<const uint8_t> bytes, uint64_t* pos, std::string_view* s) {
  // *pos moves only on success, and *s points into bytes. In a 10-byte section at position 4, a
  // length of 4 just fits and moves *pos to 10; a length of 5 is refused.
  if (!range_fits(*pos, 2, bytes.size())) return false;
  const uint16_t len = load_le<uint16_t>(bytes.data() + *pos);
  if (!range_fits(*pos + 2, len, bytes.size())) return false;
  *s = std::string_view(reinterpret_cast<const char*>(bytes.data() + *pos + 2), len);
  *pos += 2 + uint64_t{len};
  return true;
}

}  // namespace

void ZoneMap::add(std::string_view field, std::string_view value) {
  auto it = fields_.find(field);
  if (it == fields_.end()) it = fields_.emplace(std::string(field), ValueSet{}).first;
  // Looking up first avoids building a std::string for a value already present.
  if (it->second.find(value) == it->second.end()) it->second.emplace(value);
}

bool ZoneMap::contains(std::string_view field, std::string_view value) const {
  const auto it = fields_.find(field);
  if (it == fields_.end()) return true;
  return it->second.find(value) != it->second.end();
}

bool ZoneMap::has_field(std::string_view field) const { return fields_.find(field) != fields_.end(); }

GraphStatus ZoneMap::write(ByteSink& out) const {
  // Views into fields_, valid because write() does not change the map.
  struct Field {
    std::string_view name;
    std::vector<std::string_view> values;
  };
  std::vector<Field> kept;
  for (const auto& [name, set] : fields_) {
    // The field goes as a whole: leaving out single values would make contains() deny values the
    // segment holds. Exactly 10,000 values are still kept.
    if (set.size() > kMaxValuesPerField || name.size() > kMaxLength) continue;
    const bool value_too_long =
        std::any_of(set.begin(), set.end(), [](const std::string& v) { return v.size() > kMaxLength; });
    if (value_too_long) continue;
    Field f{name, std::vector<std::string_view>(set.begin(), set.end())};
    // string_view compares with char_traits<char>, i.e. as unsigned bytes.
    std::sort(f.values.begin(), f.values.end());
    kept.push_back(std::move(f));
  }
  // Hash order is unspecified; sorting makes the bytes depend on the contents alone.
  std::sort(kept.begin(), kept.end(), [](const Field& a, const Field& b) { return a.name < b.name; });

  TRY(out.append_le<uint32_t>(static_cast<uint32_t>(kept.size())));
  for (const Field& f : kept) {
    TRY(append_short_string(out, f.name));
    TRY(out.append_le<uint32_t>(static_cast<uint32_t>(f.values.size())));
    for (std::string_view v : f.values) TRY(append_short_string(out, v));
  }
  return {};
}

GraphResult<ZoneMap> ZoneMap::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return common::fail(GraphError::invalid_format("Zone map too small"));
  const uint32_t field_count = load_le<uint32_t>(bytes.data());
  uint64_t pos = 4;
  ZoneMap map;
  // The counts are not used to reserve memory; one larger than the section can hold ends in a
  // truncation error.
  for (uint32_t f = 0; f < field_count; ++f) {
    std::string_view name;
    // Also makes sure the 4-byte value count behind the name can be read.
    if (!read_short_string(bytes, &pos, &name) || !range_fits(pos, 4, bytes.size()))
      return common::fail(GraphError::invalid_format("Zone map field truncated"));
    if (!is_valid_utf8(name)) return common::fail(GraphError::invalid_format("Zone map contains invalid UTF-8"));
    const uint32_t value_count = load_le<uint32_t>(bytes.data() + pos);
    pos += 4;
    ValueSet values;
    for (uint32_t v = 0; v < value_count; ++v) {
      std::string_view value;
      if (!read_short_string(bytes, &pos, &value))
        return common::fail(GraphError::invalid_format("Zone map value truncated"));
      if (!is_valid_utf8(value))
        return common::fail(GraphError::invalid_format("Zone map contains invalid UTF-8"));
      // Copies the value, so the map does not depend on bytes afterwards; repeated values collapse
      // into one.
      values.emplace(value);
    }
    map.fields_.insert_or_assign(std::string(name), std::move(values));
  }
  return map;
}

}  // namespace quor::storage
