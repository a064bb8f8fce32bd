// The phases that talk to the server, against a scripted stand-in: the
// analysis batch commit, the rule packs with their failure report, the
// unresolved diagnostics, the phase metrics and the reconnection after a
// broken exchange.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_quor.h"
#include "pipeline/batch_commit.h"
#include "pipeline/diagnostics.h"
#include "pipeline/phase_metrics.h"
#include "pipeline/rule_packs.h"
#include "pipeline/run_connection.h"
#include "quor/request_encoding.h"

namespace tessary::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Answer;
using testing::FakeQuor;
using testing::Mp;
using testing::Received;

// Collects the log events the code under test emits. The sink holds a pointer to this object, so a
// Logged must stay where it is and outlive whatever keeps the sink; the tests declare it before
// their RunConnection, which is therefore destroyed first. The vector has no lock, so events must
// not arrive from two threads at once.
struct Logged {
  std::vector<config::LogEvent> events;
  config::LogSink sink() {
    return [this](const config::LogEvent& e) { events.push_back(e); };
  }
  // Matches the level exactly, not "this level or worse", and keeps the order of arrival, so a
  // test can compare the whole list and thereby also prove that nothing else was logged at that
  // level.
  std::vector<std::string> messages(config::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
};

quor::ClientOptions quiet() { return quor::ClientOptions{[](const quor::CommitTiming&) {}}; }

// Makes the connection that the fake numbers 0, and with it the "hello" that heads the expected
// command lists. A failed connect is reported with EXPECT, since ASSERT needs a function returning
// void; the value is taken straight after.
RunConnection connect(const FakeQuor& fake, Logged& logged) {
  auto connection = RunConnection::connect(fake.path(), quiet(), logged.sink());
  EXPECT_TRUE(connection.ok());
  return std::move(connection).value();
}

// --- analysis batch commit ---------------------------------------------------

analyzer::FileAnalysisResult analysed(const std::string& path) {
  // The smallest successful result: one MODULE node, whose id equals the analysis's module_id, and
  // no edges. What sets it apart from failed() is the filled-in `analysis`, which failed() leaves
  // unset.
  analyzer::FileAnalysisResult r;
  r.path = path;
  r.analysis.emplace();
  r.analysis->file = path;
  r.analysis->module_id = "MODULE#" + path;
  analyzer::GraphNode module;
  module.id = "MODULE#" + path;
  module.type = "MODULE";
  module.file = path;
  r.analysis->nodes.push_back(module);
  r.metrics.file_size_bytes = 10;
  return r;
}

// A file without an analysis. The warning is there either way and is what gets counted and logged
// as an error. `with_issue` decides more: with an issue there is a record to store, so the file is
// named among the changed ones; without one the batch has nothing to put in its place and leaves
// it out.
analyzer::FileAnalysisResult failed(const std::string& path, bool with_issue) {
  analyzer::FileAnalysisResult r;
  r.path = path;
  r.warnings.push_back("analysis failed for " + path);
  if (with_issue) r.issues.push_back({"analysis_error", "error", "analysis failed for " + path, path});
  r.metrics.total_ms = 3;
  return r;
}

// Four files cover the kinds a batch can mix: analysed with an issue, failed with and without an
// issue, and failed outside the root. They must share a single commit, and the returned counts
// must agree with what the server received.
TEST(AnalysisBatchCommit, ReplacesTheBatchsFilesInOneDeferredCommit) {
  FakeQuor fake;
  Logged logged;
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  // The 45 is the run's total, which comes back in the progress field as the second half of
  // "40/45"; the 40 is the argument given to commit_analysis_batch below.
  const BatchContext context{"/work/app", "test/app", 7, 45, logged.sink()};
  std::vector<analyzer::FileAnalysisResult> batch;
  auto both = analysed("/work/app/src/a.go");
  both.issues.push_back({"parse_error", "warning", "odd", "/work/app/src/a.go"});
  batch.push_back(std::move(both));
  batch.push_back(failed("/work/app/src/b.go", true));
  batch.push_back(failed("/work/app/src/c.go", false));
  batch.push_back(failed("/work/appendix/x.go", true));  // outside the root: named whole

  auto counts = commit_analysis_batch(context, 40, client.value(), batch);
  ASSERT_TRUE(counts.ok()) << counts.error().display();
  const auto commits = fake.requests_of("commitBatch");
  ASSERT_EQ(commits.size(), 1u);
  // Paths under the root lose it. "/work/appendix/x.go" begins with the same characters as
  // "/work/app" but lies in another directory, so cutting by text alone would wrongly leave
  // "endix/x.go". c.go is missing because it has neither an analysis nor an issue.
  EXPECT_THAT(commits[0].strings("changedFiles"), ElementsAre("src/a.go", "src/b.go", "/work/appendix/x.go"));
  EXPECT_EQ(commits[0].flag("deferIndex"), true);
  EXPECT_EQ(counts.value().nodes, commits[0].array_size("nodes"));
  EXPECT_EQ(counts.value().edges, commits[0].array_size("edges"));
  // Three failed files make three errors, c.go among them although it is not committed. The parse
  // warning on a.go is stored as an issue but does not count here.
  EXPECT_EQ(counts.value().errors, 3u);
  EXPECT_THAT(logged.messages(config::LogLevel::kError),
              ElementsAre("analysis failed for /work/app/src/b.go", "analysis failed for /work/app/src/c.go",
                          "analysis failed for /work/appendix/x.go"));
  for (const auto& e : logged.events) {
    if (e.message == "Committing batch to QUOR") {
      EXPECT_EQ(e.field("progress"), "40/45");
    }
  }
}

// A batch prepared on several threads, by threads of its own or by the run's
// crew over many rounds, holds the records one thread makes, in file order.
TEST(AnalysisBatchCommit, ABatchPreparedOnSeveralThreadsEqualsOnePreparedOnOne) {
  // Indexes 3, 8, 13 and 18 fail, and the even ones, 8 and 18, carry an issue. A batch thus mixes
  // 16 analysed files, two failures that yield records and two that yield none, which would show
  // up as gaps or shifts if the threads' parts were joined wrongly. The round number in the path
  // keeps leftovers of an earlier round recognisable.
  const auto batch_of = [](int round) {
    std::vector<analyzer::FileAnalysisResult> batch;
    for (int i = 0; i < 20; ++i) {
      const std::string path = "/work/app/src/f" + std::to_string(round) + "_" + std::to_string(i) + ".go";
      batch.push_back(i % 5 == 3 ? failed(path, i % 2 == 0) : analysed(path));
    }
    return batch;
  };
  // The reference: prepare_threads keeps its default here. The two copies below differ from it
  // only in how they thread, one without a crew and one with a crew that serves all 30 rounds, so
  // a difference in the output can come from nothing else in the context.
  const BatchContext one{"/work/app", "test/app", 7, 45, config::null_log_sink()};
  BatchContext own = one;
  own.prepare_threads = 4;
  BatchContext crewed = one;
  crewed.prepare_threads = 4;
  crewed.crew = std::make_shared<PrepareCrew>(3);
  for (int round = 0; round < 30; ++round) {
    // Built three times rather than shared, because preparation receives a batch it may modify;
    // whatever one call moves out or changes cannot reach the next comparison.
    std::vector<analyzer::FileAnalysisResult> a = batch_of(round);
    std::vector<analyzer::FileAnalysisResult> b = batch_of(round);
    std::vector<analyzer::FileAnalysisResult> c = batch_of(round);
    const PreparedBatch expected = prepare_analysis_batch(one, 20, a);
    for (const auto* context : {&own, &crewed}) {
      std::vector<analyzer::FileAnalysisResult>& batch = context == &own ? b : c;
      const PreparedBatch got = prepare_analysis_batch(*context, 20, batch);
      // These are comparisons element by element, so records in another order fail as well.
      // Threads may finish in any order, but their output has to be put together in the order of
      // the files.
      EXPECT_EQ(got.changed_files, expected.changed_files) << round;
      EXPECT_EQ(got.nodes, expected.nodes) << round;
      EXPECT_EQ(got.edges, expected.edges) << round;
      EXPECT_EQ(got.errors, expected.errors) << round;
    }
  }
}

// A batch whose records were encoded as they were prepared (on the crew)
// sends the request that encoding them at the send makes, byte for byte but
// for its request id; its counts are the same. So does one whose encodings
// are incomplete (a file's did not fit in memory): it is encoded whole.
TEST(AnalysisBatchCommit, RecordsEncodedAheadSendTheSameRequest) {
  FakeQuor fake;
  Logged logged;
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  BatchContext context{"/work/app", "test/app", 7, 45, config::null_log_sink()};
  context.prepare_threads = 4;
  context.crew = std::make_shared<PrepareCrew>(3);
  // Of the 40 files, 3, 10, 17, 24, 31 and 38 fail, and 10, 24 and 38 of those have an issue.
  // Files that encode to something and files that do not are therefore interleaved, which tests
  // how the encoded pieces are joined.
  const auto batch_of = [] {
    std::vector<analyzer::FileAnalysisResult> batch;
    for (int i = 0; i < 40; ++i) {
      const std::string path = "/work/app/src/f" + std::to_string(i) + ".go";
      batch.push_back(i % 7 == 3 ? failed(path, i % 2 == 0) : analysed(path));
    }
    return batch;
  };
  enum class Encoding { kAtTheSend, kAhead, kIncomplete };
  std::vector<BatchCounts> counts;
  // The first pass, encoded at the send, is the baseline: its commit is commits[0] and its counts
  // are counts[0], against which the other two passes are compared at the end. The order of this
  // list matters for that.
  for (const Encoding encoding : {Encoding::kAtTheSend, Encoding::kAhead, Encoding::kIncomplete}) {
    std::vector<analyzer::FileAnalysisResult> batch = batch_of();
    quor::EncodedRecords encoded;
    const bool ahead = encoding != Encoding::kAtTheSend;
    // Passing a null pointer asks for plain preparation; passing &encoded has the records encoded
    // along the way. The prepared batch itself is handed over in both cases, since the counts, and
    // the encoding when the pieces fall short, are taken from it.
    auto prepared =
        std::make_shared<const PreparedBatch>(prepare_analysis_batch(context, 40, batch, ahead ? &encoded : nullptr));
    if (ahead) {
      // The encoded counts have to equal the number of prepared records: this is what "complete"
      // means for an encoding, and the incomplete case below breaks exactly this equality.
      EXPECT_EQ(encoded.node_count, prepared->nodes.size());
      EXPECT_EQ(encoded.edge_count, prepared->edges.size());
    }
    // Imitates a file whose encoding was lost: one run of nodes is gone and the count is one below
    // prepared->nodes.size(). The request must nevertheless carry every node, as the byte
    // comparison below proves.
    if (encoding == Encoding::kIncomplete) {
      encoded.node_count -= 1;
      encoded.node_runs.pop_back();
    }
    // A send comes in two halves: transmit() puts the request on the wire and complete() collects
    // the reply and the counts, so they have to be called in this order. The encoding is moved in,
    // and `encoded` must not be used after this line.
    AnalysisBatchSend send(context, client.value(), prepared,
                           ahead ? std::optional<quor::EncodedRecords>(std::move(encoded)) : std::nullopt);
    ASSERT_TRUE(send.transmit().ok());
    auto sent = send.complete();
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    counts.push_back(sent.value());
  }
  const auto commits = fake.requests_of("commitBatch");
  ASSERT_EQ(commits.size(), 3u);
  // Everything after the request id is the same.
  const auto after_id = [](const std::vector<uint8_t>& payload, const std::string& id) {
    // Finds the first place where the id's bytes occur and returns what follows it, or an empty
    // vector if they do not occur. The id has to be left out because the client gives every
    // request a new one.
    const auto at = std::search(payload.begin(), payload.end(), id.begin(), id.end());
    return std::vector<uint8_t>(at == payload.end() ? payload.end() : at + static_cast<std::ptrdiff_t>(id.size()),
                                payload.end());
  };
  const std::string first_id = *commits[0].text("requestId");
  // The 34 analysed files hold one node each, so more than 40 shows that the batch also contains
  // nodes made during preparation. Without this check three nearly empty requests could pass as
  // equal.
  EXPECT_GT(commits[0].array_size("nodes"), 40u);
  for (size_t i = 1; i < 3; ++i) {
    const std::string id = *commits[i].text("requestId");
    // Ids of one length have the same msgpack string header, so the requests may differ in the
    // id's own characters but not in how the id is framed.
    ASSERT_EQ(first_id.size(), id.size());
    EXPECT_TRUE(after_id(commits[0].payload, first_id) == after_id(commits[i].payload, id)) << i;
    EXPECT_EQ(counts[0].nodes, counts[i].nodes) << i;
    EXPECT_EQ(counts[0].edges, counts[i].edges) << i;
    EXPECT_EQ(counts[0].errors, counts[i].errors) << i;
  }
}

// The crew calls the work once for every index of every round, whatever
// the round's size, and a round ends only when all its calls have.
TEST(AnalysisBatchCommit, TheCrewCallsEachIndexOnceARound) {
  PrepareCrew crew(3);
  // The sizes lie on both sides of the crew's 3: with 1 or 2 indexes some of the crew has nothing
  // to do, with 7 the work does not divide evenly, and 500 gives many hand-overs in one round. One
  // crew serves them all, so state left from a round of another size would show.
  for (const size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{20}, size_t{500}}) {
    for (int round = 0; round < 20; ++round) {
      // Zeroed counters, made anew for each round and destroyed at its end. A call still running
      // after run() has returned would write to a counter that may be gone, which is why a round
      // must not end early.
      std::vector<std::atomic<int>> calls(n);
      crew.run(n, [&](size_t i) {
        // Giving up the processor on every third index varies the order in which the indexes are
        // taken and finished, so that a double or skipped call has more chances to appear.
        if (i % 3 == 0) std::this_thread::yield();
        calls[i].fetch_add(1);
      });
      // Read directly after run() without any further waiting: a value of 0 means the index was
      // skipped or the round ended too soon, 2 means that it was handed out twice.
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << n << " " << i;
    }
  }
}

TEST(AnalysisBatchCommit, ABatchThatReplacesNoFileSendsNothingAndCountsNothing) {
  FakeQuor fake;
  Logged logged;
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  // The root ends with a slash here, unlike in the other tests. Both files failed without an
  // issue, so there is neither a record nor a file to name.
  const BatchContext context{"/work/app/", "test/app", 1, 2, logged.sink()};
  std::vector<analyzer::FileAnalysisResult> batch = {failed("/work/app/a.go", false), failed("/work/app/b.go", false)};
  auto counts = commit_analysis_batch(context, 2, client.value(), batch);
  ASSERT_TRUE(counts.ok());
  // With nothing to replace, no commit is sent at all, not even an empty one; the two failures
  // still reach the caller through the error count.
  EXPECT_TRUE(fake.requests_of("commitBatch").empty());
  EXPECT_EQ(counts.value().nodes, 0u);
  EXPECT_EQ(counts.value().edges, 0u);
  EXPECT_EQ(counts.value().errors, 2u);
}

TEST(AnalysisBatchCommit, ACommitErrorCarriesTheClientError) {
  // Refuses the commit alone. The handshake and the rest get the standard answer, so the failure
  // seen below is the commit's and not the connection's.
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    return r.cmd == "commitBatch" ? Answer::error(id, "disk full") : Answer::standard();
  }));
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  const BatchContext context{"/r", "p", 1, 1, config::null_log_sink()};
  std::vector<analyzer::FileAnalysisResult> batch = {analysed("/r/a.go")};
  auto counts = commit_analysis_batch(context, 1, client.value(), batch);
  ASSERT_FALSE(counts.ok());
  // The message shown is the step's own fixed sentence. The server's text travels in `causes`, so
  // code that reports just display() does not show "disk full".
  EXPECT_EQ(counts.error().display(), "Failed to commit analysis batch");
  EXPECT_THAT(counts.error().causes, ElementsAre(HasSubstr("disk full")));
}

// --- rule packs --------------------------------------------------------------

TEST(RulePacks, OneFailingPackYieldsExactlyOneReportLineAfterAllPacksRan) {
  // One pack is refused and another reports a count of 17; the others get the standard reply. The
  // command is tested first, so "source" is looked up for materializeDatalog requests alone.
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    if (r.cmd == "materializeDatalog" && r.text("source") == "@stdlib/js_cross_file_calls") {
      return Answer::error(id, "[E-MAT-001] boom");
    }
    if (r.cmd == "materializeDatalog" && r.text("source") == "@stdlib/depends") {
      return Answer::reply(Mp().map(2).str("requestId").str(id).str("count").u(17).bytes());
    }
    return Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  // The 4 is carried through to the log, where it appears as "from_imports" next to the server's
  // own count of 17.
  const Status status = materialize_rule_packs(connection, nullptr, 4, logged.sink());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(),
            "rule-pack phase FAILED — the derive packs are the ONLY producer of their slices (the legacy resolve "
            "pipeline was removed); the graph is missing:\n"
            "  @stdlib/js_cross_file_calls — owns: js cross-file CALLS — error: QUOR server error: [E-MAT-001] boom (code: None)\n"
            "fix the failing pack(s) and re-run analyze; the run is incomplete");
  // The server must have seen the whole list of packs in its listed order. A failure is therefore
  // remembered and reported at the end; it neither stops the loop nor makes the failed pack go out
  // a second time, which would put an extra entry here.
  std::vector<std::string> sources;
  for (const Received& r : fake.requests_of("materializeDatalog")) sources.push_back(*r.text("source"));
  EXPECT_EQ(sources, std::vector<std::string>(kStdlibRulePacks.begin(), kStdlibRulePacks.end()));
  // The failure is logged once for the phase, not once when the pack fails and again in the final
  // report.
  EXPECT_EQ(logged.messages(config::LogLevel::kError).size(), 1u);
  bool depends_logged = false;
  for (const auto& e : logged.events) {
    if (e.message == "DEPENDS_ON derived by QUOR derive engine @materialize") {
      depends_logged = true;
      EXPECT_EQ(e.field("edges"), "17");
      EXPECT_EQ(e.field("from_imports"), "4");
    }
  }
  EXPECT_TRUE(depends_logged);
}

// A pack whose exchange breaks the connection does not take the rest down
// with it: they go out on a new connection, which opens "default" again.
TEST(RulePacks, ABrokenConnectionIsReplacedBeforeTheNextPack) {
  // Hangs up on one pack, and on the first connection only. Should that pack be sent again on the
  // replacement connection it would get a good answer, so a retry would show in the request count
  // and in the final status.
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string&) {
    if (r.cmd == "materializeDatalog" && r.text("source") == "@stdlib/rust_calls" && r.connection == 0) {
      return Answer::hang_up();
    }
    return Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  // Tells the connection that "default" is open without sending anything. Because of this mark the
  // replacement connection sends "openDatabase" after its "hello"; in the compaction test below,
  // which does not set it, a reconnection sends just "hello".
  connection.mark_default_open();
  const Status status = materialize_rule_packs(connection, nullptr, 0, logged.sink());
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().display(), HasSubstr("  @stdlib/rust_calls — owns: rust same-file CALLS — error: "));
  const auto packs = fake.requests_of("materializeDatalog");
  // The request that was cut off is among the 22. It is the fourth, packs[3], still on connection
  // 0; the next pack is the first on connection 1, so the reconnection happens between the two and
  // the failed pack is not repeated.
  ASSERT_EQ(packs.size(), 22u);
  EXPECT_EQ(packs[3].connection, 0);
  EXPECT_EQ(packs[4].connection, 1);
  std::vector<std::string> second;
  for (const Received& r : fake.requests()) {
    if (r.connection == 1 && r.cmd != "materializeDatalog") second.push_back(r.cmd);
  }
  // What the new connection needed before packs could run on it: the handshake, then the database
  // that had been open on the old one.
  EXPECT_THAT(second, ElementsAre("hello", "openDatabase"));
  EXPECT_THAT(logged.messages(config::LogLevel::kWarn), ElementsAre("Reconnecting to QUOR after a failed exchange"));
}

// Before the packs: the index rebuild, or a full run's compaction, which a
// failed compaction falls back from to the rebuild, on a new connection
// when the failure broke the old one.
TEST(RulePacks, ThePacksReadAfterARebuildOrACompaction) {
  // Says which of the two commands the server refuses. kCompactionHangsUp differs from
  // kCompactionError in that the connection is lost as well, so the fallback needs a new one
  // first.
  enum class Fault { kNone, kCompactionError, kCompactionHangsUp, kRebuildError, kBothError };
  // `commands` is the full conversation, starting with the "hello" from connect(). In the hang-up
  // case `warnings` stays empty because its text is checked separately further down.
  struct Case {
    const char* name;
    bool compact;
    Fault fault;
    std::vector<std::string> commands;
    std::vector<std::string> warnings;
    std::string error;  // empty: the step succeeds
  };
  const std::string warn = "Compaction before the rule packs failed: ";
  const std::vector<Case> cases = {
      {"incremental", false, Fault::kNone, {"hello", "rebuildIndexes"}, {}, ""},
      {"full run", true, Fault::kNone, {"hello", "compact"}, {}, ""},
      {"failed compaction",
       true,
       Fault::kCompactionError,
       {"hello", "compact", "rebuildIndexes"},
       {warn + "QUOR server error: no room (code: None)"},
       ""},
      {"compaction broke the connection",
       true,
       Fault::kCompactionHangsUp,
       {"hello", "compact", "hello", "rebuildIndexes"},
       {},
       ""},
      {"failed rebuild", false, Fault::kRebuildError, {"hello", "rebuildIndexes"}, {},
       "Failed to rebuild indexes before the rule packs"},
      {"failed compaction, then a failed rebuild",
       true,
       Fault::kBothError,
       {"hello", "compact", "rebuildIndexes"},
       {warn + "QUOR server error: no room (code: None)"},
       "Failed to rebuild indexes before the rule packs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures the current case by reference, which works because the fake lives and
    // ends within the same pass of the loop. kBothError makes both conditions true, so the
    // fallback is tried and fails too.
    FakeQuor fake(FakeQuor::handled([&](const Received& r, const std::string& id) {
      const bool compaction_fails = c.fault == Fault::kCompactionError || c.fault == Fault::kBothError;
      if (r.cmd == "compact" && compaction_fails) return Answer::error(id, "no room");
      if (r.cmd == "compact" && c.fault == Fault::kCompactionHangsUp) return Answer::hang_up();
      const bool rebuild_fails = c.fault == Fault::kRebuildError || c.fault == Fault::kBothError;
      if (r.cmd == "rebuildIndexes" && rebuild_fails) return Answer::error(id, "flush failed");
      return Answer::standard();
    }));
    Logged logged;
    RunConnection connection = connect(fake, logged);
    const Status status = prepare_rule_pack_reads(connection, c.compact, logged.sink());
    // Folds both outcomes into one comparison: success gives an empty string, which equals an
    // empty `error`. A refused compaction followed by a good rebuild therefore counts as success
    // and leaves only a warning.
    EXPECT_EQ(status.ok() ? std::string() : status.error().display(), c.error);
    // The order carries the rule: a compaction that works makes the rebuild unnecessary, and one
    // that fails is followed by the rebuild. For the broken connection a second "hello" stands
    // between the two.
    EXPECT_EQ(fake.commands(), c.commands);
    const std::vector<std::string> warnings = logged.messages(config::LogLevel::kWarn);
    if (c.fault == Fault::kCompactionHangsUp) {
      // The broken exchange's text is the client's; the fallback and the
      // reconnection are what matter.
      ASSERT_EQ(warnings.size(), 2u);
      EXPECT_THAT(warnings[0], HasSubstr(warn));
      EXPECT_EQ(warnings[1], "Reconnecting to QUOR after a failed exchange");
    } else {
      EXPECT_EQ(warnings, c.warnings);
    }
  }
}

TEST(RulePacks, SlicesOfUnknownReferences) {
  // A registered pack gives the description of what it produces. An unknown reference gives a
  // placeholder instead of an error, so a failure report can name any pack.
  EXPECT_EQ(rule_pack_slice("@stdlib/depends"), "MODULE→MODULE DEPENDS_ON");
  EXPECT_EQ(rule_pack_slice("@stdlib/nope"), "(unregistered pack)");
  // Even with an empty list of failures the report starts with its heading, at position 0.
  EXPECT_EQ(std::string_view(report_rule_pack_failures({})).find("rule-pack phase FAILED"), 0u);
}

// --- unresolved diagnostics --------------------------------------------------

std::vector<uint8_t> rows_reply(const std::string& id, const std::vector<nlohmann::json>& rows) {
  // Builds {"requestId": id, "results": [{"bindings": {name: value}}]}. Msgpack headers announce
  // their sizes in advance, so the number of pairs written for a row must equal the row.size()
  // given to its header, or the rest of the reply is misread.
  Mp mp;
  mp.map(2).str("requestId").str(id).str("results").arr(static_cast<uint32_t>(rows.size()));
  for (const nlohmann::json& row : rows) {
    mp.map(1).str("bindings").map(static_cast<uint32_t>(row.size()));
    for (const auto& [key, value] : row.items()) {
      mp.str(key);
      if (value.is_string()) {
        mp.str(value.get<std::string>());
      } else {
        // Values that are not strings go out as unsigned integers. One test needs this to send an
        // "X" of 5, an id of the wrong type.
        mp.u(value.get<uint64_t>());
      }
    }
  }
  return mp.bytes();
}

Answer diagnostics_answer(const Received& r, const std::string& id, const std::vector<nlohmann::json>& calls,
                          const std::vector<nlohmann::json>& bindings) {
  // Both diagnostics queries use the same command, so they are told apart by their text: the one
  // that contains "CALL" in quotes gets `calls`, the other gets `bindings`. The source is
  // dereferenced unchecked, so it has to be present in every executeDatalog request.
  if (r.cmd != "executeDatalog") return Answer::standard();
  const bool calls_query = r.text("source")->find("\"CALL\"") != std::string::npos;
  return Answer::reply(rows_reply(id, calls_query ? calls : bindings));
}

// The references of other projects are looked for (every CALL and
// IMPORT_BINDING node read) unless the module index showed none.
TEST(Diagnostics, OtherProjectsAreLookedForUnlessTheDatabaseHoldsNone) {
  const std::vector<nlohmann::json> calls = {{{"X", "c1"}, {"Name", "foo"}, {"File", "src/a.ts"}}};
  // Three states, not two: unknown is treated like "there are others", as value_or(true) below
  // spells out. Only a definite "none" saves the two queryNodes requests.
  for (const std::optional<bool> others : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
    SCOPED_TRACE(others ? (*others ? "others" : "none") : "unknown");
    FakeQuor fake(FakeQuor::handled([&](const Received& r, const std::string& id) {
      return diagnostics_answer(r, id, calls, {});
    }));
    Logged logged;
    RunConnection connection = connect(fake, logged);
    DiagnosticsInputs inputs{{}, "test/app", 3};
    inputs.other_projects = others;
    // One unresolved call is enough to have something to store, so the sequence runs on to its
    // commitBatch and the complete command list can be compared.
    ASSERT_TRUE(run_unresolved_diagnostics(connection, inputs, logged.sink()).ok());
    if (others.value_or(true)) {
      EXPECT_THAT(fake.commands(), ElementsAre("hello", "rebuildIndexes", "executeDatalog", "executeDatalog",
                                               "queryNodes", "queryNodes", "queryNodesByFile", "commitBatch"));
    } else {
      EXPECT_THAT(fake.commands(), ElementsAre("hello", "rebuildIndexes", "executeDatalog", "executeDatalog",
                                               "queryNodesByFile", "commitBatch"));
    }
  }
}

TEST(Diagnostics, RowsBecomeIssuesUnderTheVirtualFile) {
  // Two of these five rows survive, c1 and c2; a missing name is accepted as empty, a missing or
  // unusable id is not. With the two bindings below that makes four issues, the number the counts
  // further down rely on.
  const std::vector<nlohmann::json> calls = {
      {{"X", "c1"}, {"Name", "foo"}, {"File", "src/a.ts"}},
      {{"X", "c2"}},                       // no name: empty
      {{"X", ""}, {"Name", "dropped"}},    // empty id: dropped
      {{"Name", "dropped"}},               // no id: dropped
      {{"X", 5}, {"Name", "dropped"}},     // id not a string: dropped
  };
  const std::vector<nlohmann::json> bindings = {{{"X", "b1"}, {"Name", "./util"}, {"File", "src/b.ts"}},
                                                {{"X", "b2"}, {"Name", "lodash"}, {"File", "src/b.ts"}}};
  FakeQuor fake(FakeQuor::handled([&](const Received& r, const std::string& id) {
    return diagnostics_answer(r, id, calls, bindings);
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  // The set names the modules the project has. "./util" seen from src/b.ts leads to src/util.ts,
  // which is in it, so that reference counts as internal; nothing here matches "lodash".
  DiagnosticsInputs inputs{{"src/util.ts"}, "test/app", 3};
  ASSERT_TRUE(run_unresolved_diagnostics(connection, inputs, logged.sink()).ok());

  EXPECT_THAT(fake.commands(), ElementsAre("hello", "rebuildIndexes", "executeDatalog", "executeDatalog", "queryNodes",
                                           "queryNodes", "queryNodesByFile", "commitBatch"));
  // The project's own virtual file.
  const std::string file = std::string(kUnresolvedDiagnosticsFile) + "/test/app";
  // The held diagnostics are asked for under the same project-specific name that the commit then
  // replaces. If the two names differed, the comparison would look at one file and the write would
  // touch another.
  EXPECT_EQ(fake.requests_of("queryNodesByFile").at(0).text("file"), file);
  const auto queries = fake.requests_of("executeDatalog");
  EXPECT_EQ(queries[0].text("source"), std::string(kUnresolvedQueries[0]));
  // The exact lengths pin the query texts, 194 and 131 bytes. Any edit to a query, even of white
  // space, has to be matched here.
  EXPECT_EQ(queries[0].text("source")->size(), 194u);
  EXPECT_EQ(queries[1].text("source")->size(), 131u);
  EXPECT_EQ(queries[0].flag("explain"), false);
  const Received commit = fake.requests_of("commitBatch").at(0);
  EXPECT_THAT(commit.strings("changedFiles"), ElementsAre(file));
  EXPECT_EQ(commit.array_size("nodes"), 5u);  // the virtual module and four issues
  // One edge for each of the four issues; the virtual module accounts for the fifth node but adds
  // no edge.
  EXPECT_EQ(commit.array_size("edges"), 4u);
  bool reported = false;
  for (const auto& e : logged.events) {
    if (e.message != "Unresolved diagnostics generated") continue;
    reported = true;
    EXPECT_EQ(e.field("total"), "4");
    // Log fields are text, hence the conversions. The two categories must add up to the total, so
    // an issue can be neither counted twice nor left out of both.
    EXPECT_EQ(std::stoi(e.field("internal")) + std::stoi(e.field("external")), 4);
    EXPECT_GE(std::stoi(e.field("internal")), 1);  // ./util names src/util.ts
  }
  EXPECT_TRUE(reported);
}

// Builds the {"requestId", "nodes"} reply to a node query. The nodes go through write_wire_node,
// the project's own encoder, so the fake gives them in the project's wire form and no second
// description of a node has to be kept in step.
std::vector<uint8_t> nodes_reply(const std::string& id, const std::vector<quor::WireNode>& nodes) {
  quor::MsgpackWriter w;
  w.write_map_header(2);
  w.write_str("requestId");
  w.write_str(id);
  w.write_str("nodes");
  w.write_array_header(static_cast<uint32_t>(nodes.size()));
  for (const quor::WireNode& node : nodes) quor::write_wire_node(w, node);
  return w.take();
}

TEST(Diagnostics, NothingUnresolvedClearsTheEarlierDiagnostics) {
  // What an earlier run left under the virtual file.
  const std::vector<quor::WireNode> earlier =
      analyzer::emit_unresolved_import_diagnostics({{"c1", "foo", "src/a.ts"}}, {}, "p",
                                                   analyzer::BuildStamp{1, "unresolved-diagnostics"},
                                                   std::string(kUnresolvedDiagnosticsFile) + "/p")
          .nodes;
  // The CALL query fails while the other one succeeds with no rows. One successful query is enough
  // for the run to count as having looked, so the earlier diagnostics are cleared; compare the
  // test further down in which both fail.
  FakeQuor fake(FakeQuor::handled([&](const Received& r, const std::string& id) {
    if (r.cmd == "executeDatalog" && r.text("source")->find("\"CALL\"") != std::string::npos) {
      return Answer::error(id, "query failed");
    }
    if (r.cmd == "queryNodesByFile") return Answer::reply(nodes_reply(id, earlier));
    return Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  ASSERT_TRUE(run_unresolved_diagnostics(connection, DiagnosticsInputs{{}, "p", 1}, logged.sink()).ok());
  const auto commits = fake.requests_of("commitBatch");
  ASSERT_EQ(commits.size(), 1u);
  // Clearing is a commit that names the virtual file and sends no nodes: the naming removes what
  // was there, and the empty list puts nothing back.
  EXPECT_THAT(commits[0].strings("changedFiles"), ElementsAre(std::string(kUnresolvedDiagnosticsFile) + "/p"));
  EXPECT_EQ(commits[0].array_size("nodes"), 0u);
  EXPECT_THAT(logged.messages(config::LogLevel::kWarn),
              ElementsAre("Unresolved diagnostics query failed: QUOR server error: query failed (code: None)"));
}

// The server's nodes under the virtual file against what this run found:
// only a difference beyond the run stamps is committed, and a failed read
// of the held nodes commits as before.
TEST(Diagnostics, OnlyChangedDiagnosticsAreCommitted) {
  const std::vector<nlohmann::json> calls = {{{"X", "c1"}, {"Name", "foo"}, {"File", "src/a.ts"}},
                                             {{"X", "c2"}, {"Name", "bar"}, {"File", "src/a.ts"}}};
  // As the server gives them back: under ids of its own (decimal numbers),
  // with the semantic ids they were committed with.
  auto made = [](uint64_t generation, std::vector<analyzer::UnresolvedReference> rows) {
    // Made by the same function the run uses, so held and found diagnostics differ only in what a
    // case changes on purpose.
    std::vector<quor::WireNode> nodes =
        analyzer::emit_unresolved_import_diagnostics(rows, {}, "p",
                                                     analyzer::BuildStamp{generation, "unresolved-diagnostics"},
                                                     std::string(kUnresolvedDiagnosticsFile) + "/p")
            .nodes;
    // Replaces the ids and keeps the semantic ids, as the server does. Matching by `id` would find
    // no held node again and would commit on every run.
    for (size_t i = 0; i < nodes.size(); ++i) nodes[i].id = std::to_string(340226264010482287u + i);
    return nodes;
  };
  const std::vector<analyzer::UnresolvedReference> both = {{"c1", "foo", "src/a.ts"}, {"c2", "bar", "src/a.ts"}};
  struct Case {
    const char* name;
    std::optional<std::vector<quor::WireNode>> held;  // nothing: the read fails
    bool committed;
  };
  // The server promises no order for its nodes, so the same set reversed must still count as
  // unchanged.
  std::vector<quor::WireNode> reordered = made(4, both);
  std::reverse(reordered.begin(), reordered.end());
  // The run finds the same two calls each time, under generation 7; only what the server holds
  // varies. Nodes stamped 4 and nodes stamped 7 must both compare as equal to the new ones, since
  // the stamp alone is no reason to write.
  const Case cases[] = {
      {"the same, stamped by an earlier run", made(4, both), false},
      {"the same in another order", reordered, false},
      {"the same, stamped by this run", made(7, both), false},
      {"one issue fewer", made(4, {both[0]}), true},
      {"none held", std::vector<quor::WireNode>{}, true},
      {"the read fails", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuor fake(FakeQuor::handled([&](const Received& r, const std::string& id) {
      if (r.cmd == "queryNodesByFile") {
        // A failed read is different from an empty one on the wire, but both lead to a commit:
        // without knowing what is held, writing the full set is the answer that cannot leave old
        // issues behind.
        return c.held ? Answer::reply(nodes_reply(id, *c.held)) : Answer::error(id, "no index");
      }
      return diagnostics_answer(r, id, calls, {});
    }));
    Logged logged;
    RunConnection connection = connect(fake, logged);
    ASSERT_TRUE(run_unresolved_diagnostics(connection, DiagnosticsInputs{{}, "p", 7}, logged.sink()).ok());
    const auto commits = fake.requests_of("commitBatch");
    ASSERT_EQ(commits.size(), c.committed ? 1u : 0u);
    if (c.committed) {
      // All three nodes are sent even when just one issue was missing, because here the commit
      // names the file and so has to supply its complete new content.
      EXPECT_EQ(commits[0].array_size("nodes"), 3u);  // the virtual module and two issues
    }
    // The summary is logged whether or not anything was written, so its presence says nothing
    // about a commit.
    EXPECT_EQ(logged.messages(config::LogLevel::kInfo), std::vector<std::string>{"Unresolved diagnostics generated"});
  }
}


// A database that held nothing when the run began has no earlier
// diagnostics: found ones are committed without reading the file, and with
// none found it is read as ever (a wrong count must not keep stale ones).
TEST(Diagnostics, AFreshDatabaseCommitsWithoutReadingTheFile) {
  const std::vector<nlohmann::json> calls = {{{"X", "c1"}, {"Name", "foo"}, {"File", "src/a.ts"}}};
  struct Case {
    const char* name;
    bool fresh;
    std::vector<nlohmann::json> calls;
    bool read;
    size_t commits;
  };
  // The second case is read although the database is called fresh: with nothing found there is no
  // commit that would replace leftovers, so the file has to be looked at. The fake holds nothing
  // there, hence no commit follows.
  const Case cases[] = {
      {"fresh, one found", true, calls, false, 1},
      {"fresh, none found", true, {}, true, 0},
      {"not fresh, one found", false, calls, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuor fake(FakeQuor::handled(
        [&](const Received& r, const std::string& id) { return diagnostics_answer(r, id, c.calls, {}); }));
    Logged logged;
    RunConnection connection = connect(fake, logged);
    DiagnosticsInputs inputs{{}, "p", 7};
    inputs.fresh_database = c.fresh;
    ASSERT_TRUE(run_unresolved_diagnostics(connection, inputs, logged.sink()).ok());
    EXPECT_EQ(fake.requests_of("queryNodesByFile").size(), c.read ? 1u : 0u);
    EXPECT_EQ(fake.requests_of("commitBatch").size(), c.commits);
  }
}
TEST(Diagnostics, NodesAreTheSameButForTheirGeneration) {
  // The node that each case changes in one respect. Its id and semantic id are equal on purpose:
  // dropping the semantic id still has to count as a difference, although the plain id would
  // match.
  quor::WireNode base;
  base.id = "n1";
  base.semantic_id = "n1";
  base.node_type = "ISSUE";
  base.name = "unresolved_external: info";
  base.file = kUnresolvedDiagnosticsFile;
  base.metadata = R"({"_generation":3,"_source":"unresolved-diagnostics","message":"m"})";
  struct Case {
    const char* name;
    // A plain function pointer suffices because none of the lambdas captures anything; a case that
    // needs to capture would require another type here.
    void (*change)(quor::WireNode&);
    bool same;
  };
  const Case cases[] = {
      {"identical", [](quor::WireNode&) {}, true},
      {"another generation", [](quor::WireNode& n) { n.metadata = R"({"_generation":12,"_source":"unresolved-diagnostics","message":"m"})"; }, true},
      // Written again in another member order: read as a change, which
      // costs a rewrite and nothing else.
      {"other key order", [](quor::WireNode& n) { n.metadata = R"({"message":"m","_source":"unresolved-diagnostics","_generation":9})"; }, false},
      {"another message", [](quor::WireNode& n) { n.metadata = R"({"_generation":3,"_source":"unresolved-diagnostics","message":"n"})"; }, false},
      {"another source", [](quor::WireNode& n) { n.metadata = R"({"_generation":3,"_source":"plugin","message":"m"})"; }, false},
      {"no metadata", [](quor::WireNode& n) { n.metadata.reset(); }, false},
      {"metadata not JSON", [](quor::WireNode& n) { n.metadata = "{\"_generation\":3,"; }, false},
      {"the server's id for the same semantic id", [](quor::WireNode& n) { n.id = "340226264010482287"; }, true},
      {"another semantic id", [](quor::WireNode& n) { n.semantic_id = "n2"; }, false},
      {"no semantic id", [](quor::WireNode& n) { n.semantic_id.reset(); }, false},
      {"another id and no semantic id", [](quor::WireNode& n) { n.id = "n2"; n.semantic_id.reset(); }, false},
      {"another type", [](quor::WireNode& n) { n.node_type = "MODULE"; }, false},
      {"another name", [](quor::WireNode& n) { n.name = "unresolved_internal: warning"; }, false},
      {"another file", [](quor::WireNode& n) { n.file = "src/a.ts"; }, false},
      {"exported", [](quor::WireNode& n) { n.exported = true; }, false},
  };
  // Runs the real path: the held nodes are reduced to identities and digests, then compared with
  // the made ones. "Same" means that there is nothing to remove and nothing to write.
  auto same = [](const std::vector<quor::WireNode>& held, const std::vector<quor::WireNode>& made) {
    return diagnostics_change(held_diagnostics_of(held), made).empty();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quor::WireNode held = base;
    c.change(held);
    // Checked in both directions, because the comparison is not symmetric by construction: one
    // side has been reduced to digests, the other still consists of nodes.
    EXPECT_EQ(same({held}, {base}), c.same);
    EXPECT_EQ(same({base}, {held}), c.same);
  }
  EXPECT_FALSE(same({base}, {}));
  EXPECT_FALSE(same({}, {base}));
  EXPECT_TRUE(same({}, {}));
  quor::WireNode other = base;
  other.semantic_id = "n2";
  // Both lists have two entries, so comparing sizes would not be enough: the doubled `base` must
  // not stand in for the missing `other`. The next line shows that order alone makes no
  // difference.
  EXPECT_FALSE(same({base, base}, {base, other}));
  EXPECT_TRUE(same({other, base}, {base, other}));
  // Without semantic ids the ids tell the nodes apart.
  quor::WireNode plain = base, plain_other = base;
  plain.semantic_id.reset();
  plain_other.semantic_id.reset();
  plain_other.id = "n2";
  EXPECT_TRUE(same({plain_other, plain}, {plain, plain_other}));
  // The same trap as above for nodes told apart by their ids: two copies of n1 are not n1 and n2.
  EXPECT_FALSE(same({plain, plain}, {plain, plain_other}));
  // A "_generation" inside a string value is text like any other.
  quor::WireNode quoted_one = base, quoted_two = base;
  quoted_one.metadata = R"({"m":"\"_generation\":1"})";
  quoted_two.metadata = R"({"m":"\"_generation\":2"})";
  EXPECT_FALSE(same({quoted_one}, {quoted_two}));
}

TEST(Diagnostics, QueriesThatBothFailKeepTheEarlierDiagnostics) {
  // Refuses every query. Here an empty result means "not known" rather than "nothing unresolved",
  // so committing it would delete diagnostics that may still hold.
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    return r.cmd == "executeDatalog" ? Answer::error(id, "no") : Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  // The run still succeeds: failed queries cost one warning each and do not fail the step, unlike
  // a failed index rebuild.
  ASSERT_TRUE(run_unresolved_diagnostics(connection, DiagnosticsInputs{{}, "p", 1}, logged.sink()).ok());
  EXPECT_TRUE(fake.requests_of("commitBatch").empty());
  EXPECT_EQ(logged.messages(config::LogLevel::kWarn).size(), 2u);
}

TEST(Diagnostics, AFailedIndexRebuildIsFatal) {
  // Refuses the rebuild that comes first. The queries after it depend on the indexes, so the step
  // has to stop before sending any of them.
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    return r.cmd == "rebuildIndexes" ? Answer::error(id, "flush failed") : Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  const Status status = run_unresolved_diagnostics(connection, DiagnosticsInputs{{}, "p", 1}, logged.sink());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "Failed to rebuild indexes before unresolved diagnostics");
  EXPECT_TRUE(fake.requests_of("executeDatalog").empty());
}

TEST(Diagnostics, MetadataWordsAreCountedAsText) {
  // The third node keeps no metadata at all and must simply not be counted. The second one
  // mentions the word in the middle of another text and is counted, because the raw text is
  // searched and no field is looked up: hence 2.
  std::vector<quor::WireNode> nodes(3);
  nodes[0].metadata = R"({"category":"unresolved_internal"})";
  nodes[1].metadata = R"({"note":"mentions unresolved_internal inside"})";
  EXPECT_EQ(count_metadata_word(nodes, "unresolved_internal"), 2u);
  EXPECT_EQ(count_metadata_word(nodes, "unresolved_external"), 0u);
}

// The diagnostics a run writes, as its state file keeps them: read back as
// written, refused when they name another file or are cut or malformed.
TEST(Diagnostics, StateTextsReadBackAsWritten) {
  const std::string file = std::string(kUnresolvedDiagnosticsFile) + "/p";
  // Pairs of an identity and a digest, chosen to be awkward: an identity with a line break and a
  // "12:" that could pass for the format's own marks, a digest that uses the highest of its 64
  // bits, and an empty identity.
  const HeldDiagnostics held = {{"tessary://p/a->ISSUE->x", 1}, {"odd\nid 12:", 0xfedcba9876543210u}, {"", 7}};
  const std::string text = diagnostics_state_text(file, held);
  EXPECT_EQ(parse_diagnostics_state(text, file), held);
  // An empty set must come back as an empty set and not as "unreadable": the first says that
  // nothing is held, the second makes the caller discard the file.
  EXPECT_EQ(parse_diagnostics_state(diagnostics_state_text(file, {}), file), HeldDiagnostics{});
  EXPECT_EQ(diagnostics_state_text(file, held), text);  // the same text for the same diagnostics
  EXPECT_FALSE(parse_diagnostics_state(text, file + "x"));
  // Cut by one character and by three: a partly written file must be refused as a whole, since a
  // shorter list taken at its word would make held diagnostics look absent.
  EXPECT_FALSE(parse_diagnostics_state(text.substr(0, text.size() - 1), file));
  EXPECT_FALSE(parse_diagnostics_state(text.substr(0, text.size() - 3), file));
  EXPECT_FALSE(parse_diagnostics_state("", file));
  // The entries start after the second line break. Appending everything from there on repeats each
  // entry while leaving the two leading lines intact, so only the duplicates can be the reason for
  // the refusal.
  EXPECT_FALSE(parse_diagnostics_state(text + text.substr(text.find('\n', text.find('\n') + 1) + 1), file))
      << "an identity twice";
  std::string bad_digest = text;
  // Overwrites the first character of the first entry, which belongs to its digest; 'g' is not a
  // hexadecimal digit.
  bad_digest[bad_digest.find('\n', bad_digest.find('\n') + 1) + 1] = 'g';
  EXPECT_FALSE(parse_diagnostics_state(bad_digest, file));

  // The key of what they were made from reads back with them; a text
  // without one, or with an earlier program's 16-digit key, gives none.
  const DiagnosticsKey key(kDiagnosticsKeyDigits, 'a');
  // Starts with a value on purpose, so that the test shows parsing resets it when the text holds
  // no key. A stale key left here could make a caller believe the diagnostics are up to date.
  std::optional<DiagnosticsKey> made_from = "5";
  EXPECT_EQ(parse_diagnostics_state(text, file, &made_from), held);
  EXPECT_EQ(made_from, std::nullopt);
  const std::string keyed = diagnostics_state_text(file, held, key);
  EXPECT_EQ(parse_diagnostics_state(keyed, file, &made_from), held);
  EXPECT_EQ(made_from, key);
  EXPECT_EQ(parse_diagnostics_state(diagnostics_state_text(file, {}, key), file, &made_from), HeldDiagnostics{});
  EXPECT_EQ(made_from, key);
  // "made from " has ten characters, so key_at is the position of the key's first digit; the
  // variants below are all spliced from there.
  const size_t key_at = keyed.find("made from ") + 10;
  const std::string earlier = keyed.substr(0, key_at) + "0123456789abcdef" + keyed.substr(key_at + key.size());
  // With the 16-digit key the entries remain usable and just the key is given up, so such a file
  // still spares the server a read. The malformed keys below make the whole text unusable instead.
  EXPECT_EQ(parse_diagnostics_state(earlier, file, &made_from), held);
  EXPECT_EQ(made_from, std::nullopt);
  // One digit dropped, a letter outside the hexadecimal range, and a capital letter. The last
  // shows that the key is accepted in one spelling only, lower case, so equal keys are equal
  // texts.
  for (const std::string& bad : {keyed.substr(0, key_at + 31) + keyed.substr(key_at + 32),  // 31 digits
                                 keyed.substr(0, key_at) + "g" + keyed.substr(key_at + 1),
                                 keyed.substr(0, key_at) + "A" + keyed.substr(key_at + 1)}) {
    EXPECT_FALSE(parse_diagnostics_state(bad, file, &made_from)) << bad;
    EXPECT_EQ(made_from, std::nullopt);
  }
}

// The key of what diagnostics are made from tells every input that changes
// the issues made.
TEST(Diagnostics, TheInputsKeyChangesWithEveryInput) {
  const std::string file = std::string(kUnresolvedDiagnosticsFile) + "/p";
  using Refs = std::vector<analyzer::UnresolvedReference>;
  const Refs rows = {{"c1", "foo", "src/a.rs"}, {"c2", "bar", "src/b.rs"}};
  const std::set<std::string> modules = {"src/a.rs"};
  const DiagnosticsKey key = diagnostics_made_from(rows, modules, "p", file);
  EXPECT_EQ(key.size(), kDiagnosticsKeyDigits);
  EXPECT_EQ(diagnostics_made_from(rows, modules, "p", file), key);
  // Leaving out the last argument means the running program, which is why the cases below need to
  // name a program only where it is the thing that varies.
  EXPECT_EQ(diagnostics_made_from(rows, modules, "p", file, running_program_identity()), key);
  const std::string program = running_program_identity();
  struct Case {
    const char* name;
    Refs rows;
    std::set<std::string> modules;
    std::string project, file;
    std::string program = running_program_identity();
  };
  // Each case departs from the reference inputs in one respect. In "texts moved between fields",
  // "foo" with "src/a.rs" becomes "foosrc/a.rs" with "": joined together they read the same, so
  // the key has to mark where one field ends and the next begins.
  const Case cases[] = {
      {"another order", {rows[1], rows[0]}, modules, "p", file},
      {"a row fewer", {rows[0]}, modules, "p", file},
      {"another node", {{"c9", "foo", "src/a.rs"}, rows[1]}, modules, "p", file},
      {"another symbol", {{"c1", "fo", "src/a.rs"}, rows[1]}, modules, "p", file},
      {"another file", {{"c1", "foo", "src/c.rs"}, rows[1]}, modules, "p", file},
      {"texts moved between fields", {{"c1", "foosrc/a.rs", ""}, rows[1]}, modules, "p", file},
      {"another module", rows, {"src/bar.rs"}, "p", file},
      {"no module", rows, {}, "p", file},
      {"another project", rows, modules, "q", file},
      {"another virtual file", rows, modules, "p", file + "x"},
      {"another program", rows, modules, "p", file, program + "x"},
      {"no program identity", rows, modules, "p", file, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A key that stayed the same here would let a later run reuse diagnostics that no longer fit,
    // since an equal key is taken as proof that nothing has to be made again.
    EXPECT_NE(diagnostics_made_from(k.rows, k.modules, k.project, k.file, k.program), key);
  }
  // The virtual file's own module changes the key only through the rows
  // whose symbol it contains, as it changes their issues.
  std::set<std::string> with_own = modules;
  with_own.insert(file);
  // Neither "foo" nor "bar" contains the virtual file's name, so adding that file as a module
  // cannot change their issues and must not change the key. Otherwise the first run's own output
  // would spoil the key for the second.
  EXPECT_EQ(diagnostics_made_from(rows, with_own, "p", file), key);
  // A symbol that does contain the virtual file's name, so the presence of that module matters for
  // this row and the key has to show it.
  const Refs symbol_in_own = {rows[0], {"c3", "../" + std::string(kUnresolvedDiagnosticsFile), "src/b.rs"}};
  EXPECT_NE(diagnostics_made_from(symbol_in_own, with_own, "p", file),
            diagnostics_made_from(symbol_in_own, modules, "p", file));
  // An issue's name carries its category, as in "unresolved_external: info", so comparing names
  // shows whether a reference was judged differently.
  auto categories = [&](const std::set<std::string>& m) {
    std::vector<std::string> out;
    for (const quor::WireNode& n : analyzer::emit_unresolved_import_diagnostics(symbol_in_own, m, "p").nodes) {
      out.push_back(n.name.value_or(""));
    }
    return out;
  };
  EXPECT_NE(categories(with_own), categories(modules)) << "the issue the key tells apart differs";
}

// What turns the held diagnostics into the made ones: the identities no
// longer made go, new ones and ones that differ beyond their stamps are
// written, an identity made twice is written as its last node.
TEST(Diagnostics, TheChangeIsWhatDiffersButForTheStamps) {
  const std::string file = std::string(kUnresolvedDiagnosticsFile) + "/p";
  auto made = [&](uint64_t generation, std::vector<analyzer::UnresolvedReference> rows,
                  const std::set<std::string>& modules = {}) {
    return analyzer::emit_unresolved_import_diagnostics(rows, modules, "p",
                                                        analyzer::BuildStamp{generation, "unresolved-diagnostics"}, file)
        .nodes;
  };
  const analyzer::UnresolvedReference a{"c1", "foo", "src/a.ts"}, b{"c2", "./util", "src/a.ts"},
      c{"c3", "bar", "src/b.ts"};
  // The positions matter below: held[0] is the virtual module, held[1] the issue of a, held[2] the
  // issue of b.
  const std::vector<quor::WireNode> held = made(4, {a, b});
  auto identity = [](const quor::WireNode& n) { return *n.semantic_id; };
  // `removed` lists identities of held nodes, while `written` lists positions in `made`; the two
  // are not interchangeable.
  struct Case {
    const char* name;
    std::vector<quor::WireNode> made;
    std::vector<std::string> removed;
    std::vector<size_t> written;
  };
  // With src/util.ts known as a module, "./util" from src/a.ts becomes internal. The category is
  // part of an issue's identity, so this is not a rewrite in place: the old identity is removed
  // and the node at position 2 is written.
  const std::vector<quor::WireNode> flipped = made(9, {a, b}, {"src/util.ts"});  // b becomes internal
  // Positions 0 to 2 are the module, a and b; position 3 repeats a's identity under another name.
  // The last one counts, so 3 is written, 1 is not, and nothing is removed because the identity is
  // still being made.
  std::vector<quor::WireNode> twice = made(9, {a, b});
  twice.push_back(twice[1]);
  twice.back().name = "changed";
  // In the first case only the generation moves from 4 to 9, and nothing follows from it. "One
  // more" puts c at position 3. "Nothing made" removes three identities, the virtual module's
  // among them.
  const Case cases[] = {
      {"the same, stamped again", made(9, {a, b}), {}, {}},
      {"one more", made(9, {a, b, c}), {}, {3}},
      {"one fewer", made(9, {a}), {identity(held[2])}, {}},
      {"another category", flipped, {identity(held[2])}, {2}},
      {"an identity twice", twice, {}, {3}},
      {"nothing made", {}, {identity(held[0]), identity(held[1]), identity(held[2])}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const DiagnosticsChange change = diagnostics_change(held_diagnostics_of(held), k.made);
    std::vector<std::string> removed = k.removed;
    // The change lists its removals in sorted order, while the cases name them in order of
    // position, so the expectation is sorted first.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(change.removed, removed);
    EXPECT_EQ(change.written, k.written);
  }
  // Held nodes as the server answers: its own ids, the same semantic ids.
  std::vector<quor::WireNode> answered = held;
  // Giving all the nodes one and the same id shows that ids play no part as long as there are
  // semantic ids; otherwise the three would collapse into one.
  for (quor::WireNode& n : answered) n.id = "12345";
  EXPECT_TRUE(diagnostics_change(held_diagnostics_of(answered), made(9, {a, b})).empty());
  // Generation 4 against generation 9: the digest leaves the stamp out. The exported flag below is
  // part of it.
  EXPECT_EQ(diagnostic_digest(held[1]), diagnostic_digest(made(9, {a, b})[1]));
  quor::WireNode exported = held[1];
  exported.exported = true;
  EXPECT_NE(diagnostic_digest(exported), diagnostic_digest(held[1]));
}

// An incremental run against its state file: the held diagnostics are not
// read, the change alone is written (deletions, then the new issues without
// naming the file, then a flush), and the state file then names the new
// set; a large change replaces the file; without a state file the server is
// read; a failed write leaves no state file behind.
TEST(Diagnostics, AnIncrementalRunWritesTheChangeAlone) {
  const std::string file = std::string(kUnresolvedDiagnosticsFile) + "/p";
  // mkdtemp replaces the six X characters in place, so the template has to be a writable array and
  // not a string literal.
  char dir_template[] = "/tmp/diagnostics_state_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string state = dir + "/unresolved-diagnostics.state";
  using Refs = std::vector<analyzer::UnresolvedReference>;
  auto made = [&](const Refs& refs) {
    return analyzer::emit_unresolved_import_diagnostics(refs, {}, "p", analyzer::BuildStamp{4, "unresolved-diagnostics"},
                                                        file)
        .nodes;
  };
  Refs all;
  for (int i = 0; i < 8; ++i) all.push_back({"c" + std::to_string(i), "f" + std::to_string(i), "src/a.ts"});
  // The half-open range from `from` up to but not including `to`: some(0, 7) is c0 to c6, some(1,
  // 8) is c1 to c7.
  auto some = [&](size_t from, size_t to) { return Refs(all.begin() + from, all.begin() + to); };
  auto rows_of = [](const Refs& refs) {
    std::vector<nlohmann::json> rows;
    for (const auto& r : refs) rows.push_back({{"X", r.node}, {"Name", r.symbol}, {"File", r.file}});
    return rows;
  };
  // Made nodes start with the virtual module, so reference i is the node at i + 1.
  auto issue_id = [&](size_t i) { return *made(all)[i + 1].semantic_id; };  // after the virtual module
  struct Case {
    const char* name;
    std::optional<Refs> state;  // nothing: no state file
    Refs server;                // what queryNodesByFile answers
    Refs found;
    std::vector<std::string> deleted;
    size_t written;  // nodes of the one commit (none: 0)
    bool names_file;
    std::optional<Refs> keyed;  // the rows whose key the state file holds
    bool nothing_made = false;  // the state file is left as it was
    const char* keyed_by = nullptr;  // the program that made the key (none: this one)
  };
  // In "one gone, one more" the state holds c1 to c7 and the run finds c0 to c6: c7 is deleted and
  // c0 written. In the last case one of eight references remains; rather than send seven deletions
  // the run replaces the file with two nodes, the module and one issue. Where a matching key is
  // kept, the state lists just seven of the eight found, which proves that its entries were not
  // compared.
  const Case cases[] = {
      {"unchanged", all, {}, all, {}, 0, false},
      // The key alone answers: the digests it was kept with are not looked at.
      {"kept with the key of these rows: nothing made", some(0, 7), {}, all, {}, 0, false, all, true},
      {"kept with the key of these rows by another program: made again", some(0, 7), {}, all, {}, 1, false, all,
       false, "another program"},
      {"unchanged, kept with another key: kept again with this one", all, {}, all, {}, 0, false, some(0, 7)},
      {"one more, kept with the key of the rows before", some(0, 7), {}, all, {}, 1, false, some(0, 7)},
      {"one more", some(0, 7), {}, all, {}, 1, false},
      {"one gone", all, {}, some(0, 7), {issue_id(7)}, 0, false},
      {"one gone, one more", some(1, 8), {}, some(0, 7), {issue_id(7)}, 1, false},
      {"no state file: the server is read", std::nullopt, some(0, 7), all, {}, 1, false},
      {"most of it gone: the file is replaced", all, {}, some(0, 1), {}, 2, true},
  };
  // An incremental run's diagnostics against `fake`, with the state file.
  auto run_incremental = [&state](FakeQuor& fake) {
    Logged logged;
    RunConnection connection = connect(fake, logged);
    DiagnosticsInputs inputs{{}, "p", 9};
    // Saying that there are no other projects removes the two queryNodes requests, which is why
    // they are absent from the expected commands below.
    inputs.other_projects = false;
    inputs.incremental = true;
    inputs.state_path = state;
    return run_unresolved_diagnostics(connection, inputs, logged.sink());
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears what the previous case left, so that a case without a state really starts without
    // one; removing a file that does not exist is no error.
    std::filesystem::remove(state);
    std::optional<DiagnosticsKey> keyed;
    if (k.keyed) {
      keyed = diagnostics_made_from(*k.keyed, {}, "p", file, k.keyed_by ? k.keyed_by : running_program_identity());
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the run opens the file.
    if (k.state) std::ofstream(state) << diagnostics_state_text(file, held_diagnostics_of(made(*k.state)), keyed);
    FakeQuor fake(FakeQuor::handled([&](const Received& r, const std::string& id) {
      if (r.cmd == "queryNodesByFile") return Answer::reply(nodes_reply(id, made(k.server)));
      return diagnostics_answer(r, id, rows_of(k.found), {});
    }));
    ASSERT_TRUE(run_incremental(fake).ok());
    // The four requests every run makes, even when the key matches: the queries have to run before
    // the key of their rows can be computed. What a matching key saves comes after them.
    std::vector<std::string> expected = {"hello", "rebuildIndexes", "executeDatalog", "executeDatalog"};
    if (!k.state) expected.push_back("queryNodesByFile");
    // Deletions go out before the commit. The second rebuildIndexes follows just when something
    // was deleted, as the flush that ends them; a commit alone needs none.
    for (size_t i = 0; i < k.deleted.size(); ++i) expected.push_back("deleteNode");
    if (k.written > 0) expected.push_back("commitBatch");
    if (!k.deleted.empty()) expected.push_back("rebuildIndexes");
    EXPECT_EQ(fake.commands(), expected);
    std::vector<std::string> deleted;
    for (const Received& r : fake.requests_of("deleteNode")) deleted.push_back(r.text("id").value_or(""));
    EXPECT_EQ(deleted, k.deleted);
    if (k.written > 0) {
      const Received commit = fake.requests_of("commitBatch").at(0);
      EXPECT_EQ(commit.array_size("nodes"), k.written);
      // When the file is replaced, its module is among the nodes and has no edge of its own, so
      // the edges equal the issues: 1 against 2 nodes. When the change alone is written, the nodes
      // are all issues with one edge each.
      EXPECT_EQ(commit.array_size("edges"), k.names_file ? k.found.size() : k.written);
      // Naming the file makes the server replace everything under it. A commit of new issues alone
      // must therefore name nothing, or the unchanged issues it does not carry would be lost.
      EXPECT_EQ(commit.strings("changedFiles"), k.names_file ? std::vector<std::string>{file} : std::vector<std::string>{});
    }
    std::ifstream in(state);
    std::ostringstream text;
    text << in.rdbuf();
    // Kept with the key of the rows found, which the next run then finds.
    std::optional<DiagnosticsKey> made_from;
    EXPECT_EQ(parse_diagnostics_state(text.str(), file, &made_from),
              held_diagnostics_of(made(k.nothing_made ? *k.state : k.found)));
    // This holds in every case, also where the state came without a key or with another one: a run
    // that wrote nothing still renews the key, so that the next run can stop at it.
    EXPECT_EQ(made_from, diagnostics_made_from(k.found, {}, "p", file));
  }

  // A failed commit leaves no state file: the next run reads the server.
  std::ofstream(state, std::ios::trunc) << diagnostics_state_text(file, held_diagnostics_of(made(some(0, 7))));
  // The state lists seven of the eight rows found, so there is one issue to write, and it is that
  // commit which fails.
  FakeQuor failing(FakeQuor::handled([&](const Received& r, const std::string& id) {
    if (r.cmd == "commitBatch") return Answer::error(id, "disk full");
    return diagnostics_answer(r, id, rows_of(all), {});
  }));
  const Status status = run_incremental(failing);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "Failed to commit unresolved diagnostics");
  // After a failed write nobody knows what the server holds. A state file left in place would be
  // believed by the next run, which would then not read the server.
  EXPECT_FALSE(std::filesystem::exists(state));
  std::filesystem::remove_all(dir);
}

// --- phase metrics -----------------------------------------------------------

TEST(PhaseMetrics, ZeroValuedPhasesStillReplaceTheirEarlierValues) {
  // One phase with a value and two with zero. Only the first yields a node, yet all three files
  // are named, so a value from an earlier run is replaced by nothing instead of staying on.
  const std::vector<analyzer::PhaseMetric> rows = {
      {"resolve", "duration_ms", 12, "ms"}, {"diagnostics", "duration_ms", 0, "ms"}, {"flush", "duration_ms", 0, "ms"}};
  const PhaseMetricCommit commit = build_phase_metrics(rows, "test/app", 9);
  ASSERT_EQ(commit.nodes.size(), 1u);
  EXPECT_EQ(commit.nodes[0].file, "__tessary_perf/resolve");
  const nlohmann::json meta = nlohmann::json::parse(*commit.nodes[0].metadata);
  EXPECT_EQ(meta["_source"], "orchestrator-metrics");
  EXPECT_EQ(meta["_generation"], 9);
  EXPECT_EQ(meta["value"], 12);
  EXPECT_THAT(commit.changed_files,
              ElementsAre("__tessary_perf/resolve", "__tessary_perf/diagnostics", "__tessary_perf/flush"));

  FakeQuor fake;
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  // The extreme case: no phase has a value. Unlike an analysis batch with nothing to replace, this
  // still has to send a commit, because its file names do the clearing.
  const std::vector<analyzer::PhaseMetric> zeros = {{"flush", "duration_ms", 0, "ms"}};
  auto committed = commit_phase_metrics(client.value(), zeros, "p", 1);
  ASSERT_TRUE(committed.ok());
  // The count is the number of nodes, not of files named, so it is 0 although a commit went out.
  EXPECT_EQ(committed.value(), 0u);
  const auto commits = fake.requests_of("commitBatch");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_THAT(commits[0].strings("changedFiles"), ElementsAre("__tessary_perf/flush"));
  EXPECT_EQ(commits[0].array_size("nodes"), 0u);
}

// --- bulk-load guard ---------------------------------------------------------

TEST(BulkLoadGuardTest, AnArmedGuardEndsBulkLoadOnAFreshConnectionIfNeeded) {
  // Breaking the connection on "compact" puts the guard in the situation it exists for: bulk load
  // has to be ended, but the connection it was begun on is gone.
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string&) {
    return r.cmd == "compact" ? Answer::hang_up() : Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  {
    // The inner scope is what triggers the guard: its destructor runs at the closing brace, after
    // the connection has broken.
    BulkLoadGuard guard(connection, logged.sink());
    guard.arm();
    EXPECT_FALSE(connection.client().compact().ok());  // breaks the connection
  }
  std::vector<std::string> ends;
  for (const Received& r : fake.requests()) {
    if (r.cmd == "endBulkLoad") ends.push_back(std::to_string(r.connection));
  }
  // A single request, on connection 1: the guard had to reconnect first, and it did not repeat
  // itself.
  EXPECT_THAT(ends, ElementsAre("1"));
  {
    BulkLoadGuard disarmed(connection, logged.sink());
    disarmed.arm();
    // Disarming is how a caller that has ended bulk load itself keeps the guard quiet; the count
    // below stays at the one request from before.
    disarmed.disarm();
  }
  EXPECT_EQ(fake.requests_of("endBulkLoad").size(), 1u);
}

// The connections of the requests with `cmd`, in arrival order.
std::vector<int> connections_of(const FakeQuor& fake, std::string_view cmd) {
  // The fake numbers connections from 0 as they are made, so these numbers tell which of them
  // carried a command, and the last entry is the latest request's.
  std::vector<int> out;
  for (const Received& r : fake.requests_of(cmd)) out.push_back(r.connection);
  return out;
}

// Spares are opened as another() opens a connection, handed out before it
// connects anew, and a spare that failed to open is not kept.
TEST(RunConnectionTest, AnotherHandsOutTheSparesOpenedAheadThenConnectsAnew) {
  for (const bool second_open_fails : {false, true}) {
    SCOPED_TRACE(second_open_fails ? "the second spare's open fails" : "both spares open");
    FakeQuor fake(FakeQuor::handled([second_open_fails](const Received& r, const std::string& id) {
      // Connection 0 is the main one and 1 the first spare, so connection 2 is the second spare.
      if (second_open_fails && r.cmd == "openDatabase" && r.connection == 2) return Answer::error(id, "busy");
      return Answer::standard();
    }));
    Logged logged;
    RunConnection connection = connect(fake, logged);
    connection.mark_default_open();
    connection.open_spares(2);
    // The main connection is missing here because mark_default_open() sends nothing. The refused
    // open is listed too, since the fake records requests whatever it answers.
    EXPECT_THAT(connections_of(fake, "openDatabase"), ElementsAre(1, 2));
    for (const Received& r : fake.requests_of("openDatabase")) EXPECT_EQ(r.text("mode"), "rw");

    const size_t kept = second_open_fails ? 1 : 2;
    std::vector<quor::QuorClient> handed;
    for (size_t i = 0; i < kept; ++i) {
      auto spare = connection.another();
      ASSERT_TRUE(spare.ok()) << spare.error().display();
      handed.push_back(std::move(spare).value());
    }
    EXPECT_EQ(fake.requests_of("openDatabase").size(), 2u) << "spares need no new open";
    // Any command would do: it shows that the connection works and, through the recorded numbers,
    // which one was handed out.
    for (quor::QuorClient& client : handed) ASSERT_TRUE(client.rebuild_indexes().ok());
    std::vector<int> used = connections_of(fake, "rebuildIndexes");
    // The order in which spares are handed out is not part of what is tested, so the numbers are
    // sorted before comparing.
    std::sort(used.begin(), used.end());
    const std::vector<int> expected = second_open_fails ? std::vector<int>{1} : std::vector<int>{1, 2};
    EXPECT_EQ(used, expected);

    auto fresh = connection.another();
    ASSERT_TRUE(fresh.ok()) << fresh.error().display();
    // With the spares used up, a further call connects anew as connection 3. Where the second
    // spare had failed, the same number shows that its connection 2 was not offered again.
    EXPECT_THAT(connections_of(fake, "openDatabase"), ElementsAre(1, 2, 3));
  }
}

// After the main connection is lost and made again, the spares opened to
// the server it lost are not handed out: a step's commit on one would fail.
TEST(RunConnectionTest, SparesAreDroppedWhenTheMainConnectionIsMadeAgain) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string&) {
    // Only the main connection breaks. The spares would still answer this command, so handing one
    // out would go unnoticed without the connection numbers compared below.
    if (r.cmd == "rebuildIndexes" && r.connection == 0) return Answer::hang_up();
    return Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  connection.mark_default_open();
  connection.open_spares(2);
  auto main = connection.usable();
  ASSERT_TRUE(main.ok());
  EXPECT_FALSE((*main)->rebuild_indexes().ok());
  // The second call finds the client broken and connects again; this is the moment at which the
  // spares have to go.
  auto again = connection.usable();
  ASSERT_TRUE(again.ok()) << again.error().display();
  // Taken after the reconnection, because that opens "default" as well and would otherwise be
  // mistaken for the open made by another().
  const std::vector<int> opened_before = connections_of(fake, "openDatabase");
  auto step = connection.another();
  ASSERT_TRUE(step.ok()) << step.error().display();
  std::vector<int> opened = connections_of(fake, "openDatabase");
  ASSERT_EQ(opened.size(), opened_before.size() + 1) << "another() connected anew";
  EXPECT_TRUE(step->rebuild_indexes().ok());
  // The command arrived on the connection opened last, so the client handed out is the new one and
  // not an old spare.
  EXPECT_EQ(connections_of(fake, "rebuildIndexes").back(), opened.back());
}

}  // namespace
}  // namespace tessary::pipeline
