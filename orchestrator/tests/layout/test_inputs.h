// Small layout inputs for the tests: trees from paths or from loaded-style
// leaves, and random inputs for comparing the library with the plain forms.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "layout/input.h"

namespace tessary::layout::testing {

// Synthetic-style: one leaf per path, each in its directory's folder.
inline LayoutInput input_from_paths(std::vector<std::string> paths, std::vector<LayoutEdge> edges = {}) {
  LayoutInput input;
  input.paths = std::move(paths);
  input.leaf_count = input.paths.size();
  std::vector<tree::PathRef> refs;
  for (size_t i = 0; i < input.paths.size(); ++i) refs.push_back({static_cast<uint32_t>(i), input.paths[i]});
  input.tree = tree::FolderTree::from_paths(refs);
  input.edges = std::move(edges);
  return input;
}

// Loaded-style: each file is a folder holding its symbols (ids "s{i}").
inline LayoutInput input_from_files(std::vector<std::string> files, std::vector<LayoutEdge> edges = {}) {
  LayoutInput input;
  input.paths = std::move(files);
  input.leaf_count = input.paths.size();
  std::vector<std::string> ids;
  for (size_t i = 0; i < input.paths.size(); ++i) ids.push_back("s" + std::to_string(i));
  std::vector<tree::LeafRef> refs;
  for (size_t i = 0; i < input.paths.size(); ++i) refs.push_back({input.paths[i], static_cast<uint32_t>(i), ids[i]});
  input.tree = tree::FolderTree::from_leaves(refs, config::null_log_sink());
  input.edges = std::move(edges);
  input.semantic_ids = std::move(ids);
  return input;
}

// Random loaded-style input: files in a few directories (some leaves at the
// root), links with fractional weights.
inline LayoutInput random_files_input(uint32_t seed, size_t leaves, size_t links) {
  std::mt19937 rng(seed);
  const std::vector<std::string> dirs = {"", "src/", "src/core/", "src/core/io/", "lib/", "lib/x y/", "test/"};
  std::vector<std::string> files;
  const size_t file_count = std::max<size_t>(1, leaves / 3);
  std::vector<std::string> names;
  for (size_t f = 0; f < file_count; ++f) {
    names.push_back(dirs[rng() % dirs.size()] + "f" + std::to_string(f) + ".rs");
  }
  for (size_t i = 0; i < leaves; ++i) files.push_back(rng() % 11 == 0 ? "." : names[rng() % names.size()]);
  std::vector<LayoutEdge> edges;
  for (size_t k = 0; k < links && leaves > 1; ++k) {
    const auto a = static_cast<uint32_t>(rng() % leaves);
    const auto b = static_cast<uint32_t>(rng() % leaves);
    edges.push_back(LayoutEdge{a, b, 0.25f + static_cast<float>(rng() % 1000) / 700.0f});
  }
  return input_from_files(std::move(files), std::move(edges));
}

}  // namespace tessary::layout::testing
