// BloomFilter: the per-segment filter over 128-bit record identifiers.
//
// B bits (a positive multiple of 64 when built here) and K probes. Probe j of
// an id with low half L and high half H tests bit (L + j * (H | 1)) mod B,
// wrapping modulo 2^64. A parsed filter owns a copy of its words and uses the
// stored B and K. Immutable filters may be read by any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "storage_v2/segment/segment_sink.h"

namespace quor::storage {

class BloomFilter {
 public:
  // Probes per key that writers use.
  static constexpr uint32_t kProbes = 7;
  // The largest probe count a parsed filter may carry.
  static constexpr uint32_t kMaxProbes = 64;

  // An empty filter sized for count keys: max(10 * count, 64) bits rounded up
  // to a multiple of 64, K = 7.
  static BloomFilter for_keys(uint64_t count);

  // Parses a filter section: u64 B, u32 K, u32 reserved, ceil(B/64) words.
  // Bytes after the words are ignored. Errors (InvalidFormat): "Bloom filter
  // too small", "Bloom filter has zero bits", "Bloom filter data truncated",
  // "Bloom filter probe count {} out of range (at most 64)".
  static GraphResult<BloomFilter> parse(std::span<const uint8_t> bytes);

  // Sets the K probe bits of id.
  void insert(common::u128 id);

  // False when the id is certainly absent, true when it may be present.
  bool may_contain(common::u128 id) const {
    uint64_t h = common::u128_low(id);
    const uint64_t step = common::u128_high(id) | 1;
    for (uint32_t j = 0; j < num_hashes_; ++j, h += step) {
      const uint64_t bit = remainder(h, num_bits_, reciprocal_);
      if ((words_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
    }
    return true;
  }

  // Appends the section; fails only when the sink fails (Io).
  GraphStatus write(ByteSink& out) const;

  uint64_t num_bits() const { return num_bits_; }
  uint32_t num_hashes() const { return num_hashes_; }
  const std::vector<uint64_t>& words() const { return words_; }

  // h mod d by multiplication with reciprocal_of(d) = ceil(2^128 / d): exact
  // for every 64-bit h and d > 0 (Lemire, Kaser and Kurz, "Faster remainder
  // by direct computation"), and a few cycles where a division per probe
  // costs tens.
  static common::u128 reciprocal_of(uint64_t d) { return ~static_cast<common::u128>(0) / d + 1; }
  static uint64_t remainder(uint64_t h, uint64_t d, common::u128 reciprocal) {
    const common::u128 low_bits = reciprocal * h;
    const common::u128 lo = static_cast<common::u128>(static_cast<uint64_t>(low_bits)) * d;
    const common::u128 hi = static_cast<common::u128>(static_cast<uint64_t>(low_bits >> 64)) * d;
    return static_cast<uint64_t>((hi + (lo >> 64)) >> 64);
  }

  // Bytes the section occupies when written.
  uint64_t serialized_size() const { return 16 + 8 * static_cast<uint64_t>(words_.size()); }

 private:
  BloomFilter(std::vector<uint64_t> words, uint64_t num_bits, uint32_t num_hashes)
      : words_(std::move(words)),
        num_bits_(num_bits),
        num_hashes_(num_hashes),
        reciprocal_(reciprocal_of(num_bits)) {}

  std::vector<uint64_t> words_;
  uint64_t num_bits_;
  uint32_t num_hashes_;
  common::u128 reciprocal_;
};

}  // namespace quor::storage
