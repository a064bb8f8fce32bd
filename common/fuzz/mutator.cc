#include "common/fuzz/mutator.h"

#include <algorithm>
#include <array>

namespace common::fuzz {

namespace {

// Values that often sit on a decoder's boundaries: zero, sign bits, the
// largest values of each width and MessagePack's container markers.
constexpr std::array<uint8_t, 14> kInterestingBytes = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xc0, 0xc1,
                                                       0xcc, 0xcf, 0xd9, 0xdc, 0xdd, 0xde, 0xdf};

}  // namespace

Bytes Mutator::mutate(const Bytes& base, const std::vector<Bytes>& pool) {
  Bytes data = base;
  const size_t rounds = 1 + below(8);
  for (size_t i = 0; i < rounds; ++i) mutate_once(data, pool);
  if (data.size() > max_size_) data.resize(max_size_);
  return data;
}

void Mutator::mutate_once(Bytes& data, const std::vector<Bytes>& pool) {
  const size_t kind = data.empty() ? 2 : below(10);
  switch (kind) {
    case 0:  // flip one bit
      data[below(data.size())] ^= static_cast<uint8_t>(1u << below(8));
      break;
    case 1:  // replace a byte with a random one
      data[below(data.size())] = static_cast<uint8_t>(below(256));
      break;
    case 2:  // insert random bytes
      if (data.size() < max_size_) {
        const size_t at = below(data.size() + 1);
        const size_t n = 1 + below(8);
        Bytes fresh(n);
        for (uint8_t& b : fresh) b = static_cast<uint8_t>(below(256));
        data.insert(data.begin() + static_cast<ptrdiff_t>(at), fresh.begin(), fresh.end());
      }
      break;
    case 3: {  // delete a range
      const size_t at = below(data.size());
      const size_t n = 1 + below(std::min<size_t>(16, data.size() - at));
      data.erase(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
      break;
    }
    case 4:  // an interesting byte
      data[below(data.size())] = kInterestingBytes[below(kInterestingBytes.size())];
      break;
    case 5: {  // an interesting little- or big-endian 32-bit value
      if (data.size() < 4) break;
      static constexpr std::array<uint32_t, 7> kWords = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xffff, 0x10000};
      const uint32_t v = kWords[below(kWords.size())];
      const size_t at = below(data.size() - 3);
      const bool big = below(2) == 1;
      for (size_t k = 0; k < 4; ++k) data[at + k] = static_cast<uint8_t>(v >> (8 * (big ? 3 - k : k)));
      break;
    }
    case 6: {  // add a small delta to a byte
      uint8_t& b = data[below(data.size())];
      b = static_cast<uint8_t>(b + static_cast<uint8_t>(below(33)) - 16);
      break;
    }
    case 7: {  // repeat a range
      if (data.size() >= max_size_) break;
      const size_t at = below(data.size());
      const size_t n = 1 + below(std::min<size_t>(64, data.size() - at));
      const Bytes part(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
      data.insert(data.begin() + static_cast<ptrdiff_t>(below(data.size() + 1)), part.begin(), part.end());
      break;
    }
    case 8: {  // splice: our head, another input's tail
      if (pool.empty()) break;
      const Bytes& other = pool[below(pool.size())];
      if (other.empty()) break;
      const size_t cut = below(data.size() + 1);
      const size_t from = below(other.size());
      data.resize(cut);
      data.insert(data.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
      break;
    }
    default:  // truncate
      data.resize(below(data.size()));
      break;
  }
}

}  // namespace common::fuzz
