// ConnectionTracker: the live connections of one asynchronous listener, so
// that stopping the listener can close them and wait until every one has
// ended. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace quor::runtime {

class ConnectionTracker {
 public:
  using Closer = std::function<void()>;

  // Registers a connection with the action that closes it; returns its key.
  uint64_t add(Closer closer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t key = next_++;
    live_.emplace(key, std::move(closer));
    return key;
  }
  // Called when the connection has ended (from its destructor).
  void remove(uint64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(key);
    changed_.notify_all();
  }
  // Asks every live connection to close and waits until all have ended.
  // The closers run without the lock: one may drop the last reference to
  // its connection, whose end then calls remove().
  void close_all_and_wait() {
    std::vector<Closer> closers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [key, closer] : live_) closers.push_back(closer);
    }
    for (const auto& closer : closers) closer();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return live_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Closer> live_;
  uint64_t next_ = 0;
};

}  // namespace quor::runtime
