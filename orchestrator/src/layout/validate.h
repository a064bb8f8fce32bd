// Validation of a finished placement against its folder tree: folders whose
// subtree cells are not one connected patch (torn) and pairs of sibling
// folders whose patches do not touch (sibling gaps). It only reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "layout/state.h"
#include "layout/tree.h"

namespace tessary::layout::validate {

struct TornFolder {
  std::string path;
  // Distinct cells of the folder's subtree.
  uint64_t total = 0;
  // Those reachable from the first one (its first member's cell).
  uint64_t connected = 0;
  bool operator==(const TornFolder&) const = default;
};

struct ValidationReport {
  // In folder index order.
  std::vector<TornFolder> torn;
  uint32_t sibling_gaps = 0;

  // "pack validation: torn={}  sibling_gaps={}\n" and one
  // "  torn: {} ({}/{} connected)\n" per torn folder.
  std::string text() const;
  // The torn lines alone.
  std::string torn_lines() const;
};

// Every member index must be below coords.size() (else the program stops).
ValidationReport validate_layout(std::span<const HexCoord> coords, const tree::FolderTree& tree);

// The given folders whose cell set is not empty, in the given order.
std::vector<uint32_t> collect_nonempty_folders(std::span<const uint32_t> folders,
                                               std::span<const uint64_t> cell_counts);

}  // namespace tessary::layout::validate
