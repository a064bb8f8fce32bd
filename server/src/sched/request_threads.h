// Request threads: where the thread that answers one connection runs.
//
// A connection's thread sleeps in recv between requests, and each request
// wakes it. The scheduler places a waking thread beside its waker or where it
// last ran, and on a virtual machine (whose processors report no shared
// cache, or whose kernel packs work onto few processors) it looks no further:
// with commits beside reads, request threads and their clients pile up on two
// or three processors while the others idle, and a read waits behind the
// thread ahead of it for longer than it takes to answer. So the thread of a
// connection that reads keeps to one processor (the socket session pins it
// at the connection's first request other than a batch commit), the one with
// the fewest connection threads kept to it, the processors that background
// work keeps to while requests are answered coming last. A thread pinned to one of those
// moves off it once background work runs: there it would wait for the
// background thread's system call in progress, which the kernel does not
// interrupt (see background_work.h).
//
// A thread takes the processors of the thread that starts it, so a thread
// started by a pinned request thread would inherit its one processor: code
// that starts threads or hands work to the data-parallel pool (which starts
// its workers on first use) does so inside an EveryProcessor scope.
//
// Thread-safety: any thread may pin itself or open a scope at any time; a
// pin and a scope act on the calling thread only.
#pragma once

#include <optional>
#include <vector>

namespace quor::sched {

// The processors connection threads keep to while background work runs:
// those of allowed (in the order given) outside the reserved background
// share when allowed has at least four, all of allowed otherwise (with two
// or three processors, one fewer for requests would cost more than reads
// waiting behind background work).
std::vector<int> request_cpus(const std::vector<int>& allowed);

// Keeps the calling thread to one processor while it lives: the processor
// of the process that the fewest live pins hold, the request processors
// first in order. Does nothing where the process runs on one processor or
// its processors cannot be read or set. Made and destroyed on the same
// thread, which it must not outlive.
class RequestThreadPin {
 public:
  RequestThreadPin();
  ~RequestThreadPin();
  RequestThreadPin(const RequestThreadPin&) = delete;
  RequestThreadPin& operator=(const RequestThreadPin&) = delete;

  // The processor the thread is kept to, -1 when it is not pinned.
  int cpu() const { return cpu_; }

  // Moves the thread to the request processor that the fewest pins hold
  // when it is kept to one outside them and background work is running.
  // For every request: without a move it costs a comparison.
  void keep_clear_of_background_work();

 private:
  int cpu_ = -1;
  bool on_request_cpu_ = true;
};

// Where a connection's thread runs for the request it is about to serve:
// kept to one processor (a RequestThreadPin) for every request but a batch
// commit, and on every processor of the process for a batch commit. A
// commit waits for its segment writers and the merges beside a load, which
// run on the pool's threads, and wakes best wherever a processor is free; a
// pinned committing thread instead had its set widened and narrowed again
// around each wait, and a narrowing waits until the one processor it keeps
// to is free, which on a busy machine cost a run of commits more than their
// own work. So a run of commits is served unpinned, and the next read pins
// the thread again. Made, used and destroyed on the connection's thread.
class ConnectionPlacement {
 public:
  // Before each request; commit: whether it is a batch commit.
  void before_request(bool commit);

  // Lets the thread go back to every processor; for the session's end.
  void end() { pin_.reset(); }

  // The processor the thread is kept to, -1 when it is not pinned.
  int cpu() const { return pin_ ? pin_->cpu() : -1; }

 private:
  std::optional<RequestThreadPin> pin_;
};

// While it lives, a pinned calling thread may run on every processor of the
// process, so that the threads it starts may too; its pin is put back when
// the outermost scope ends. Nothing happens on a thread that is not pinned.
class EveryProcessor {
 public:
  EveryProcessor();
  ~EveryProcessor();
  EveryProcessor(const EveryProcessor&) = delete;
  EveryProcessor& operator=(const EveryProcessor&) = delete;

 private:
  bool widened_ = false;
};

}  // namespace quor::sched
