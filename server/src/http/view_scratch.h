// ViewScratch: the large working tables of one graph-stream or edge-stream
// build (the node list, the id maps, the per-node columns, the container
// keys), and ScratchPool, which keeps them between builds.
//
// A build made these tables anew and freed them at its end, and the heap
// trim after each build handed their pages back, so the server's resident
// memory rose and fell by the size of a build with every request. Kept in a
// pool with one set per concurrent build (the bound on view builds), the
// tables of each build are written over those of the one before, and the
// resident memory holds the kept sets instead of moving with each request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "http/container_hierarchy.h"
#include "http/node_index.h"
#include "http/piece_writer.h"

namespace quor::http {

// Parent of a node along CONTAINS edges.
using ParentOf = FlatIdMap<u128>;

// The tables of one build; the build that holds them (through a lease)
// overwrites every one it uses, so what an earlier build left in them is
// never read. Not thread-safe: one build at a time.
struct ViewScratch {
  NodeIndex index;
  std::vector<NodePlace> places;
  IndexOf index_of;
  IndexOf placed_ids;
  ParentOf parents;
  std::vector<uint32_t> file_at;
  std::vector<uint32_t> dir_at;
  std::vector<uint32_t> degree;
  std::vector<uint32_t> depth_of;
  std::vector<uint32_t> in_buckets;
  std::vector<uint8_t> marks;
  container_hierarchy::ContainerHierarchy hierarchy;
  // Where the build takes the blocks of its body's pieces from, and where
  // the pieces go back once sent (none: blocks of their own). Outlives the
  // lease.
  PiecePool* pieces = nullptr;

  // The bytes the tables hold (their room, with the texts kept beyond the
  // strings' inline room; the container maps, made anew by each build, are
  // not counted).
  size_t kept_bytes() const;
};

// Sets of tables for at most `slots` builds at once, each kept only while it
// holds at most `most_kept_bytes` (a build larger than that frees its tables
// at its end), and every set handed out with `pieces` (which may be null) as
// its blocks' pool. Thread-safe.
class ScratchPool {
 public:
  ScratchPool(size_t slots, size_t most_kept_bytes, std::shared_ptr<PiecePool> pieces = nullptr);
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // One set for the holder alone, given back to the pool when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    ViewScratch& scratch() { return *scratch_; }

   private:
    friend class ScratchPool;
    Lease(ScratchPool* pool, std::unique_ptr<ViewScratch> scratch) : pool_(pool), scratch_(std::move(scratch)) {}
    ScratchPool* pool_;  // null for a set that is not kept
    std::unique_ptr<ViewScratch> scratch_;
  };

  // A set no other lease holds: a kept one when any is free, else a new one,
  // kept at its end while fewer than `slots` are kept, else dropped then
  // (a caller beyond the bound on builds still gets tables of its own).
  Lease take();

  // The sets kept and not leased, and the bytes they hold (for tests and
  // reports).
  size_t idle_sets() const;
  size_t idle_bytes() const;

 private:
  void give_back(std::unique_ptr<ViewScratch> scratch);

  const size_t slots_;
  const size_t most_kept_bytes_;
  const std::shared_ptr<PiecePool> pieces_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ViewScratch>> idle_;
  size_t kept_ = 0;  // sets of the pool, leased or idle
};

}  // namespace quor::http
