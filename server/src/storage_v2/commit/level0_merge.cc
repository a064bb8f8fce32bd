#include "storage_v2/commit/level0_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "log/log.h"
#include "storage_v2/compaction/compaction_merge.h"
#include "storage_v2/manifest/manifest_files.h"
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

// The run of one kind of one shard (descriptors newest first), or nothing.
std::vector<const SegmentDescriptor*> pick_run(const std::vector<const SegmentDescriptor*>& newest_first,
                                               const Level0MergePolicy& policy) {
  std::vector<const SegmentDescriptor*> run;
  if (newest_first.size() < policy.trigger || newest_first.size() < 2) return run;
  uint64_t taken = 0;
  for (const SegmentDescriptor* d : newest_first) {
    if (d->record_count > policy.small_records || (!run.empty() && d->record_count > taken)) break;
    run.push_back(d);
    taken += d->record_count;
  }
  if (run.size() >= 2) return run;
  // Small segments that grow older ever larger never form a run: past twice
  // the trigger the newest two are merged regardless.
  if (newest_first.size() < 2 * policy.trigger) return {};
  const auto small = [&](size_t k) { return newest_first[k]->record_count <= policy.small_records; };
  if (!small(0) || !small(1)) return {};
  return {newest_first[0], newest_first[1]};
}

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
      std::vector<const SegmentDescriptor*> run = pick_run(segments, policy);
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
GraphResult<std::shared_ptr<const Segment>> write_merged(const fs::path& path, const std::vector<uint8_t>& image,
                                                         std::shared_ptr<StartedJob>& sync) {
  TRY(write_whole_file(path, std::string_view(reinterpret_cast<const char*>(image.data()), image.size())));
  sync = StartedJob::start([path] { return fsync_all({path}, {path.parent_path()}); });
  TRY_ASSIGN(Segment segment, Segment::open(path));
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
      auto written = write_merged<typename decltype(kind)::type>(path, output->image, record.segment_sync);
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

Level0MergeBeside::Level0MergeBeside(MultiShardStore& store, GroupCommit& group, EngineState engine,
                                     const Level0MergePolicy& policy)
    : store_(store), group_(group), engine_(engine) {
  if (!group_.try_begin_merge()) return;
  running_ = true;
  job_ = StartedJob::start([this, policy]() -> GraphStatus {
    prepared_ = prepare_level0_merge(store_, engine_, policy);
    return {};
  });
}

Level0MergeBeside::~Level0MergeBeside() {
  if (job_) (void)job_->wait();
  if (running_) group_.end_merge();
}

std::optional<PendingCommit> Level0MergeBeside::take() {
  if (!job_ || taken_slot_) return std::nullopt;
  (void)job_->wait();
  if (!prepared_.ok() || !prepared_.value()) return std::nullopt;
  PreparedLevel0Merge merge = std::move(*prepared_.value());
  prepared_ = std::optional<PreparedLevel0Merge>{};
  taken_slot_ = merge.record.result_slot;
  taken_file_ = merge.file;
  return std::move(merge.record);
}

GraphResult<bool> Level0MergeBeside::finish() {
  if (!job_) return false;
  (void)job_->wait();
  if (!taken_slot_) {
    if (!prepared_.ok()) return common::fail(prepared_.error());
    if (!prepared_.value()) return false;
    PreparedLevel0Merge merge = std::move(*prepared_.value());
    prepared_ = std::optional<PreparedLevel0Merge>{};
    return publish_level0_merge(store_, group_, engine_, std::move(merge));
  }
  GraphResult<CommitSummary> published = group_.await(store_, taken_slot_, engine_);
  taken_slot_.reset();
  return merge_outcome(std::move(published), taken_file_);
}

}  // namespace quor::storage
