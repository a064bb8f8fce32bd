// ClientCounter: numbers every accepted connection, socket and WebSocket
// alike, from 1 in the order of acceptance. One per server, shared by its
// accept loops; thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace quor::runtime {

class ClientCounter {
 public:
  uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_{1};
};

}  // namespace quor::runtime
