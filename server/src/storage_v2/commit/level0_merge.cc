#include "storage_v2/commit/level0_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "log/log.h"
#include "storage_v2/compaction/compaction_merge.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/segment/writer.h"
#include "storage_v2/shard/multi_shard_flush.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

// The published version a merge reads, pinned while the merge lives so that
// nothing it lists is collected.
class PinnedState {
 public:
  explicit PinnedState(const ManifestStore& ms) : state_(ms.published()) { state_->pins->pin(state_->version); }
  ~PinnedState() { state_->pins->unpin(state_->version); }
  PinnedState(const PinnedState&) = delete;
  PinnedState& operator=(const PinnedState&) = delete;

  const ManifestStore::Published& operator*() const { return *state_; }
  const ManifestStore::Published* operator->() const { return state_.get(); }

 private:
  std::shared_ptr<const ManifestStore::Published> state_;
};

// The inputs chosen for one merge: newest first.
struct Choice {
  SegmentType kind = SegmentType::Nodes;
  uint16_t shard = 0;
  std::vector<const SegmentDescriptor*> run;
};

// The small segments of one kind of one shard (newest first) that one merge
// takes: the newest, then each older one holding no more records than those
// taken so far. A larger one is passed over, not an end of the run: it is
// mostly the output of an earlier merge (whose id is newer than its inputs'),
// and the small segments committed around it still belong together; ending
// the run there left most merges with only two inputs, fewer than the
// commits beside them add.
std::vector<const SegmentDescriptor*> small_run(const std::vector<const SegmentDescriptor*>& newest_first,
                                                uint64_t small_records) {
  std::vector<const SegmentDescriptor*> run;
  uint64_t taken = 0;
  for (const SegmentDescriptor* d : newest_first) {
    if (d->record_count > small_records || (!run.empty() && d->record_count > taken)) continue;
    run.push_back(d);
    taken += d->record_count;
  }
  return run;
}

}  // namespace

namespace {

// The smallest large_trigger segments past the medium bound that lie within
// large_ratio of each other in records, newest first; nothing when there are
// no such.
std::vector<const SegmentDescriptor*> large_run(const std::vector<const SegmentDescriptor*>& newest_first,
                                                const Level0MergePolicy& policy) {
  const size_t k = std::max<size_t>(policy.large_trigger, 2);
  const uint64_t medium_records = policy.small_records * policy.trigger;
  std::vector<const SegmentDescriptor*> by_size;
  for (const SegmentDescriptor* d : newest_first) {
    if (d->record_count > medium_records) by_size.push_back(d);
  }
  if (by_size.size() < k) return {};
  std::stable_sort(by_size.begin(), by_size.end(), [](const SegmentDescriptor* a, const SegmentDescriptor* b) {
    return a->record_count < b->record_count;
  });
  for (size_t i = 0; i + k <= by_size.size(); ++i) {
    if (by_size[i + k - 1]->record_count / policy.large_ratio > by_size[i]->record_count) continue;
    const std::vector<const SegmentDescriptor*> group(by_size.begin() + static_cast<std::ptrdiff_t>(i),
                                                      by_size.begin() + static_cast<std::ptrdiff_t>(i + k));
    std::vector<const SegmentDescriptor*> run;
    for (const SegmentDescriptor* d : newest_first) {
      if (std::find(group.begin(), group.end(), d) != group.end()) run.push_back(d);
    }
    return run;
  }
  return {};
}

}  // namespace

std::vector<const SegmentDescriptor*> level0_merge_run(const std::vector<const SegmentDescriptor*>& newest_first,
                                                       const Level0MergePolicy& policy) {
  if (newest_first.size() < policy.trigger || newest_first.size() < 2) return {};
  if (std::vector<const SegmentDescriptor*> large = large_run(newest_first, policy); !large.empty()) return large;
  if (newest_first.front()->record_count <= policy.small_records) {
    std::vector<const SegmentDescriptor*> medium;
    const uint64_t medium_records = policy.small_records * policy.trigger;
    for (const SegmentDescriptor* d : newest_first) {
      if (d->record_count > policy.small_records && d->record_count <= medium_records) medium.push_back(d);
    }
    if (medium.size() >= std::max<size_t>(policy.medium_trigger, 2)) return medium;
  }
  std::vector<const SegmentDescriptor*> run = small_run(newest_first, policy.small_records);
  if (run.size() >= 2) return run;
  // Small segments that grow older ever larger never form a run: past twice
  // the trigger the newest two small ones are merged regardless.
  if (newest_first.size() < 2 * policy.trigger) return {};
  std::vector<const SegmentDescriptor*> small;
  for (const SegmentDescriptor* d : newest_first) {
    if (d->record_count > policy.small_records) continue;
    small.push_back(d);
    if (small.size() == 2) return small;
  }
  return {};
}

namespace {

std::optional<Choice> choose(const ManifestStore::Published& state, size_t shard_count,
                             const Level0MergePolicy& policy) {
  std::optional<Choice> best;
  size_t best_count = 0;
  for (const SegmentType kind : {SegmentType::Nodes, SegmentType::Edges}) {
    const SegmentList& list = kind == SegmentType::Nodes ? state.node_segments : state.edge_segments;
    std::vector<std::vector<const SegmentDescriptor*>> by_shard(shard_count);
    for (const SegmentDescriptor& d : *list) {
      const uint16_t s = d.shard_id.value_or(0);
      if (s < shard_count) by_shard[s].push_back(&d);
    }
    for (size_t s = 0; s < shard_count; ++s) {
      auto& segments = by_shard[s];
      if (segments.size() < policy.trigger || segments.size() <= best_count) continue;
      std::sort(segments.begin(), segments.end(),
                [](const SegmentDescriptor* a, const SegmentDescriptor* b) { return a->segment_id > b->segment_id; });
      std::vector<const SegmentDescriptor*> run = level0_merge_run(segments, policy);
      if (run.empty()) continue;
      best = Choice{kind, static_cast<uint16_t>(s), std::move(run)};
      best_count = segments.size();
    }
  }
  return best;
}

bool contains(const std::vector<const SegmentDescriptor*>& run, uint64_t id) {
  return std::any_of(run.begin(), run.end(), [&](const SegmentDescriptor* d) { return d->segment_id == id; });
}

// The lowest level-0 id of each shard, as the readers rank level 1 by it.
std::vector<uint64_t> lowest_level0(const SegmentList& level0) {
  std::vector<uint64_t> lowest;
  for (const SegmentDescriptor& d : *level0) {
    const uint16_t s = d.shard_id.value_or(0);
    if (lowest.size() <= s) lowest.resize(s + size_t{1}, UINT64_MAX);
    lowest[s] = std::min(lowest[s], d.segment_id);
  }
  return lowest;
}

// The resolved inputs and the other segments of the kind with their ranks.
template <class Segment>
struct Resolved {
  std::vector<std::shared_ptr<const Segment>> held;  // keeps every segment below mapped
  std::vector<RankedSegment<Segment>> inputs;        // newest first
  std::vector<std::pair<uint64_t, const Segment*>> others;
};

template <class Segment, class Resolve>
GraphResult<Resolved<Segment>> resolve_kind(const SegmentList& level0, const SegmentList& level1,
                                            const std::vector<const SegmentDescriptor*>& run, Resolve resolve) {
  Resolved<Segment> out;
  for (const SegmentDescriptor* d : run) {
    TRY_ASSIGN(std::shared_ptr<const Segment> seg, resolve(*d));
    if (!seg) return common::fail(GraphError::invalid_format(fmt::format("segment {} is missing", d->segment_id)));
    out.inputs.push_back({d->segment_id, seg.get()});
    out.held.push_back(std::move(seg));
  }
  for (const SegmentDescriptor& d : *level0) {
    if (contains(run, d.segment_id)) continue;
    TRY_ASSIGN(std::shared_ptr<const Segment> seg, resolve(d));
    if (!seg) continue;
    out.others.emplace_back(d.segment_id, seg.get());
    out.held.push_back(std::move(seg));
  }
  const std::vector<uint64_t> lowest = lowest_level0(level0);
  for (const SegmentDescriptor& d : *level1) {
    TRY_ASSIGN(std::shared_ptr<const Segment> seg, resolve(d));
    if (!seg) continue;
    out.others.emplace_back(read_snapshot::level1_rank(d, lowest), seg.get());
    out.held.push_back(std::move(seg));
  }
  return out;
}

template <class Segment>
bool any_tagged(const Resolved<Segment>& r) {
  return std::any_of(r.inputs.begin(), r.inputs.end(),
                     [](const RankedSegment<Segment>& in) { return in.segment->tag_layout().has_value(); });
}

// Writes the merged image as a new level-0 file of the shard and opens it;
// the syncs of the file and its directory are started (into sync), and the
// pass that publishes the merge waits for them before the version names it.
template <class Segment>
GraphResult<std::shared_ptr<const Segment>> write_merged(const fs::path& path, std::vector<uint8_t> image,
                                                         SegmentFilePool* pool, std::shared_ptr<StartedJob>& sync) {
  {
    TRY_ASSIGN(SegmentFileWriter file, SegmentFileWriter::create(path, pool, image.size()));
    TRY(file.append(image));
    TRY(file.close());
  }
  sync = StartedJob::start_or_run_on_wait([path] { return fsync_all({path}, {path.parent_path()}); });
  TRY_ASSIGN(Segment segment, open_written_segment<Segment>(path, image.size()));
  return std::make_shared<const Segment>(std::move(segment));
}

}  // namespace

bool node_segments_share_key(const NodeSegment& a, const NodeSegment& b) {
  const NodeSegment& small = a.record_count() <= b.record_count() ? a : b;
  const NodeSegment& large = &small == &a ? b : a;
  for (uint64_t i = 0; i < small.record_count(); ++i) {
    const u128 id = small.id_at(i);
    if (large.bloom().may_contain(id) && large.find_id(id)) return true;
  }
  return false;
}

bool edge_segments_share_key(const EdgeSegment& a, const EdgeSegment& b) {
  const EdgeSegment& small = a.record_count() <= b.record_count() ? a : b;
  const EdgeSegment& large = &small == &a ? b : a;
  for (uint64_t i = 0; i < small.record_count(); ++i) {
    const u128 src = small.src_at(i);
    if (!large.src_bloom().may_contain(src)) continue;
    const u128 dst = small.dst_at(i);
    const std::string_view type = small.edge_type_at(i);
    bool found = false;
    large.for_each_from(src, [&](uint64_t j) { found = found || (large.dst_at(j) == dst && large.edge_type_at(j) == type); });
    if (found) return true;
  }
  return false;
}

GraphResult<std::optional<PreparedLevel0Merge>> prepare_level0_merge(MultiShardStore& store, EngineState engine,
                                                                     const Level0MergePolicy& policy) {
  if (!store.db_dir) return std::optional<PreparedLevel0Merge>{};
  const PinnedState state(engine.manifest_store);
  const std::optional<Choice> choice = choose(*state, store.shard_count(), policy);
  if (!choice) return std::optional<PreparedLevel0Merge>{};
  const SegmentSource source = store.segment_source();

  PreparedLevel0Merge prepared;
  PendingCommit& record = prepared.record;
  record.snapshot_version = state->version;
  Level0Replacement replacement;
  replacement.kind = choice->kind;
  replacement.shard = choice->shard;
  for (const SegmentDescriptor* d : choice->run) {
    replacement.replaced.push_back(d->segment_id);
    replacement.replaced_records += d->record_count;
  }
  const bool nodes = choice->kind == SegmentType::Nodes;
  for (const SegmentDescriptor& d : nodes ? *state->node_segments : *state->edge_segments)
    replacement.known.push_back(d.segment_id);
  std::sort(replacement.known.begin(), replacement.known.end());

  MergeResult merged = std::optional<ShardMergeOutput>{};
  if (nodes) {
    TRY_ASSIGN(Resolved<NodeSegment> r,
               (resolve_kind<NodeSegment>(state->node_segments, state->l1_node_segments, choice->run,
                                          [&](const SegmentDescriptor& d) { return resolve_node_segment(source, d); })));
    if (any_tagged(r)) return std::optional<PreparedLevel0Merge>{};
    merged = merge_node_inputs(r.inputs, nullptr, OtherShardSegments::of(std::move(r.others), {}));
  } else {
    TRY_ASSIGN(Resolved<EdgeSegment> r,
               (resolve_kind<EdgeSegment>(state->edge_segments, state->l1_edge_segments, choice->run,
                                          [&](const SegmentDescriptor& d) { return resolve_edge_segment(source, d); })));
    if (any_tagged(r)) return std::optional<PreparedLevel0Merge>{};
    merged = merge_edge_inputs(r.inputs, nullptr, OtherShardSegments::of({}, std::move(r.others)));
  }
  if (!merged.ok()) return common::fail(std::move(merged).error());

  // The id is drawn after the snapshot: the merged segment ranks above every
  // segment the snapshot lists.
  replacement.segment_id = engine.manifest_store.next_segment_id.fetch_add(1);
  if (std::optional<ShardMergeOutput>& output = merged.value()) {
    const fs::path path = Shard::directory_for(*store.db_dir, choice->shard) /
                          segment_file_name(replacement.segment_id, choice->kind);
    prepared.file = path;
    const SegmentDescriptor descriptor = descriptor_from_info(output->info, replacement.segment_id, choice->shard);
    // Writes the file and adds it to the record's lists of its kind.
    const auto add = [&](auto kind, std::vector<SegmentDescriptor>& added, auto& opened) -> GraphStatus {
      auto written = write_merged<typename decltype(kind)::type>(path, std::move(output->image),
                                                                 store.file_pool.get(), record.segment_sync);
      if (!written.ok()) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return common::fail(std::move(written).error());
      }
      added.push_back(descriptor);
      opened.emplace_back(replacement.segment_id, std::move(written).value());
      return {};
    };
    if (nodes) {
      TRY(add(std::type_identity<NodeSegment>{}, record.added_node_segments, record.opened_node_segments));
    } else {
      TRY(add(std::type_identity<EdgeSegment>{}, record.added_edge_segments, record.opened_edge_segments));
    }
    record.segment_files.push_back(path);
  }
  record.segment_files_synced = true;
  record.replaces = std::move(replacement);
  return std::optional<PreparedLevel0Merge>(std::move(prepared));
}

namespace {

// Whether a merge's record was published; a refused merge's file, named by
// no version, is removed at once. Errors other than a refusal are passed on.
GraphResult<bool> merge_outcome(GraphResult<CommitSummary> published, const std::optional<fs::path>& file) {
  if (published.ok()) return true;
  if (file) {
    std::error_code ignored;
    fs::remove(*file, ignored);
  }
  if (published.error().kind() == ErrorKind::ConflictedCommit) return false;
  return common::fail(std::move(published).error());
}

}  // namespace

GraphResult<bool> publish_level0_merge(MultiShardStore& store, GroupCommit& group, EngineState engine,
                                       PreparedLevel0Merge merge) {
  return merge_outcome(group.commit(store, std::move(merge.record), engine), merge.file);
}

GraphResult<bool> merge_level0(MultiShardStore& store, GroupCommit& group, EngineState engine,
                               const Level0MergePolicy& policy) {
  if (!group.try_begin_merge()) return false;
  struct EndMerge {
    GroupCommit& group;
    ~EndMerge() { group.end_merge(); }
  } end{group};
  TRY_ASSIGN(std::optional<PreparedLevel0Merge> prepared, prepare_level0_merge(store, engine, policy));
  if (!prepared) return false;
  return publish_level0_merge(store, group, engine, std::move(*prepared));
}

// How long a merge ready between two commits waits for the next one to
// queue it before it is published alone.
constexpr std::chrono::milliseconds kWaitForNextCommit{50};

// The state a merge started beside a commit shares with its starter. The
// fields below `hold` are guarded by the group's BesideMerges::mu.
struct Level0MergeBeside::Job {
  Job(MultiShardStore& s, GroupCommit& g, EngineState e, std::shared_ptr<void> h)
      : store(s),
        group(g),
        prepare(e.prepare_reads ? *e.prepare_reads : ReadPreparation{}),
        engine{e.mutex, e.manifest_store, e.prepare_reads ? &prepare : nullptr},
        held(h != nullptr),
        hold(std::move(h)) {}

  MultiShardStore& store;
  GroupCommit& group;
  // A copy of the caller's: a merge under a hold may be published after the
  // caller has returned.
  const ReadPreparation prepare;
  const EngineState engine;
  const bool held;              // false: the starter waits for the preparation
  std::shared_ptr<void> hold;   // released by the merge's thread once it is decided or parked
  bool starter_waiting = true;  // the starter has not handed over yet
  bool done = false;
  std::condition_variable done_cv;
  std::optional<PreparedLevel0Merge> result;  // for the starter
  std::optional<GraphError> failure;          // for the starter

  // Prepares the merge and hands it to the starter while it has not handed
  // over, else parks it for a commit in preparation, else publishes it
  // alone. The group's merge ends here unless a commit is to decide it.
  void run(const Level0MergePolicy& policy) {
    GraphResult<std::optional<PreparedLevel0Merge>> prepared = prepare_level0_merge(store, engine, policy);
    BesideMerges& beside = group.beside_merges();
    std::optional<PreparedLevel0Merge> alone;
    bool ended = false;
    {
      std::unique_lock lock(beside.mu);
      // Between two commits of a stream the next one comes soon: the merge
      // waits a little for it rather than costing a pass of its own, which
      // the next commit would wait behind.
      if (prepared.ok() && prepared.value() && !starter_waiting && beside.preparing == 0)
        beside.commit_started.wait_for(lock, kWaitForNextCommit, [&] { return beside.preparing > 0; });
      if (!prepared.ok()) {
        ended = true;
        if (starter_waiting) {
          failure = prepared.error();
        } else {
          log::line(fmt::format("[commit] level-0 merge failed: {}", prepared.error().message()));
        }
      } else if (!prepared.value()) {
        ended = true;
      } else if (starter_waiting) {
        result = std::move(*prepared.value());
      } else if (beside.preparing > 0 && !beside.parked) {
        beside.parked = std::move(*prepared.value());
      } else {
        alone = std::move(*prepared.value());
      }
      done = true;
    }
    done_cv.notify_all();
    if (alone) {
      const GraphResult<bool> published = publish_level0_merge(store, group, engine, std::move(*alone));
      if (!published.ok()) log::line(fmt::format("[commit] level-0 merge failed: {}", published.error().message()));
      ended = true;
    }
    if (ended) group.end_merge();
    // Last: the store may be used exclusively once the hold is gone.
    hold.reset();
  }
};

Level0MergeBeside::Level0MergeBeside(MultiShardStore& store, GroupCommit& group, EngineState engine,
                                     const Level0MergePolicy& policy, const StoreHold& hold,
                                     std::function<void()> before_prepare)
    : store_(store), group_(group), engine_(engine) {
  {
    std::lock_guard lock(group_.beside_merges().mu);
    ++group_.beside_merges().preparing;
  }
  group_.beside_merges().commit_started.notify_all();
  if (!group_.try_begin_merge()) return;
  job_ = std::make_shared<Job>(store, group, engine, hold ? hold() : nullptr);
  started_ = StartedJob::start([job = job_, policy, before = std::move(before_prepare)]() -> GraphStatus {
    if (before) before();
    job->run(policy);
    return {};
  });
}

Level0MergeBeside::~Level0MergeBeside() {
  if (!handed_over_ || taken_slot_) {
    const GraphResult<bool> finished = finish();
    if (!finished.ok()) log::line(fmt::format("[commit] level-0 merge failed: {}", finished.error().message()));
  }
  if (started_ && !job_->held) (void)started_->wait();
}

void Level0MergeBeside::wait_prepared() {
  if (!job_) return;
  std::unique_lock lock(group_.beside_merges().mu);
  job_->done_cv.wait(lock, [&] { return job_->done; });
}

std::optional<PendingCommit> Level0MergeBeside::take() {
  if (handed_over_) return std::nullopt;
  handed_over_ = true;
  if (job_ && !job_->held) wait_prepared();
  BesideMerges& beside = group_.beside_merges();
  std::optional<PreparedLevel0Merge> merge;
  {
    std::lock_guard lock(beside.mu);
    --beside.preparing;
    if (job_) {
      job_->starter_waiting = false;
      merge = std::move(job_->result);
      job_->result.reset();
      failure_ = std::move(job_->failure);
      job_->failure.reset();
    }
    if (!merge && beside.parked) {
      merge = std::move(beside.parked);
      beside.parked.reset();
    }
  }
  if (!merge) return std::nullopt;
  taken_slot_ = merge->record.result_slot;
  taken_file_ = merge->file;
  return std::move(merge->record);
}

GraphResult<bool> Level0MergeBeside::settle(GraphResult<CommitSummary> published) {
  taken_slot_.reset();
  GraphResult<bool> outcome = merge_outcome(std::move(published), taken_file_);
  group_.end_merge();
  return outcome;
}

GraphResult<bool> Level0MergeBeside::finish() {
  if (!handed_over_) {
    // The commit failed before its hand-over: a merge it would have queued
    // is published on its own.
    std::optional<PendingCommit> record = take();
    if (record) return settle(group_.commit(store_, std::move(*record), engine_));
  }
  if (taken_slot_) return settle(group_.await(store_, taken_slot_, engine_));
  if (failure_) {
    GraphError failure = std::move(*failure_);
    failure_.reset();
    return common::fail(std::move(failure));
  }
  return false;
}

}  // namespace quor::storage
