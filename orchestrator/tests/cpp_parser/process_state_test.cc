// What loading libclang does to the whole process, so each suite must run
// in a process of its own before any other parse (CMake runs this program
// once per suite): the signal handlers stay the orchestrator's, and a load
// that failed is not tried again.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../config/temp_dir.h"
#include "cpp_parser/translation_unit.h"

namespace tessary::cpp_parser {
namespace {

using ::testing::StartsWith;

void record_signal(int) {}

TEST(ProcessSignals, ParsingLeavesTheSignalHandlersAlone) {
  const std::vector<int> signals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGINT, SIGTERM, SIGPIPE};
  std::vector<struct sigaction> before(signals.size());
  for (size_t i = 0; i < signals.size(); ++i) {
    struct sigaction mine {};
    mine.sa_handler = record_signal;
    sigemptyset(&mine.sa_mask);
    // The sanitizers' own handlers are put back at the end.
    ASSERT_EQ(sigaction(signals[i], &mine, &before[i]), 0);
  }
  auto tree = parse_translation_unit("int main() { return 0; }", "t.cpp", {"-xc++"});
  ASSERT_TRUE(tree.ok()) << tree.error().error.chain();
  for (size_t i = 0; i < signals.size(); ++i) {
    struct sigaction now {};
    ASSERT_EQ(sigaction(signals[i], &before[i], &now), 0);
    EXPECT_EQ(now.sa_handler, &record_signal) << "signal " << signals[i];
  }
}

TEST(ProcessLoadFailure, AFailedLoadIsReportedForEveryFileWithoutAnotherSearch) {
  testing_support::TempDir dir;
  const std::string fake = dir.write("libclang.so", "not a library");
  ASSERT_EQ(::setenv("LIBCLANG_PATH", dir.path().c_str(), 1), 0);
  auto first = parse_translation_unit("int x;", "a.cpp", {"-xc++"});
  ASSERT_FALSE(first.ok());
  const std::string message = first.error().error.display();
  EXPECT_EQ(message,
            "Failed to load libclang: couldn't find any valid shared libraries matching: [libclang.so, libclang-*.so, "
            "libclang.so.*, libclang-*.so.*], set the `LIBCLANG_PATH` environment variable to a path where one of "
            "these files can be found (invalid: [" +
                fake + " (invalid ELF header)])");
  // A new search would now find nothing to refuse, and say so.
  std::filesystem::remove(fake);
  std::string second;
  std::thread([&second] {
    auto again = parse_translation_unit("int y;", "b.cpp", {"-xc++"});
    if (!again.ok()) second = again.error().error.display();
  }).join();
  EXPECT_EQ(second, message);
}

}  // namespace
}  // namespace tessary::cpp_parser
