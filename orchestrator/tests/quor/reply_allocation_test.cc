// The reply decoder's memory stays proportional to the bytes it is given:
// lists that announce huge counts, nested as deep as the decoder allows,
// must not make a few kilobytes of reply claim megabytes. Every allocation
// made while decoding is counted through a replaced global operator new,
// which is why this test runs as its own program.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msgpack_oracle.h"
#include "quor/raw_response.h"

// Bytes allocated and the largest single allocation while `g_tracking` is set.
static std::atomic<bool> g_tracking{false};
static std::atomic<size_t> g_total{0};
static std::atomic<size_t> g_largest{0};

static void* tracked_alloc(size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    g_total.fetch_add(n, std::memory_order_relaxed);
    size_t prev = g_largest.load(std::memory_order_relaxed);
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}

void* operator new(size_t n) { return tracked_alloc(n); }
void* operator new[](size_t n) { return tracked_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tessary::quor {
namespace {

using testing::Mp;

// `levels` arrays, each announcing 2^32 - 1 elements in its 32-bit form and
// holding only the next one: the decoder runs out of bytes at the bottom.
Mp huge_nested_arrays(int levels) {
  Mp m;
  for (int i = 0; i < levels; ++i) m.raw({0xdd, 0xff, 0xff, 0xff, 0xff});
  return m;
}

struct AllocationCase {
  const char* name;
  std::vector<uint8_t> payload;
};

std::vector<AllocationCase> cases() {
  return {
      // A Datalog result whose binding is a JSON value of nested arrays.
      {"nested_json_arrays_in_a_binding",
       Mp().map(1).str("results").arr(1).map(1).str("bindings").map(1).str("X")
           .then(huge_nested_arrays(1000)).bytes()},
      // The same nesting inside a node's metadata-like JSON object values.
      {"nested_json_arrays_in_an_object",
       Mp().map(1).str("results").arr(1).map(1).str("bindings").map(1).str("X").map(1).str("k")
           .then(huge_nested_arrays(1000)).bytes()},
      // Top-level lists of records that announce more than the payload holds.
      {"results_list", Mp().map(1).str("results").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).bytes()},
      {"nodes_list", Mp().map(1).str("nodes").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).bytes()},
      {"features_list", Mp().map(1).str("features").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).bytes()},
  };
}

class ReplyAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(ReplyAllocation, StaysProportionalToThePayload) {
  const std::vector<uint8_t>& payload = GetParam().payload;
  g_total = 0;
  g_largest = 0;
  g_tracking = true;
  const bool ok = RawResponse::deserialize(payload).ok();
  g_tracking = false;
  EXPECT_FALSE(ok) << "every case is truncated";
  // Before the decoder bounded its reservations, the nested cases allocated
  // about 1 MiB per level (1 GiB in all) and the lists 1 MiB at once.
  EXPECT_LE(g_largest.load(), 64 * 1024u) << "payload of " << payload.size() << " bytes";
  EXPECT_LE(g_total.load(), 4u * 1024 * 1024) << "payload of " << payload.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Announced, ReplyAllocation, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessary::quor
