/*
 * Builds, writes and parses a table of distinct strings. While building, intern hashes a string,
 * probes the slot index for it, and on a miss appends to data_, entries_ and hashes_, which stay
 * in step by entry number. parse fills only the parsed_ members, which view the caller's bytes,
 * and write emits the same layout from either form.
 */
#include "storage_v2/segment/string_table.h"

#include <algorithm>

namespace quor::storage {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx: in C3 A9, the second byte masks to 0x80 and the
// first to 0xC0.
bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Whether [offset, offset + length) of valid UTF-8 text starts and ends on
// character boundaries.
bool entry_on_boundaries(std::string_view data, uint32_t offset, uint32_t length) {
  // An empty entry may start at the very end of the data, where data[offset] would be out of
  // range.
  if (length == 0) return true;
  const uint64_t end = uint64_t{offset} + length;
  return !is_continuation(data[offset]) && (end == data.size() || !is_continuation(data[end]));
}

}  // namespace

// The capacity must be a power of two, for the mask, and exceed the entry count, or the probe
// would find no empty slot and never end. Entries are already distinct, so no strings are compared
// here.
void StringTable::rebuild_index(size_t capacity) {
  std::vector<Slot> slots(capacity);
  const size_t mask = capacity - 1;
  for (uint32_t number = 0; number < entries_.size(); ++number) {
    size_t at = hashes_[number] & mask;
    while (slots[at].number != kEmptySlot) at = (at + 1) & mask;
    slots[at] = Slot{number, static_cast<uint32_t>(hashes_[number] >> 32)};
  }
  slots_ = std::move(slots);
}

void StringTable::reserve(uint64_t entries, uint64_t bytes) {
  constexpr uint64_t kMostPresizedSlots = uint64_t{1} << 16;
  data_.reserve(data_.size() + bytes);
  entries_.reserve(entries_.size() + entries);
  hashes_.reserve(hashes_.size() + entries);
  // Two slots per entry keep the index at most half full: reserving 100 entries in an empty table
  // wants 200 slots and gets 256.
  const uint64_t wanted = std::min(2 * (entries_.size() + entries), kMostPresizedSlots);
  size_t capacity = slots_.empty() ? 64 : slots_.size();
  while (capacity < wanted) capacity *= 2;
  if (capacity > slots_.size()) rebuild_index(capacity);
}

GraphResult<uint32_t> StringTable::intern(std::string_view s) {
  // Grows before the lookup, so the probe is sure to meet an empty slot. With 64 slots, the table
  // holding 32 entries doubles to 128 here, even if s turns out to be known.
  if (2 * (entries_.size() + 1) > slots_.size()) rebuild_index(slots_.empty() ? 64 : 2 * slots_.size());
  const uint64_t hash = std::hash<std::string_view>{}(s);
  const size_t mask = slots_.size() - 1;
  const auto tag = static_cast<uint32_t>(hash >> 32);
  size_t at = hash & mask;
  for (; slots_[at].number != kEmptySlot; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    // The tag spares most string reads on a mismatch; the full comparison decides, since different
    // strings can share a tag.
    if (slot.hash_tag == tag && get_unchecked(slot.number) == s) return slot.number;
  }
  // Checked after the lookup, so a full table still finds the strings it has. Subtracting avoids
  // overflow, and the entry limit keeps kEmptySlot from becoming a real number.
  if (s.size() > UINT32_MAX - data_.size() || entries_.size() >= kEmptySlot)
    return common::fail(GraphError::invalid_format("String table exceeds its 32-bit limits"));
  const auto number = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{static_cast<uint32_t>(data_.size()), static_cast<uint32_t>(s.size())});
  hashes_.push_back(hash);
  data_.append(s);
  slots_[at] = Slot{number, tag};
  return number;
}

GraphStatus StringTable::write(ByteSink& out) const {
  TRY(out.append_le<uint32_t>(static_cast<uint32_t>(size())));
  TRY(out.append_le<uint32_t>(static_cast<uint32_t>(data_size())));
  if (parsed_entries_ != nullptr) {
    TRY(out.append(std::span<const uint8_t>(parsed_entries_, 8 * parsed_count_)));
    return out.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(parsed_data_.data()),
                                               parsed_data_.size()));
  }
  TRY(out.append_array(entries_));
  return out.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data_.data()), data_.size()));
}

GraphResult<StringTable> StringTable::parse(std::span<const uint8_t> bytes) {
  const uint64_t n = bytes.size();
  if (n < 8) return common::fail(GraphError::invalid_format("String table too small"));
  const uint64_t count = load_le<uint32_t>(bytes.data());
  // The size test above keeps n - 8 from wrapping. For 30 bytes and 2 entries, 22 covers the 16
  // needed and leaves 6 for data.
  if (n - 8 < 8 * count) return common::fail(GraphError::invalid_format("String table entries truncated"));
  const uint64_t data_len = load_le<uint32_t>(bytes.data() + 4);
  if (n - 8 - 8 * count < data_len)
    return common::fail(GraphError::invalid_format("String table data truncated"));

  StringTable table;
  // Non-null even when count is 0; the other methods recognize a parsed table by this pointer.
  table.parsed_entries_ = bytes.data() + 8;
  table.parsed_count_ = count;
  table.parsed_data_ = std::string_view(reinterpret_cast<const char*>(bytes.data() + 8 + 8 * count), data_len);
  const std::string_view data = table.parsed_data_;
  // When the whole data area is valid UTF-8, an entry is valid exactly when
  // it starts and ends on character boundaries; this keeps the check linear
  // even when damaged entries overlap.
  const bool data_valid = is_valid_utf8(data);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t offset = load_le<uint32_t>(table.parsed_entries_ + 8 * i);
    const uint32_t length = load_le<uint32_t>(table.parsed_entries_ + 8 * i + 4);
    // Must come before the UTF-8 check, which indexes the data at these positions. The 64-bit sum
    // cannot wrap.
    if (uint64_t{offset} + length > data_len)
      return common::fail(GraphError::invalid_format("String table entry out of bounds"));
    const bool valid = data_valid ? entry_on_boundaries(data, offset, length)
                                  : is_valid_utf8(data.substr(offset, length));
    if (!valid) return common::fail(GraphError::invalid_format("String table contains invalid UTF-8"));
  }
  return table;
}

}  // namespace quor::storage
