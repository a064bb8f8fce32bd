// ChildProcess: how a run ends (exit code, signal, time-out, refused input)
// and that the child is reaped on every one of those paths.
#include "process_pool/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "stand_in_bin.h"

namespace tessary::process_pool {
namespace {

using testing_support::StandInBin;

// Runs short-lived programs through ChildProcess and checks what communicate() or wait_until()
// reports for each ending. Every spawn uses the same options, with stderr on a pipe so that its
// text can be compared. The tests that check reaping copy the pid while the child object is at
// hand, then ask waitpid() whether the kernel still counts it as a child.
ChildOptions captured() {
  ChildOptions o;
  o.stderr_mode = Stdio::kPipe;
  o.grace = std::chrono::milliseconds(200);
  return o;
}

// True when `pid` is no longer a child of this process (it was reaped).
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ChildProcessTest, RunCollectsOutputAndStatus) {
  StandInBin bin;
  auto child = ChildProcess::spawn({bin.program("beam-analyzer+exit=3")}, captured());
  ASSERT_TRUE(child.ok());
  auto run = child.value().communicate(R"({"file":"m.erl","source":"fn go\n"})", deadline_after(std::chrono::seconds(20)));
  ASSERT_TRUE(run.ok()) << run.error().text;
  EXPECT_EQ(run.value().status.code_text(), "3");
  EXPECT_FALSE(run.value().status.success());
  EXPECT_NE(run.value().out.find(R"("moduleId":"MODULE#m.erl")"), std::string::npos);

  // No exit mode is asked for here: the status 3 comes from the refused file. A non-zero exit is
  // still an ok() result, with stderr beside it.
  auto failing = ChildProcess::spawn({bin.program("beam-analyzer")}, captured());
  ASSERT_TRUE(failing.ok());
  auto refused = failing.value().communicate(R"({"file":"broken.erl","source":""})", std::nullopt);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value().status.code_text(), "3");
  EXPECT_EQ(refused.value().err, "stand-in analyzer cannot analyse broken.erl\n");
}

TEST(ChildProcessTest, TimeOutKillsAndReapsTheChild) {
  StandInBin bin;
  auto child = ChildProcess::spawn({bin.program("beam-analyzer+hang")}, captured());
  ASSERT_TRUE(child.ok());
  const pid_t pid = child.value().pid();
  auto run = child.value().communicate("{}", deadline_after(std::chrono::milliseconds(300)));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().step, ChildProcess::RunError::Step::kTimedOut);
  // The child object is still in scope, so communicate() itself must have reaped. A running child
  // would make waitpid() return 0, and a zombie its pid.
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcessTest, ChildThatStopsReadingFailsTheWriteAndIsStillReaped) {
  StandInBin bin;
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn({"true"}, captured());
    ASSERT_TRUE(child.ok());
    pid = child.value().pid();
    // 8 << 20 is 8,388,608 bytes, far more than a pipe holds by default, so the write cannot
    // finish before `true` exits without reading.
    auto run = child.value().communicate(std::string(8 << 20, 'x'), deadline_after(std::chrono::seconds(20)));
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().step, ChildProcess::RunError::Step::kWrite);
    EXPECT_EQ(run.error().text, "Broken pipe");
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcessTest, DestructorKillsAChildThatIgnoresTheEndOfItsInput) {
  StandInBin bin;
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn({bin.program("beam-analyzer+hang")}, captured());
    ASSERT_TRUE(child.ok());
    pid = child.value().pid();
  }
  // The inner scope has closed, so the destructor has already run.
  EXPECT_TRUE(reaped(pid));

  auto killed = ChildProcess::spawn({bin.program("beam-analyzer+hang")}, captured());
  ASSERT_TRUE(killed.ok());
  killed.value().kill();
  auto status = killed.value().wait_until(std::nullopt);
  ASSERT_TRUE(status.ok() && status.value());
  EXPECT_EQ(status.value()->code_text(), "signal");
}

}  // namespace
}  // namespace tessary::process_pool
