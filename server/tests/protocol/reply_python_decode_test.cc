// Every reply case decodes in python3-msgpack, an independent decoder, to
// the keys in their specified order with the right values and types
// (reply_decode_check.py holds the expectations).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "reply_test_fixtures.h"

namespace quor::protocol {
namespace {

// Writes each reply's encoded bytes to its own file in a fresh temporary directory, then runs a
// Python script over that directory to decode them. SetUp must make the directory before the test
// body uses dir_; TearDown removes it and ignores errors. The script's exit status and its printed
// summary together decide the result.
class ReplyPythonDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "reply_decode_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
};

TEST_F(ReplyPythonDecodeTest, EveryCaseDecodesToItsKeysInOrder) {
  for (const auto& c : testing::reply_cases()) {
    auto bytes = c.envelope.serialize();
    ASSERT_TRUE(bytes.ok()) << c.name;
    // Each stream closes at the end of its pass, so the files are complete before the script
    // starts.
    std::ofstream out(dir_ / (c.name + ".msgpack"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    ASSERT_TRUE(out.good()) << c.name;
  }
  // stderr joins the pipe so that a Python traceback appears in the failure message.
  const std::string command = std::string(QUOR_TEST_PYTHON) + " " + QUOR_REPLY_DECODE_SCRIPT + " " +
                              dir_.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // The count must match too, so a script that decodes fewer files fails.
  EXPECT_NE(output.find(std::to_string(testing::reply_cases().size()) + " replies decoded, 0 mismatches"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace quor::protocol
