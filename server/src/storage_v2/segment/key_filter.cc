/*
 * Builds a blocked filter in two passes over a key column: the first counts distinct keys to
 * choose the number of blocks, the second sets one bit in each word of a key's block.
 */
#include "storage_v2/segment/key_filter.h"

#include <algorithm>

#include "storage_v2/segment/segment_bytes.h"

namespace quor::storage {

KeyFilter KeyFilter::of_column(const uint8_t* column, uint64_t count) {
  KeyFilter filter;
  uint64_t keys = count;
  if (count > 1) {
    // One pass over the column: the count of distinct keys if it is sorted.
    uint64_t distinct = 1;
    common::u128 previous = load_id_le(column);
    for (uint64_t i = 1; i < count; ++i) {
      const common::u128 key = load_id_le(column + 16 * i);
      if (key < previous) {
        distinct = count;
        break;
      }
      distinct += key != previous;
      previous = key;
    }
    keys = distinct;
  }
  const uint64_t bits = keys * kBitsPerKey;
  // A block holds 512 bits, so 100 keys ask for 1200 bits and get 3 blocks. An empty column still
  // gets one zero block, which rules out every key.
  filter.blocks_.assign(std::max<uint64_t>(1, (bits + 8 * sizeof(Block) - 1) / (8 * sizeof(Block))), Block{});
  const uint64_t num_blocks = filter.blocks_.size();
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t h = hash(load_id_le(column + 16 * i));
    Block& block = filter.blocks_[block_of(h, num_blocks)];
    for (int w = 0; w < kWords; ++w) block.words[w] |= bit_in_word(h, w);
  }
  return filter;
}

}  // namespace quor::storage
