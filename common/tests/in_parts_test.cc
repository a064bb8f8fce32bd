#include "common/in_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Seen {
  std::unique_ptr<std::atomic<int>[]> visits;  // per index of the range
  std::vector<std::thread::id> thread;         // per part
  std::vector<size_t> begin, end;              // per part
  std::mutex lock;
};

// Runs in_parts over [0, count) in `parts` with `start`, recording what
// each part was given and which thread worked it.
template <class Start>
void run(size_t count, size_t parts, Seen& seen, const Start& start) {
  seen.visits = std::make_unique<std::atomic<int>[]>(count);
  const size_t n = parts == 0 ? 1 : parts;
  seen.thread.assign(n, {});
  seen.begin.assign(n, 0);
  seen.end.assign(n, 0);
  common::in_parts(
      count, parts,
      [&](size_t part, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) seen.visits[i]++;
        const std::lock_guard<std::mutex> held(seen.lock);
        seen.thread[part] = std::this_thread::get_id();
        seen.begin[part] = begin;
        seen.end[part] = end;
      },
      start);
}

// The parts are in order, differ in size by at most one, and cover the
// range once; whether or not threads could be had for them.
TEST(InParts, PartsCoverTheRangeOnceWithOrWithoutThreads) {
  struct Case {
    size_t count, parts;
  };
  const Case cases[] = {{0, 1}, {0, 3}, {1, 1}, {5, 8}, {7, 3}, {1000, 8}, {9, 0}};
  const auto threads = [](auto task) { return std::async(std::launch::async, std::move(task)); };
  const auto none = [](auto) -> std::future<void> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  for (const Case& c : cases) {
    for (const int how : {0, 1, 2}) {
      Seen seen;
      // Every other part (1, 3, ...) finds no thread to be had.
      const auto some_refused = [calls = std::make_shared<int>(0)](auto task) {
        if ((*calls)++ % 2 == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::async(std::launch::async, std::move(task));
      };
      if (how == 0) run(c.count, c.parts, seen, threads);
      if (how == 1) run(c.count, c.parts, seen, some_refused);
      if (how == 2) run(c.count, c.parts, seen, none);
      for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen.visits[i].load(), 1) << c.count << "/" << c.parts << " " << i;
      const size_t n = seen.begin.size();
      EXPECT_EQ(seen.begin[0], 0u);
      EXPECT_EQ(seen.end[n - 1], c.count);
      for (size_t p = 0; p < n; ++p) {
        if (p > 0) EXPECT_EQ(seen.begin[p], seen.end[p - 1]);
        EXPECT_LE(seen.end[p] - seen.begin[p], c.count / n + 1);
        EXPECT_GE(seen.end[p] - seen.begin[p], c.count / n);
      }
      EXPECT_EQ(seen.thread[0], std::this_thread::get_id());
      if (how == 2) {
        for (size_t p = 0; p < n; ++p) EXPECT_EQ(seen.thread[p], std::this_thread::get_id()) << p;
      }
      if (how == 1 && n > 2) {
        EXPECT_EQ(seen.thread[1], std::this_thread::get_id());
        EXPECT_NE(seen.thread[2], std::this_thread::get_id());
      }
    }
  }
}

// An exception a part throws, on a thread beside or on this one, comes out
// of in_parts once every part is done.
TEST(InParts, APartsExceptionIsThrownAfterEveryPartIsDone) {
  for (const size_t thrower : {0, 2}) {
    std::atomic<int> done{0};
    EXPECT_THROW(common::in_parts(4, 4,
                                  [&](size_t part, size_t, size_t) {
                                    if (part == thrower) throw std::runtime_error("part failed");
                                    done++;
                                  }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 3) << thrower;
  }
}

}  // namespace
