// IoRuntime and BlockingPool: the asynchronous runtime that carries the
// WebSocket and HTTP listeners, and the pool on which their long requests
// run so that the I/O threads stay free.
//
// IoRuntime owns one io_context run by a fixed number of threads; stop()
// (and the destructor) stops it and joins them. BlockingPool grows on demand
// up to a maximum number of threads and reuses idle ones; its destructor
// runs the queued tasks to their end and joins. Both are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quor::runtime {

class IoRuntime {
 public:
  // `threads` 0: one per hardware thread.
  explicit IoRuntime(size_t threads = 0);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return context_; }
  void stop();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 512;

  explicit BlockingPool(size_t max_threads = kMaxThreads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`; it runs on an idle worker, or on a new one while fewer
  // than the maximum exist. Tasks must not throw.
  void submit(std::function<void()> task);

 private:
  void work();

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quor::runtime
