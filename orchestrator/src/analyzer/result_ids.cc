/*
 * Rewrites the paths and ids of an analysis in two passes, first relative to the project root and
 * then as project URIs, and checks whether a stored node's URI belongs to a project.
 * relativize_result_paths has to run before rewrite_semantic_ids, because the root is looked for
 * at fixed places of the raw id, and a URI no longer has it there. The cut and append helpers do
 * the work in place, and the functions that return strings wrap them around a copy.
 */
#include "analyzer/result_ids.h"


#include "config/path_text.h"

namespace tessary::analyzer {

std::string root_prefix(std::string_view root) {
  std::string prefix(root);
  // The closing slash keeps root "/r" from matching "/repo/a.ts".
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

namespace {

// strip_root_after_hash on `text` itself: the cut moves the rest of the
// text down instead of building a new one, for the millions of ids a run
// relativizes.
void cut_root_after_hash(std::string& text, std::string_view prefix) {
  const size_t hash = text.find('#');
  // A "#" at the very end is fine, since substr at the text's size gives an empty view.
  if (hash != std::string::npos && std::string_view(text).substr(hash + 1).starts_with(prefix)) {
    text.erase(hash + 1, prefix.size());
    return;
  }
  if (std::string_view(text).starts_with(prefix)) text.erase(0, prefix.size());
}

// strip_root_in_id on `id` itself.
void cut_root_in_id(std::string& id, std::string_view prefix) {
  // Here the start of the id is tried before the "#", the reverse of the helper's order, so an id
  // that begins with the root loses that one even if a "#" follows later.
  if (std::string_view(id).starts_with(prefix)) {
    id.erase(0, prefix.size());
  } else {
    cut_root_after_hash(id, prefix);
  }
  // An id names its enclosing entity by that entity's id, which begins with
  // the same path: "a.rs->CALL->g[in:/r/a.rs->FUNCTION->f,h:..]".
  if (prefix.size() <= 1) return;
  // Both markers are needed: after plain "[in:" a module's id continues with "MODULE#", so the
  // root would not be found there.
  for (const std::string_view marker : {std::string_view("[in:MODULE#"), std::string_view("[in:")}) {
    for (size_t at = id.find(marker); at != std::string::npos; at = id.find(marker, at + 1)) {
      const size_t path = at + marker.size();
      // The erase begins behind the marker, so `at` still points to the marker and the search can
      // go on from the next character.
      if (id.compare(path, prefix.size(), prefix) == 0) id.erase(path, prefix.size());
    }
  }
}

void append_escaped_uri_part(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* replacement = nullptr;
    switch (text[i]) {
      case '#': replacement = "%23"; break;
      case '>': replacement = "%3E"; break;
      case '[': replacement = "%5B"; break;
      case ']': replacement = "%5D"; break;
      // Continues the for loop, leaving ordinary characters pending until the next replacement
      // copies them as one run: "f[in:a]" is written as "f", "%5B", "in:a", "%5D".
      default: continue;
    }
    out.append(text.substr(from, i - from));
    out.append(replacement);
    from = i + 1;
  }
  out.append(text.substr(from));
}

}  // namespace

std::string strip_root_after_hash(std::string_view text, std::string_view prefix) {
  std::string out(text);
  cut_root_after_hash(out, prefix);
  return out;
}

std::string strip_root_in_id(std::string_view id, std::string_view prefix) {
  std::string out(id);
  cut_root_in_id(out, prefix);
  return out;
}

void relativize_result_paths(FileAnalysis& analysis, std::string_view root) {
  const std::string prefix = root_prefix(root);
  // Files, the module id and names get the single cut; node ids, edge ends and export ids may
  // carry an "[in:" suffix and get the deeper one.
  auto cut = [&](std::string& field) { cut_root_after_hash(field, prefix); };
  auto cut_id = [&](std::string& field) { cut_root_in_id(field, prefix); };
  cut(analysis.file);
  cut(analysis.module_id);
  for (GraphNode& node : analysis.nodes) {
    cut_id(node.id);
    cut(node.file);
    cut(node.name);
  }
  for (GraphEdge& edge : analysis.edges) {
    cut_id(edge.src);
    cut_id(edge.dst);
  }
  for (ExportInfo& info : analysis.exports) cut_id(info.node_id);
}

std::string escape_uri_part(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  append_escaped_uri_part(out, text);
  return out;
}

std::string semantic_id_to_uri(std::string_view id, std::string_view project) {
  constexpr std::string_view kScheme = "tessary://";
  std::string out;
  out.reserve(kScheme.size() + project.size() + id.size() + 16);
  out.append(kScheme).append(project).push_back('/');
  constexpr std::string_view kModule = "MODULE#";
  if (id.starts_with(kModule)) {
    out.append(id.substr(kModule.size())).append("#MODULE");
    return out;
  }
  const size_t arrow = id.find("->");
  if (arrow != std::string_view::npos && arrow != 0) {
    const std::string_view path = id.substr(0, arrow);
    // A first part with neither "/" nor "." is not taken for a file, so "net->X->y" goes under
    // "_/" with the whole id escaped.
    if (path.find_first_of("/.") != std::string_view::npos) {
      out.append(path).push_back('#');
      append_escaped_uri_part(out, id.substr(arrow + 2));
      return out;
    }
  }
  out.append("_/");
  append_escaped_uri_part(out, id);
  return out;
}

bool node_in_project(const std::optional<std::string>& semantic_id, const std::optional<std::string>& file,
                     std::string_view project) {
  if (project.empty()) return true;
  if (!semantic_id) return false;
  constexpr std::string_view kScheme = "tessary://";
  std::string_view rest = *semantic_id;
  if (!rest.starts_with(kScheme)) return false;
  rest.remove_prefix(kScheme.size());
  // The slash must follow directly, so project "a" does not claim ids of project "ab".
  if (!rest.starts_with(project) || rest.substr(project.size(), 1) != "/") return false;
  rest.remove_prefix(project.size() + 1);
  if (!file || file->empty() || rest.starts_with("_/")) return true;
  return rest.starts_with(*file) && rest.substr(file->size(), 1) == "#";
}

void rewrite_semantic_ids(FileAnalysis& analysis, std::string_view project) {
  // Node ids, edge ends and export ids go through the same function, so ids that were equal before
  // stay equal.
  auto uri = [&](std::string& field) { field = semantic_id_to_uri(field, project); };
  uri(analysis.module_id);
  for (GraphNode& node : analysis.nodes) uri(node.id);
  for (GraphEdge& edge : analysis.edges) {
    uri(edge.src);
    uri(edge.dst);
  }
  for (ExportInfo& info : analysis.exports) uri(info.node_id);
}

std::vector<std::string> relative_path_texts(const std::vector<std::string>& paths, std::string_view prefix) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string text = config::to_utf8_lossy(path);
    // The prefix is compared with the converted text, not with the raw path bytes.
    if (std::string_view(text).starts_with(prefix)) text.erase(0, prefix.size());
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tessary::analyzer
