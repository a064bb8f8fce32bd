/*
 * Interns strings into one shared text buffer, where a 32-bit number selects an offset and length
 * entry, and converts the table to and from bytes. A new string takes the next number, while a
 * repeated one returns the number it already has. The byte form is two 32-bit counts, the 8-byte
 * entries, then the text. Parsing reads that layout back, checks each size before copying, and
 * refuses the whole table when one entry is out of bounds or not valid UTF-8.
 */
#include "storage_v2/string_table.h"

namespace quor::storage {
namespace {

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Whether [offset, offset + length) of valid UTF-8 text starts and ends on
// character boundaries.
bool entry_on_boundaries(const std::string& data, uint32_t offset, uint32_t length) {
  if (length == 0) return true;
  const uint64_t end = uint64_t{offset} + length;
  // The end must not fall on a continuation byte either: in the two bytes of "é", offset 0 with
  // length 1 fails because byte 1 continues the character.
  return !is_continuation(data[offset]) && (end == data.size() || !is_continuation(data[end]));
}

}  // namespace

GraphResult<uint32_t> StringTable::intern(std::string_view s) {
  if (const auto it = index_.find(s); it != index_.end()) return it->second;
  // The subtraction cannot wrap, because this check has kept data_ within 32 bits on earlier
  // calls.
  if (s.size() > UINT32_MAX - data_.size() || entries_.size() >= UINT32_MAX)
    return common::fail(GraphError::invalid_format("String table exceeds its 32-bit limits"));
  const auto number = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{static_cast<uint32_t>(data_.size()), static_cast<uint32_t>(s.size())});
  data_.append(s);
  index_.emplace(std::string(s), number);
  return number;
}

GraphStatus StringTable::write(ByteSink& out) const {
  TRY(out.append_le<uint32_t>(static_cast<uint32_t>(entries_.size())));
  TRY(out.append_le<uint32_t>(static_cast<uint32_t>(data_.size())));
  TRY(out.append_array(entries_));
  return out.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data_.data()), data_.size()));
}

GraphResult<StringTable> StringTable::parse(std::span<const uint8_t> bytes) {
  const uint64_t n = bytes.size();
  if (n < 8) return common::fail(GraphError::invalid_format("String table too small"));
  const uint64_t count = load_le<uint32_t>(bytes.data());
  if (n - 8 < 8 * count) return common::fail(GraphError::invalid_format("String table entries truncated"));
  const uint64_t data_len = load_le<uint32_t>(bytes.data() + 4);
  // The entry check above ensures that n - 8 is at least 8 * count, so this cannot wrap. Bytes
  // left over after the text are ignored.
  if (n - 8 - 8 * count < data_len)
    return common::fail(GraphError::invalid_format("String table data truncated"));

  StringTable table;
  table.entries_.resize(count);
  if (count > 0) std::memcpy(table.entries_.data(), bytes.data() + 8, 8 * count);
  table.data_.assign(reinterpret_cast<const char*>(bytes.data() + 8 + 8 * count), data_len);
  // When the whole data area is valid UTF-8, an entry is valid exactly when
  // it starts and ends on character boundaries; this keeps the check linear
  // even when damaged entries overlap.
  const bool data_valid = is_valid_utf8(table.data_);
  for (const Entry& e : table.entries_) {
    if (uint64_t{e.offset} + e.length > data_len)
      return common::fail(GraphError::invalid_format("String table entry out of bounds"));
    const bool valid = data_valid ? entry_on_boundaries(table.data_, e.offset, e.length)
                                  : is_valid_utf8(std::string_view(table.data_.data() + e.offset, e.length));
    if (!valid) return common::fail(GraphError::invalid_format("String table contains invalid UTF-8"));
  }
  return table;
}

}  // namespace quor::storage
