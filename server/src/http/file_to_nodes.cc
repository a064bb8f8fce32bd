/*
 * Groups node ids by file and keeps the result in the caller's cache, keyed by data version. The
 * build takes one of two paths: a snapshot store is scanned in place, reading two columns, while
 * other stores are asked for all ids and then for each node through the parallel lookup. Read
 * errors on either path come back as the result instead of a map.
 */
#include "http/file_to_nodes.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "http/snapshot_store.h"
#include "log/log.h"

namespace quor::http {

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

GraphResult<std::vector<std::optional<graph::EngineNode>>> fetch_nodes(const graph::GraphStore& store,
                                                                       const std::vector<u128>& ids) {
  // Sized up front so that each task writes only its own elements; no lock is needed for them.
  std::vector<std::optional<graph::EngineNode>> nodes(ids.size());
  std::mutex failure_mu;
  std::optional<GraphError> failure;
  std::atomic<bool> failed{false};
  constexpr size_t kSlice = 4096;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size(), kSlice), [&](const tbb::blocked_range<size_t>& r) {
    // The flag only cuts work short, so relaxed order is enough: the error itself is guarded by
    // the mutex.
    for (size_t i = r.begin(); i != r.end() && !failed.load(std::memory_order_relaxed); ++i) {
      auto node = store.get_node(ids[i]);
      if (!node.ok()) {
        std::lock_guard<std::mutex> lock(failure_mu);
        // Several slices may fail at once; the one that locks first keeps its error, which need
        // not be that of the lowest index.
        if (!failure) failure = std::move(node).error();
        failed = true;
        return;
      }
      nodes[i] = std::move(node).value();
    }
  });
  if (failure) return common::fail(std::move(*failure));
  return nodes;
}

GraphResult<std::shared_ptr<const FileToNodes>> build_file_to_nodes(FileToNodesCache& cache,
                                                                    const graph::GraphStore& store,
                                                                    const std::optional<DataVersion>& version) {
  return cache.get_or_make(version, [&]() -> GraphResult<FileToNodes> {
    const auto start = std::chrono::steady_clock::now();
    FileToNodes map;
    if (const auto* snapshot = dynamic_cast<const SnapshotStore*>(&store)) {
      // Only the id and file columns, in one pass over the segments.
      // Records of one file mostly follow one another: the list of the
      // last file is kept at hand instead of looking its text up each time.
      uint64_t count = 0;
      std::string last_file;
      std::vector<u128>* last_list = nullptr;
      TRY(snapshot->scan_nodes([&](const storage::NodeSegmentHandle& segment, uint64_t i) {
        const std::string_view file = segment->file_at(i);
        // The null test matters when the first record has an empty path: it equals the initial
        // last_file, yet no list exists.
        if (!last_list || file != last_file) {
          last_file.assign(file);
          // Pointers to unordered_map elements survive rehashing, so last_list stays valid as
          // files are added.
          last_list = &map[last_file];
        }
        last_list->push_back(segment->id_at(i));
        ++count;
        return true;
      }));
      log::area(fmt::format("[http] built file_to_nodes cache: {} files, {} nodes, {}ms", map.size(), count,
                            elapsed_ms(start)));
      return map;
    }
    TRY_ASSIGN(const std::vector<u128> ids, store.find_by_attr(graph::AttrQuery{}));
    TRY_ASSIGN(const auto nodes, fetch_nodes(store, ids));
    // Grouping is serial, so each list keeps the query's order: ids A, B, C of one file with B
    // absent give A, C.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!nodes[i]) continue;
      map[nodes[i]->file.value_or("")].push_back(ids[i]);
    }
    log::area(fmt::format("[http] built file_to_nodes cache: {} files, {} nodes, {}ms", map.size(), ids.size(),
                          elapsed_ms(start)));
    return map;
  });
}

}  // namespace quor::http
