#include "pipeline/directory_structure.h"

#include <set>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

namespace tessary::pipeline {

namespace {

quor::WireNode structure_node(std::string id, std::string type, std::string name, std::string file,
                              std::string_view kind, const std::string& path) {
  nlohmann::ordered_json metadata;
  metadata["isVirtual"] = true;
  metadata["kind"] = kind;
  metadata["path"] = path;
  quor::WireNode node;
  node.semantic_id = id;
  node.id = std::move(id);
  node.node_type = std::move(type);
  node.name = std::move(name);
  node.file = std::move(file);
  node.exported = false;
  node.metadata = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return node;
}

}  // namespace

DirectoryStructure build_directory_structure(const std::vector<std::string>& paths) {
  DirectoryStructure out;
  std::unordered_set<std::string> directories;
  std::set<std::pair<std::string, std::string>> contains;
  auto add_edge = [&](const std::string& src, const std::string& dst) {
    if (contains.emplace(src, dst).second) out.edges.push_back(quor::WireEdge{src, dst, "CONTAINS", std::nullopt});
  };

  for (const std::string& raw : paths) {
    if (raw.empty() || raw.front() == '/') continue;
    std::string file = raw;
    for (char& c : file) {
      if (c == '\\') c = '/';
    }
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
