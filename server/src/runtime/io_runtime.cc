/*
 * Runs the I/O context on a fixed set of threads and feeds blocking tasks to pool workers through
 * one queue. A worker holds the pool mutex except while it waits or runs its task. It looks at the
 * stop flag only when the queue is empty, so queued tasks finish first.
 */
#include "runtime/io_runtime.h"

#include <algorithm>

namespace quor::runtime {

IoRuntime::IoRuntime(size_t threads) : guard_(boost::asio::make_work_guard(context_)) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one thread.
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoRuntime::~IoRuntime() { stop(); }

void IoRuntime::stop() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
  // With one idle worker, a first task gives 1 > 1, false, and wakes it; a second before it has
  // woken gives 2 > 1 and starts a thread.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

void BlockingPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace quor::runtime
