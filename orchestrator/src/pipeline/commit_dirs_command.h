// The `commit-dirs` command: the project's DIRECTORY and FILE nodes with
// their CONTAINS edges, built from the discovered files and committed in one
// batch that replaces the structure an earlier run filed.
#pragma once

#include "cli/cli.h"
#include "pipeline/run_env.h"
#include "pipeline/run_errors.h"

namespace tessary::pipeline {

inline constexpr const char* kDirectoryStructureFile = "__tessary_virtual/directory-structure";

Status run_commit_dirs(const cli::CommitDirs& args, const RunEnv& env);

}  // namespace tessary::pipeline
