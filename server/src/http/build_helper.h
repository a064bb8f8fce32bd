// Parts of a view build run on threads of their own.
#pragma once

#include <future>
#include <utility>

#include "graph/engine_v2.h"

namespace quor::http {

// Runs `work` as std::async(policy, work) would. On a thread of its own it
// also lets that thread's heap arena shrink with the build's closing pass
// over the heaps: what the part made (tables, edge lists) is freed in that
// arena when the build ends, after the thread is gone, and a free top of an
// arena other than the build's own stayed resident for good, so that under
// clients that stream without pause every arena came to hold the largest
// part it ever served.
template <class Work>
auto build_helper(std::launch policy, Work work) {
  if (policy != std::launch::async) return std::async(policy, std::move(work));
  return std::async(std::launch::async, [work = std::move(work)]() mutable {
    struct LetTopGo {
      ~LetTopGo() { graph::let_own_heap_top_go_with_next_pass(); }
    };
    const LetTopGo let_top_go{};
    return work();
  });
}

template <class Work>
auto build_helper(Work work) {
  return build_helper(std::launch::async, std::move(work));
}

}  // namespace quor::http
