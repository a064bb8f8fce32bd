/*
 * Builds a repeatable input from one seeded number stream: first a path for each leaf, then the
 * folder tree over those paths, then links drawn between leaves. Every draw advances the same
 * state, so adding, removing or reordering a draw changes everything generated after it. The link
 * loop stops at the target, at the try budget or when every pair is linked.
 */
#include "layout/synthetic.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "layout/cell_map.h"

namespace tessary::layout::synthetic {

namespace {

constexpr std::array<std::string_view, 3> kTop = {"packages", "apps", "tools"};
constexpr std::array<std::string_view, 7> kArea = {"api", "core", "util", "io", "test", "bench", "ui"};
constexpr std::array<std::string_view, 4> kKind = {"src", "lib", "mod", "impl"};

// A linear congruential generator that wraps modulo 2^64. It hands out the upper 32 bits because
// the low bits of such a generator repeat with short periods. The argument of below must not be 0.
class Draws {
 public:
  explicit Draws(uint64_t seed) : state_(seed + 0x9e3779b97f4a7c15ull) {}
  uint32_t next() {
    state_ = state_ * 0x5851f42d4c957f2dull + 0x14057b7ef767814full;
    return static_cast<uint32_t>(state_ >> 32);
  }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t state_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > ~0ull - b ? ~0ull : a + b; }

}  // namespace

uint64_t link_target(size_t n, float density) {
  // For example, 3 leaves at density 1.5 give 4.5, which rounds to 5.
  const float product = std::round(static_cast<float>(n) * density);
  if (std::isnan(product) || product <= 0.0f) return 0;
  // The bound is 2^64; casting a float that large to uint64_t would be undefined.
  if (product >= 18446744073709551616.0f) return ~0ull;
  return static_cast<uint64_t>(product);
}

LayoutInput generate(size_t n, uint64_t seed, float density) {
  Draws draws(seed);
  LayoutInput input;
  input.leaf_count = n;
  input.paths.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Separate statements fix the order of the three draws; as arguments of one call their order
    // would be unspecified.
    const uint64_t t = draws.below(kTop.size());
    const uint64_t a = draws.below(kArea.size());
    const uint64_t k = draws.below(kKind.size());
    input.paths.push_back(fmt::format("{}/{}/{}/file{}.rs", kTop[t], kArea[a], kKind[k], i));
  }

  std::vector<tree::PathRef> refs;
  refs.reserve(n);
  for (size_t i = 0; i < n; ++i) refs.push_back(tree::PathRef{static_cast<uint32_t>(i), input.paths[i]});
  input.tree = tree::FolderTree::from_paths(refs);

  const uint64_t target = link_target(n, density);
  // Self-links and repeated pairs use up tries, so half as many again are allowed: a target of 10
  // gets 15 tries and may still end with fewer links.
  const uint64_t budget = saturating_add(target, target / 2);
  if (n <= 1 || budget == 0) return input;

  // Directory groups: every folder's members, which from_paths keeps
  // ascending.
  const std::vector<uint32_t> folder_of = input.tree.leaf_folder_index(n);
  // Once every pair is linked no try can add a link, so the tries stop
  // there; the links made are the same.
  const unsigned __int128 all_pairs = static_cast<unsigned __int128>(n) * (n - 1) / 2;
  // The size hint is capped at 2^26 entries and at the number of pairs, 6 for 4 leaves; it does
  // not limit how many links are made.
  CellMap made(static_cast<size_t>(std::min<unsigned __int128>(std::min<uint64_t>(target, 1ull << 26), all_pairs)));
  input.edges.reserve(static_cast<size_t>(std::min<unsigned __int128>(std::min<uint64_t>(target, 1ull << 26), all_pairs)));
  for (uint64_t tries = 0; tries < budget && input.edges.size() < target && input.edges.size() < all_pairs;
       ++tries) {
    const auto s = static_cast<uint32_t>(draws.below(n));
    const uint32_t p = draws.next() % 100;
    // from_paths drops no leaf, so folder_of[s] is a real folder here and not kNoFolder.
    const std::vector<uint32_t>& group = input.tree.folders[folder_of[s]].members;
    uint32_t d = 0;
    // About 70 of 100 tries stay in the source's folder; the others draw from all leaves and may
    // land in that folder too.
    if (p < 70 && group.size() > 1) {
      d = group[draws.below(group.size())];
    } else {
      d = static_cast<uint32_t>(draws.below(n));
    }
    if (d == s) continue;
    // The smaller index goes in the upper half, so 5 to 2 and 2 to 5 share one key and count as
    // one link. The edge itself keeps the drawn direction.
    const uint64_t pair = (static_cast<uint64_t>(std::min(s, d)) << 32) | std::max(s, d);
    if (!made.insert(pair, 0)) continue;
    const float weight = static_cast<float>(draws.next() % 3 + 1);
    input.edges.push_back(LayoutEdge{s, d, weight});
  }
  return input;
}

}  // namespace tessary::layout::synthetic
