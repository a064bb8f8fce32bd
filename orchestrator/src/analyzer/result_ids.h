// Identifiers and paths of a file's analysis before it is committed: paths
// under the project root become root-relative, and semantic ids become
// "tessary://" URIs that carry the project's identity, so that ids of
// different projects never collide in one database. Every node the
// orchestrator makes itself takes the same URI form. All pure; texts are
// compared and cut byte by byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/file_analysis.h"

namespace tessary::analyzer {

// `root` with one "/" appended unless it ends with one ("" gives "/").
std::string root_prefix(std::string_view root);

// Cuts the root prefix once: right after the first "#" when the text goes
// on with it there ("MODULE#/r/a.ts" -> "MODULE#a.ts"), else from the
// start; otherwise the text is unchanged.
std::string strip_root_after_hash(std::string_view text, std::string_view root_prefix);

// strip_root_after_hash, and the root prefix cut after each "[in:" (and
// "[in:MODULE#") of the id too: the enclosing entity's id that a suffix
// names begins with the same path. A prefix of "/" alone is never cut there.
std::string strip_root_in_id(std::string_view id, std::string_view root_prefix);

// Makes the analysis's paths and ids root-relative: "file", "moduleId",
// each node's "id", "file" and "name", each edge's "src" and "dst" and each
// export's "nodeId".
void relativize_result_paths(FileAnalysis& analysis, std::string_view root);

// Replaces "#", ">", "[" and "]" by "%23", "%3E", "%5B" and "%5D".
std::string escape_uri_part(std::string_view text);

// The URI of one semantic id in `project`:
//   "MODULE#p"          -> tessary://{project}/p#MODULE
//   "p->T->n" (p has "/" or ".") -> tessary://{project}/p#{escaped "T->n"}
//   anything else       -> tessary://{project}/_/{escaped id}
std::string semantic_id_to_uri(std::string_view id, std::string_view project);

// Whether a stored node with `semantic_id` and `file` is one of `project`'s:
// its id is a URI above made in that project, "tessary://{project}/"
// followed by the node's file and "#", or by "_/" (any text for a node
// without a file). The file is what tells "a" from a project "a/b" whose
// files could start with "b/". An empty project holds every node.
bool node_in_project(const std::optional<std::string>& semantic_id, const std::optional<std::string>& file,
                     std::string_view project);

// Rewrites "moduleId", node ids, edge ends and export node ids to URIs.
// Run once per analysis: a URI rewritten again is wrapped once more.
void rewrite_semantic_ids(FileAnalysis& analysis, std::string_view project);

// Each path as text (invalid UTF-8 shown as U+FFFD), without `prefix` when
// it begins with it.
std::vector<std::string> relative_path_texts(const std::vector<std::string>& paths, std::string_view prefix);

}  // namespace tessary::analyzer
