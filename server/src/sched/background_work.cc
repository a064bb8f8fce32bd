#include "sched/background_work.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quor::sched {

namespace {

constexpr int kBackgroundNice = 19;

thread_local bool background_thread = false;

// One call of run_job_in_background: the caller waits on cv until done.
struct Call {
  const std::function<void()>* job = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The background threads, kept between calls and never destroyed: idle
// threads wait on the pool's condition variable.
class Pool {
 public:
  static Pool& instance() {
    static Pool* const pool = new Pool();
    return *pool;
  }

  // Queues call for an idle thread or a new one; false when the bound is
  // reached or no thread can be started.
  bool post(Call& call) {
    std::unique_lock lock(mu_);
    if (idle_ > queued_.size()) {
      queued_.push_back(&call);
      lock.unlock();
      ready_.notify_one();
      return true;
    }
    if (threads_ >= kMaxThreads) return false;
    queued_.push_back(&call);
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      --threads_;
      queued_.pop_back();
      return false;
    }
    return true;
  }

 private:
  static constexpr size_t kMaxThreads = 256;

  void work() {
    become_background_thread();
    pthread_setname_np(pthread_self(), "quor-bg");
    std::unique_lock lock(mu_);
    for (;;) {
      while (queued_.empty()) {
        ++idle_;
        ready_.wait(lock);
        --idle_;
      }
      Call* call = queued_.front();
      queued_.pop_front();
      lock.unlock();
      (*call->job)();
      {
        // Notified under the call's mutex: the caller cannot return, and so
        // destroy the call, before this thread has let go of it.
        std::lock_guard done(call->mu);
        call->done = true;
        call->cv.notify_one();
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Call*> queued_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

}  // namespace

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
  Call call;
  call.job = &job;
  if (!Pool::instance().post(call)) {
    job();
    return false;
  }
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.done; });
  return true;
}

}  // namespace quor::sched
