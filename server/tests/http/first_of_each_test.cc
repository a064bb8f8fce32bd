// The first of each key among keys read where they are stored: every key is
// marked exactly when no earlier key equals it, against a plain set, also
// when distinct keys share hashes (the comparison by position decides) and
// when the keys are many enough to be split over tables side by side, one
// of them taking far more than its share.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/mix64.h"
#include "http/first_of_each.h"

namespace quor::http {
namespace {

struct Case {
  const char* name;
  size_t count;
  std::function<uint64_t(size_t)> key_at;     // the i-th key
  std::function<uint64_t(uint64_t)> hash_of;  // equal keys, equal hashes
};

TEST(FirstOfEach, MarksTheFirstOfEachKeyInOrder) {
  const std::vector<Case> cases = {
      {"none", 0, [](size_t i) { return i; }, common::mix64},
      {"all distinct", 1000, [](size_t i) { return i; }, common::mix64},
      {"one key", 500, [](size_t) { return uint64_t{7}; }, common::mix64},
      {"every hash equal", 2000, [](size_t i) { return (i * 37) % 301; }, [](uint64_t) { return uint64_t{42}; }},
      {"few hashes", 3000, [](size_t i) { return (i * 7919) % 1200; }, [](uint64_t k) { return k % 5; }},
      // Side by side: superseded copies behind live keys, pairs of distinct
      // keys sharing a hash, and all keys in one table.
      {"many with copies", 200000, [](size_t i) { return (i * 7919) % 90000; }, common::mix64},
      {"many sharing hashes", 70000, [](size_t i) { return (i * 104729) % 50000; },
       [](uint64_t k) { return common::mix64(k / 2); }},
      {"many in one table", 70000, [](size_t i) { return i % 40000; },
       [](uint64_t k) { return common::mix64(k) << 4; }},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> keys(c.count);
    std::vector<uint64_t> hashes(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      keys[i] = c.key_at(i);
      hashes[i] = c.hash_of(keys[i]);
    }
    const std::vector<uint8_t> first = first_of_each(hashes, [&](size_t a, size_t b) { return keys[a] == keys[b]; });
    ASSERT_EQ(first.size(), c.count) << c.name;
    std::unordered_set<uint64_t> seen;
    size_t wrong = 0;
    for (size_t i = 0; i < c.count; ++i) {
      const bool want = seen.insert(keys[i]).second;
      if (static_cast<bool>(first[i]) != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << c.name;
  }
}

}  // namespace
}  // namespace quor::http
