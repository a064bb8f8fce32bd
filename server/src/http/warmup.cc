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

std::optional<std::string> serve_default_view(const HttpState& state, const ReadView& view,
                                              const DefaultViewAnswer& answer) {
  const std::optional<DataVersion>& version = view.version();
  if (auto whole = state.stream_cache->find(version)) {
    answer(std::move(whole), nullptr);
    return std::nullopt;
  }
  auto body = std::make_shared<runtime::GrowingBody>();
  GrowingView& growing = *state.stream_in_progress;
  if (version) {
    std::unique_lock<std::mutex> lock(growing.mutex);
    // A build that ended since the look above has kept its body by now.
    if (auto whole = state.stream_cache->find(version)) {
      lock.unlock();
      answer(std::move(whole), nullptr);
      return std::nullopt;
    }
    if (growing.body && growing.version == version) {
      auto running = growing.body;
      lock.unlock();
      answer(nullptr, std::move(running));
      return std::nullopt;
    }
    growing.body = body;
    growing.version = version;
  }
  // However the build ends (an exception included), the body ends and is no
  // longer offered to later requests.
  runtime::GrowingBodyEnd end(body);
  struct Unregister {
    GrowingView& growing;
    const std::shared_ptr<runtime::GrowingBody>& body;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(growing.mutex);
      if (growing.body == body) {
        growing.body.reset();
        growing.version.reset();
      }
    }
  } unregister{growing, body};
  answer(nullptr, body);
  // The pieces go out as they come; the whole text is kept beside them for
  // the cache (and its compressed forms).
  std::string whole;
  auto written = write_graph_stream(view, state.caches(), default_view_request(state.workspace_name),
                                    [&](std::string piece) {
                                      whole.append(piece);
                                      body->append(std::move(piece));
                                    });
  if (written.ok()) state.stream_cache->store(version, std::make_shared<const std::string>(std::move(whole)));
  if (!written.ok()) {
    end.fail();
    return std::move(written).error();
  }
  end.finish();
  return std::nullopt;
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

  // Through the shared build, so that a request for the default view that
  // comes while this runs reads this build instead of making its own.
  const auto t0 = std::chrono::steady_clock::now();
  bool built = false;
  const auto failure = serve_default_view(state, view, [&](auto, auto growing) { built = growing != nullptr; });
  if (failure) {
    log::area(fmt::format("[stream-cache] precompute skipped: {}", *failure));
    return std::nullopt;
  }
  const auto whole = state.stream_cache->find(view.version());
  if (built && whole)
    log::area(fmt::format("[stream-cache] precomputed default response: {} bytes in {}ms", whole->size(),
                          elapsed_ms(t0)));
  return std::nullopt;
}

}  // namespace quor::http
