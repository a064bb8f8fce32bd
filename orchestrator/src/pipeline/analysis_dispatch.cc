/*
 * Runs source analysis by language, one thread per language that has files, with the results
 * merged into one bounded channel. A table pairs each file list with the task that analyses it;
 * start() walks the table, sets oversized files aside and gives each thread its own copy of the
 * sender. Threads share one read-only copy of the inputs, which lives until the last of them ends.
 * The caller gets the thread handles and the receiver back together, and joins the threads through
 * the handles. A separate helper looks for a compilation database in the root and the usual build
 * folders.
 */
#include "pipeline/analysis_dispatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "analyzer/js_analysis.h"
#include "analyzer/size_limits.h"
#include "analyzer/streaming_tasks.h"
#include "config/path_text.h"
#include "pipeline/log_output.h"
#include "ruby_analyzer/ruby_analysis.h"
#include "rust_analyzer/rust_analysis.h"

namespace tessary::pipeline {

namespace {

using Sender = support::BoundedChannel<analyzer::FileAnalysisResult>::Sender;

// One language's task: what runs on its thread with its own sender.
using LanguageTask = std::function<void(const DispatchInputs&, const std::vector<std::string>&, Sender)>;

struct LanguageRow {
  // A pointer to member, so the table can be built without a particular set of inputs; start()
  // applies it to the shared copy.
  std::vector<std::string> config::FilesByLanguage::*list;
  const char* message;
  LanguageTask task;
};

// A language's jobs: no more workers than it has files.
size_t jobs_for(const DispatchInputs& in, const std::vector<std::string>& files) {
  // With 8 jobs and 3 files this gives 3; the outer max turns a job count of 0 into 1.
  return std::max<size_t>(std::min(in.jobs, files.size()), 1);
}

analyzer::StreamingInputs streaming_inputs(const DispatchInputs& in, const std::vector<std::string>& files) {
  return analyzer::StreamingInputs{files, in.binaries, jobs_for(in, files), in.max_file_bytes, in.max_ast_bytes};
}

analyzer::RoadSettings road_settings(const DispatchInputs& in) {
  analyzer::RoadSettings settings;
  settings.log = in.log;
  return settings;
}

LanguageTask two_program(const analyzer::TwoProgramLanguage& lang) {
  // The descriptor is captured by reference and used later on the task's thread, so it must
  // outlive that thread; the table passes namespace-scope objects.
  return [&lang](const DispatchInputs& in, const std::vector<std::string>& files, Sender sender) {
    analyzer::stream_two_program_analysis(lang, streaming_inputs(in, files), std::move(sender), road_settings(in));
  };
}

LanguageTask one_program(const analyzer::OneProgramLanguage& lang) {
  return [&lang](const DispatchInputs& in, const std::vector<std::string>& files, Sender sender) {
    analyzer::stream_one_program_analysis(lang, streaming_inputs(in, files), std::move(sender), in.front_ends,
                                          road_settings(in));
  };
}

// Splits off the files over the size limit, whatever their language (the
// in-process analyzers have no limit of their own: a huge Rust or Ruby file
// would take gigabytes): each becomes a result holding only its
// "oversized_source" issue, which replaces the file's earlier graph data.
std::vector<std::string> without_oversized(const std::vector<std::string>& files, uint64_t max_file_bytes,
                                           const config::LogSink& sink,
                                           std::vector<analyzer::FileAnalysisResult>& skipped) {
  std::vector<std::string> kept;
  kept.reserve(files.size());
  for (const std::string& path : files) {
    std::optional<analyzer::AnalysisIssue> issue = analyzer::oversized_source_reason(path, max_file_bytes);
    if (!issue) {
      kept.push_back(path);
      continue;
    }
    // Logged before the issue is moved into the result below, since the message is read here. The
    // path is converted for the log alone; the result keeps the original bytes.
    log(sink, config::LogLevel::kWarn, fmt::format("Skipping oversized source file: {}", issue->message),
        {{"file", config::to_utf8_lossy(path)}});
    analyzer::FileAnalysisResult result;
    result.path = path;
    result.metrics.file_size_bytes = analyzer::file_size_or_zero(path);
    result.issues.push_back(std::move(*issue));
    skipped.push_back(std::move(result));
  }
  return kept;
}

}  // namespace

std::shared_ptr<const cpp_parser::CompileCommands> find_compile_commands(const std::string& root,
                                                                         const config::LogSink& sink) {
  // Order matters: the root itself comes first, and the first file that loads wins.
  for (const char* dir : {"", "build", "cmake-build-debug", "cmake-build-release", "out", "_build"}) {
    const std::string folder = *dir == '\0' ? root : config::join_text(root, dir);
    const std::string path = config::join_text(folder, "compile_commands.json");
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted, while a directory of
    // that name is passed over.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto loaded = cpp_parser::load_compile_commands(path);
    if (!loaded.ok()) {
      log(sink, config::LogLevel::kWarn, fmt::format("Failed to load compile_commands.json: {}", loaded.error().chain()),
          {{"path", path}});
      // A file that fails to load does not end the search; a later folder may still supply one.
      continue;
    }
    log(sink, config::LogLevel::kInfo, "Loaded compile_commands.json", {{"path", path}});
    return std::make_shared<const cpp_parser::CompileCommands>(std::move(loaded).value());
  }
  return nullptr;
}

// The tasks keep a reference to blocked_sends, so the counter must stay alive until the threads
// are joined.
std::pair<AnalysisTasks, ResultReceiver> AnalysisTasks::start(DispatchInputs inputs,
                                                              std::atomic<uint64_t>& blocked_sends) {
  using F = config::FilesByLanguage;
  const LanguageTask js = [&blocked_sends](const DispatchInputs& in, const std::vector<std::string>& files,
                                           Sender sender) {
    analyzer::JsInputs js_inputs{files, in.binaries.js_binary(), jobs_for(in, files), in.max_file_bytes,
                                 in.max_ast_bytes};
    analyzer::run_js_analysis(std::move(js_inputs), std::move(sender), in.front_ends, blocked_sends,
                              road_settings(in));
  };
  const std::vector<LanguageRow> rows = {
      {&F::js, "Analyzing JS/TS files", js},
      {&F::haskell, "Analyzing Haskell files", one_program(analyzer::kHaskell)},
      {&F::rust, "Analyzing Rust files",
       [&blocked_sends](const DispatchInputs& in, const std::vector<std::string>& files, Sender sender) {
         // Gets the full job count, not the one capped by jobs_for.
         rust_analyzer::run_rust_analysis(files, in.jobs, std::move(sender), in.log, &blocked_sends);
       }},
      {&F::java, "Analyzing Java files", two_program(analyzer::kJava)},
      {&F::kotlin, "Analyzing Kotlin files", two_program(analyzer::kKotlin)},
      {&F::python, "Analyzing Python files", one_program(analyzer::kPython)},
      {&F::go, "Analyzing Go files", two_program(analyzer::kGo)},
      {&F::swift, "Analyzing Swift files", two_program(analyzer::kSwift)},
      {&F::objc, "Analyzing Obj-C files", two_program(analyzer::kObjc)},
      {&F::beam, "Analyzing BEAM files", one_program(analyzer::kBeam)},
      {&F::ruby, "Analyzing Ruby files",
       [&blocked_sends](const DispatchInputs& in, const std::vector<std::string>& files, Sender sender) {
         ruby_analyzer::run_ruby_analysis(files, in.jobs, std::move(sender), in.log, &blocked_sends);
       }},
      {&F::cpp, "Analyzing C/C++ files", one_program(analyzer::kCpp)},
  };

  auto [sender, receiver] = support::BoundedChannel<analyzer::FileAnalysisResult>::make(kAnalysisChannelCapacity);
  AnalysisTasks tasks;
  if (!inputs.prefailed.empty()) {
    // The paths are copied before the next statement moves the results away.
    for (const analyzer::FileAnalysisResult& result : inputs.prefailed) tasks.dispatched_.push_back(result.path);
    // Sent from a thread because the receiver is handed out only when start() returns: a send
    // waiting for room here would have no reader to free it.
    tasks.threads_.emplace_back([results = std::move(inputs.prefailed), s = sender]() mutable {
      for (analyzer::FileAnalysisResult& result : results) {
        if (s.send(std::move(result))) return;  // The committer is gone.
      }
    });
  }
  // Made after prefailed has been moved out. Each task thread holds a reference, so the inputs
  // outlive this call.
  const auto shared = std::make_shared<const DispatchInputs>(std::move(inputs));
  for (const LanguageRow& row : rows) {
    const std::vector<std::string>& all = (*shared).files.*row.list;
    if (all.empty()) continue;
    log(shared->log, config::LogLevel::kInfo, row.message, {{"count", std::to_string(all.size())}});
    // Oversized files count as dispatched too, since each still yields a result. With 5 files of
    // which 2 are oversized, 5 paths are recorded, 2 results are sent directly and 3 files go to
    // the task.
    tasks.dispatched_.insert(tasks.dispatched_.end(), all.begin(), all.end());
    std::vector<analyzer::FileAnalysisResult> skipped;
    auto files = std::make_shared<const std::vector<std::string>>(
        without_oversized(all, shared->max_file_bytes, shared->log, skipped));
    // The task is copied out of the row because the table is destroyed when start() returns, while
    // the thread may still be running.
    tasks.threads_.emplace_back(
        [shared, files, skipped = std::move(skipped), task = row.task, s = sender]() mutable {
          for (analyzer::FileAnalysisResult& result : skipped) {
            if (s.send(std::move(result))) return;  // The committer is gone.
          }
          if (!files->empty()) task(*shared, *files, std::move(s));
        });
  }
  // Drops the sender held here, so that the copies owned by the threads alone decide when the
  // channel has no senders left.
  sender.release();
  return {std::move(tasks), std::move(receiver)};
}

void AnalysisTasks::join() {
  for (std::thread& thread : threads_) {
    // A task waiting for room in the channel cannot finish until results are taken or the receiver
    // is gone, so the thread that reads results should not join before then.
    if (thread.joinable()) thread.join();
  }
  // Leaves nothing to join, so a second call does nothing.
  threads_.clear();
}

}  // namespace tessary::pipeline
