// SegmentFilePool: segment files that no version names any more, kept to be
// written over by new segments instead of being deleted.
//
// Creating a file allocates an inode, and on a file system that skips the
// inodes freed in the last minutes while it allocates (ext4 without a
// journal) that costs a scan of every recently freed inode, with the
// processor held, at each creation. A commit creates a file per segment, so
// the store keeps the files that level-0 merges replaced once nothing can
// read them, and a new segment takes one of them over: renamed to the new
// segment's name and written from its start, then cut to its length. The
// file keeps its inode and its blocks.
//
// When a file may be taken over: a merge published at version V retires its
// inputs, which only versions below V list. They ripen once no version below
// V is retained (the manifest index keeps no such version, so neither a
// reader nor a recovery can load one) and none is pinned by a snapshot;
// advance() says how far that holds. feed() then moves ripe files into the
// pool under names that no reader opens ("pool_<n>.free" beside the segment
// files of the same directory), leaving out any file that this process still
// has mapped (a handle that outlived its version). A file that a crash
// leaves in the pool names no segment; open() adopts the pool files it finds.
//
// Thread-safety: every member takes the pool's own mutex for its bookkeeping
// only; file work (renames, the mapping check) happens outside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "error/graph_error.h"

namespace quor::storage {

// A file opened for writing a segment from its start. reused: it is a pooled
// file taken over, whose old bytes past what is written must be cut off.
struct SegmentFileHandle {
  int fd = -1;
  bool reused = false;
};

class SegmentFilePool {
 public:
  // Pooled files kept per directory; ripe files beyond it wait where they
  // are until the pool has room (or the garbage collection takes them). Files
  // ripen in bursts, when pruning drops a checkpoint's versions, and the pool
  // carries the commits until the next burst.
  static constexpr size_t kMaxPerDirectory = 512;
  // And their bytes: pooled files stay on disk until taken over. A ripe file
  // longer than this on its own is left to the garbage collection.
  static constexpr uint64_t kMaxBytesPerDirectory = uint64_t{64} << 20;
  // Ripe files gathered before a feed is worth its mapping check.
  static constexpr size_t kFeedBatch = 8;

  SegmentFilePool() = default;
  SegmentFilePool(const SegmentFilePool&) = delete;
  SegmentFilePool& operator=(const SegmentFilePool&) = delete;

  // Opens target (which must not exist) for writing about `size` bytes: a
  // pooled file of its directory renamed to it, else a new file (0644 before
  // the umask). Of the pooled files, the largest that is not longer than
  // size is taken, else the shortest: cutting off what a longer file holds
  // past the new end frees its blocks, which costs a discard each where the
  // file system issues them. A pooled file that cannot be renamed or opened
  // is passed over (and dropped from the pool). Errors: Io when no file
  // could be had.
  GraphResult<SegmentFileHandle> open_for_writing(const std::filesystem::path& target, uint64_t size);

  // Notes the files of segments that versions from `version` on no longer
  // list (the inputs of a level-0 merge published at version), as they are
  // now: a file that is later found under its name with another inode is
  // not the one retired and is left alone. Files already gone are skipped.
  void retire(uint64_t version, const std::vector<std::pair<uint64_t, std::filesystem::path>>& files);

  // No version below oldest_needed can be read or recovered any more: files
  // retired at or below it are ripe. Never moves back.
  void advance(uint64_t oldest_needed);

  // Whether enough ripe files wait for a feed, the directory of the first
  // has room and no feed is running; claims the feed when so (the caller
  // then runs feed()).
  bool claim_feed();

  // Moves ripe files into the pool: forget drops their segments' cache
  // entries first (so the cache keeps none of them mapped), then each file
  // that no mapping of this process still shows is renamed to a pool name of
  // its directory (up to kMaxPerDirectory and kMaxBytesPerDirectory there).
  // Mapped files, and files of a full directory, wait for a later feed;
  // files already gone, or too long for any pool, are forgotten. Returns the number pooled.
  // Ends a claimed feed.
  using ForgetSegments = std::function<void(std::span<const uint64_t>)>;
  size_t feed(const ForgetSegments& forget);

  // Waits until no claimed feed is running.
  void wait_for_feed();

  // Ends the pool's use before its store's files are removed or replaced:
  // waits for a running feed, and later feeds move nothing.
  void close();

  // Takes into the pool the pool files found in dirs (left by an earlier
  // run), removing those past the limits. Call before any other use.
  GraphStatus adopt(const std::vector<std::filesystem::path>& dirs);

  size_t pooled_count() const;
  size_t retired_count() const;

  // Whether name is a pool file's ("pool_<n>.free").
  static bool is_pool_file_name(std::string_view name);

 private:
  struct Retired {
    uint64_t version = 0;
    uint64_t segment_id = 0;
    std::filesystem::path path;
    uint64_t device = 0;
    uint64_t inode = 0;
  };

  std::filesystem::path next_pool_path(const std::filesystem::path& dir);

  mutable std::mutex mu_;
  std::deque<Retired> retired_;  // in version order
  uint64_t oldest_needed_ = 0;
  bool feeding_ = false;
  bool closed_ = false;
  std::condition_variable fed_;
  uint64_t next_name_ = 0;
  struct Directory {
    std::multimap<uint64_t, std::filesystem::path> files;  // by length
    uint64_t bytes = 0;
    bool has_room_for(uint64_t size) const {
      return files.size() < kMaxPerDirectory && bytes + size <= kMaxBytesPerDirectory;
    }
  };
  std::map<std::filesystem::path, Directory> pooled_;
};

}  // namespace quor::storage
