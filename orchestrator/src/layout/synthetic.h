// Deterministic synthetic layout input, for benchmarks and dry runs without
// a database: n files under top/area/kind directories and about density×n
// links, mostly within a directory. The same (n, seed, density) always
// gives the same input, link for link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout/input.h"

namespace tessary::layout::synthetic {

// Never fails. The result has no semantic ids, node keys or degrees, so it
// cannot be committed.
LayoutInput generate(size_t n, uint64_t seed, float density);

// The number of links asked for: density × n rounded half away from zero in
// single precision; 0 for a negative or not-a-number product, the largest
// value for one beyond it.
uint64_t link_target(size_t n, float density);

}  // namespace tessary::layout::synthetic
