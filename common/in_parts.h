// Work over a range split into parts, each on a thread of its own: part 0
// on the calling thread, the others beside it. A part whose thread cannot
// be had is worked on the calling thread instead, so the work is done
// whatever the machine's limits.
#pragma once

#include <cstddef>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace common {

// Calls work(part, begin, end) once for each of `parts` parts of
// [0, count): part p is [count * p / parts, count * (p + 1) / parts), so
// the parts cover the range once, in order, and differ in size by at most
// one. `start(task)` runs task on a thread of its own and returns its
// future, or throws std::system_error when no thread can be had. Returns
// when every part is done; an exception a part threw is thrown here.
template <class Work, class Start>
void in_parts(size_t count, size_t parts, const Work& work, const Start& start) {
  if (parts == 0) parts = 1;
  const auto run = [&](size_t p) { work(p, count * p / parts, count * (p + 1) / parts); };
  std::vector<std::future<void>> beside;
  std::vector<size_t> here = {0};
  for (size_t p = 1; p < parts; ++p) {
    try {
      beside.push_back(start([&run, p] { run(p); }));
    } catch (const std::system_error&) {
      here.push_back(p);
    }
  }
  for (const size_t p : here) run(p);
  for (std::future<void>& f : beside) f.get();
}

template <class Work>
void in_parts(size_t count, size_t parts, const Work& work) {
  in_parts(count, parts, work, [](auto task) { return std::async(std::launch::async, std::move(task)); });
}

}  // namespace common
