// The `analyze` command: discovers the project's files, analyses those that
// changed since the last run (all of them on a first or forced run),
// commits the results in batches, then the directory structure, the removal
// of deleted files, resolution, the rule packs, the unresolved diagnostics,
// the end of bulk load with compaction (full run) or an index rebuild
// (incremental run), the phase metrics, and one summary line.
//
// Safety of the run's state:
//  - bulk-load mode is armed only after the analyzer programs passed their
//    freshness check, and every way out after arming ends it again;
//  - the modification-time tracker is saved only when the run succeeded,
//    and records only files whose results reached a successful commit (and
//    files no analysis task was given); deleted files leave it once their
//    removal was committed, and a run with deletions alone still applies them;
//  - the graph's indexes are brought up to date before resolution and the
//    rule packs read this run's data.
#pragma once

#include "cli/cli.h"
#include "pipeline/run_env.h"
#include "pipeline/run_errors.h"

namespace tessary::pipeline {

Status run_analyze(const cli::Analyze& args, const RunEnv& env);

}  // namespace tessary::pipeline
