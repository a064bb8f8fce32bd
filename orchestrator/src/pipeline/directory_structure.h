// The project's folder tree as graph records: one DIRECTORY node per folder
// that holds files, one FILE node per file and CONTAINS edges from each
// folder to its sub-folders and files.
#pragma once

#include <cstdint>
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

// A digest of every field of every record, the same whatever their order. A
// run keeps the digest of the tree it committed, so that the next one can
// tell whether its own tree is the one the graph already holds.
uint64_t directory_structure_digest(const DirectoryStructure& structure);

// The records of `structure` that the commits of `files` (root-relative
// paths) take away: a file's commit replaces every node of that file, its
// FILE node among them, which leaves the CONTAINS edge to it dangling. The
// part names no changed file: committing it replaces nothing else.
DirectoryStructure file_part(const DirectoryStructure& structure, const std::vector<std::string>& files);

// The records that turn the graph's tree `before` into `after` once the
// commits of `files` (root-relative paths: the changed files and the
// deleted ones) are in: file_part(after, files), the nodes and edges of
// `after` that `before` lacks, and as changed files the folders of `before`
// that `after` lacks, whose DIRECTORY nodes the commit takes away with the
// edges out of them. A deleted file's FILE node went with the file's own
// commit, but not the edge into it (the store keeps edges into a removed
// node): a folder that lost a file or a sub-folder is named as a changed
// file too and goes in again with every edge out of it. Nodes and edges
// keep `after`'s order, the changed files `before`'s.
DirectoryStructure tree_change(const DirectoryStructure& before, const DirectoryStructure& after,
                               const std::vector<std::string>& files);

}  // namespace tessary::pipeline
