#include "storage_v2/segment/bloom.h"

#include <fmt/format.h>

#include <algorithm>

namespace quor::storage {

using common::u128;
using common::u128_high;
using common::u128_low;

BloomFilter BloomFilter::for_keys(uint64_t count) {
  // Saturate instead of wrapping for counts no segment can reach.
  const uint64_t wanted = count > UINT64_MAX / 10 ? UINT64_MAX - 63 : std::max<uint64_t>(10 * count, 64);
  const uint64_t words = wanted / 64 + (wanted % 64 != 0 ? 1 : 0);
  return BloomFilter(std::vector<uint64_t>(words, 0), words * 64, kProbes);
}

GraphResult<BloomFilter> BloomFilter::parse(std::span<const uint8_t> bytes) {
  const uint64_t n = bytes.size();
  if (n < 16) return common::fail(GraphError::invalid_format("Bloom filter too small"));
  const uint64_t bits = load_le<uint64_t>(bytes.data());
  if (bits == 0) return common::fail(GraphError::invalid_format("Bloom filter has zero bits"));
  const uint64_t words = bits / 64 + (bits % 64 != 0 ? 1 : 0);
  // words <= 2^58, so 8 * words cannot wrap.
  if (n - 16 < 8 * words) return common::fail(GraphError::invalid_format("Bloom filter data truncated"));
  const uint32_t probes = load_le<uint32_t>(bytes.data() + 8);
  // Writers store 7 probes. A damaged count in the billions would make every
  // lookup on this segment spin for seconds, so counts past kMaxProbes are
  // refused as damage rather than honoured.
  if (probes > kMaxProbes)
    return common::fail(GraphError::invalid_format(
        fmt::format("Bloom filter probe count {} out of range (at most {})", probes, kMaxProbes)));
  std::vector<uint64_t> w(words);
  std::memcpy(w.data(), bytes.data() + 16, 8 * words);
  return BloomFilter(std::move(w), bits, probes);
}

void BloomFilter::insert(u128 id) {
  uint64_t h = u128_low(id);
  const uint64_t step = u128_high(id) | 1;
  for (uint32_t j = 0; j < num_hashes_; ++j) {
    const uint64_t bit = h % num_bits_;
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
    h += step;
  }
}

GraphStatus BloomFilter::write(ByteSink& out) const {
  TRY(out.append_le<uint64_t>(num_bits_));
  TRY(out.append_le<uint32_t>(num_hashes_));
  TRY(out.append_le<uint32_t>(0));
  return out.append_array(words_);
}

}  // namespace quor::storage
