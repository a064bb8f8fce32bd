// The Ruby analysis tasks: one result per file in list order, failures as
// results, progress lines, and a receiver that goes away.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../config/temp_dir.h"
#include "ruby_analyzer/ruby_analysis.h"

namespace tessary::ruby_analyzer {
namespace {

using analyzer::FileAnalysisResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::TempDir;

// Collects log events from any thread.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the capture must outlive every thread that may
  // still log through it.
  config::LogSink sink() {
    return [this](const config::LogEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  // Copies the texts under the lock, so a test can call it while the analysis is still logging.
  std::vector<std::string> messages(config::LogLevel level) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<config::LogEvent> events_;
};

// Runs the analysis on the calling thread while a second thread drains the channel. The draining
// has to be concurrent: a list of 100 files gives more results than the 40 slots hold, and sends
// would block. The join comes before out is returned, because the consumer writes to it until
// receive() comes back empty.
std::vector<FileAnalysisResult> run(const std::vector<std::string>& files, size_t jobs,
                                    const config::LogSink& log = config::null_log_sink()) {
  auto [sender, receiver] = support::BoundedChannel<FileAnalysisResult>::make(40);
  std::vector<FileAnalysisResult> out;
  // The init-capture gives the lambda a real reference, since C++17 does not let a lambda capture
  // a structured binding by name.
  std::thread consumer([&, &receiver = receiver] {
    while (auto result = receiver.receive()) out.push_back(std::move(*result));
  });
  run_ruby_analysis(files, jobs, std::move(sender), log);
  consumer.join();
  return out;
}

// Checks the whole shape of a failure: the same message as warning and as issue, no analysis, and
// the file size as the one figure that may be non-zero here.
void expect_failure(const FileAnalysisResult& r, const std::string& path, const std::string& message,
                    uint64_t size) {
  EXPECT_EQ(r.path, path);
  EXPECT_THAT(r.warnings, ElementsAre(message));
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0], (analyzer::AnalysisIssue{"parse_error", "error", message, path}));
  EXPECT_FALSE(r.analysis.has_value());
  EXPECT_EQ(r.metrics.file_size_bytes, size);
  // The figures are unsigned, so a sum of zero stands for four zeros. total_ms is left out because
  // a failed file still takes time.
  EXPECT_EQ(r.metrics.parse_ms + r.metrics.analyze_ms + r.metrics.node_count + r.metrics.edge_count, 0u);
}

TEST(RubyFileTaskTest, SuccessCarriesTheAnalysisAndItsFigures) {
  TempDir dir;
  const std::string source = "class K\n  def m; foo; end\nend\n";
  const std::string path = dir.write("k.rb", source);
  const FileAnalysisResult r = analyze_ruby_file_task(path, 0, 1, config::null_log_sink());
  ASSERT_TRUE(r.analysis.has_value()) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_EQ(r.path, path);
  EXPECT_THAT(r.warnings, IsEmpty());
  EXPECT_THAT(r.issues, IsEmpty());
  EXPECT_EQ(r.analysis->file, path);
  EXPECT_EQ(r.metrics.file_size_bytes, source.size());
  EXPECT_EQ(r.metrics.node_count, r.analysis->nodes.size());
  EXPECT_EQ(r.metrics.edge_count, r.analysis->edges.size());
  // The min keeps the unsigned subtraction from wrapping: a total of 3 with a parse time of 5
  // gives 3 - 3 = 0.
  EXPECT_EQ(r.metrics.analyze_ms, r.metrics.total_ms - std::min(r.metrics.total_ms, r.metrics.parse_ms));
  EXPECT_EQ(r.metrics.ast_size_bytes + r.metrics.decl_count + r.metrics.call_count, 0u);
}

TEST(RubyFileTaskTest, UnreadableFilesBecomeFailureResults) {
  TempDir dir;
  const std::string bad = dir.write("bad.rb", "x = \"\xff\xfe\"\n");
  const std::string missing = dir.at("missing.rb");
  // The size is reported even though the text is refused: five characters up to the opening quote,
  // two invalid bytes, the closing quote and the newline make 9.
  expect_failure(analyze_ruby_file_task(bad, 0, 2, config::null_log_sink()), bad,
                 fmt::format("Failed to read {}: stream did not contain valid UTF-8", bad), 9);
  const FileAnalysisResult r = analyze_ruby_file_task(missing, 1, 2, config::null_log_sink());
  ASSERT_EQ(r.warnings.size(), 1u);
  // The reason after the prefix comes from the system, so only the prefix is fixed; the full text
  // is then passed on to check that the issue repeats it.
  EXPECT_THAT(r.warnings[0], ::testing::StartsWith(fmt::format("Failed to read {}: ", missing)));
  expect_failure(r, missing, r.warnings[0], 0);
}

TEST(RubyFileTaskTest, APrismTrapFailsOnlyThatFile) {
  TempDir dir;
  const std::string deep = dir.write("deep.rb", std::string(10000, '[') + std::string(10000, ']'));
  // The small native stack makes the deep file trap, and the same parser then has to handle an
  // ordinary file.
  PrismParser parser(1 << 20);
  auto outcome = read_and_analyze(deep, deep, parser);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            fmt::format("Ruby parser failed on {}: prism trapped: call stack exhausted", deep));
  EXPECT_TRUE(read_and_analyze(dir.write("ok.rb", "x = 1\n"), "ok.rb", parser).ok());
}

TEST(RubyAnalysisTest, ResultsInListOrderWhateverTheJobs) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    // Larger files first, so that later ones tend to finish earlier.
    std::string body;
    // f0.rb gets 12 * 40 = 480 methods and f11.rb gets 40.
    for (int j = 0; j < (12 - i) * 40; ++j) body += fmt::format("def m{}; c{}; end\n", j, j);
    files.push_back(dir.write(fmt::format("f{}.rb", i), body));
  }
  // The missing file takes index 5 and moves f5.rb to 6, so a failure must fill its own place
  // without shifting its neighbours.
  files.insert(files.begin() + 5, dir.at("gone.rb"));
  for (size_t jobs : {0, 1, 4}) {
    const auto results = run(files, jobs);
    ASSERT_EQ(results.size(), files.size()) << jobs;
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(results[i].path, files[i]) << jobs;
    EXPECT_FALSE(results[5].analysis.has_value());
    EXPECT_TRUE(results[6].analysis.has_value());
  }
}

TEST(RubyAnalysisTest, ProgressForEveryFileOfShortListsOnly) {
  TempDir dir;
  // 100 is the longest list here with a line per file. At 101 just the hundredth and the last file
  // are announced, in either order because four jobs run at once.
  for (size_t total : {100, 101}) {
    std::vector<std::string> files;
    for (size_t i = 0; i < total; ++i) files.push_back(dir.write(fmt::format("p{}.rb", i), ""));
    LogCapture log;
    run(files, 4, log.sink());
    const auto lines = log.messages(config::LogLevel::kInfo);
    if (total == 100) {
      EXPECT_EQ(lines.size(), 100u);
    } else {
      EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                             fmt::format("[100/101] Analyzing Ruby file {}", files[99]),
                             fmt::format("[101/101] Analyzing Ruby file {}", files[100])));
    }
  }
}

// With one slot for 60 results the senders soon block, and the test then measures how far the
// started files run ahead of the received ones.
TEST(RubyAnalysisTest, AReceiverThatFallsBehindHoldsTheAnalysisBack) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) files.push_back(dir.write(fmt::format("s{}.rb", i), "a = 1\n"));
  auto [sender, receiver] = support::BoundedChannel<FileAnalysisResult>::make(1);
  LogCapture log;
  std::atomic<uint64_t> blocked_sends{0};
  std::thread task([&, s = std::move(sender)]() mutable {
    run_ruby_analysis(files, 2, std::move(s), log.sink(), &blocked_sends);
  });
  // Nothing is taken until a send has found the channel full and counted it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The time limit turns a send that never blocks into a failed expectation instead of an endless
  // wait.
  while (blocked_sends.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(blocked_sends.load(), 1u);
  size_t received = 0;
  size_t most_ahead = 0;
  while (auto result = receiver.receive()) {
    EXPECT_EQ(result->path, files[received]);
    ++received;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow committer
    // The list must stay within the 100 files that get a line each, or this count falls short. The
    // unsigned difference below also relies on a file logging its line before its result arrives.
    const size_t started = log.messages(config::LogLevel::kInfo).size();  // one progress line per file started
    most_ahead = std::max(most_ahead, started - received);
  }
  task.join();
  EXPECT_EQ(received, files.size());
  // One result waits in the channel, one in the blocked send, and each of
  // the two threads may start kStreamingLookahead files beyond them.
  EXPECT_LE(most_ahead, 2 + 2 * support::kStreamingLookahead);
}

TEST(RubyAnalysisTest, StopsSendingWhenTheReceiverIsGone) {
  TempDir dir;
  const std::vector<std::string> files = {dir.write("a.rb", "a"), dir.write("b.rb", "b")};
  auto [sender, receiver] = support::BoundedChannel<FileAnalysisResult>::make(1);
  // Closing comes before the run: with two results and one slot, a send that ignored the close
  // could wait forever, so returning at all is part of the check.
  receiver.close();
  run_ruby_analysis(files, 2, std::move(sender), config::null_log_sink());  // returns, sends nothing
  EXPECT_FALSE(receiver.receive().has_value());
}

TEST(RubyAnalysisTest, ATaskThatFailedAsATaskStillGivesItsFileAResult) {
  TempDir dir;
  const std::vector<std::string> files = {dir.write("a.rb", "a = 1\n"), dir.write("b.rb", "abc\n")};
  std::vector<support::TaskOutcome<FileAnalysisResult>> outcomes;
  FileAnalysisResult first;
  first.path = files[0];
  outcomes.emplace_back(std::move(first));
  // A failed task carries a text but no path, so its position in outcomes has to lead back to
  // files[1].
  outcomes.emplace_back(support::TaskFailure{"boom"});
  LogCapture log;
  const auto results = ruby_results_in_order(files, std::move(outcomes), log.sink());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].path, files[0]);
  // The size comes from the file itself: b.rb holds 4 bytes and a.rb 6, so a mixed-up file would
  // show.
  expect_failure(results[1], files[1],
                 fmt::format("Ruby analysis task panicked for {}: boom", files[1]), 4);
  EXPECT_THAT(log.messages(config::LogLevel::kError), ElementsAre("Ruby analysis join error: boom"));
}

}  // namespace
}  // namespace tessary::ruby_analyzer
