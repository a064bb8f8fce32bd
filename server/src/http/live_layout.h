// The live layout run: loads the default database's nodes and edges, groups
// them (container hierarchy), builds the annealing problem and anneals it,
// publishing progress reports (all positions, cost, iteration, temperature,
// settled) through a single-slot latest-value channel.
//
// The run reads one snapshot of the database and holds no database lock
// while it anneals. It ends when its proposals are used up, when no proposal
// can ever be evaluated (every group of one member), after a bounded number
// of attempts, or early when its client is gone (the channel's receiver was
// dropped or the stop flag raised).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/database_manager.h"

namespace quor::http {

struct LiveLayoutReport {
  std::vector<uint64_t> positions;  // index in bits 0-31, q in 32-47, r in 48-63
  int64_t cost = 0;
  uint64_t iteration = 0;
  double temperature = 0.0;
  bool settled = false;
};

// The single-slot channel between one run (the only sender) and its session
// (the only receiver). A publish replaces the slot and moves the version on;
// the receiver asks for anything newer than the version it has seen, and a
// newer version is always reported before the sender's absence. Thread-safe.
class ReportChannel {
 public:
  // What the receiver finds: a newer report, or none (then `closed` tells
  // whether the sender is gone).
  struct Poll {
    std::optional<LiveLayoutReport> report;
    uint64_t version = 0;
    bool closed = false;
  };

  // Publishes; false (nothing stored) when the receiver is gone.
  bool publish(LiveLayoutReport report);
  // The sender is done.
  void close_sender();
  // The receiver is gone: later publishes fail.
  void close_receiver();
  bool receiver_gone() const;

  // A copy of the slot when its version is above `seen`.
  Poll poll(uint64_t seen) const;
  // Runs `wake` once (on the publishing thread) at the next publish or close,
  // unless something newer than `seen` is there already or the sender is
  // gone: then it returns false and does not keep `wake`.
  bool wake_on_change(uint64_t seen, std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  LiveLayoutReport slot_;
  uint64_t version_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  std::function<void()> wake_;
};

// Packs one item's position as the report carries it.
uint64_t pack_position(uint32_t index, int32_t q, int32_t r);

// Runs one live layout of the default database to its end (see above).
// `packages`: path prefixes the nodes must start with (absent: every node).
// `stop` is checked between batches. The channel's sender is closed when
// the run returns. Failures (no default database) are logged; the session
// only sees the channel close.
void run_live_layout(const std::optional<std::vector<std::string>>& packages, const graph::DatabaseManager& manager,
                     ReportChannel& reports, uint64_t max_nodes, const std::atomic<bool>& stop);

}  // namespace quor::http
