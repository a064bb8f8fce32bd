#include "http/warmup.h"

#include <chrono>

#include <fmt/format.h>

#include "log/log.h"

namespace quor::http {

GraphStreamRequest default_view_request(const std::optional<std::string>& workspace_name) {
  GraphStreamRequest r;
  r.max_nodes = kWarmMaxNodes;
  r.workspace_name = workspace_name;
  r.no_edges = true;
  r.no_excluded = true;
  return r;
}

std::optional<std::string> warm_stream_cache(const HttpState& state) {
  // The default database opens in the background; the warm-up would find
  // nothing if it did not wait for that.
  auto db = state.db_manager->get_or_wait(graph::kDefaultDatabase);
  if (!db.ok()) {
    log::line(fmt::format("warmup: cannot open default db: {}", db.error().message()));
    return std::nullopt;
  }
  const ReadView view = ReadView::open(std::move(db).value());
  if (auto files = build_file_to_nodes(*state.file_to_nodes_cache, view.store(), view.version()); !files.ok())
    log::line(fmt::format("warmup: file\u2192nodes cache skipped: {}", files.error().message()));
  if (auto layout = load_persisted_layout(*state.layout_slot, *state.file_to_nodes_cache, view.store(), view.version());
      !layout.ok())
    log::line(fmt::format("warmup: persisted layout skipped: {}", layout.error().message()));

  // Through the slot, so that a request for the default view that comes
  // while this runs waits for this build instead of making its own.
  const auto t0 = std::chrono::steady_clock::now();
  bool built = false;
  auto body = state.stream_cache->get_or_make(view.version(), [&] {
    built = true;
    return build_graph_stream(view, state.caches(), default_view_request(state.workspace_name));
  });
  if (!body.ok()) {
    log::area(fmt::format("[stream-cache] precompute skipped: {}", body.error()));
    return std::nullopt;
  }
  if (built)
    log::area(fmt::format("[stream-cache] precomputed default response: {} bytes in {}ms", body.value()->size(),
                          elapsed_ms(t0)));
  return std::nullopt;
}

}  // namespace quor::http
