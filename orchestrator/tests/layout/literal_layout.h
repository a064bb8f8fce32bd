// The layout steps written the plain way, cell set by cell set and scan by
// scan, as an independent oracle for the incremental forms of the library
// (the frontier of the packer, the cursors of the intra-folder search, the
// local connectivity test of the cross-folder search, the grouped cells of
// validation). Slow; for small inputs only.
#pragma once

#include <vector>

#include "layout/edges.h"
#include "layout/input.h"
#include "layout/pack.h"
#include "layout/runner.h"
#include "layout/validate.h"

namespace tessary::layout::testing {

pack::PackResult literal_pack(const tree::FolderTree& tree, size_t n);
uint32_t literal_iswap(std::vector<HexCoord>& coords, PlacementState& state, const tree::FolderTree& tree,
                       const edges::Adjacency& adjacency);
uint32_t literal_xswap(std::vector<HexCoord>& coords, PlacementState& state, const tree::FolderTree& tree,
                       const edges::Adjacency& adjacency);
// pack, iswap, up to five xswap passes; timings left 0.
runner::LayoutResult literal_run(const LayoutInput& input, bool pack_only);
validate::ValidationReport literal_validate(const std::vector<HexCoord>& coords, const tree::FolderTree& tree);

}  // namespace tessary::layout::testing
