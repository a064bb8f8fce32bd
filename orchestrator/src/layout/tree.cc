/*
 * Turns leaf paths into a flat vector of folders that refer to each other by index, with
 * path_index finding a folder by its path. Both builders make the root first so that it gets index
 * 0, then walk each path and attach the leaf, and only then count subtrees and sort. The subtree
 * counts must be current before nonempty_folders is called, since it filters and orders by them.
 * Folders are only appended, so an index stays valid while a reference into the vector may not.
 */
#include "layout/tree.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "layout/fatal.h"

namespace tessary::layout::tree {

namespace {

constexpr std::string_view kTarget = "tessary_orchestrator::layout::tree";
constexpr std::string_view kRootPath = ".";

// (folder, leaf id text): the key of the per-folder duplicate check.
struct FolderIdKey {
  // The id is borrowed from the caller's entries, which outlive the map built in from_leaves.
  uint32_t folder;
  std::string_view id;
  bool operator==(const FolderIdKey&) const = default;
};
struct FolderIdHash {
  size_t operator()(const FolderIdKey& k) const noexcept {
    // Mixing in the folder spreads equal ids in different folders over different hashes.
    return std::hash<std::string_view>{}(k.id) ^ (static_cast<size_t>(k.folder) * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace

uint32_t FolderTree::add_folder(std::string_view path, uint32_t depth, std::optional<uint32_t> parent) {
  std::string key(path);
  auto found = path_index.find(key);
  if (found != path_index.end()) return found->second;
  const auto index = static_cast<uint32_t>(folders.size());
  // The map takes its copy of the key before the key is moved into the folder; the new index is
  // the size before the push.
  path_index.emplace(key, index);
  Folder folder;
  folder.path = std::move(key);
  folder.depth = depth;
  folder.parent = parent;
  folders.push_back(std::move(folder));
  return index;
}

uint32_t FolderTree::ensure_folder(std::string_view path) {
  // A path whose folder exists was walked before: every folder along it
  // exists and is linked, so walking it again would change nothing.
  if (auto found = path_index.find(std::string(path)); found != path_index.end()) return found->second;

  // For "a/b" the walk makes "a" at depth 1 under the root, then "a/b" at depth 2 under "a", and
  // returns the latter.
  uint32_t current = 0;
  std::string accumulated;
  accumulated.reserve(path.size());
  uint32_t k = 0;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The separator is added only after some text. So "a//b" passes through "a", "a/" and "a//b",
    // while "/a" passes through "" and then "a", not "/a".
    if (!accumulated.empty()) accumulated.push_back('/');
    accumulated.append(component);
    const uint32_t next = add_folder(accumulated, k + 1, current);
    // A folder is linked only under the folder it was made under. A prefix
    // that names an existing folder elsewhere (the root for a leading "./",
    // a folder first reached through a leading "/") is walked through but
    // not linked a second time, so no folder has two parents and the root
    // never becomes its own child.
    if (next != current && folders[next].parent == current) {
      // Taken after add_folder, whose push may reallocate the vector and would leave an earlier
      // reference dangling.
      auto& siblings = folders[current].children;
      // A shared prefix is walked again for each new path below it: "a/c" after "a/b" finds "a"
      // already listed under the root.
      if (std::find(siblings.begin(), siblings.end(), next) == siblings.end()) siblings.push_back(next);
    }
    current = next;
    ++k;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return current;
}

void FolderTree::compute_subtree_sizes() {
  // Children are always made after their parent, so walking the folders
  // from the last made finishes every child before its parent.
  for (size_t i = folders.size(); i-- > 0;) {
    Folder& folder = folders[i];
    uint32_t count = static_cast<uint32_t>(folder.members.size());
    for (uint32_t child : folder.children) {
      check_index(child, folders.size(), "compute_subtree_sizes: child folder");
      count += folders[child].subtree_count;
    }
    folder.subtree_count = count;
  }
}

std::vector<uint32_t> FolderTree::leaf_folder_index(size_t n) const {
  std::vector<uint32_t> index(n, kNoFolder);
  for (size_t f = 0; f < folders.size(); ++f) {
    for (uint32_t leaf : folders[f].members) {
      // Checked before the write, since a larger leaf index would land outside the vector.
      check_index(leaf, n, "leaf_folder_index: member leaf");
      index[leaf] = static_cast<uint32_t>(f);
    }
  }
  return index;
}

uint32_t FolderTree::max_depth() const {
  uint32_t depth = 0;
  for (const Folder& folder : folders) depth = std::max(depth, folder.depth);
  return depth;
}

void FolderTree::sort_children() {
  for (Folder& folder : folders) {
    // Only the index lists are reordered. The folders stay in place, so parent links and
    // path_index remain valid, and paths are unique, so no two children tie.
    std::sort(folder.children.begin(), folder.children.end(),
              [&](uint32_t a, uint32_t b) { return folders[a].path < folders[b].path; });
  }
}

FolderTree FolderTree::from_leaves(std::span<const LeafRef> entries, const config::LogSink& log) {
  FolderTree tree;
  tree.add_folder(kRootPath, 0, std::nullopt);

  uint32_t max_leaf = 0;
  for (const LeafRef& entry : entries) max_leaf = std::max(max_leaf, entry.leaf);
  // Sized by the largest leaf index, not by the number of entries, because indexes may have gaps:
  // leaves 2 and 7 need 8 slots. The cast comes before the addition so the largest uint32_t does
  // not wrap.
  std::vector<std::string_view> ids(static_cast<size_t>(max_leaf) + 1);

  std::unordered_map<FolderIdKey, uint32_t, FolderIdHash> first_with_id;
  first_with_id.reserve(entries.size());
  for (const LeafRef& entry : entries) {
    // The whole path names the folder here, file name included. An empty path is sent to the root
    // because ensure_folder would make a separate folder with an empty path for it.
    const uint32_t folder =
        entry.path.empty() || entry.path == kRootPath ? 0 : tree.ensure_folder(entry.path);
    // try_emplace leaves an existing entry alone, so the first leaf in input order wins and
    // it->second is the one kept.
    auto [it, inserted] = first_with_id.try_emplace(FolderIdKey{folder, entry.id}, entry.leaf);
    if (!inserted) {
      log(config::LogEvent{config::LogLevel::kWarn,
                           std::string(kTarget),
                           "duplicate leaf_id in folder — keeping first, dropping duplicate",
                           {{"leaf_id", std::string(entry.id)},
                            {"folder_path", std::string(entry.path)},
                            {"prior_idx", fmt::to_string(it->second)},
                            {"dup_idx", fmt::to_string(entry.leaf)}}});
      // Skips both writes below, so the dropped entry is not added to the members and is not
      // counted in any subtree.
      continue;
    }
    ids[entry.leaf] = entry.id;
    tree.folders[folder].members.push_back(entry.leaf);
  }

  tree.compute_subtree_sizes();
  for (Folder& folder : tree.folders) {
    // Sorting after the count is fine, as the count uses only the number of members.
    std::sort(folder.members.begin(), folder.members.end(), [&](uint32_t a, uint32_t b) {
      const int order = ids[a].compare(ids[b]);
      return order != 0 ? order < 0 : a < b;
    });
  }
  tree.sort_children();
  return tree;
}

FolderTree FolderTree::from_paths(std::span<const PathRef> entries) {
  FolderTree tree;
  tree.add_folder(kRootPath, 0, std::nullopt);
  for (const PathRef& entry : entries) {
    // Only the part before the last slash names the folder: "src/a.rs" goes to "src", while "a.rs"
    // and "./a.rs" go to the root.
    const size_t slash = entry.path.rfind('/');
    uint32_t folder = 0;
    if (slash != std::string_view::npos) {
      const std::string_view directory = entry.path.substr(0, slash);
      if (directory != kRootPath) folder = tree.ensure_folder(directory);
    }
    tree.folders[folder].members.push_back(entry.leaf);
  }
  tree.compute_subtree_sizes();
  for (Folder& folder : tree.folders) std::sort(folder.members.begin(), folder.members.end());
  tree.sort_children();
  return tree;
}

std::vector<uint32_t> nonempty_folders(const FolderTree& tree, std::span<const uint32_t> folders) {
  std::vector<uint32_t> kept;
  kept.reserve(folders.size());
  for (uint32_t f : folders) {
    check_index(f, tree.folders.size(), "nonempty_folders: folder");
    // The count covers the whole subtree, so a folder without members of its own is kept when a
    // folder below it has some.
    if (tree.folders[f].subtree_count != 0) kept.push_back(f);
  }
  std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) {
    const Folder& fa = tree.folders[a];
    const Folder& fb = tree.folders[b];
    // Counts 3, 0 and 5 come out as 5, 3. The path decides ties, so the order does not depend on
    // the order of the input.
    if (fa.subtree_count != fb.subtree_count) return fa.subtree_count > fb.subtree_count;
    return fa.path < fb.path;
  });
  return kept;
}

}  // namespace tessary::layout::tree
