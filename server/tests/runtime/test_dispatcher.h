// A dispatcher double for the session tests: answers a few commands itself,
// records what the sessions asked of it, and serves queryNodes scans of
// synthetic ids.
//
// queryNodes: the query's nodeType is the number of matching ids (0..n-1),
// its file the engine's slice size; id 7 has no node (skipped by the
// resolver). datalogQuery "wait-cancel" blocks until the cancel flag rises
// (at most 10 s); "sleep-300" sleeps 300 ms and reports whether it saw the
// flag; "slow-120" takes 120 ms; "huge" answers with a 32 MiB error text,
// "over-limit" with one of the frame limit's length (104,857,600 bytes), which
// no reply frame can carry. commitBatch is answered with its changed files
// and its node count, and noted in `handled` as "commit <first changed
// file>" ("ping" for a ping), in the order the requests were answered.
#pragma once

#include <stdexcept>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/u128.h"
#include "runtime/request_dispatcher.h"

namespace quor::runtime::testing {

// A node with only its id set.
inline protocol::WireNode wire_node(std::string id) {
  protocol::WireNode node;
  node.id = std::move(id);
  return node;
}

class TestDispatcher : public RequestDispatcher {
 public:
  void attach_default_database(ConnectionState&) override { attached.fetch_add(1); }

  protocol::Response handle_request(ConnectionState& state, protocol::Request request,
                                    const CancelFlag& cancel) override {
    using R = protocol::Request;
    if (auto* hello = std::get_if<R::Hello>(&request.command)) {
      state.protocol_version = hello->protocol_version.value_or(2);
      return protocol::Hello{true, 3, "0.4.0", {"multiDatabase"}};
    }
    if (std::holds_alternative<R::Ping>(request.command)) {
      note("ping");
      return protocol::Pong{true, "0.4.0"};
    }
    if (auto* commit = std::get_if<R::CommitBatch>(&request.command)) {
      note("commit " + (commit->changed_files.empty() ? std::string() : commit->changed_files.front()));
      protocol::CommitDelta delta;
      delta.changed_files = commit->changed_files;
      delta.nodes_added = commit->nodes.size();
      return protocol::BatchCommitted{true, std::move(delta)};
    }
    if (std::holds_alternative<R::Shutdown>(request.command)) return protocol::Ok{};
    if (std::holds_alternative<R::QueryNodes>(request.command))
      return protocol::NodeList{{wire_node("unstreamed")}};
    if (std::holds_alternative<R::BeginBatch>(request.command)) {
      auto id = state.start_batch();
      if (!id.ok()) return protocol::Error{id.error()};
      return protocol::BatchStarted{true, *id};
    }
    if (auto* q = std::get_if<R::DatalogQuery>(&request.command)) return run_query(q->query, cancel);
    return protocol::Error{"unsupported in test"};
  }

  std::optional<protocol::Response> stream_query_nodes(ConnectionState&, const protocol::WireAttrQuery& query,
                                                       size_t slice_size, NodeSliceReceiver& receiver) override {
    const uint64_t count = std::stoull(query.node_type.value_or("0"));
    const uint64_t slice = query.file ? std::stoull(*query.file) : slice_size;
    struct Resolver : NodeResolver {
      std::vector<protocol::WireNode> resolve(std::span<const common::u128> ids) const override {
        std::vector<protocol::WireNode> nodes;
        for (const auto id : ids)
          if (id != 7) nodes.push_back(wire_node(common::u128_to_decimal(id)));
        return nodes;
      }
    } resolver;
    std::vector<common::u128> ids;
    for (uint64_t i = 0; i < count; i += slice) {
      ids.clear();
      for (uint64_t j = i; j < std::min(count, i + slice); ++j) ids.push_back(j);
      if (!receiver.on_slice(ids, resolver)) break;
    }
    return receiver.finish(resolver);
  }

  void release_database(ConnectionState& state) override {
    state.batch_id.reset();
    state.writable = true;
    std::lock_guard<std::mutex> lock(mutex_);
    ++released;
    changed_.notify_all();
  }

  // Waits until `predicate` holds (bounded); true when it did.
  template <class P>
  bool wait_for(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, predicate);
  }

  std::atomic<int> attached{0};
  int released = 0;                  // guarded by mutex_
  std::vector<std::string> outcomes;  // "cancelled", "not-cancelled"; guarded by mutex_
  std::vector<std::string> handled;   // see above; guarded by mutex_

 private:
  protocol::Response run_query(const std::string& text, const CancelFlag& cancel) {
    if (text == "wait-cancel") {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!cancel->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      record(cancel->load() ? "cancelled" : "not-cancelled");
      return protocol::Error{"Query cancelled by client"};
    }
    if (text == "sleep-300") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      record(cancel->load() ? "cancelled" : "not-cancelled");
      return protocol::DatalogResults{};
    }
    if (text == "throw") throw std::runtime_error("handler failed");
    if (text == "huge") return protocol::Error{std::string(32u << 20, 'x')};
    if (text == "over-limit") return protocol::Error{std::string(104857600, 'x')};
    if (text == "rows-over-limit") {
      // 101 rows of 1 KiB each: more than a 64 KiB frame holds.
      protocol::DatalogResults rows;
      for (int i = 0; i < 101; ++i) rows.results.push_back({{{"X", std::to_string(i) + std::string(1u << 10, '.')}}});
      return rows;
    }
    if (text == "slow-120") {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      return protocol::Error{"Query execution timeout (deadline exceeded)"};
    }
    return protocol::DatalogResults{};
  }
  void note(std::string request) {
    std::lock_guard<std::mutex> lock(mutex_);
    handled.push_back(std::move(request));
    changed_.notify_all();
  }
  void record(std::string outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes.push_back(std::move(outcome));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace quor::runtime::testing
