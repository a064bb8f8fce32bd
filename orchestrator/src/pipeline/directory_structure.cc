#include "pipeline/directory_structure.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/mix64.h"

namespace tessary::pipeline {

namespace {

// Whether JSON writes `text` as it stands inside quotes: printable ASCII
// without a quote or a backslash.
bool plain_json_text(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

// {"isVirtual":true,"kind":kind,"path":path}. A run writes one per
// discovered file, so the common path is put together directly; any other
// goes through the JSON writer, which the direct text equals.
std::string structure_metadata(std::string_view kind, const std::string& path) {
  if (plain_json_text(path)) {
    std::string text;
    text.reserve(40 + kind.size() + path.size());
    text += R"({"isVirtual":true,"kind":")";
    text += kind;
    text += R"(","path":")";
    text += path;
    text += R"("})";
    return text;
  }
  nlohmann::ordered_json metadata;
  metadata["isVirtual"] = true;
  metadata["kind"] = kind;
  metadata["path"] = path;
  return metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

quor::WireNode structure_node(std::string id, std::string type, std::string name, std::string file,
                              std::string_view kind, const std::string& path) {
  quor::WireNode node;
  node.semantic_id = id;
  node.id = std::move(id);
  node.node_type = std::move(type);
  node.name = std::move(name);
  node.file = std::move(file);
  node.exported = false;
  node.metadata = structure_metadata(kind, path);
  return node;
}

// FNV-1a of `text` after its length, so that neighbouring fields cannot
// trade characters.
uint64_t digest_field(uint64_t h, std::string_view text) {
  for (const unsigned char c : std::to_string(text.size()) + ":") h = (h ^ c) * 0x100000001b3ULL;
  for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

uint64_t digest_optional(uint64_t h, const std::optional<std::string>& text) {
  return text ? digest_field(digest_field(h, "1"), *text) : digest_field(h, "0");
}

std::string slashed_path(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

uint64_t directory_structure_digest(const DirectoryStructure& structure) {
  constexpr uint64_t kBasis = 0xcbf29ce484222325ULL;
  // A sum of mixed record hashes does not depend on the order; the counts
  // go in so that no two records can cancel out.
  uint64_t sum = common::mix64(structure.nodes.size()) ^ common::mix64(~structure.edges.size());
  for (const quor::WireNode& n : structure.nodes) {
    uint64_t h = digest_optional(digest_field(digest_field(kBasis, "node"), n.id), n.semantic_id);
    h = digest_optional(digest_optional(digest_optional(h, n.node_type), n.name), n.file);
    h = digest_optional(digest_field(h, n.exported ? "1" : "0"), n.metadata);
    sum += common::mix64(h);
  }
  for (const quor::WireEdge& e : structure.edges) {
    const uint64_t h =
        digest_optional(digest_field(digest_field(digest_field(digest_field(kBasis, "edge"), e.src), e.dst), e.edge_type),
                        e.metadata);
    sum += common::mix64(h);
  }
  for (const std::string& f : structure.changed_files) sum += common::mix64(digest_field(digest_field(kBasis, "file"), f));
  return sum;
}

DirectoryStructure file_part(const DirectoryStructure& structure, const std::vector<std::string>& files) {
  std::unordered_set<std::string> wanted;
  wanted.reserve(files.size());
  for (const std::string& f : files) wanted.insert(slashed_path(f));
  DirectoryStructure out;
  std::unordered_set<std::string> ids;
  for (const quor::WireNode& n : structure.nodes) {
    if (n.node_type == "FILE" && n.file && wanted.contains(*n.file)) {
      ids.insert(n.id);
      out.nodes.push_back(n);
    }
  }
  for (const quor::WireEdge& e : structure.edges) {
    if (ids.contains(e.dst)) out.edges.push_back(e);
  }
  return out;
}

DirectoryStructure tree_change(const DirectoryStructure& before, const DirectoryStructure& after,
                               const std::vector<std::string>& files) {
  std::unordered_set<std::string> wanted;
  wanted.reserve(files.size());
  for (const std::string& f : files) wanted.insert(slashed_path(f));
  std::unordered_set<std::string_view> held_nodes;
  held_nodes.reserve(before.nodes.size());
  for (const quor::WireNode& n : before.nodes) held_nodes.insert(n.id);
  std::unordered_set<std::string_view> kept_nodes;
  kept_nodes.reserve(after.nodes.size());
  for (const quor::WireNode& n : after.nodes) kept_nodes.insert(n.id);
  // A pair of ids as one key: the length of the source, a colon, both ids.
  auto pair_key = [](const quor::WireEdge& e) {
    std::string key = std::to_string(e.src.size());
    key.reserve(key.size() + 1 + e.src.size() + e.dst.size());
    key.push_back(':');
    key.append(e.src).append(e.dst);
    return key;
  };
  std::unordered_set<std::string> held_edges;
  held_edges.reserve(before.edges.size());
  // The folders that lost a file or a sub-folder: the store keeps an edge
  // into a removed node, so each goes in again whole (its node and every
  // edge out of it), under its own name as a changed file.
  std::unordered_set<std::string_view> emptied;
  for (const quor::WireEdge& e : before.edges) {
    held_edges.insert(pair_key(e));
    if (kept_nodes.contains(e.src) && !kept_nodes.contains(e.dst)) emptied.insert(e.src);
  }

  DirectoryStructure out;
  std::unordered_set<std::string_view> sent;
  std::unordered_set<std::string_view> named;
  for (const quor::WireNode& n : after.nodes) {
    const bool replaced = n.node_type == "FILE" && n.file && wanted.contains(*n.file);
    const bool again = emptied.contains(n.id);
    if (again && n.file) named.insert(*n.file);
    if (replaced || again || !held_nodes.contains(n.id)) {
      sent.insert(n.id);
      out.nodes.push_back(n);
    }
  }
  for (const quor::WireEdge& e : after.edges) {
    if (sent.contains(e.dst) || emptied.contains(e.src) || !held_edges.contains(pair_key(e))) out.edges.push_back(e);
  }
  std::unordered_set<std::string_view> kept_folders;
  for (const quor::WireNode& n : after.nodes) {
    if (n.node_type == "DIRECTORY" && n.file) kept_folders.insert(*n.file);
  }
  for (const std::string& folder : before.changed_files) {
    if (!kept_folders.contains(folder) || named.contains(folder)) out.changed_files.push_back(folder);
  }
  return out;
}

DirectoryStructure build_directory_structure(const std::vector<std::string>& paths) {
  DirectoryStructure out;
  out.nodes.reserve(paths.size());
  out.edges.reserve(paths.size());
  std::unordered_set<std::string> directories;
  // Pairs already linked, each as the length of src, a colon, src and dst.
  std::unordered_set<std::string> contains;
  contains.reserve(paths.size());
  auto add_edge = [&](const std::string& src, const std::string& dst) {
    std::string key = std::to_string(src.size());
    key.reserve(key.size() + 1 + src.size() + dst.size());
    key.push_back(':');
    key.append(src).append(dst);
    if (contains.insert(std::move(key)).second) out.edges.push_back(quor::WireEdge{src, dst, "CONTAINS", std::nullopt});
  };

  for (const std::string& raw : paths) {
    if (raw.empty() || raw.front() == '/') continue;
    const std::string file = slashed_path(raw);
    std::string folder;
    std::string parent_id;
    size_t start = 0;
    for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', start)) {
      const std::string component = file.substr(start, slash - start);
      folder = folder.empty() && start == 0 ? component : folder + "/" + component;
      std::string id = "DIRECTORY->" + folder;
      if (directories.insert(id).second) {
        out.nodes.push_back(structure_node(id, "DIRECTORY", component, folder + "/", "directory", folder));
        out.changed_files.push_back(folder + "/");
      }
      if (!parent_id.empty()) add_edge(parent_id, id);
      parent_id = std::move(id);
      start = slash + 1;
    }
    const std::string file_id = "FILE->" + file;
    out.nodes.push_back(structure_node(file_id, "FILE", file.substr(start), file, "file", file));
    if (!parent_id.empty()) add_edge(parent_id, file_id);
  }
  return out;
}

}  // namespace tessary::pipeline
