// HttpState: what every handler of the HTTP side receives: the workspace
// name, the database manager (through which the default database is
// reached) and the shared caches, each kept per version of the default
// database. Copying a state shares the caches. The caches are filled by the
// warm-up and by requests, and recomputed when the database has changed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "database/database_manager.h"
#include "http/file_to_nodes.h"
#include "http/graph_stream.h"
#include "http/persisted_layout.h"
#include "http/versioned_slot.h"
#include "http/view_scratch.h"
#include "runtime/growing_body.h"

namespace quor::http {

// Node limits: the view the warm-up precomputes, the defaults of the routes,
// and the most nodes any request may ask for (larger values are lowered to
// it), so that no request can make the server build an unbounded body.
inline constexpr uint64_t kWarmMaxNodes = 500'000;
inline constexpr uint64_t kDefaultMaxNodes = 5'000;
inline constexpr uint64_t kMaxNodesCap = 1'000'000;
// The live layout anneals every loaded node and compares every pair of its
// groups, so it takes fewer.
inline constexpr uint64_t kLiveMaxNodesCap = 20'000;
// Live layout runs in flight at once, over all clients.
inline constexpr int kMaxLiveRuns = 4;
// Graph-stream and edge-stream bodies built at once, over all clients, the
// shared default view's included (a commit makes a new version of it while
// the build of the one before may still run); further builds wait their
// turn.
inline constexpr int kMaxViewBuilds = 2;
// The working tables of a view build are kept for the next build, one set
// per concurrent build, each while it holds at most this much (about 80,000
// nodes' worth); a larger build frees its tables at its end.
inline constexpr size_t kMostKeptScratchBytes = size_t{64} << 20;
// Blocks of body pieces kept idle for later bodies (each about 1 MiB).
inline constexpr size_t kMostIdlePieces = 16;

// The default view while it is being built: requests for the version it is
// built from read it as it grows instead of building their own.
struct GrowingView {
  std::mutex mutex;
  std::optional<DataVersion> version;
  std::shared_ptr<runtime::GrowingBody> body;
};

// A whole body kept for later requests: the pieces of a finished growing
// body, read by every request from the start.
struct KeptBody {
  std::shared_ptr<runtime::GrowingBody> body;
};

struct HttpState {
  std::optional<std::string> workspace_name;
  // Outlives the HTTP side (owned by the program).
  const graph::DatabaseManager* db_manager = nullptr;
  std::shared_ptr<LayoutSlot> layout_slot;
  std::shared_ptr<FileToNodesCache> file_to_nodes_cache;
  // The body of the default graph-stream view, kept in its pieces.
  std::shared_ptr<VersionedSlot<KeptBody>> stream_cache;
  std::shared_ptr<GrowingView> stream_in_progress;
  // The body of /api/stats.
  std::shared_ptr<VersionedSlot<std::string>> stats_cache;
  std::shared_ptr<std::atomic<int>> live_runs;
  std::shared_ptr<std::counting_semaphore<kMaxViewBuilds>> view_builds;
  // The builds' kept tables, a set per turn of view_builds, with the pool
  // of their bodies' blocks.
  std::shared_ptr<ScratchPool> view_scratch;

  static HttpState create(std::optional<std::string> workspace_name, const graph::DatabaseManager& manager);

  StreamCaches caches() const { return StreamCaches{*layout_slot, *file_to_nodes_cache}; }
};

// Holds one of the view-build turns for its lifetime, and with it a set of
// kept tables that no other build uses meanwhile.
class BuildTurn {
 public:
  BuildTurn(std::counting_semaphore<kMaxViewBuilds>& turns, ScratchPool& scratch) : turns_(turns) {
    turns_.acquire();
    lease_.emplace(scratch.take());
  }
  explicit BuildTurn(const HttpState& state) : BuildTurn(*state.view_builds, *state.view_scratch) {}
  // The tables go back before the turn does, so that the next build to get
  // the turn finds them.
  ~BuildTurn() {
    lease_.reset();
    turns_.release();
  }
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;

  ViewScratch& scratch() { return lease_->scratch(); }

 private:
  std::counting_semaphore<kMaxViewBuilds>& turns_;
  std::optional<ScratchPool::Lease> lease_;
};

// Appends `piece` to `body`, as a piece whose block goes back to `pieces`
// once sent when there is a pool.
inline void append_piece(runtime::GrowingBody& body, PiecePool* pieces, std::string piece) {
  if (pieces) {
    body.append(pieces->share(std::move(piece)));
  } else {
    body.append(std::move(piece));
  }
}

inline HttpState HttpState::create(std::optional<std::string> workspace_name,
                                   const graph::DatabaseManager& manager) {
  HttpState s;
  s.workspace_name = std::move(workspace_name);
  s.db_manager = &manager;
  s.layout_slot = std::make_shared<LayoutSlot>();
  s.file_to_nodes_cache = std::make_shared<FileToNodesCache>();
  s.stream_cache = std::make_shared<VersionedSlot<KeptBody>>();
  s.stream_in_progress = std::make_shared<GrowingView>();
  s.stats_cache = std::make_shared<VersionedSlot<std::string>>();
  s.live_runs = std::make_shared<std::atomic<int>>(0);
  s.view_builds = std::make_shared<std::counting_semaphore<kMaxViewBuilds>>(kMaxViewBuilds);
  s.view_scratch =
      std::make_shared<ScratchPool>(kMaxViewBuilds, kMostKeptScratchBytes, std::make_shared<PiecePool>(kMostIdlePieces));
  return s;
}

}  // namespace quor::http
