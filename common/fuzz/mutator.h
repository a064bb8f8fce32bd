// Mutator: the byte-level mutations of the fuzz harnesses' short form.
//
// The long runs use a coverage-guided fuzzer; the short form that runs with
// the normal tests has no coverage feedback and instead derives inputs from
// the seed corpus by a fixed mix of the usual mutations (bit and byte flips,
// interesting values, insertions, deletions, repeats, splices, truncation).
// Deterministic for a given seed; one Mutator per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace common::fuzz {

using Bytes = std::vector<uint8_t>;

class Mutator {
 public:
  // Inputs never grow beyond max_size bytes.
  explicit Mutator(uint64_t seed, size_t max_size = 1 << 16) : rng_(seed), max_size_(max_size) {}

  // A new input: `base` with one to eight mutations applied; `pool` (the
  // whole corpus, possibly empty) supplies the other half of splices.
  Bytes mutate(const Bytes& base, const std::vector<Bytes>& pool);

 private:
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  void mutate_once(Bytes& data, const std::vector<Bytes>& pool);

  std::mt19937_64 rng_;
  size_t max_size_;
};

}  // namespace common::fuzz
