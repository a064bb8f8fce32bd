// ProcessPool against real worker processes (the stand-in program): frames
// and their limit, idle-queue order, time-outs, replacement and retry,
// leases and shutdown.
#include "process_pool/process_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_in_bin.h"

namespace tessary::process_pool {
namespace {

using testing_support::StandInBin;
using ::testing::HasSubstr;

// Captures the pool's log events.
struct Events {
  std::mutex mutex;
  std::vector<config::LogEvent> events;

  config::LogSink sink() {
    return [this](const config::LogEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
  }
};

class ProcessPoolTest : public ::testing::Test {
 protected:
  PoolConfig config(const std::string& program, const std::string& modes, uint64_t timeout_ms = 10'000) {
    PoolConfig c;
    c.program = bin.program(program);
    c.args = {"--daemon", "--mode=" + modes};
    c.timeout = RequestTimeout::millis(timeout_ms);
    return c;
  }
  std::shared_ptr<ProcessPool> make(PoolConfig c, size_t size, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    auto pool = ProcessPool::create(std::move(c), size, PoolOptions{events.sink(), grace});
    EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().chain());
    return pool.ok() ? pool.value() : nullptr;
  }
  static std::string pid_of(const std::string& reply) { return reply.substr(0, reply.find(':')); }
  static bool process_gone(const std::string& pid) { return ::kill(std::stoi(pid), 0) != 0; }
  // Waits until the worker `pid` has exited (a zombie not yet reaped by its pool).
  static void wait_for_exit(const std::string& pid) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return;
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string marker_pid(const std::string& marker) {
    std::ifstream in(bin.at(marker));
    std::string pid;
    in >> pid;
    return pid;
  }

  StandInBin bin;
  Events events;
};

TEST_F(ProcessPoolTest, CreateRefusesSizeZeroAndReportsAMissingProgram) {
  auto empty = ProcessPool::create(config("worker", "echo"), 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().chain(), "pool size must be at least 1");

  PoolConfig missing;
  missing.program = bin.at("bin/not-there");
  auto failed = ProcessPool::create(missing, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "failed to spawn worker 0");
  EXPECT_EQ(failed.error().chain(),
            "failed to spawn worker 0: failed to spawn worker: " + missing.program + ": No such file or directory");
}

TEST_F(ProcessPoolTest, FramesCarryABigEndianLengthAndRepliesUpToTheLimit) {
  auto header = make(config("worker", "header"), 1);
  auto reply = header->request(std::string(300, 'x'));
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ(reply.value(), "0,0,1,44");

  PoolConfig echo_config = config("worker", "echo");
  echo_config.max_frame_size = 1000;
  auto echo = make(echo_config, 1);
  struct Case {
    size_t size;
    bool accepted;
  };
  for (const Case& c : {Case{0, true}, Case{1000, true}, Case{1001, false}}) {
    SCOPED_TRACE(c.size);
    auto got = echo->exchange_frame(0, std::string(c.size, 'y'));
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << got.error().chain();
      EXPECT_EQ(got.value(), std::string(c.size, 'y'));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().chain(), "frame too large: 1001 bytes (max 1000)");
    }
  }
  // The refused payload stayed in the pipe: the next exchange replaces the
  // worker instead of reading those bytes as a reply.
  auto after = echo->exchange_frame(0, "next");
  ASSERT_TRUE(after.ok()) << after.error().chain();
  EXPECT_EQ(after.value(), "next");
}

TEST_F(ProcessPoolTest, MisbehavingWorkersFailTheExchangeWithTheirReason) {
  struct Case {
    std::string modes;
    std::string chain;
  };
  // Bare JSON text: its first four bytes '{"st' are read as the length.
  const uint64_t bare_length = (uint64_t{'{'} << 24) | (uint64_t{'"'} << 16) | (uint64_t{'a'} << 8) | uint64_t{'s'};
  const std::vector<Case> cases = {
      {"no-reply-exit", "failed to read frame length: unexpected end of file"},
      {"mid-frame", "failed to read frame payload: unexpected end of file"},
      {"oversized", "frame too large: 200000000 bytes (max 104857600)"},
      {"bare-json", "frame too large: " + std::to_string(bare_length) + " bytes (max 104857600)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes);
    auto pool = make(config("go-parser", c.modes), 1);
    auto got = pool->exchange_frame(0, R"({"file":"a.go","source":"fn main\n"})");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), c.chain);
  }

  auto exited = make(config("worker", "echo,pid,exit-after=1"), 1);
  auto one = exited->exchange_frame(0, "one");
  ASSERT_TRUE(one.ok());
  wait_for_exit(pid_of(one.value()));
  auto broken_pipe = exited->exchange_frame(0, "two");
  ASSERT_FALSE(broken_pipe.ok());
  EXPECT_EQ(broken_pipe.error().chain(), "Broken pipe");
}

TEST_F(ProcessPoolTest, IdleWorkersAreUsedInTurn) {
  auto pool = make(config("worker", "echo,pid"), 3);
  std::vector<std::string> pids;
  for (int i = 0; i < 6; ++i) {
    auto reply = pool->request("r" + std::to_string(i));
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    EXPECT_EQ(reply.value().substr(reply.value().find(':') + 1), "r" + std::to_string(i));
    pids.push_back(pid_of(reply.value()));
  }
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);
  EXPECT_NE(pids[0], pids[2]);
  EXPECT_EQ(pids[3], pids[0]);
  EXPECT_EQ(pids[4], pids[1]);
  EXPECT_EQ(pids[5], pids[2]);
}

TEST_F(ProcessPoolTest, TimedOutWorkerIsKilledAndReplacedAndItsLateReplyIsNeverSeen) {
  // The first worker answers after 3 s, too late for the 2 s time-out; its
  // replacement answers at once.
  PoolConfig c = config("worker", "echo,pid,delay=3000,once=" + bin.at("slow-pid"), 2000);
  auto pool = make(c, 1);
  auto late = pool->request("first");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().chain(), "worker 0 timed out after 2s");
  {
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].level, config::LogLevel::kError);
    EXPECT_EQ(events.events[0].message, "worker timed out — killing and respawning");
    EXPECT_EQ(events.events[0].field("worker"), "0");
    EXPECT_EQ(events.events[0].field("timeout_secs"), "2");
  }
  EXPECT_TRUE(process_gone(marker_pid("slow-pid")));

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the old worker's reply time
  auto next = pool->request("second");
  ASSERT_TRUE(next.ok()) << next.error().chain();
  EXPECT_THAT(next.value(), ::testing::EndsWith(":second"));
  EXPECT_NE(pid_of(next.value()), marker_pid("slow-pid"));
}

TEST_F(ProcessPoolTest, TimeOutOnALeaseKeepsTheLeaseAndNeverHandsOverTheLateReply) {
  PoolConfig c = config("worker", "echo,pid,delay=3000,once=" + bin.at("slow-pid"), 2000);
  auto pool = make(c, 1);
  WorkerLease lease = pool->acquire_worker();
  auto late = pool->request_on_worker(lease, "first");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().chain(), "worker 0 timed out after 2s");
  EXPECT_FALSE(process_gone(marker_pid("slow-pid")));

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the late reply is in the pipe now
  auto next = pool->request_on_worker(lease, "second");
  ASSERT_TRUE(next.ok()) << next.error().chain();
  EXPECT_THAT(next.value(), ::testing::EndsWith(":second"));
  EXPECT_TRUE(process_gone(marker_pid("slow-pid")));
}

// A request sent and received in two halves answers as one exchange; a
// reply never read is never handed to the next request, whose worker is
// replaced; a receive with nothing sent fails.
TEST_F(ProcessPoolTest, SendAndReceiveOnALeaseAreOneExchangeInTwoHalves) {
  auto pool = make(config("worker", "echo,pid"), 1);
  WorkerLease lease = pool->acquire_worker();
  ASSERT_TRUE(pool->send_on_worker(lease, "first").ok());
  auto first = pool->receive_on_worker(lease);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_THAT(first.value(), ::testing::EndsWith(":first"));

  auto nothing_sent = pool->receive_on_worker(lease);
  ASSERT_FALSE(nothing_sent.ok());
  EXPECT_EQ(nothing_sent.error().chain(), "no request is waiting for its reply");

  ASSERT_TRUE(pool->send_on_worker(lease, "never read").ok());
  auto next = pool->request_on_worker(lease, "next");
  ASSERT_TRUE(next.ok()) << next.error().chain();
  EXPECT_THAT(next.value(), ::testing::EndsWith(":next"));
  EXPECT_NE(pid_of(next.value()), pid_of(first.value())) << "the worker with an unread reply is replaced";
  EXPECT_THAT(events.messages(), ::testing::Contains("worker 0 is out of step after a failed exchange, replacing it"));
  EXPECT_FALSE(pool->receive_on_worker(lease).ok()) << "the unread reply went with its worker";
}

// Requests sent ahead of their replies are answered in the order sent by
// the same worker. Requests and replies of a megabyte each fill both pipes
// long before the third is written: the sends read the replies arriving
// meanwhile, or worker and pool would wait on each other until the time-out.
TEST_F(ProcessPoolTest, RequestsSentAheadOnALeaseAreAnsweredInTurn) {
  auto pool = make(config("worker", "echo,pid"), 1);
  WorkerLease lease = pool->acquire_worker();
  const std::vector<std::string> payloads = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b'), "c",
                                             std::string(1 << 20, 'd')};
  for (const std::string& p : payloads) ASSERT_TRUE(pool->send_on_worker(lease, p).ok());
  EXPECT_EQ(pool->unanswered_on_worker(lease), payloads.size());
  std::string pid;
  for (const std::string& p : payloads) {
    auto reply = pool->receive_on_worker(lease);
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    if (pid.empty()) pid = pid_of(reply.value());
    EXPECT_EQ(reply.value(), pid + ":" + p);
  }
  EXPECT_EQ(pool->unanswered_on_worker(lease), 0u);
  EXPECT_FALSE(pool->receive_on_worker(lease).ok());
  EXPECT_THAT(events.messages(), ::testing::Not(::testing::Contains(HasSubstr("out of step"))));
}

// A worker that dies with requests unanswered: the reply it gave is read,
// the next receive fails and abandons the rest, and the next send goes to a
// replacement, answered with its own reply. The worker keeps reading after
// its one answer, so every send finds it alive; it dies when the test says.
TEST_F(ProcessPoolTest, AFailedReceiveAbandonsTheRequestsSentAfterIt) {
  auto pool = make(config("worker", "echo,pid,hang-after=1"), 1);
  WorkerLease lease = pool->acquire_worker();
  for (const char* p : {"first", "second", "third"}) ASSERT_TRUE(pool->send_on_worker(lease, p).ok());
  auto first = pool->receive_on_worker(lease);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_THAT(first.value(), ::testing::EndsWith(":first"));
  ASSERT_EQ(::kill(std::stoi(pid_of(first.value())), SIGKILL), 0);
  auto second = pool->receive_on_worker(lease);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(), "failed to read frame length: unexpected end of file");
  EXPECT_EQ(pool->unanswered_on_worker(lease), 0u);

  ASSERT_TRUE(pool->send_on_worker(lease, "fourth").ok());
  auto fourth = pool->receive_on_worker(lease);
  ASSERT_TRUE(fourth.ok()) << fourth.error().chain();
  EXPECT_THAT(fourth.value(), ::testing::EndsWith(":fourth"));
  EXPECT_NE(pid_of(fourth.value()), pid_of(first.value()));
}

// A lease given back with a reply unread: the next holder never receives
// it, and its own request goes to a replacement.
TEST_F(ProcessPoolTest, ALeaseGivenBackWithRepliesUnreadHandsThemToNobody) {
  auto pool = make(config("worker", "echo,pid"), 1);
  WorkerLease lease = pool->acquire_worker();
  ASSERT_TRUE(pool->send_on_worker(lease, "first").ok());
  auto first = pool->receive_on_worker(lease);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  ASSERT_TRUE(pool->send_on_worker(lease, "never read").ok());
  lease.release();

  WorkerLease next_holder = pool->acquire_worker();
  EXPECT_EQ(pool->unanswered_on_worker(next_holder), 0u);
  EXPECT_FALSE(pool->receive_on_worker(next_holder).ok());
  ASSERT_TRUE(pool->send_on_worker(next_holder, "mine").ok());
  auto mine = pool->receive_on_worker(next_holder);
  ASSERT_TRUE(mine.ok()) << mine.error().chain();
  EXPECT_THAT(mine.value(), ::testing::EndsWith(":mine"));
  EXPECT_NE(pid_of(mine.value()), pid_of(first.value()));
}

// Requests sent behind one another each get the whole time-out from when
// the worker can turn to them: each reply takes 2 s of a 3 s time-out, so
// the second comes 4 s after it was sent, 2 s after the first reply.
TEST_F(ProcessPoolTest, ARequestSentBehindAnotherGetsItsWholeTimeOut) {
  auto pool = make(config("worker", "echo,pid,delay=2000", 3000), 1);
  WorkerLease lease = pool->acquire_worker();
  for (const char* p : {"first", "second"}) ASSERT_TRUE(pool->send_on_worker(lease, p).ok());
  for (const char* p : {":first", ":second"}) {
    auto reply = pool->receive_on_worker(lease);
    ASSERT_TRUE(reply.ok()) << reply.error().chain();
    EXPECT_THAT(reply.value(), ::testing::EndsWith(p));
  }
}

TEST_F(ProcessPoolTest, FailedWorkerIsReplacedAndTheRequestRetriedOnce) {
  auto pool = make(config("worker", "echo,pid,exit-after=1"), 1);
  auto first = pool->request("a");
  ASSERT_TRUE(first.ok());
  wait_for_exit(pid_of(first.value()));
  auto second = pool->request("b");  // the worker has exited: replaced, retried
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_THAT(second.value(), ::testing::EndsWith(":b"));
  EXPECT_NE(pid_of(second.value()), pid_of(first.value()));

  auto failing = make(config("worker", "no-reply-exit"), 1);
  auto retried = failing->request("c");
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().display(), "retry after respawn also failed (original: failed to read frame length)");
  EXPECT_EQ(retried.error().chain(),
            "retry after respawn also failed (original: failed to read frame length): failed to read frame length: "
            "unexpected end of file");
}

// A worker that has ended is found so without an exchange, and is replaced
// before the next one: a lease's too, which is never retried.
TEST_F(ProcessPoolTest, AnEndedWorkerIsFoundWithoutAnExchangeAndReplacedBeforeTheNext) {
  auto pool = make(config("worker", "echo,pid,exit-after=1"), 1);
  EXPECT_TRUE(pool->workers_alive());
  auto first = pool->request("a");
  ASSERT_TRUE(first.ok()) << first.error().chain();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid_of(first.value())), 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 120'000), 1);  // it exits after one reply
  ::close(pidfd);
  EXPECT_FALSE(pool->workers_alive());
  WorkerLease lease = pool->acquire_worker();
  auto second = pool->request_on_worker(lease, "b");
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_THAT(second.value(), ::testing::EndsWith(":b"));
  // The replacement ends after its one reply too, so whether it still runs
  // now is a race; its other pid is what shows it was replaced.
  EXPECT_NE(pid_of(second.value()), pid_of(first.value()));
}

TEST_F(ProcessPoolTest, ReplacementThatCannotStartLeavesTheCellEmptyUntilTheProgramIsBack) {
  auto pool = make(config("worker", "echo,pid,exit-after=1"), 1);
  auto first_reply = pool->request("a");
  ASSERT_TRUE(first_reply.ok());
  bin.remove_program("worker");
  wait_for_exit(pid_of(first_reply.value()));
  for (const char* first : {"Broken pipe", "worker slot is empty"}) {
    SCOPED_TRACE(first);
    auto failed = pool->request("b");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "worker 0 failed and respawn failed: failed to respawn worker 0");
    EXPECT_EQ(failed.error().chain(), "worker 0 failed and respawn failed: failed to respawn worker 0: " +
                                          std::string(first));
  }
  bin.program("worker");
  auto back = pool->request("c");
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_THAT(back.value(), ::testing::EndsWith(":c"));
}

TEST_F(ProcessPoolTest, LeasedWorkersAreOutOfCirculationUntilReleased) {
  auto pool = make(config("worker", "echo"), 2);
  std::vector<WorkerLease> leases = pool->acquire_all_workers();
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].index(), 0u);
  EXPECT_EQ(leases[1].index(), 1u);

  std::atomic<bool> answered{false};
  std::thread waiting([&] {
    auto reply = pool->request("waited");
    EXPECT_TRUE(reply.ok());
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered.load());
  auto on_lease = pool->request_on_worker(leases[1], "leased");
  ASSERT_TRUE(on_lease.ok());
  EXPECT_EQ(on_lease.value(), "leased");
  leases[0].release();
  waiting.join();
  EXPECT_TRUE(answered.load());
}

TEST_F(ProcessPoolTest, WorkersGetTheConfiguredEnvironment) {
  PoolConfig c = config("worker", "env");
  c.effects_db = "/tmp/effects.db";
  c.skip_resolve_steps = "imports";
  auto pool = make(c, 1);
  auto reply = pool->request("x");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), "/tmp/effects.db|imports");
}

TEST_F(ProcessPoolTest, ShutdownClosesInputThenKillsAfterTheGracePeriod) {
  auto polite = make(config("worker", "echo"), 2, std::chrono::milliseconds(3000));
  const auto started = Clock::now();
  polite->shutdown();
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(events.messages().empty());

  auto stubborn = make(config("worker", "echo,pid,ignore-eof"), 2, std::chrono::milliseconds(500));
  const std::string pid0 = pid_of(stubborn->request("a").value());
  bin.remove_program("worker");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stubborn->respawn_worker(1).ok());  // cell 1 is empty now
  const auto begun = Clock::now();
  stubborn->shutdown();
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(500));
  EXPECT_THAT(events.messages(), ::testing::ElementsAre("worker 0 did not exit gracefully, killing"));
  EXPECT_TRUE(process_gone(pid0));

  // After shutdown the next request refills its cell.
  bin.program("worker");
  auto again = stubborn->request("b");
  ASSERT_TRUE(again.ok()) << again.error().chain();
}

}  // namespace
}  // namespace tessary::process_pool
