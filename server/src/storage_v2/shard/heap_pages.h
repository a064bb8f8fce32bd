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

// A pass no earlier than `quiet` from now: a later request moves it on, so a
// run of requests closer together than `quiet` ends in one pass after the last.
void return_free_heap_pages_after(std::chrono::milliseconds quiet);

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

}  // namespace quor::storage
