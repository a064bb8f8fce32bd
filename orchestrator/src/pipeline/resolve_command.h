// The `resolve` command: the resolution half of `analyze` over a database
// an earlier `analyze` filled, for the languages the graph holds: native
// resolution, user plugins, the rule packs, the unresolved diagnostics, an
// index flush and four phase metrics, then one summary line. It discovers
// and analyses no files and never enters bulk-load mode.
#pragma once

#include <set>
#include <vector>

#include "cli/cli.h"
#include "config/language.h"
#include "pipeline/run_env.h"
#include "pipeline/run_errors.h"
#include "quor/client.h"

namespace tessary::pipeline {

// The languages of the files of the graph's MODULE nodes; empty when the
// query fails.
std::set<config::Language> detect_graph_languages(quor::QuorClient& client);

Status run_resolve(const cli::Resolve& args, const RunEnv& env);

}  // namespace tessary::pipeline
