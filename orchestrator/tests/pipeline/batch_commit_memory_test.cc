// A file whose graph facts do not fit in memory fails alone: its batch is
// still committed, the file with an ISSUE node instead of its facts. Memory
// runs out through a replaced global operator new that refuses large
// blocks while the test asks it to, which is why this test runs as its own
// program.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_quor.h"
#include "pipeline/batch_commit.h"

namespace {

// 0: every size is served.
std::atomic<size_t> g_largest_block{0};

void* checked_alloc(size_t n) {
  const size_t largest = g_largest_block.load(std::memory_order_relaxed);
  if (largest != 0 && n > largest) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return checked_alloc(n); }
void* operator new[](size_t n) { return checked_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tessary::pipeline {
namespace {

using ::testing::ElementsAre;
using testing::FakeQuor;

analyzer::FileAnalysisResult analysed(const std::string& path, size_t functions) {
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
  for (size_t i = 0; i < functions; ++i) {
    analyzer::GraphNode f;
    f.id = path + "->FUNCTION->f" + std::to_string(i);
    f.type = "FUNCTION";
    f.name = "f" + std::to_string(i);
    f.file = path;
    r.analysis->nodes.push_back(std::move(f));
  }
  return r;
}

TEST(AnalysisBatchCommit, AFileWhoseFactsExhaustMemoryFailsAlone) {
  FakeQuor fake;
  std::vector<std::string> errors;
  const config::LogSink sink = [&](const config::LogEvent& e) {
    if (e.level == config::LogLevel::kError) errors.push_back(e.message);
  };
  auto client = quor::QuorClient::connect(fake.path(), quor::ClientOptions{[](const quor::CommitTiming&) {}});
  ASSERT_TRUE(client.ok());
  const BatchContext context{"/work/app", "test/app", 1, 2, sink};
  std::vector<analyzer::FileAnalysisResult> batch;
  batch.push_back(analysed("/work/app/big.go", 50'000));
  batch.push_back(analysed("/work/app/small.go", 1));

  // The big file's wire records need one block of megabytes; nothing else
  // in the batch needs more than a few hundred kilobytes.
  g_largest_block = size_t{4} << 20;
  auto counts = commit_analysis_batch(context, 2, client.value(), batch);
  g_largest_block = 0;

  ASSERT_TRUE(counts.ok()) << counts.error().display();
  EXPECT_EQ(counts.value().errors, 1u);
  EXPECT_THAT(errors, ElementsAre("Out of memory while preparing the 50001 graph nodes of /work/app/big.go; the "
                                  "file is not analysed"));
  const auto commits = fake.requests_of("commitBatch");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_THAT(commits[0].strings("changedFiles"), ElementsAre("big.go", "small.go"));
  EXPECT_FALSE(batch[0].analysis.has_value());
  EXPECT_EQ(batch[0].issues.size(), 1u);
}

}  // namespace
}  // namespace tessary::pipeline
