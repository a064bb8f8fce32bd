// Places by text, filled on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/in_parts.h"

namespace tessary::rust_resolve {

// Node places by a text of each node (its id, its plain id), the first
// node of a text winning. The entries are kept in shards by the text's
// hash, so that a large request's hundreds of thousands of nodes are
// entered on several threads, each filling its own shards in node order:
// the first node of a text is the one kept, however many threads run.
//
// Each shard is an open-addressed table that keeps every entry's hash
// beside it: a text is hashed once when it is entered, and a probe
// compares texts only where the whole hash matches. (Chained maps took a
// cache miss per bucket and per link for each of the ids entered, the
// larger part of a kept run's indexing.)
class PlaceIndex {
 public:
  using Entry = std::pair<std::string_view, size_t>;

  // Enters the texts `text_of(i)` of the places 0..count-1 on `threads`
  // threads.
  template <class TextOf>
  void fill(size_t count, size_t threads, const TextOf& text_of) {
    shards_.assign(kShards, {});
    std::vector<uint64_t> hashes(count);
    common::in_parts(count, threads, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) hashes[i] = hash(text_of(i));
    });
    common::in_parts(kShards, threads, [&](size_t, size_t begin, size_t end) {
      std::vector<size_t> sizes(end - begin, 0);
      for (size_t i = 0; i < count; ++i) {
        const size_t s = shard(hashes[i]);
        if (s >= begin && s < end) ++sizes[s - begin];
      }
      for (size_t s = begin; s < end; ++s) shards_[s].reserve(sizes[s - begin]);
      for (size_t i = 0; i < count; ++i) {
        const size_t s = shard(hashes[i]);
        if (s >= begin && s < end) shards_[s].enter(hashes[i], text_of(i), i);
      }
    });
  }

  // The entry of `text`, or end().
  const Entry* find(std::string_view text) const {
    if (shards_.empty()) return nullptr;
    const uint64_t h = hash(text);
    return shards_[shard(h)].find(h, text);
  }
  const Entry* end() const { return nullptr; }

 private:
  static constexpr size_t kShards = 64;
  // A text's hash; never 0, which marks an empty slot.
  static uint64_t hash(std::string_view text) { return std::hash<std::string_view>{}(text) | 1; }
  // The hash's top bits: a shard's table places its entries by the low ones.
  static size_t shard(uint64_t hash) { return hash >> 58; }

  class Shard {
   public:
    // Room for `size` entries at most half full, so that probes stay short.
    void reserve(size_t size) {
      size_t slots = 16;
      while (slots < 2 * size) slots *= 2;
      hashes_.assign(slots, 0);
      entries_.assign(slots, Entry{});
    }

    // Enters `text` at `place` unless the text is in already.
    void enter(uint64_t h, std::string_view text, size_t place) {
      const size_t mask = hashes_.size() - 1;
      for (size_t at = start(h, mask);; at = (at + 1) & mask) {
        if (hashes_[at] == 0) {
          hashes_[at] = h;
          entries_[at] = Entry{text, place};
          return;
        }
        if (hashes_[at] == h && entries_[at].first == text) return;
      }
    }

    const Entry* find(uint64_t h, std::string_view text) const {
      if (hashes_.empty()) return nullptr;
      const size_t mask = hashes_.size() - 1;
      for (size_t at = start(h, mask);; at = (at + 1) & mask) {
        if (hashes_[at] == 0) return nullptr;
        if (hashes_[at] == h && entries_[at].first == text) return &entries_[at];
      }
    }

   private:
    // The first slot to probe, from the hash's low bits above the one
    // that is always set.
    static size_t start(uint64_t h, size_t mask) { return (h >> 1) & mask; }

    std::vector<uint64_t> hashes_;  // by slot; 0 for an empty one
    std::vector<Entry> entries_;
  };

  std::vector<Shard> shards_;
};

}  // namespace tessary::rust_resolve
