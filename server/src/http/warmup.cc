#include "http/warmup.h"

#include <chrono>

#include <fmt/format.h>

#include "http/api_handlers.h"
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
  if (auto kept = state.stream_cache->find(version)) {
    answer(kept->body, false);
    return std::nullopt;
  }
  auto body = std::make_shared<runtime::GrowingBody>();
  GrowingView& growing = *state.stream_in_progress;
  if (version) {
    std::unique_lock<std::mutex> lock(growing.mutex);
    // A build that ended since the look above has kept its body by now.
    if (auto kept = state.stream_cache->find(version)) {
      lock.unlock();
      answer(kept->body, false);
      return std::nullopt;
    }
    if (growing.body && growing.version == version) {
      auto running = growing.body;
      lock.unlock();
      answer(std::move(running), false);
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
  answer(body, true);
  // Requests for this version read the body as it grows, waiting meanwhile.
  BuildTurn turn(state);
  // The statistics of this version are counted beside the build and within
  // its turn, so that they count against the bound on concurrent builds
  // (waited for on return, before the turn is given back).
  const std::future<void> counting = count_beside(state, view);
  // The pieces go out as they come; once whole, the same pieces are the
  // kept body (no second copy of the text is made).
  auto written = write_graph_stream(view, state.caches(), default_view_request(state.workspace_name),
                                    [&](std::string piece) { append_piece(*body, turn.scratch().pieces, std::move(piece)); },
                                    turn.scratch());
  if (!written.ok()) {
    end.fail();
    return std::move(written).error();
  }
  end.finish();
  // Under commits every few milliseconds a newer version is published
  // before most builds end. Later requests open that one, so a body of
  // this version would only be held (megabytes at a large graph) until the
  // next build replaced it; it goes with its last reader instead, and so
  // does a kept body of any version no longer published.
  const std::optional<DataVersion> published = view.published_version();
  if (published && published == version) {
    state.stream_cache->store(version, std::make_shared<const KeptBody>(KeptBody{body}));
  } else {
    state.stream_cache->keep_only(published);
  }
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
  const auto failure = serve_default_view(state, view, [&](auto, bool built_here) { built = built_here; });
  if (failure) {
    log::area(fmt::format("[stream-cache] precompute skipped: {}", *failure));
    return std::nullopt;
  }
  const auto kept = state.stream_cache->find(view.version());
  if (built && kept)
    log::area(fmt::format("[stream-cache] precomputed default response: {} bytes in {}ms", kept->body->size(),
                          elapsed_ms(t0)));
  return std::nullopt;
}

}  // namespace quor::http
