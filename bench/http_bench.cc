// http_bench: the default graph-stream view (the warm-up's build) over a
// generated project on disk with a committed layout, at 100k and 1M nodes:
// body bytes and build time beside a plain scan of the same nodes (ids and
// one point read each, the floor of any build), and the time a commit takes
// alone and while a stream build runs (the build reads a snapshot, so the
// commit should not wait for it).
//
//   http_bench [node counts...]     (default: 100000 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database_manager.h"
#include "graph/engine_v2.h"
#include "http/graph_stream.h"
#include "http/http_state.h"
#include "http/read_view.h"
#include "http/warmup.h"

namespace {

using quor::graph::EngineEdge;
using quor::graph::EngineNode;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_bench: %s failed\n", what);
    std::exit(1);
  }
}

// n functions in files of 50 under folders of 20 files, one call each to the
// next function, each placed on a cell by a layout.
void fill(quor::graph::Database& db, uint64_t n) {
  std::unique_lock lock(db.store_lock());
  auto& store = db.store();
  constexpr uint64_t kChunk = 50'000;
  for (uint64_t start = 0; start < n; start += kChunk) {
    std::vector<EngineNode> nodes;
    std::vector<EngineEdge> edges;
    for (uint64_t i = start; i < std::min(n, start + kChunk); ++i) {
      EngineNode node;
      node.id = i + 1;
      node.node_type = "FUNCTION";
      node.name = fmt::format("fn{}", i);
      node.file = fmt::format("src/d{}/f{}.rs", i / 1000, i / 50);
      nodes.push_back(std::move(node));
      if (i + 1 < n) edges.push_back(EngineEdge{i + 1, i + 2, std::string("CALLS"), std::nullopt});
      const int64_t q = static_cast<int64_t>(i % 1000), r = static_cast<int64_t>(i / 1000);
      edges.push_back(EngineEdge{i + 1, quor::graph::node_id_from_semantic_id(fmt::format("HEX::{},{}", q, r)),
                                 std::string("LAYOUT_POSITION"),
                                 fmt::format(R"({{"_source":"layout-pack","q":{},"r":{},"committed_at":"2026-01-01T00:00:00Z"}})", q, r)});
    }
    check(store.add_nodes(std::move(nodes)).ok(), "add_nodes");
    check(store.add_edges(std::move(edges), true).ok(), "add_edges");
  }
  check(store.flush().ok(), "flush");
  check(store.compact().ok(), "compact");
}

// One commit of a small batch under the exclusive lock, as the serial
// commit path takes it; returns its milliseconds.
double commit_once(quor::graph::Database& db, uint64_t id) {
  const auto t = Clock::now();
  std::unique_lock lock(db.store_lock());
  EngineNode node;
  node.id = id;
  node.node_type = "FUNCTION";
  node.name = "late";
  node.file = "src/late.rs";
  check(db.store().add_nodes({node}).ok(), "commit");
  check(db.store().flush().ok(), "commit flush");
  return ms_since(t);
}

void run(uint64_t n) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("http_bench_{}", n);
  std::filesystem::remove_all(dir);
  quor::graph::DatabaseManager manager(dir / "data");
  manager.begin_load(quor::graph::kDefaultDatabase);
  quor::graph::load_default_database(dir / "proj" / ".tessary" / "db", manager);
  auto db = manager.get(quor::graph::kDefaultDatabase);
  check(db.ok(), "open");
  fill(*db.value(), n);

  // Baseline: ids of all nodes and one point read each.
  auto t = Clock::now();
  {
    const auto view = quor::http::ReadView::open(db.value());
    auto ids = view.store().find_by_attr({});
    check(ids.ok(), "scan");
    for (const auto id : ids.value()) check(view.store().get_node(id).ok(), "read");
  }
  const double scan_ms = ms_since(t);

  const auto state = quor::http::HttpState::create(std::string("proj"), manager);
  const auto request = quor::http::default_view_request(state.workspace_name);
  // The first build fills the layout and file caches; the second is the
  // warm-up's cost for an unchanged database with them filled.
  t = Clock::now();
  auto cold = quor::http::build_graph_stream(quor::http::ReadView::open(db.value()), state.caches(), request);
  check(cold.ok(), "cold build");
  const double cold_ms = ms_since(t);
  t = Clock::now();
  auto warm = quor::http::build_graph_stream(quor::http::ReadView::open(db.value()), state.caches(), request);
  check(warm.ok(), "warm build");
  const double warm_ms = ms_since(t);

  const double alone_ms = commit_once(*db.value(), n + 10);
  // A commit while a fresh build (caches invalidated by the commit above)
  // runs on another thread.
  std::promise<void> started;
  auto build = std::async(std::launch::async, [&] {
    const auto view = quor::http::ReadView::open(db.value());
    started.set_value();
    auto body = quor::http::build_graph_stream(view, state.caches(), request);
    check(body.ok(), "concurrent build");
  });
  started.get_future().wait();
  const auto during_start = Clock::now();
  const double during_ms = commit_once(*db.value(), n + 11);
  const bool build_still_running = build.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  build.wait();
  const double build_total_ms = ms_since(during_start);

  std::printf("nodes=%llu  body=%zu bytes  build cold=%.0f ms warm=%.0f ms  scan baseline=%.0f ms  (warm/scan %.2f)\n",
              static_cast<unsigned long long>(n), warm.value().size(), cold_ms, warm_ms, scan_ms, warm_ms / scan_ms);
  std::printf("nodes=%llu  commit alone=%.1f ms  during a build=%.1f ms (build %s, %.0f ms)\n",
              static_cast<unsigned long long>(n), alone_ms, during_ms,
              build_still_running ? "still running when the commit returned" : "had ended", build_total_ms);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  for (const uint64_t n : sizes) run(n);
  return 0;
}
