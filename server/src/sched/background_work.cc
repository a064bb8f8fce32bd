#include "sched/background_work.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "sched/request_threads.h"

namespace quor::sched {

namespace {

constexpr int kBackgroundNice = 19;

thread_local bool background_thread = false;

constexpr size_t kMaxThreads = 256;

std::mutex& pools_mutex() {
  static std::mutex* const mu = new std::mutex();
  return *mu;
}

std::vector<ThreadPool*>& all_pools() {
  static std::vector<ThreadPool*>* const pools = new std::vector<ThreadPool*>();
  return *pools;
}

// Monotonic milliseconds from the coarse clock: the window is a hundred of
// them, and the coarse clock costs a few nanoseconds where the precise one
// costs tens.
int64_t coarse_now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// The millisecond of the last request noted, far in the past until one is.
std::atomic<int64_t>& last_foreground_ms() {
  static std::atomic<int64_t>* const last = new std::atomic<int64_t>(std::numeric_limits<int64_t>::min() / 2);
  return *last;
}

// Background jobs running now, and the millisecond the last one ended (far
// in the past until one has).
std::atomic<int>& running_background_jobs() {
  static std::atomic<int>* const running = new std::atomic<int>(0);
  return *running;
}

std::atomic<int64_t>& last_background_end_ms() {
  static std::atomic<int64_t>* const last = new std::atomic<int64_t>(std::numeric_limits<int64_t>::min() / 2);
  return *last;
}

// The two processor sets a background thread moves between: every
// processor the process may run on (those of its main thread, which nothing
// here moves) and the reserved share of them. Not usable with fewer than two
// processors or when the process's set cannot be read.
struct Placement {
  cpu_set_t all{};
  cpu_set_t reserved{};
  bool usable = false;
};

Placement make_placement() {
  Placement p;
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (!read_process_cpus(allowed, cpus) || cpus.size() < 2) return p;
  p.all = allowed;
  CPU_ZERO(&p.reserved);
  for (const int c : reserved_background_cpus(cpus)) CPU_SET(c, &p.reserved);
  p.usable = true;
  return p;
}

const Placement& placement() {
  static const Placement* const p = new Placement(make_placement());
  return *p;
}

// Where the calling background thread was last put: 0 nowhere yet, 1 on
// every processor, 2 on the reserved share.
thread_local int placed = 0;

// Puts the calling background thread on the reserved share while requests
// are being answered and on every processor otherwise. A refused change
// leaves it where it was, to be tried again at its next job.
void keep_to_placement() {
  const Placement& p = placement();
  if (!p.usable) return;
  const int want = answering_requests() ? 2 : 1;
  if (placed == want) return;
  if (::sched_setaffinity(0, sizeof(cpu_set_t), want == 2 ? &p.reserved : &p.all) == 0) placed = want;
}

}  // namespace

bool answering_requests(std::chrono::milliseconds window) {
  return coarse_now_ms() - last_foreground_ms().load(std::memory_order_relaxed) < window.count();
}

void note_foreground_request() {
  const int64_t now = coarse_now_ms();
  std::atomic<int64_t>& last = last_foreground_ms();
  // Read first: the line stays shared between the request threads, written
  // once a millisecond instead of by every request.
  if (last.load(std::memory_order_relaxed) != now) last.store(now, std::memory_order_relaxed);
}

bool background_work_running() {
  if (running_background_jobs().load(std::memory_order_relaxed) > 0) return true;
  return coarse_now_ms() - last_background_end_ms().load(std::memory_order_relaxed) < kForegroundWindow.count();
}

bool read_process_cpus(cpu_set_t& set, std::vector<int>& cpus) {
  CPU_ZERO(&set);
  cpus.clear();
  if (::sched_getaffinity(::getpid(), sizeof set, &set) != 0) return false;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return true;
}

std::vector<int> reserved_background_cpus(const std::vector<int>& allowed) {
  if (allowed.size() < 2) return allowed;
  const size_t share = std::max<size_t>(1, allowed.size() / 8);
  return std::vector<int>(allowed.end() - static_cast<std::ptrdiff_t>(share), allowed.end());
}

ThreadPool::ThreadPool(const char* name, bool background) : name_(name), background_(background) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  std::lock_guard lock(pools_mutex());
  all_pools().push_back(this);
}

// Every pool's mutex is held across fork, so that no child starts with one
// locked by a thread that does not exist in it.
void ThreadPool::before_fork() {
  pools_mutex().lock();
  for (ThreadPool* pool : all_pools()) pool->mu_.lock();
}

void ThreadPool::after_fork_in_parent() {
  for (ThreadPool* pool : all_pools()) pool->mu_.unlock();
  pools_mutex().unlock();
}

void ThreadPool::after_fork_in_child() {
  for (ThreadPool* pool : all_pools()) {
    pool->queued_.clear();
    pool->idle_ = 0;
    pool->threads_ = 0;
    pool->ready_ = new std::condition_variable();
    pool->mu_.unlock();
  }
  pools_mutex().unlock();
}

bool ThreadPool::post(std::function<void()>& job) {
  std::unique_lock lock(mu_);
  if (idle_ > queued_.size()) {
    queued_.push_back(std::move(job));
    lock.unlock();
    ready_->notify_one();
    return true;
  }
  if (threads_ >= kMaxThreads) return false;
  queued_.push_back(std::move(job));
  ++threads_;
  try {
    const EveryProcessor every;  // the pool's thread is not kept to a request thread's processor
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    --threads_;
    job = std::move(queued_.back());
    queued_.pop_back();
    return false;
  }
  return true;
}

void ThreadPool::work() {
  if (background_) become_background_thread();
  pthread_setname_np(pthread_self(), name_);
  std::unique_lock lock(mu_);
  for (;;) {
    while (queued_.empty()) {
      ++idle_;
      ready_->wait(lock);
      --idle_;
    }
    std::function<void()> job = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    if (background_) {
      keep_to_placement();
      running_background_jobs().fetch_add(1, std::memory_order_relaxed);
    }
    job();
    if (background_) {
      last_background_end_ms().store(coarse_now_ms(), std::memory_order_relaxed);
      running_background_jobs().fetch_sub(1, std::memory_order_relaxed);
    }
    lock.lock();
  }
}

bool on_background_thread() { return background_thread; }

void become_background_thread() {
  background_thread = true;
  // SCHED_IDLE: a request thread that wakes takes the processor from a
  // background thread at once, where a niced one would first run out its
  // slice. Where the policy is refused, the lowest priority of the normal
  // policy (on Linux the priority of a thread id is that thread's alone).
  sched_param param{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

bool run_job_in_background(const std::function<void()>& job) {
  if (background_thread) {
    job();
    return false;
  }
  static ThreadPool* const pool = new ThreadPool("quor-bg", true);
  // Shared with the background thread, which notifies after letting go of
  // the mutex: notified under it, the caller (of a higher priority) would
  // take the processor at once only to sleep again on the mutex the
  // background thread still holds, two switches per job instead of one. The
  // caller may return, and its frame go, before the notification: the state
  // lives on with the thread's reference.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  const auto state = std::make_shared<Done>();
  std::function<void()> call = [&job, state] {
    job();
    {
      std::lock_guard lock(state->mu);
      state->done = true;
    }
    state->cv.notify_one();
  };
  if (!pool->post(call)) {
    job();
    return false;
  }
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  return true;
}

}  // namespace quor::sched
