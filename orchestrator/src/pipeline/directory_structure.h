// The project's folder tree as graph records: one DIRECTORY node per folder
// that holds files, one FILE node per file and CONTAINS edges from each
// folder to its sub-folders and files.
#pragma once

#include <string>
#include <vector>

#include "quor/wire_records.h"

namespace tessary::pipeline {

struct DirectoryStructure {
  std::vector<quor::WireNode> nodes;
  std::vector<quor::WireEdge> edges;
  // One "{folder}/" per DIRECTORY node, in creation order.
  std::vector<std::string> changed_files;
};

// Builds the records from root-relative paths. Empty paths and paths that
// start with "/" (outside the root) are skipped; backslashes count as
// slashes. Ids are "DIRECTORY->{folder}" and "FILE->{path}"; metadata is
// {"isVirtual":true,"kind":...,"path":...}. Each DIRECTORY node and
// CONTAINS edge appears once; everything keeps creation order. Pure.
DirectoryStructure build_directory_structure(const std::vector<std::string>& paths);

}  // namespace tessary::pipeline
