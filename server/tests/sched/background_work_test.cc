// Work handed to background threads: where it runs, at which priority, and
// what its caller gets back.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sched/background_work.h"
#include "cpu_sets.h"

namespace quor::sched {
namespace {

// Whether the calling thread runs below the normal priority.
bool runs_below_normal_priority() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
  if (policy == SCHED_IDLE) return true;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 && nice > 0;
}

TEST(BackgroundWork, RunsOnALowerPriorityThreadAndReturnsTheResult) {
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_FALSE(on_background_thread());
  EXPECT_FALSE(runs_below_normal_priority());
  int touched = 0;  // the work sees the caller's stack
  struct Seen {
    std::thread::id thread;
    bool background = false;
    bool lowered = false;
    std::thread::id nested_thread;
  };
  const Seen seen = run_in_background([&] {
    ++touched;
    Seen s{std::this_thread::get_id(), on_background_thread(), runs_below_normal_priority(), {}};
    // Background work that hands work on runs it itself.
    s.nested_thread = run_in_background([] { return std::this_thread::get_id(); });
    return s;
  });
  EXPECT_EQ(touched, 1);
  EXPECT_NE(seen.thread, caller);
  EXPECT_TRUE(seen.background);
  EXPECT_TRUE(seen.lowered);
  EXPECT_EQ(seen.nested_thread, seen.thread);
  // The caller's own priority is untouched.
  EXPECT_FALSE(runs_below_normal_priority());
}

TEST(BackgroundWork, TheWorksExceptionReachesTheCaller) {
  EXPECT_THROW(run_in_background([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_THROW(run_in_background([] { throw std::logic_error("void"); }), std::logic_error);
  // The thread that ran them serves the next call.
  EXPECT_EQ(run_in_background([] { return std::string("after"); }), "after");
}

TEST(BackgroundWork, CallersAtOnceEachGetTheirOwnResult) {
  constexpr int kCallers = 8;
  constexpr int kCalls = 200;
  std::vector<long> sums(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&sums, c] {
      for (int i = 0; i < kCalls; ++i) sums[c] += run_in_background([c, i] { return long{c} * 1000 + i; });
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c], long{c} * 1000 * kCalls + kCalls * (kCalls - 1) / 2) << c;
}

// A child of fork has none of its parent's threads: work handed to the
// background there starts a thread of its own instead of waiting forever for
// one of the parent's idle ones.
TEST(BackgroundWork, AForkedChildRunsBackgroundWorkOnAThreadOfItsOwn) {
  ASSERT_EQ(run_in_background([] { return 1; }), 1);
  // By now the thread that ran it waits for work: the pool counts it idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // a hang ends the child, not the test
    const int got = run_in_background([] { return 7; });
    ::_exit(got == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The parent's own pool goes on as before.
  EXPECT_EQ(run_in_background([] { return 2; }), 2);
}

}  // namespace
TEST(BackgroundWork, TheReservedShareIsTheLastEighthOfTheProcessors) {
  struct Case {
    std::vector<int> allowed, reserved;
  };
  const Case cases[] = {
      {{}, {}},
      {{0}, {0}},
      {{0, 1}, {1}},
      {{0, 1, 2, 3}, {3}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, {7}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 15}},
      {{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}, {29, 31}},  // a set the process was given
  };
  for (const Case& c : cases) EXPECT_EQ(reserved_background_cpus(c.allowed), c.reserved) << c.allowed.size();
}

using cpu_sets::thread_cpus;

// Background work runs on every processor of the process until a request is
// noted, on the reserved share while requests are being answered, and on
// every processor again once none has been for the window; answering_requests
// says which of the two holds.
TEST(BackgroundWork, KeepsToTheReservedShareWhileRequestsAreAnswered) {
  const std::vector<int> all = thread_cpus();
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to reserve";
  const auto job_cpus = [] { return run_in_background([] { return thread_cpus(); }); };
  EXPECT_FALSE(answering_requests());
  EXPECT_EQ(job_cpus(), all) << "no request noted yet";
  // Requests keep being answered while the jobs below run: a background
  // thread runs at the lowest priority, and on a loaded machine it can start
  // a job later than the window after a single request.
  std::atomic<bool> answering{true};
  std::thread requests([&answering] {
    while (answering.load()) {
      note_foreground_request();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  note_foreground_request();
  EXPECT_TRUE(answering_requests());
  EXPECT_EQ(job_cpus(), reserved_background_cpus(all));
  // Several jobs at once all keep to it, whichever thread runs them.
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> callers;
  for (auto& s : seen) callers.emplace_back([&s, &job_cpus] { s = job_cpus(); });
  for (std::thread& t : callers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, reserved_background_cpus(all));
  // The request thread itself is not moved.
  EXPECT_EQ(thread_cpus(), all);
  answering = false;
  requests.join();
  std::this_thread::sleep_for(kForegroundWindow + std::chrono::milliseconds(20));
  EXPECT_FALSE(answering_requests());
  EXPECT_EQ(job_cpus(), all) << "no request for the window";
}

}  // namespace quor::sched
