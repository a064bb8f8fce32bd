// Whether a language's external analyzer programs can be started at all,
// checked once per run before its files are handed out, and the identity of
// those programs, by which a file that failed for want of them is retried
// only once they change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/analyzer_binaries.h"
#include "config/language.h"

namespace tessary::pipeline {

struct ProgramsCheck {
  // The programs as they are now: for each, its resolved path with its size
  // and modification time, or "missing".
  std::string identity;
  // Why a program cannot start ("{program}: No such file or directory"); no
  // value when every one of them can.
  std::optional<std::string> problem;
};

// The external programs that analyse `language`'s files (none for the
// in-process languages, Rust and Ruby).
std::vector<std::string> analysis_programs(config::Language language, const config::AnalyzerBinaries& binaries);

// Checks `programs` as the process starter would find them: a name with a
// "/" as it is, a bare name along PATH; each must be a regular file this
// process may execute.
ProgramsCheck check_programs(const std::vector<std::string>& programs);

}  // namespace tessary::pipeline
