/*
 * Runs requests against a fixed set of child processes and replaces those whose byte stream can no
 * longer be relied on. A caller gets an index from the idle queue, locks that index's cell, writes
 * a length and payload, and reads the reply the same way. Two pieces of cell state link the steps:
 * `out_of_step` says the pipes may hold leftovers, and `unanswered` holds one deadline per request
 * still owed a reply. Failures mostly just set the flag, and the next send acts on it. Functions
 * ending in `_locked` expect the caller to hold the cell's mutex.
 */
#include "process_pool/process_pool.h"

#include <cassert>
#include <functional>
#include <future>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace tessary::process_pool {

namespace {

constexpr const char* kTarget = "tessary_orchestrator::process_pool";
constexpr size_t kLengthBytes = 4;

// Most significant byte first, whatever the host's byte order: 300 is 0x0000012C and goes out as
// 00 00 01 2C.
void encode_length(uint32_t length, char out[kLengthBytes]) {
  out[0] = static_cast<char>((length >> 24) & 0xFF);
  out[1] = static_cast<char>((length >> 16) & 0xFF);
  out[2] = static_cast<char>((length >> 8) & 0xFF);
  out[3] = static_cast<char>(length & 0xFF);
}

uint32_t decode_length(const char in[kLengthBytes]) {
  // Through unsigned char first: where char is signed, a byte such as 0xC8 would otherwise widen
  // to 0xFFFFFFC8 instead of 200 and spoil the higher bytes of the sum.
  const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// Hands an index back to the idle queue when the scope ends, whatever way.
class GiveBack {
 public:
  GiveBack(std::function<void(size_t)> put, size_t index) : put_(std::move(put)), index_(index) {}
  ~GiveBack() { put_(index_); }
  // A copy would put the same index on the queue twice, and two requests could then hold one
  // worker.
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

 private:
  std::function<void(size_t)> put_;
  size_t index_;
};

}  // namespace

support::Error respawn_failed_error(size_t index, support::Error first, const support::Error& respawn) {
  return std::move(first).context(fmt::format("worker {} failed and respawn failed: {}", index, respawn.display()));
}

// The roles are the reverse of respawn_failed_error: here the later error is kept as the cause and
// the first one survives only as text in the message.
support::Error retry_failed_error(const support::Error& first, support::Error retry) {
  return std::move(retry).context(fmt::format("retry after respawn also failed (original: {})", first.display()));
}

// The limit works out at 9,223,372,035 seconds, one below what a signed 64-bit count of
// nanoseconds can hold, so adding a `nanos` part of less than a second cannot overflow the sum.
Deadline RequestTimeout::deadline() const {
  // Durations past what the clock can add mean "no deadline".
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000) - 1;
  if (secs > kMaxSecs) return std::nullopt;
  return deadline_after(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

// ---- WorkerLease ----

WorkerLease::WorkerLease(WorkerLease&& other) noexcept
    : pool_(std::move(other.pool_)), index_(other.index_), released_(std::exchange(other.released_, true)) {}

// The index held so far goes back first; overwriting it would take that worker out of circulation
// for good. The source is marked released, so only one of the two leases returns the index.
WorkerLease& WorkerLease::operator=(WorkerLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    index_ = other.index_;
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

void WorkerLease::release() {
  if (released_ || !pool_) return;
  // Set before the call so that the index is queued once only. `pool_` is left in place, so a
  // released lease still keeps the pool alive until it is destroyed or assigned to.
  released_ = true;
  pool_->give_back(index_);
}

// The cell is marked before the index is queued; the other way round, a new holder could start an
// exchange while old replies were still counted as expected. The inner scope ends the cell's lock
// before the queue takes its own.
void ProcessPool::give_back(size_t index) {
  {
    Cell& cell = *cells_[index];
    std::lock_guard lock(cell.mutex);
    if (!cell.unanswered.empty()) {
      cell.unanswered.clear();
      cell.out_of_step = true;
    }
  }
  idle_.put(index);
}

// ---- IdleQueue ----

size_t ProcessPool::IdleQueue::take() {
  std::unique_lock lock(mutex_);
  // Tickets give arrival order, which a condition variable alone does not promise. With tickets 5
  // and 6 waiting, 6 stays asleep even when an index is free, until 5 has taken one and moved
  // `serving_` to 6.
  const uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return serving_ == ticket && !queue_.empty(); });
  const size_t index = queue_.front();
  queue_.pop_front();
  ++serving_;
  // The next ticket's holder may have slept through an earlier put because it was not its turn;
  // without this wake-up it could go on waiting beside a non-empty queue.
  changed_.notify_all();
  return index;
}

void ProcessPool::IdleQueue::put(size_t index) {
  std::lock_guard lock(mutex_);
  queue_.push_back(index);
  // Wakes all waiters, since waking just one could pick a thread whose ticket is not up yet, and
  // the right one would sleep on.
  changed_.notify_all();
}

// ---- ProcessPool ----

common::Result<std::shared_ptr<ProcessPool>, support::Error> ProcessPool::create(PoolConfig config, size_t size,
                                                                                 PoolOptions options) {
  // Also keeps `size - 1` below from wrapping round to a huge count.
  if (size == 0) return common::fail(support::Error("pool size must be at least 1"));
  // The constructor is private, so std::make_shared cannot reach it. Ownership by shared_ptr is
  // required: acquire_worker calls shared_from_this.
  std::shared_ptr<ProcessPool> pool(new ProcessPool(std::move(config), std::move(options)));
  pool->cells_.reserve(size);
  // Each start mostly waits for the new process to be scheduled and to
  // exec: workers after the first are started on threads of their own
  // while this one starts the first (every pipe is close-on-exec, so no
  // worker inherits another's).
  const PoolConfig& shared = pool->config_;
  const std::chrono::milliseconds grace = pool->options_.shutdown_grace;
  std::vector<std::future<common::Result<WorkerSlot, support::Error>>> others;
  others.reserve(size - 1);
  for (size_t i = 1; i < size; ++i) {
    // The launch policy forces a real thread; a deferred task would run only at get(), one start
    // after another. Capturing the configuration by reference is sound because `pool` is declared
    // before the futures and so outlives them, and their destructors wait for the tasks.
    others.push_back(std::async(std::launch::async, [&shared, grace] { return spawn_worker(shared, grace); }));
  }
  std::vector<common::Result<WorkerSlot, support::Error>> started;
  started.reserve(size);
  started.push_back(spawn_worker(shared, grace));
  // Waits for every start in index order, so the error reported is that of the lowest failing
  // index, even if a later worker failed sooner.
  for (auto& other : others) started.push_back(other.get());
  for (size_t i = 0; i < size; ++i) {
    if (!started[i].ok()) {
      // The pool's destructor shuts down the workers in its cells; those
      // started after the failing one end with their slots here.
      return common::fail(std::move(started[i]).error().context(fmt::format("failed to spawn worker {}", i)));
    }
    auto cell = std::make_unique<Cell>();
    cell->worker.emplace(std::move(started[i]).value());
    pool->cells_.push_back(std::move(cell));
    // Queued in index order, so the first requests go to workers 0, 1, 2 and so on.
    pool->idle_.put(i);
  }
  return pool;
}

common::Result<WorkerSlot, support::Error> ProcessPool::spawn_worker(const PoolConfig& config,
                                                                     std::chrono::milliseconds grace) {
  std::vector<std::string> argv{config.program};
  argv.insert(argv.end(), config.args.begin(), config.args.end());
  ChildOptions options;
  options.stdin_mode = Stdio::kPipe;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kInherit;
  options.grace = grace;
  // An unset option adds no entry, so a value already in this process's environment still reaches
  // the worker.
  if (config.effects_db) options.env.emplace_back("TESSARY_EFFECTS_DB", *config.effects_db);
  if (config.skip_resolve_steps) options.env.emplace_back("TESSARY_SKIP_RESOLVE_STEPS", *config.skip_resolve_steps);
  options.working_dir = config.working_dir;
  auto child = ChildProcess::spawn(argv, options);
  if (!child.ok()) {
    return common::fail(std::move(child).error().context(fmt::format("failed to spawn worker: {}", config.program)));
  }
  return std::move(child).value();
}

ProcessPool::~ProcessPool() { shutdown(); }

void ProcessPool::log(config::LogLevel level, std::string message,
                      std::vector<std::pair<std::string, std::string>> fields) {
  // An empty sink drops the event. Some events are logged with a cell's mutex held, so a sink must
  // not call back into the pool for that worker: the mutex is not recursive.
  if (options_.log) options_.log(config::LogEvent{level, kTarget, std::move(message), std::move(fields)});
}

// Needs the cell's mutex held. The old process is reaped before the new one starts, so the two
// never run side by side in one cell.
common::Result<void, support::Error> ProcessPool::replace_locked(Cell& cell, size_t index) {
  if (cell.worker) {
    cell.worker->kill_and_reap();
    cell.worker.reset();
  }
  // Both describe the old worker's pipes. They are reset before the start, so a failed start
  // leaves an empty cell with no leftovers recorded.
  cell.out_of_step = false;
  cell.unanswered.clear();
  auto worker = spawn_worker(config_, options_.shutdown_grace);
  if (!worker.ok()) {
    return common::fail(std::move(worker).error().context(fmt::format("failed to respawn worker {}", index)));
  }
  cell.worker.emplace(std::move(worker).value());
  return {};
}

common::Result<void, support::Error> ProcessPool::respawn_worker(size_t index) {
  assert(index < cells_.size());
  Cell& cell = *cells_[index];
  std::lock_guard lock(cell.mutex);
  return replace_locked(cell, index);
}

// The wait for the cell's mutex counts against the deadline, so a caller held up by another
// exchange has less time left for its own.
ProcessPool::Exchange ProcessPool::exchange(size_t index, std::string_view payload, Deadline deadline) {
  assert(index < cells_.size());
  Cell& cell = *cells_[index];
  std::unique_lock lock(cell.mutex, std::defer_lock);
  if (deadline) {
    // Nothing was written, so the cell is not marked out of step; another thread is still using
    // it.
    if (!lock.try_lock_until(*deadline)) return Exchange{Outcome::kTimedOut, {}, support::Error("timed out")};
  } else {
    lock.lock();
  }
  return exchange_locked(cell, index, payload, deadline);
}

ProcessPool::Exchange ProcessPool::exchange_locked(Cell& cell, size_t index, std::string_view payload,
                                                   Deadline deadline) {
  if (std::optional<Exchange> failed = send_locked(cell, index, payload, deadline)) return std::move(*failed);
  return receive_locked(cell, deadline);
}

// Returns nothing when the whole frame was written, otherwise the finished failure. Order matters:
// stale replies set the flag first, the flag then triggers the replacement, and only after that is
// the slot checked and written to.
std::optional<ProcessPool::Exchange> ProcessPool::send_locked(Cell& cell, size_t index, std::string_view payload,
                                                              Deadline deadline, bool behind) {
  auto failed = [](support::Error error) { return Exchange{Outcome::kFailed, {}, std::move(error)}; };
  // Unread replies answer nobody once a request does not follow them on
  // purpose: they would answer this one.
  if (!behind && !cell.unanswered.empty()) {
    cell.unanswered.clear();
    cell.out_of_step = true;
  }
  if (cell.worker && cell.out_of_step) {
    log(config::LogLevel::kWarn, fmt::format("worker {} is out of step after a failed exchange, replacing it", index),
        {});
    cell.unanswered.clear();
    auto replaced = replace_locked(cell, index);
    if (!replaced.ok()) return failed(std::move(replaced).error());
  }
  // An empty slot is not refilled here, because the replacement above needs a worker to replace.
  // request() recovers by calling respawn_worker after this failure.
  if (!cell.worker) return failed(support::Error("worker slot is empty"));
  // The length field holds 32 bits; a longer payload cannot be framed.
  if (payload.size() > std::numeric_limits<uint32_t>::max()) {
    // Refused before the first byte is written, so the stream stays in step.
    return failed(support::Error(fmt::format("request too large for a frame: {} bytes", payload.size())));
  }
  WorkerSlot& worker = *cell.worker;
  // From here on an abandoned exchange may leave part of a frame behind.
  // The replies of requests sent before this one may still be read: the
  // worker got them whole.
  auto broken = [&](const IoError& io) {
    cell.out_of_step = true;
    if (io.timed_out()) return Exchange{Outcome::kTimedOut, {}, support::Error("timed out")};
    return failed(support::Error(io.text));
  };
  // At most the frames of the unanswered requests are read ahead.
  const size_t read_ahead = cell.unanswered.size() * static_cast<size_t>(config_.max_frame_size + kLengthBytes);

  char header[kLengthBytes];
  // The cast loses nothing: the size was checked against 32 bits above.
  encode_length(static_cast<uint32_t>(payload.size()), header);
  // With nothing unanswered `read_ahead` is 0 and no output is read while writing. With two
  // requests unanswered and the default limit of 104,857,600 it is 2 * 104,857,604 = 209,715,208
  // bytes.
  if (auto w = worker.write_all(std::string_view(header, kLengthBytes), deadline, read_ahead); !w.ok()) {
    return broken(w.error());
  }
  if (auto w = worker.write_all(payload, deadline, read_ahead); !w.ok()) return broken(w.error());
  return std::nullopt;
}

ProcessPool::Exchange ProcessPool::receive_locked(Cell& cell, Deadline deadline) {
  auto failed = [](support::Error error) { return Exchange{Outcome::kFailed, {}, std::move(error)}; };
  if (!cell.worker) return failed(support::Error("worker slot is empty"));
  WorkerSlot& worker = *cell.worker;
  // Unlike a failed send, a failed read drops the unanswered requests too: the place in the output
  // stream is lost, so where the next reply begins is unknown.
  auto broken = [&](const IoError& io, std::string outer) {
    cell.out_of_step = true;
    cell.unanswered.clear();
    if (io.timed_out()) return Exchange{Outcome::kTimedOut, {}, support::Error("timed out")};
    return failed(support::Error(io.text).context(std::move(outer)));
  };

  char header[kLengthBytes];
  if (auto r = worker.read_exact(header, kLengthBytes, deadline); !r.ok()) {
    return broken(r.error(), "failed to read frame length");
  }
  const uint64_t length = decode_length(header);
  // A length equal to the limit is accepted.
  if (length > config_.max_frame_size) {
    cell.out_of_step = true;  // The refused payload is still in the pipe.
    cell.unanswered.clear();
    return failed(support::Error(fmt::format("frame too large: {} bytes (max {})", length, config_.max_frame_size)));
  }
  // Allocated after the check, so a hostile length cannot exceed the limit.
  std::string reply(static_cast<size_t>(length), '\0');
  // A zero length is a valid, empty reply with no payload to read.
  if (length > 0) {
    if (auto r = worker.read_exact(reply.data(), reply.size(), deadline); !r.ok()) {
      return broken(r.error(), "failed to read frame payload");
    }
  }
  return Exchange{Outcome::kReply, std::move(reply), {}};
}

common::Result<std::string, support::Error> ProcessPool::exchange_frame(size_t index, std::string_view payload) {
  // With no deadline, this blocks for as long as the worker stays silent. The index is not taken
  // from the idle queue either; only the cell's mutex keeps this exchange apart from others.
  Exchange done = exchange(index, payload, std::nullopt);
  if (done.outcome == Outcome::kReply) return std::move(done.reply);
  return common::fail(std::move(done.error));
}

// A failed first try is repeated with the same payload, and the first worker may have acted on it
// before failing, so requests should bear being handled twice. A time-out is not retried.
common::Result<std::string, support::Error> ProcessPool::request(std::string_view payload) {
  // Waiting for an idle worker has no time limit; the configured time-out starts only with the
  // exchange.
  const size_t index = idle_.take();
  // Declared before the exchanges so that the index is queued after any replacement below has
  // finished, on each return path.
  GiveBack give_back([this](size_t i) { idle_.put(i); }, index);

  Exchange first = exchange(index, payload, config_.timeout.deadline());
  if (first.outcome == Outcome::kReply) return std::move(first.reply);
  if (first.outcome == Outcome::kTimedOut) {
    log(config::LogLevel::kError, "worker timed out — killing and respawning",
        {{"worker", std::to_string(index)}, {"timeout_secs", timeout_secs()}});
    (void)respawn_worker(index);
    // Prints whole seconds only: a time-out of 1500 ms reads "1s".
    return common::fail(support::Error(fmt::format("worker {} timed out after {}s", index, config_.timeout.secs)));
  }

  if (auto respawned = respawn_worker(index); !respawned.ok()) {
    // The cell is now empty. The next request to draw this index fails with an empty slot, comes
    // back through the respawn above and so tries the start again.
    return common::fail(respawn_failed_error(index, std::move(first.error), respawned.error()));
  }
  // The retry gets a fresh deadline, so one call can last about twice the time-out, plus the
  // respawn.
  Exchange retry = exchange(index, payload, config_.timeout.deadline());
  if (retry.outcome == Outcome::kReply) return std::move(retry.reply);
  if (retry.outcome == Outcome::kTimedOut) {
    (void)respawn_worker(index);
    return common::fail(support::Error(fmt::format("worker {} retry also timed out after {}s (original: {})", index,
                                                   config_.timeout.secs, first.error.display())));
  }
  // The worker stays as it is; being out of step, it is replaced before its
  // next exchange.
  return common::fail(retry_failed_error(first.error, std::move(retry.error)));
}

WorkerLease ProcessPool::acquire_worker() { return WorkerLease(shared_from_this(), idle_.take()); }

// Call it without holding a lease on this pool: a worker the caller keeps never becomes idle, and
// the loop would wait for it forever.
std::vector<WorkerLease> ProcessPool::acquire_all_workers() {
  std::vector<WorkerLease> leases;
  leases.reserve(cells_.size());
  for (size_t i = 0; i < cells_.size(); ++i) leases.push_back(acquire_worker());
  return leases;
}

common::Result<std::string, support::Error> ProcessPool::request_on_worker(const WorkerLease& lease,
                                                                           std::string_view payload) {
  assert(lease.pool_.get() == this && !lease.released_);
  // This is not a send behind others: if replies are still unread on this worker, it is replaced
  // first and they are lost.
  return lease_result(lease, exchange(lease.index(), payload, config_.timeout.deadline()));
}

common::Result<std::string, support::Error> ProcessPool::lease_result(const WorkerLease& lease, Exchange done) {
  if (done.outcome == Outcome::kReply) return std::move(done.reply);
  if (done.outcome == Outcome::kTimedOut) {
    return common::fail(
        support::Error(fmt::format("worker {} timed out after {}s", lease.index(), config_.timeout.secs)));
  }
  return common::fail(std::move(done.error));
}

common::Result<void, support::Error> ProcessPool::send_on_worker(const WorkerLease& lease, std::string_view payload) {
  assert(lease.pool_.get() == this && !lease.released_);
  Cell& cell = *cells_[lease.index()];
  // Taken before the lock, so waiting for the cell, writing the frame and reading the reply share
  // one time-out. If the write ends after 10 of 120 seconds, 110 remain for the reply.
  const Deadline deadline = config_.timeout.deadline();
  std::unique_lock lock(cell.mutex, std::defer_lock);
  if (deadline) {
    if (!lock.try_lock_until(*deadline)) {
      return common::fail(std::move(lease_result(lease, Exchange{Outcome::kTimedOut, {}, {}})).error());
    }
  } else {
    lock.lock();
  }
  if (std::optional<Exchange> failed = send_locked(cell, lease.index(), payload, deadline, /*behind=*/true)) {
    return common::fail(std::move(lease_result(lease, std::move(*failed))).error());
  }
  // Recorded only once the whole frame is written, so the queue holds exactly the requests the
  // worker can answer.
  cell.unanswered.push_back(deadline);
  return {};
}

common::Result<std::string, support::Error> ProcessPool::receive_on_worker(const WorkerLease& lease) {
  assert(lease.pool_.get() == this && !lease.released_);
  Cell& cell = *cells_[lease.index()];
  std::lock_guard lock(cell.mutex);
  if (cell.unanswered.empty()) return common::fail(support::Error("no request is waiting for its reply"));
  const Deadline deadline = cell.unanswered.front();
  // Removed before the read: the request counts as used up whether or not its reply arrives.
  cell.unanswered.pop_front();
  Exchange done = receive_locked(cell, deadline);
  // The worker starts on the next request only now: its time-out runs from
  // here, not from when it was sent behind this one.
  if (done.outcome == Outcome::kReply && !cell.unanswered.empty()) {
    Deadline& next = cell.unanswered.front();
    const Deadline from_now = config_.timeout.deadline();
    // The deadline only moves later, and one that is unset stays unset. With a 120-second
    // time-out, a request sent at second 1 expires at 121; if the reply before it is read at
    // second 100, that becomes 220.
    if (next && (!from_now || *from_now > *next)) next = from_now;
  }
  return lease_result(lease, std::move(done));
}

size_t ProcessPool::unanswered_on_worker(const WorkerLease& lease) {
  assert(lease.pool_.get() == this && !lease.released_);
  Cell& cell = *cells_[lease.index()];
  std::lock_guard lock(cell.mutex);
  return cell.unanswered.size();
}

void ProcessPool::shutdown() {
  for (size_t i = 0; i < cells_.size(); ++i) {
    Cell& cell = *cells_[i];
    // Waits for an exchange in progress on this worker to end, however long that takes.
    std::lock_guard lock(cell.mutex);
    if (!cell.worker) continue;
    WorkerSlot& worker = *cell.worker;
    worker.close_stdin();
    // Each worker gets its own grace period in turn, so three that ignore end of input take up to
    // 15 seconds at the default of 5.
    auto waited = worker.wait_until(deadline_after(options_.shutdown_grace));
    // A failed wait is treated like an expired one, as neither shows that the process has ended.
    if (!waited.ok() || !waited.value()) {
      log(config::LogLevel::kWarn, fmt::format("worker {} did not exit gracefully, killing", i), {});
      worker.kill_and_reap();
    }
    cell.worker.reset();
    cell.out_of_step = false;
    cell.unanswered.clear();
  }
}

bool ProcessPool::workers_alive() {
  // The loop does not stop at the first dead worker, so one call reaps and marks every one that
  // has exited. It can block on a cell whose exchange is still running.
  bool alive = true;
  for (const std::unique_ptr<Cell>& cell : cells_) {
    std::lock_guard lock(cell->mutex);
    if (!cell->worker) {
      alive = false;
      continue;
    }
    // A deadline already passed: one look, no waiting.
    auto waited = cell->worker->wait_until(Clock::now());
    // A value here is an exit status, so the worker has ended; no value means it is still running.
    // A failed wait counts as not running.
    if (!waited.ok() || waited.value()) {
      cell->out_of_step = true;
      alive = false;
    }
  }
  return alive;
}

}  // namespace tessary::process_pool
