// Handing the heap's free pages back to the system, at once or on a thread
// of its own.
#pragma once

#include <chrono>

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

}  // namespace quor::storage
