// Places by text, filled on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/in_parts.h"

namespace tessary::rust_resolve {

// Node places by a text of each node (its id, its plain id), the first
// node of a text winning. The entries are kept in shards by the text's
// hash, so that a large request's hundreds of thousands of nodes are
// entered on several threads, each filling its own shards in node order:
// the first node of a text is the one kept, however many threads run.
class PlaceIndex {
 public:
  using Entry = std::pair<const std::string_view, size_t>;

  // Enters the texts `text_of(i)` of the places 0..count-1 on `threads`
  // threads.
  template <class TextOf>
  void fill(size_t count, size_t threads, const TextOf& text_of) {
    shards_.assign(kShards, {});
    std::vector<uint8_t> shard_of(count);
    common::in_parts(count, threads, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) shard_of[i] = shard(text_of(i));
    });
    common::in_parts(kShards, threads, [&](size_t, size_t begin, size_t end) {
      for (size_t s = begin; s < end; ++s) shards_[s].reserve(count / kShards + count / (4 * kShards) + 16);
      for (size_t i = 0; i < count; ++i) {
        if (shard_of[i] >= begin && shard_of[i] < end) shards_[shard_of[i]].emplace(text_of(i), i);
      }
    });
  }

  // The entry of `text`, or end().
  const Entry* find(std::string_view text) const {
    if (shards_.empty()) return nullptr;
    const auto& entries = shards_[shard(text)];
    const auto hit = entries.find(text);
    return hit == entries.end() ? nullptr : &*hit;
  }
  const Entry* end() const { return nullptr; }

 private:
  static constexpr size_t kShards = 64;
  // The hash's top bits: a shard's map places its entries by the low ones.
  static size_t shard(std::string_view text) { return std::hash<std::string_view>{}(text) >> 58; }

  std::vector<std::unordered_map<std::string_view, size_t>> shards_;
};

}  // namespace tessary::rust_resolve
