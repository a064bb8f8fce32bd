// SegmentLineage: which level-0 segments the published merges replaced.
//
// A level-0 merge (level0_merge.h) replaces level-0 segments of one kind of
// one shard by one merged segment, or by none when every record of its
// inputs is superseded elsewhere, and readers see the same records before
// and after it. The group commit notes each merge it publishes here, so that
// work carried from one version to a later one (the statistics carry) can
// tell a merge's segments from a commit's: the records of a merge's inputs
// and of its merged segment change no key's state.
//
// The newest kKept merges are kept; a merge that is no longer noted is
// treated by the readers of this record as a change of its segments' records,
// which is always right and only slower. Segment ids never repeat in a store
// on disk, so an entry never describes another segment.
//
// Thread-safety: note and merges may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "storage_v2/segment/types.h"

namespace quor::storage {

class SegmentLineage {
 public:
  static constexpr size_t kKept = 1024;

  struct Merge {
    SegmentType kind = SegmentType::Nodes;
    uint64_t merged = 0;           // the merged segment's id (allocated even when none was written)
    bool written = false;          // whether the merged segment exists
    std::vector<uint64_t> inputs;  // the ids of the segments it replaced
  };
  using Merges = std::deque<Merge>;

  void note(Merge merge) {
    std::lock_guard lock(mu_);
    // Copied on write: a reader keeps the list it took while merges go on.
    auto next = std::make_shared<Merges>(*merges_);
    next->push_back(std::move(merge));
    while (next->size() > kKept) next->pop_front();
    merges_ = std::move(next);
  }

  // The merges noted so far, oldest first; never null.
  std::shared_ptr<const Merges> merges() const {
    std::lock_guard lock(mu_);
    return merges_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Merges> merges_ = std::make_shared<const Merges>();
};

}  // namespace quor::storage
