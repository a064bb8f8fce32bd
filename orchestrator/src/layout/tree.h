// FolderTree: the leaves of a layout grouped by path into folders.
//
// Folder 0 is the root (path "."). Every other folder is a path prefix of
// some leaf, made by ensure_folder one component at a time, and has exactly
// one parent, the folder it was first made under; parents are always made
// before their children, so a child's index is larger than its parent's.
// After either builder, `children` are ordered by path (bytes), `members`
// by the builder's member order, and `subtree_count` is current.
//
// Plain owned data; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/log_event.h"

namespace tessary::layout::tree {

// leaf_folder_index's value for a leaf that is in no folder.
inline constexpr uint32_t kNoFolder = 0xFFFFFFFFu;

struct Folder {
  // Components joined by "/"; "." for the root.
  std::string path;
  std::vector<uint32_t> children;
  // Leaves placed directly in this folder.
  std::vector<uint32_t> members;
  std::optional<uint32_t> parent;
  // 0 for the root; k + 1 for the folder of the k-th path component.
  uint32_t depth = 0;
  // Members of this folder and of every folder below it.
  uint32_t subtree_count = 0;
};

// One loaded leaf: its file path, its index and its id text (borrowed).
struct LeafRef {
  std::string_view path;
  uint32_t leaf = 0;
  std::string_view id;
};

// One synthetic leaf: its index and its path (borrowed).
struct PathRef {
  uint32_t leaf = 0;
  std::string_view path;
};

class FolderTree {
 public:
  std::vector<Folder> folders;
  std::unordered_map<std::string, uint32_t> path_index;

  // Every file becomes a folder of its own holding its symbols. A second
  // leaf with the same id text in one folder is dropped (WARN event) and
  // belongs to no folder. Members are ordered by id text, then index.
  static FolderTree from_leaves(std::span<const LeafRef> entries,
                                const config::LogSink& log = config::default_log_sink());
  // Every leaf sits in the folder of its directory; members by index.
  static FolderTree from_paths(std::span<const PathRef> entries);

  // The folder with `path`, made (without children or members) when new;
  // an existing folder keeps its depth and parent.
  uint32_t add_folder(std::string_view path, uint32_t depth, std::optional<uint32_t> parent);
  // Makes every missing folder along `path` (split at each "/", empty
  // components included) and returns the folder of the whole path.
  uint32_t ensure_folder(std::string_view path);
  // Fills every folder's subtree_count.
  void compute_subtree_sizes();
  // The folder of each of n leaves, kNoFolder for a leaf in none. Every
  // member index must be below n.
  std::vector<uint32_t> leaf_folder_index(size_t n) const;
  // The largest depth; 0 without folders.
  uint32_t max_depth() const;

 private:
  void sort_children();
};

// The given folders whose subtree_count is not 0, larger counts first,
// equal counts by path (bytes): the order in which the packer places them.
std::vector<uint32_t> nonempty_folders(const FolderTree& tree, std::span<const uint32_t> folders);

}  // namespace tessary::layout::tree
