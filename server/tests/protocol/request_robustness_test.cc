// Feeds many random and mutated requests to the decoder. Each must give a
// command or an error text, never a crash or a hang, and no single
// allocation may grow with an announced length beyond the bytes present.
// libmsgpack-cxx judges independently whether the bytes hold one complete
// MessagePack value.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/request_envelope.h"

// Largest single allocation while `g_tracking` is set. Test-only counters.
static std::atomic<bool> g_tracking{false};
// Holds the largest request seen since check_one last reset it. It is atomic because the replaced
// operators serve the whole program, whichever thread allocates.
static std::atomic<size_t> g_largest{0};

// Raises the maximum without a lock: a failed exchange reloads `prev`, so the loop ends once this
// size is stored or a larger one is found there. Memory comes from malloc, so the operators that
// call this do not call themselves.
static void* tracked_alloc(size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t prev = g_largest.load(std::memory_order_relaxed);
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
    }
  }
  // malloc(0) may return null, which the next line would take for exhausted memory, while operator
  // new must return a real pointer even for size 0.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}

void* operator new(size_t n) { return tracked_alloc(n); }
void* operator new[](size_t n) { return tracked_alloc(n); }
// Memory now comes from malloc, so every matching delete must be replaced too and end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace quor::protocol {
namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Takes a plain function pointer, so the lambdas passed in must not capture anything. The string
// is built with an explicit size because packed bytes may contain zeros.
std::string packed(void (*fill)(Packer&)) {
  msgpack::sbuffer buf;
  Packer p(&buf);
  fill(p);
  return std::string(buf.data(), buf.size());
}

// The announced count must equal the pairs that follow; adding a field means raising the 6, or the
// seed is no longer well formed. For i = 2 this gives id "2", name "f2", exported true and
// metadata as JSON text, not as a nested map.
void pack_node(Packer& p, int i) {
  p.pack_map(6);
  p.pack("id"); p.pack(std::to_string(i));
  p.pack("nodeType"); p.pack("FUNCTION");
  p.pack("name"); p.pack("f" + std::to_string(i));
  p.pack("file"); p.pack("src/a.rb");
  p.pack("exported"); p.pack(i % 2 == 0);
  p.pack("metadata"); p.pack("{\"line\":" + std::to_string(i) + "}");
}

// Well-formed requests that the mutations start from.
std::vector<std::string> seed_requests() {
  std::vector<std::string> seeds;
  // The two edges use both record forms, a map with named fields and an array read by position,
  // with nil for a value left out.
  seeds.push_back(packed([](Packer& p) {
    p.pack_map(6);
    p.pack("requestId"); p.pack("r1");
    p.pack("cmd"); p.pack("commitBatch");
    p.pack("changedFiles"); p.pack_array(1); p.pack("src/a.rb");
    p.pack("nodes"); p.pack_array(3);
    for (int i = 0; i < 3; ++i) pack_node(p, i);
    p.pack("edges"); p.pack_array(2);
    p.pack_map(3); p.pack("src"); p.pack("1"); p.pack("dst"); p.pack("2"); p.pack("edgeType"); p.pack("CALLS");
    p.pack_array(4); p.pack("2"); p.pack("3"); p.pack_nil(); p.pack("{}");
    p.pack("tags"); p.pack_array(1); p.pack("t");
  }));
  seeds.push_back(packed([](Packer& p) {
    p.pack_map(2);
    p.pack("cmd"); p.pack("findByAttr");
    p.pack("query"); p.pack_map(4);
    p.pack("nodeType"); p.pack("FUNC*");
    p.pack("substringMatch"); p.pack(true);
    p.pack("k"); p.pack_array(2); p.pack(1.5); p.pack_map(1); p.pack("x"); p.pack_nil();
    p.pack("n"); p.pack(-3);
  }));
  // Gathers unusual forms that must still decode: the command as a number, tags as a map, and a
  // key that is not a string.
  seeds.push_back(packed([](Packer& p) {
    p.pack_map(4);
    p.pack("cmd"); p.pack(uint8_t{57});
    // The fixed-width call writes the marker and eight bytes even for 9, where pack() would choose
    // a single byte.
    p.pack("version"); p.pack_fix_uint64(9);
    p.pack("tags"); p.pack_map(2); p.pack("a"); p.pack("1"); p.pack("b"); p.pack("2");
    p.pack(uint8_t{9}); p.pack_nil();
  }));
  seeds.push_back(packed([](Packer& p) {
    p.pack_map(4);
    p.pack("cmd"); p.pack("simDatalog");
    p.pack("source"); p.pack("p(X) :- node(X).");
    p.pack("predicate"); p.pack("p");
    p.pack("nodes"); p.pack_array(2);
    p.pack_array(2); p.pack("1"); p.pack("T");
    p.pack_map(2); p.pack("id"); p.pack("2"); p.pack("nodeType"); p.pack("T");
  }));
  seeds.push_back(packed([](Packer& p) {
    p.pack_map(4);
    p.pack("cmd"); p.pack("bfs");
    p.pack("startIds"); p.pack_array(2); p.pack("1"); p.pack("2");
    p.pack("maxDepth"); p.pack_fix_uint32(3);
    p.pack("edgeTypes"); p.pack_array(0);
  }));
  seeds.push_back(packed([](Packer& p) {
    p.pack_map(2);
    p.pack("cmd"); p.pack("declareFields");
    p.pack("fields"); p.pack_array(2);
    p.pack_array(3); p.pack("owner"); p.pack("string"); p.pack_array(1); p.pack("F");
    p.pack_map(1); p.pack("name"); p.pack("n");
  }));
  return seeds;
}

// Bytes that announce large or odd things: huge lengths, reserved markers.
const std::vector<std::string> kInteresting = {
    std::string("\xdd\xff\xff\xff\xff", 5), std::string("\xdf\xff\xff\xff\xff", 5),
    std::string("\xc6\xff\xff\xff\xff", 5), std::string("\xdb\x7f\xff\xff\xff", 5),
    std::string("\xc9\xff\xff\xff\xff\x01", 6), std::string("\xdc\xff\xff", 3),
    "\xc1", std::string("\x00", 1), "\xc0", "\x90", "\x80", "\xff", "\xcf",
    std::string(40, '\x91'),
};

// Applies one to four random edits. The loop stops once the string is empty, since `rng() %
// s.size()` would then divide by zero, so an empty result is possible and is tested as well.
std::string mutate(const std::string& in, std::mt19937_64& rng) {
  std::string s = in;
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < rounds && !s.empty(); ++k) {
    const size_t at = rng() % s.size();
    switch (rng() % 6) {
      case 0: s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8))); break;
      case 1: s[at] = static_cast<char>(rng()); break;
      case 2: s.resize(at); break;
      case 3: s.insert(at, kInteresting[rng() % kInteresting.size()]); break;
      // erase and substr stop at the end of the string, so a count reaching past it is harmless;
      // only the position has to be in range, and `at` is always below the size.
      case 4: s.erase(at, 1 + rng() % 8); break;
      default: {
        const size_t from = rng() % s.size();
        // substr returns a copy, so inserting a piece of the string into itself does not read
        // bytes that are being moved.
        s.insert(at, s.substr(from, 1 + rng() % 16));
      }
    }
  }
  return s;
}

std::string random_bytes(std::mt19937_64& rng) {
  std::string s(rng() % 64, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  // Half of the inputs get a leading fixmap marker, 0x80 to 0x8f for 0 to 15 pairs, so that they
  // get past the outermost value and reach the reading of keys.
  if (rng() % 2) s.insert(0, 1, static_cast<char>(0x80 | (rng() % 16)));
  return s;
}

// Picks out the errors that speak about the encoding itself. Only these can be compared with the
// oracle; other errors may concern a complete value that is no valid request. The first test is
// for a prefix, the second for the whole text.
bool is_framing_error(const std::string& text) {
  return text.rfind("IO error while reading", 0) == 0 || text == "wrong msgpack marker Reserved";
}

// Whether the oracle finds one complete MessagePack value at the start.
bool oracle_parses(const std::string& bytes) {
  try {
    // The oracle itself allocates by announced counts, so cap them at the
    // input size: a larger announcement cannot be complete anyway.
    const auto n = static_cast<std::size_t>(bytes.size());
    // The five sizes cap array, map, string, binary and extension lengths; the last cap is on
    // nesting, and a value nested deeper counts as not parsed. Exceeding a cap throws, which ends
    // in false below.
    const msgpack::unpack_limit limit(n, n, n, n, n, 4096);
    std::size_t off = 0;
    // This overload reports in `off` where the value ended and accepts bytes after it, so only the
    // start of the input is judged.
    msgpack::object_handle oh =
        msgpack::unpack(bytes.data(), bytes.size(), off, nullptr, nullptr, limit);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Decodes the bytes in both forms and counts in `decoded` those that gave a command. Tracking is
// on only around the two decoding calls, so copying the input and building test messages do not
// count.
void check_one(const std::string& bytes, size_t* decoded) {
  g_largest.store(0);
  g_tracking.store(true);
  const auto result = RequestEnvelope::deserialize(bytes);
  g_tracking.store(false);
  // The sessions' form, which reads batch records on the walk of the map,
  // gives the same command or the same error.
  const auto owner = std::make_shared<const std::string>(bytes);
  // The maximum is not reset here, so it ends up as the larger of the two decodings and one bound
  // covers both.
  g_tracking.store(true);
  const auto shared = RequestEnvelope::deserialize_shared(owner, *owner);
  g_tracking.store(false);
  EXPECT_EQ(shared.ok(), result.ok()) << ::testing::PrintToString(bytes);
  if (shared.ok() && result.ok()) {
    EXPECT_TRUE(shared->request == result->request) << ::testing::PrintToString(bytes);
  } else if (!shared.ok() && !result.ok()) {
    EXPECT_EQ(shared.error().text, result.error().text) << ::testing::PrintToString(bytes);
  }
  // A bound linear in the bytes present; announced lengths of up to 2^32
  // elements must not show up here.
  const size_t bound = (size_t{1} << 20) + 128 * bytes.size() + 4096;
  // For 5 bytes the bound is 1048576 + 640 + 4096 = 1053312, far below what reserving room for
  // 2^32 - 1 elements would take.
  EXPECT_LE(g_largest.load(), bound) << ::testing::PrintToString(bytes);
  if (result.ok()) {
    ++*decoded;
    EXPECT_LT(result->request.index(), kCommandCount);
    return;
  }
  const std::string& text = result.error().text;
  EXPECT_FALSE(text.empty());
  // Our reader calls the bytes incomplete or malformed only when the
  // independent decoder agrees.
  if (is_framing_error(text)) {
    EXPECT_FALSE(oracle_parses(bytes)) << text << " for " << ::testing::PrintToString(bytes);
  }
}

TEST(RequestRobustness, MutatedRequests) {
  const auto seeds = seed_requests();
  std::mt19937_64 rng(0x5eed'2026);
  size_t decoded = 0;
  for (const auto& seed : seeds) {
    check_one(seed, &decoded);
    EXPECT_TRUE(RequestEnvelope::deserialize(seed).ok()) << RequestEnvelope::deserialize(seed).error().text;
  }
  EXPECT_EQ(decoded, seeds.size()) << "every seed is a valid request";
  // check_one resets the maximum each time, so this sees the last seed only. A zero would mean
  // that the operators above are not in use and the bound checks prove nothing.
  EXPECT_GT(g_largest.load(), 0u) << "allocations are being tracked";
  for (int i = 0; i < 50000; ++i) {
    check_one(mutate(seeds[rng() % seeds.size()], rng), &decoded);
  }
  // Some mutants must still decode, or the run would exercise only the error paths.
  EXPECT_GT(decoded, seeds.size());
}

TEST(RequestRobustness, RandomBytes) {
  std::mt19937_64 rng(0xb17e5);
  size_t decoded = 0;
  for (int i = 0; i < 50000; ++i) check_one(random_bytes(rng), &decoded);
}

TEST(RequestRobustness, HugeAnnouncementsWithLittleBehind) {
  size_t decoded = 0;
  // The literal is split because `c` is a hex digit and would otherwise be read as part of the
  // escape; `addNodes` below is split for the same reason.
  const std::string cmd = std::string("\xa3" "cmd", 4);
  // The third case does supply its 65536 elements, one nil byte each, so its framing is complete
  // and it must fail on the elements themselves. The long runs of 0x91 are arrays nested 100000
  // deep that never reach an innermost value.
  const std::vector<std::string> cases = {
      std::string("\xdf\xff\xff\xff\xff", 5),
      std::string("\x82", 1) + cmd + "\xa8" "addNodes" + "\xa5" "nodes" + std::string("\xdd\xff\xff\xff\xff", 5),
      std::string("\x82", 1) + cmd + "\xa8" "addNodes" + "\xa5" "nodes" + std::string("\xdd\x00\x01\x00\x00", 5) +
          std::string(65536, '\xc0'),
      std::string("\x82", 1) + cmd + "\xabtagSnapshot" + "\xa4tags" + std::string("\xdf\xff\xff\xff\xff", 5),
      std::string("\x81\xa1x", 3) + std::string("\xc6\xff\xff\xff\xff", 5) + "abc",
      std::string(100000, '\x91'),
      std::string("\x81\xa1x", 3) + std::string(100000, '\x91'),
  };
  for (const auto& c : cases) check_one(c, &decoded);
  EXPECT_EQ(decoded, 0u);
}

}  // namespace
}  // namespace quor::protocol
