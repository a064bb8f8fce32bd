// The Rust analysis task: one result per file in list order, per-file
// failures as results, progress events, and a receiver that goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../config/temp_dir.h"
#include "analysis_fixture.h"
#include "support/ordered_tasks.h"

namespace tessary::rust_analyzer {
namespace {

using analyzer::FileAnalysisResult;
using Channel = support::BoundedChannel<FileAnalysisResult>;

// Runs the task on its own thread while this one drains the channel, and returns the results in
// the order they arrived.
std::vector<FileAnalysisResult> run_all(const std::vector<std::string>& files, size_t jobs,
                                        testing::CapturedLog& log) {
  // A list may be longer than these 40 places (a test below sends 101 files), so draining has to
  // go on while the task runs.
  auto [sender, receiver] = Channel::make(40);
  std::vector<FileAnalysisResult> results;
  // The thread gets its own copies of `files` and `jobs`, and the sender is moved into it, so no
  // sender stays here to keep the channel open. The null pointer means blocked sends are not
  // counted.
  std::thread task(run_rust_analysis, files, jobs, std::move(sender), log.sink(), nullptr);
  while (std::optional<FileAnalysisResult> result = receiver.receive()) results.push_back(std::move(*result));
  // Joined only after the drain: joining first could wait forever on a task that is itself waiting
  // for room in the channel.
  task.join();
  return results;
}

TEST(RustAnalysisTask, OneResultPerFileInListOrderWithFailuresAsResults) {
  testing_support::TempDir dir;
  const std::string good = dir.write("src/good.rs", "pub fn f() { g(); }\nfn g() {}\n");
  const std::string broken = dir.write("src/broken.rs", "fn main( {\n");
  // A lone E9 byte followed by a newline is not valid UTF-8. The file is 8 bytes long, the size
  // expected below even though its text is rejected.
  const std::string latin1 = dir.write("src/latin1.rs", "// caf\xE9\n");
  // `at` is used instead of `write`, so the path is in the list but no file is created there.
  const std::string missing = dir.at("src/missing.rs");
  const std::string empty = dir.write("src/empty.rs", "");
  const std::vector<std::string> files = {good, broken, latin1, missing, empty};
  // A job count of 0 must work too, and give the same results in the same order as 3.
  for (size_t jobs : {0u, 3u}) {
    SCOPED_TRACE(jobs);
    testing::CapturedLog log;
    const std::vector<FileAnalysisResult> results = run_all(files, jobs, log);
    ASSERT_EQ(results.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(results[i].path, files[i]);

    const FileAnalysisResult& ok = results[0];
    ASSERT_TRUE(ok.analysis.has_value());
    EXPECT_TRUE(ok.warnings.empty());
    EXPECT_TRUE(ok.issues.empty());
    EXPECT_EQ(ok.analysis->file, good);
    EXPECT_EQ(ok.analysis->module_id, "MODULE#" + good);
    EXPECT_EQ(ok.metrics.node_count, ok.analysis->nodes.size());
    EXPECT_EQ(ok.metrics.edge_count, ok.analysis->edges.size());
    // 20 bytes for the first line and 10 for the second, newlines included.
    EXPECT_EQ(ok.metrics.file_size_bytes, 30u);
    // The `min` keeps the difference at zero should parsing be reported as longer than the whole:
    // a total of 3 and a parse time of 4 give 0, not a wrapped number.
    EXPECT_EQ(ok.metrics.analyze_ms, ok.metrics.total_ms - std::min(ok.metrics.total_ms, ok.metrics.parse_ms));

    const FileAnalysisResult& parse_error = results[1];
    EXPECT_FALSE(parse_error.analysis.has_value());
    ASSERT_EQ(parse_error.warnings.size(), 1u);
    // `rfind` with position 0 only tries the start, so this is a prefix test; the parser's own
    // wording after it is left open.
    EXPECT_EQ(parse_error.warnings[0].rfind("Rust parse error in " + broken + ": ", 0), 0u)
        << parse_error.warnings[0];
    ASSERT_EQ(parse_error.issues.size(), 1u);
    EXPECT_EQ(parse_error.issues[0],
              (analyzer::AnalysisIssue{"parse_error", "error", parse_error.warnings[0], broken}));

    const FileAnalysisResult& not_utf8 = results[2];
    ASSERT_EQ(not_utf8.warnings.size(), 1u);
    EXPECT_EQ(not_utf8.warnings[0], "Failed to read " + latin1 + ": stream did not contain valid UTF-8");
    EXPECT_EQ(not_utf8.issues.size(), 1u);
    EXPECT_EQ(not_utf8.metrics.file_size_bytes, 8u);
    // One check for two values: the unsigned sum is zero when no nodes were made and no parse time
    // was recorded.
    EXPECT_EQ(not_utf8.metrics.node_count + not_utf8.metrics.parse_ms, 0u);

    const FileAnalysisResult& unreadable = results[3];
    ASSERT_EQ(unreadable.warnings.size(), 1u);
    EXPECT_EQ(unreadable.warnings[0].rfind("Failed to read " + missing + ": ", 0), 0u);
    EXPECT_EQ(unreadable.metrics.file_size_bytes, 0u);

    ASSERT_TRUE(results[4].analysis.has_value());
    // An empty file is a success, not a failure, and still yields one node.
    EXPECT_EQ(results[4].analysis->nodes.size(), 1u);
  }
}

TEST(RustParse, SyntaxErrorsAreDescribedWithTheirPosition) {
  // Lines count from 1 and columns from 0. The third source is a valid statement but not an item,
  // so it fails at its very first character.
  const std::pair<const char*, const char*> cases[] = {
      {"fn main() {\n    let x = ;\n}\n", "line 2"},
      {"fn f() { g( }", "line 1"},
      {"let x = 1;\n", "expected an item at line 1, column 0"},
  };
  for (const auto& [source, fragment] : cases) {
    common::Result<ParsedRustFile, std::string> parsed = parse_rust_file(source);
    ASSERT_FALSE(parsed.ok()) << source;
    EXPECT_NE(parsed.error().find(fragment), std::string::npos) << parsed.error();
  }
  EXPECT_TRUE(parse_rust_file("\xEF\xBB\xBF" "fn f() {}\n").ok());  // a byte-order mark is dropped
  EXPECT_TRUE(parse_rust_file("item_macro!(a, b);\nfn f() {}\n").ok());
}

TEST(RustAnalysisTask, ProgressIsLoggedForShortListsAndEveryHundredth) {
  testing_support::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 101; ++i) files.push_back(dir.write("f" + std::to_string(i) + ".rs", ""));
  auto progress = [](const testing::CapturedLog& log) {
    std::vector<std::string> out;
    for (const std::string& message : log.messages()) {
      if (message.find("Analyzing Rust file") != std::string::npos) out.push_back(message);
    }
    return out;
  };
  testing::CapturedLog hundred;
  // Leaves out the last file: 100 files is the longest list tried here that logs each one, and 101
  // the first that does not.
  run_all(std::vector<std::string>(files.begin(), files.end() - 1), 4, hundred);
  EXPECT_EQ(progress(hundred).size(), 100u);

  testing::CapturedLog hundred_and_one;
  run_all(files, 4, hundred_and_one);
  std::vector<std::string> logged = progress(hundred_and_one);
  // Four threads may log the two messages in either order.
  std::sort(logged.begin(), logged.end());
  // The numbers in the messages count from 1, so `files[99]` is number 100, logged as a hundredth,
  // and `files[100]` is logged as the last.
  EXPECT_EQ(logged, (std::vector<std::string>{"[100/101] Analyzing Rust file " + files[99],
                                              "[101/101] Analyzing Rust file " + files[100]}));
  for (const config::LogEvent& event : hundred_and_one.events()) {
    EXPECT_EQ(event.target, "tessary_orchestrator::rust_analyzer");
    EXPECT_EQ(event.level, config::LogLevel::kInfo);
  }
}

TEST(RustAnalysisTask, AReceiverThatFallsBehindHoldsTheAnalysisBack) {
  testing_support::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) files.push_back(dir.write("f" + std::to_string(i) + ".rs", "fn f() {}"));
  auto [sender, receiver] = Channel::make(1);
  testing::CapturedLog log;
  // Atomic because the task's thread writes it while this one polls it.
  std::atomic<uint64_t> blocked_sends{0};
  std::thread task(run_rust_analysis, files, 2, std::move(sender), log.sink(), &blocked_sends);
  // Nothing is taken until a send has found the channel full and counted it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline turns a send that never blocks into a failed expectation below instead of an
  // endless wait.
  while (blocked_sends.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(blocked_sends.load(), 1u);
  size_t received = 0;
  size_t most_ahead = 0;
  while (std::optional<FileAnalysisResult> result = receiver.receive()) {
    EXPECT_EQ(result->path, files[received]);
    ++received;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow committer
    // Holds because 60 files is a short list, for which each file is logged. A file's event comes
    // before its result, so `started` is not below `received` and the unsigned difference cannot
    // wrap.
    const size_t started = log.events().size();  // one progress event per file started
    most_ahead = std::max(most_ahead, started - received);
  }
  task.join();
  EXPECT_EQ(received, files.size());
  // One result waits in the channel, one in the blocked send, and each of
  // the two threads may start kStreamingLookahead files beyond them.
  EXPECT_LE(most_ahead, 2 + 2 * support::kStreamingLookahead);
}

TEST(RustAnalysisTask, EndsWhenTheReceiverIsGone) {
  testing_support::TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(dir.write("f" + std::to_string(i) + ".rs", "fn f() {}"));
  auto [sender, receiver] = Channel::make(1);
  // Closed before the task starts, so even the first send finds no receiver.
  receiver.close();
  testing::CapturedLog log;
  // Returns instead of waiting for room in a channel nobody reads.
  run_rust_analysis(files, 2, std::move(sender), log.sink());
  EXPECT_FALSE(receiver.receive().has_value());
}

}  // namespace
}  // namespace tessary::rust_analyzer
