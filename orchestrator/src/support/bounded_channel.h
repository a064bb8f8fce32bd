// BoundedChannel: a multi-producer, single-consumer queue with a fixed
// capacity, as the analysis tasks use it to hand results to the committer.
//
// send() waits while the queue is full and fails, handing the value back,
// once the receiver has gone away. receive() waits for a value and returns
// nothing once every sender has been released and the queue is empty.
// Senders and the receiver are handles: copy a Sender to get another sending
// end; destroying the last one ends the stream. All operations are
// thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessary::support {

template <class T>
class BoundedChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> queue;
    size_t capacity = 1;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting while the queue is full. When the receiver has
    // gone away the value comes back as the error.
    std::optional<T> send(T value) { return send_counting(std::move(value), nullptr); }

    // send() that adds one to `blocked` (when given) if it has to wait.
    std::optional<T> send_counting(T value, std::atomic<uint64_t>* blocked) {
      std::unique_lock lock(state_->mutex);
      if (blocked != nullptr && state_->receiver_alive && state_->queue.size() >= state_->capacity) {
        blocked->fetch_add(1);
      }
      state_->not_full.wait(lock, [&] {
        return !state_->receiver_alive || state_->queue.size() < state_->capacity;
      });
      if (!state_->receiver_alive) return std::optional<T>(std::move(value));
      state_->queue.push_back(std::move(value));
      state_->not_empty.notify_one();
      return std::nullopt;
    }

    // Whether a send would wait now (the queue is full and the receiver alive).
    bool would_block() const {
      std::lock_guard lock(state_->mutex);
      return state_->receiver_alive && state_->queue.size() >= state_->capacity;
    }

    // Releases this sending end early.
    void release() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->not_empty.notify_all();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, or nothing once every sender is gone and the queue drained.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->not_full.notify_one();
      return value;
    }

    // Stops receiving: waiting and later sends fail and hand their value back.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
      state_->not_full.notify_all();
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A channel of `capacity` (at least 1) values: its first sender and its receiver.
  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tessary::support
