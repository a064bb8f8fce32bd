// The `layout` command: loads the input from the server (or generates a
// synthetic one), runs and validates the layout, reports on standard
// error, and optionally dumps it as JSON and commits it to the graph.
#pragma once

#include "cli/cli.h"
#include "common/result.h"
#include "support/error.h"

namespace tessary::layout {

// Runs one `layout` command; its report goes to standard error. Fails with
// the first error (connection, load, dump or commit), which ends the run.
common::Result<void, support::Error> run_layout_command(const cli::Layout& options);

}  // namespace tessary::layout
