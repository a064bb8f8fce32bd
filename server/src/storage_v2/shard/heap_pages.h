// Handing the heap's free pages back to the system, at once or on a thread
// of its own.
#pragma once

#include <chrono>
#include <cstddef>

namespace quor::storage {

// Hands the heap's free pages back to the system: one pass over every
// allocator arena (glibc keeps the pages of freed blocks mapped until the
// top of an arena is free). Holds each arena's lock in turn.
void return_free_heap_pages();

// The same, on a thread of its own, for callers that hold locks others wait
// for or that run beside other work: returns at once. Requests made while a
// pass is pending are one pass.
void return_free_heap_pages_soon();

// When the next pass over the heaps is due, given the requests made since
// the last one. Each request puts the pass off to `quiet` after it (a run of
// requests closer together than that is one pass after the last), but never
// beyond `longest_put_off` after the first request that is still waiting, so
// that memory freed under a steady stream of requests goes back in bounded
// time. Not synchronised: its owner holds a lock around it.
class TrimSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TrimSchedule(Clock::duration longest_put_off) : longest_put_off_(longest_put_off) {}

  void ask(Clock::time_point now, Clock::duration quiet);
  // Whether a pass was asked for and not yet begun, and when it is due.
  bool pending() const { return pending_; }
  Clock::time_point due() const { return due_; }
  // A pass begins: requests after this are for the next one.
  void start_pass();

 private:
  Clock::duration longest_put_off_;
  bool pending_ = false;
  Clock::time_point first_;
  Clock::time_point due_;
};

// Like return_own_heap_top_soon, no earlier than `quiet` from now and put off
// by later requests within TrimSchedule's bound: for work that comes in runs
// (each call reuses what the one before it freed), on the thread that did it.
void return_own_heap_top_after(std::chrono::milliseconds quiet);

// How much free memory at the top of a heap stays there for reuse (the
// allocator's trim threshold), set once at start-up before other threads
// run. The passes below lower it for their own length and then set it back
// to this.
void keep_free_heap_top(size_t bytes);

// Like return_free_heap_pages_soon, and the pass also lets the calling
// thread's arena shrink. glibc shrinks a thread's arena (trims its top, drops
// a heap of it that has become wholly free) only when a free of a large
// block finds the free top above the trim threshold, which the server keeps
// high so that commits reuse their memory; a pass over the arenas gives back
// the pages of the freed blocks but not that. After bursts of work (view
// builds) beside commits and queries, the server's own memory stayed about
// twice as high with the passes alone as with each burst's arena shrunk too.
// For the end of such a burst, on the thread that did it.
void return_own_heap_top_soon();

// Lets the calling thread's arena shrink with the next pass, whenever one is
// asked for, and asks for none: for a helper thread of a burst of work that
// ends before the burst frees what the helper made (the burst's own thread
// asks for the pass once it has).
void let_own_heap_top_go_with_next_pass();

}  // namespace quor::storage
