// ProcessPool: a fixed set of long-lived worker processes of one program,
// talked to in length-prefixed frames over their standard input and output.
//
// Workers are started with the pool's arguments (the analyzers and resolvers
// take "--daemon"), inherit the orchestrator's environment, working
// directory and standard error, and end when their standard input closes.
// A frame is a 4-byte big-endian length and that many bytes, both ways; a
// reply longer than `max_frame_size` is refused before it is read.
//
// Workers are addressed by index from 0 and circulate through a FIFO idle
// queue: a request takes the next idle index (callers waiting for one are
// served in arrival order), exchanges one frame with that worker and puts
// the index back at the rear, so idle workers are used in turn. At every
// moment an index is on the queue, held by one request in progress, or held
// by one live WorkerLease; so a worker serves one request at a time.
//
// Failures never hand a stale reply to a later request: a worker whose
// exchange failed or timed out is out of step (its pipes may hold the rest
// of the abandoned frame), and it is replaced before anyone exchanges with
// it again. request() replaces it at once (a timed-out worker is killed);
// after request_on_worker() the replacement happens on the next exchange
// with that worker, so the lease stays valid.
//
// Thread-safety: every operation may be called from any number of threads
// at once. Each worker's cell has its own lock, held for one exchange, one
// replacement or one worker's shutdown; the idle queue has its own; no
// operation holds two locks at once. Callers block (poll-based waits).
//
// Errors are support::Error values; their outermost messages are the texts
// below, with causes underneath.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/log_event.h"
#include "process_pool/child_process.h"
#include "support/error.h"

namespace tessary::process_pool {

// The request time-out: whole seconds plus nanoseconds.
struct RequestTimeout {
  uint64_t secs = 120;
  uint32_t nanos = 0;

  static RequestTimeout seconds(uint64_t s) { return {s, 0}; }
  static RequestTimeout millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }
  // The deadline this far from now; nothing when that overflows the clock.
  Deadline deadline() const;
};

// How to start the workers of one pool and how to talk to them. The pool
// keeps its own copy: replacements are started from it.
struct PoolConfig {
  std::string program;  // path, or a name looked up through PATH
  std::vector<std::string> args;
  std::optional<std::string> effects_db;          // -> TESSARY_EFFECTS_DB
  std::optional<std::string> skip_resolve_steps;  // -> TESSARY_SKIP_RESOLVE_STEPS
  std::optional<std::string> working_dir;         // the workers' folder; unset: ours
  RequestTimeout timeout;
  uint64_t max_frame_size = 104'857'600;  // largest reply payload accepted
};

// Settings of the pool itself rather than of its workers.
struct PoolOptions {
  // Receives the pool's warning and error events (target
  // "tessary_orchestrator::process_pool").
  config::LogSink log = config::default_log_sink();
  // How long shutdown waits for a worker after closing its input.
  std::chrono::milliseconds shutdown_grace{5000};
};

// One running worker: its pipes and process. Destroying it closes the pipes
// and reaps the process (after the grace period, killing it if need be).
using WorkerSlot = ChildProcess;

class ProcessPool;

// The error of a request whose worker failed and could not be replaced:
// "worker {} failed and respawn failed: {}" (the replacement error's own
// message) over the request's error.
support::Error respawn_failed_error(size_t index, support::Error first, const support::Error& respawn);
// The error of a retry on a replaced worker that failed too: "retry after
// respawn also failed (original: {})" (the first error's own message) over
// the retry's error.
support::Error retry_failed_error(const support::Error& first, support::Error retry);

// Exclusive use of one worker, taken out of circulation until the lease is
// destroyed (or released), which puts the index back on the idle queue.
// Move-only; holds the pool alive.
class WorkerLease {
 public:
  WorkerLease(WorkerLease&& other) noexcept;
  WorkerLease& operator=(WorkerLease&& other) noexcept;
  WorkerLease(const WorkerLease&) = delete;
  WorkerLease& operator=(const WorkerLease&) = delete;
  ~WorkerLease() { release(); }

  size_t index() const { return index_; }
  // Hands the index back now; later calls (and the destructor) do nothing.
  void release();

 private:
  friend class ProcessPool;
  WorkerLease(std::shared_ptr<ProcessPool> pool, size_t index) : pool_(std::move(pool)), index_(index) {}

  std::shared_ptr<ProcessPool> pool_;
  size_t index_ = 0;
  bool released_ = false;
};

class ProcessPool : public std::enable_shared_from_this<ProcessPool> {
 public:
  // Starts `size` workers at once, all idle and queued 0..size-1. Fails
  // with "pool size must be at least 1" for size 0, or with "failed to
  // spawn worker {i}" over the start error of the first worker that could
  // not start; the workers that did start are then shut down.
  static common::Result<std::shared_ptr<ProcessPool>, support::Error> create(PoolConfig config, size_t size,
                                                                             PoolOptions options = {});

  // Starts one worker of `config`. Fails with "failed to spawn worker: {program}"
  // over the system's error.
  static common::Result<WorkerSlot, support::Error> spawn_worker(const PoolConfig& config,
                                                                 std::chrono::milliseconds grace);

  ProcessPool(const ProcessPool&) = delete;
  ProcessPool& operator=(const ProcessPool&) = delete;
  // Shuts every worker down.
  ~ProcessPool();

  size_t size() const { return cells_.size(); }
  const PoolConfig& config() const { return config_; }

  // One frame exchange with worker `index`, with no time-out of its own.
  // Fails with "worker slot is empty", the system's write error unchanged,
  // "failed to read frame length" or "failed to read frame payload" over the
  // read error, or "frame too large: {} bytes (max {})".
  common::Result<std::string, support::Error> exchange_frame(size_t index, std::string_view payload);

  // Sends `payload` to the next idle worker under the time-out. A worker
  // that times out is killed and replaced ("worker {} timed out after {}s");
  // one that fails is replaced and the request tried once more on the
  // replacement ("worker {} failed and respawn failed: {}", "worker {}
  // retry also timed out after {}s (original: {})", "retry after respawn
  // also failed (original: {})"). The index goes back on every path.
  common::Result<std::string, support::Error> request(std::string_view payload);

  // Takes the next idle worker out of circulation (waiting for one).
  WorkerLease acquire_worker();
  // Takes every worker, one after another as each becomes idle.
  std::vector<WorkerLease> acquire_all_workers();

  // One exchange on a leased worker under the time-out: "worker {} timed
  // out after {}s", or the exchange's error unchanged. No retry here; the
  // lease stays valid and the worker is replaced before its next exchange.
  common::Result<std::string, support::Error> request_on_worker(const WorkerLease& lease,
                                                                std::string_view payload);

  // request_on_worker in two halves, for a caller that works while the
  // worker answers: send_on_worker writes the request frame and starts its
  // time-out, receive_on_worker reads the oldest unanswered request's reply
  // under that request's time-out. A request sent behind others gets its
  // whole time-out again once the reply before it is read. Several requests may be sent before
  // their replies are read (the worker then finds the next request waiting
  // as soon as it has answered one); replies come back in the order the
  // requests went, and the replies a send finds arriving are kept for the
  // receives. Their errors are those of request_on_worker. A failed receive
  // abandons every request still unanswered; after a failed send the
  // replies to the requests before it can still be read. A failure, or a
  // request sent and not received, leaves the worker out of step: it is
  // replaced before its next request (request_on_worker, or a send after a
  // failure, or after the lease is given back), which drops whatever is
  // unanswered.
  common::Result<void, support::Error> send_on_worker(const WorkerLease& lease, std::string_view payload);
  common::Result<std::string, support::Error> receive_on_worker(const WorkerLease& lease);
  // How many requests send_on_worker sent whose replies are not read yet.
  size_t unanswered_on_worker(const WorkerLease& lease);

  // Kills worker `index` (if any), waits for it, and starts a replacement in
  // its cell. On failure the cell stays empty: "failed to respawn worker {}"
  // over the start error.
  common::Result<void, support::Error> respawn_worker(size_t index);

  // Ends every worker in index order: closes its input, waits up to the
  // grace period, then kills it ("worker {} did not exit gracefully,
  // killing"). Leaves every cell empty and the idle queue as it was; a later
  // request refills its cell through the replacement path.
  void shutdown();

  // Whether every worker is running: started and not exited. One found
  // exited is reaped here; its cell is marked out of step, so that it is
  // replaced before its next exchange.
  bool workers_alive();

 private:
  struct Cell {
    std::timed_mutex mutex;
    std::optional<WorkerSlot> worker;
    // The last exchange failed part-way: the pipes may hold its leftovers.
    bool out_of_step = false;
    // The time-outs of the requests sent by send_on_worker whose replies
    // are not read yet, oldest first.
    std::deque<Deadline> unanswered;
  };

  // FIFO of idle indices; takers are served in the order they arrived.
  class IdleQueue {
   public:
    size_t take();
    void put(size_t index);

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<size_t> queue_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
  };

  enum class Outcome { kReply, kTimedOut, kFailed };
  struct Exchange {
    Outcome outcome = Outcome::kFailed;
    std::string reply;
    support::Error error;
  };

  ProcessPool(PoolConfig config, PoolOptions options) : config_(std::move(config)), options_(std::move(options)) {}
  Exchange exchange(size_t index, std::string_view payload, Deadline deadline);
  Exchange exchange_locked(Cell& cell, size_t index, std::string_view payload, Deadline deadline);
  // The two halves of exchange_locked: the request written (nothing on
  // success), then the reply read.
  // With `behind` set the request follows unanswered ones on purpose: the
  // worker is not replaced for them, and their replies are read while it is
  // written.
  std::optional<Exchange> send_locked(Cell& cell, size_t index, std::string_view payload, Deadline deadline,
                                      bool behind = false);
  Exchange receive_locked(Cell& cell, Deadline deadline);
  common::Result<std::string, support::Error> lease_result(const WorkerLease& lease, Exchange done);
  common::Result<void, support::Error> replace_locked(Cell& cell, size_t index);
  // A lease's index back on the idle queue. Replies still unread there
  // would answer the next holder's requests: they are dropped and the
  // worker is marked out of step, so it is replaced before its next request.
  void give_back(size_t index);
  void log(config::LogLevel level, std::string message, std::vector<std::pair<std::string, std::string>> fields);
  std::string timeout_secs() const { return std::to_string(config_.timeout.secs); }

  friend class WorkerLease;

  PoolConfig config_;
  PoolOptions options_;
  std::vector<std::unique_ptr<Cell>> cells_;
  IdleQueue idle_;
};

}  // namespace tessary::process_pool
