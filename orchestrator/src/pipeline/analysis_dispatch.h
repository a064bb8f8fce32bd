// Analysis dispatch: one analysis task per language that has files to
// analyse, all started at once on threads of their own, each sending one
// result per file into the bounded analysis channel (40 results) that the
// batch committer drains. The channel ends when every task has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analyzer/analysis_roads.h"
#include "config/analyzer_binaries.h"
#include "config/language.h"
#include "config/log_event.h"
#include "cpp_parser/compile_commands.h"
#include "pipeline/batch_committer.h"

namespace tessary::pipeline {

inline constexpr size_t kAnalysisChannelCapacity = 40;

struct DispatchInputs {
  config::FilesByLanguage files;
  config::AnalyzerBinaries binaries;
  size_t jobs = 1;
  uint64_t max_file_bytes = 0;
  uint64_t max_ast_bytes = 0;
  analyzer::FrontEnds front_ends;
  config::LogSink log;
  // Files that failed before any analysis (their analyzer cannot start, their
  // name is not UTF-8): their results go to the channel as they are.
  std::vector<analyzer::FileAnalysisResult> prefailed;
};

// The compilation database for the C/C++ files: the first
// "compile_commands.json" that is a regular file (links followed) and loads,
// of the root and its "build", "cmake-build-debug", "cmake-build-release",
// "out" and "_build" folders. Logs INFO "Loaded compile_commands.json" (path)
// or, for each one that fails, WARN "Failed to load compile_commands.json: {}".
std::shared_ptr<const cpp_parser::CompileCommands> find_compile_commands(const std::string& root,
                                                                         const config::LogSink& log);

// The running tasks. Destroying the value (or join()) waits for every task;
// close the channel's receiver first when the tasks are to stop early.
class AnalysisTasks {
 public:
  // Starts the tasks in the order js, haskell, rust, java, kotlin, python,
  // go, swift, objc, beam, ruby, cpp (skipping empty lists), logging "Analyzing {} files"
  // (count) before each. `blocked_sends` must outlive the tasks. Gives the
  // tasks and the channel's receiving end.
  static std::pair<AnalysisTasks, ResultReceiver> start(DispatchInputs inputs, std::atomic<uint64_t>& blocked_sends);

  AnalysisTasks(AnalysisTasks&&) = default;
  AnalysisTasks& operator=(AnalysisTasks&&) = delete;
  ~AnalysisTasks() { join(); }

  void join();
  // Every file handed to a task.
  const std::vector<std::string>& dispatched_files() const { return dispatched_; }

 private:
  AnalysisTasks() = default;

  std::vector<std::thread> threads_;
  std::vector<std::string> dispatched_;
};

}  // namespace tessary::pipeline
