// ManifestStore: the versioned state of one database.
//
// It owns the current Manifest, the ManifestIndex and the database's manifest
// area ("manifests", "current.json", "manifest_index.json", "gc"), publishes
// each new version atomically, and holds the segment-id counter and the
// switches that flush, compaction, ingest and the group commit share. A store
// is either on disk (root set) or in memory (an ephemeral database, no file).
//
// Thread-safety: every operation runs with exclusive access to the store (the
// engine's state mutex); only next_segment_id and skip_sync (atomic),
// tombstones (immutable, shared), pins (own mutex) and published() may be
// touched from elsewhere.
//
// Commits change the in-memory state only once every file of the new version,
// "current.json" last, has been written (and synced unless skip_sync) and
// renamed into place: a commit that fails before that leaves the store as it
// was, so no later version is ever published on top of a version whose files
// are missing; the new version's own file is removed again. A failure after
// the rename (the directory sync, pruning) is returned with the version
// committed in memory and on disk alike. I/O failures are Io errors, record
// syntax errors Json, version and chain mismatches InvalidFormat.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/short_mutex.h"
#include "error/graph_error.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_index.h"
#include "storage_v2/manifest/manifest_tombstones.h"
#include "storage_v2/segment/types.h"
#include "storage_v2/manifest/version_pins.h"

namespace quor::storage {

struct ManifestStore {
  static constexpr uint64_t kCheckpointInterval = 32;

  Manifest manifest;              // the current version
  ManifestIndex manifest_index;
  std::optional<std::filesystem::path> root;  // absent: in-memory store
  std::shared_ptr<const TombstoneView> tombstones = TombstoneView::empty();
  std::shared_ptr<VersionPins> pins = std::make_shared<VersionPins>();
  std::atomic<uint64_t> next_segment_id{1};  // taken by fetch_add(1) per segment file
  uint64_t checkpoint_interval = kCheckpointInterval;
  std::atomic<bool> skip_sync{false};  // set during a bulk load: writers skip fsync

  // What a reader's snapshot starts from: the current version with its four
  // segment lists, its tombstone view and the pin table. Replaced whole, by
  // publish(), each time the current version or its tombstone view changes
  // (every commit, flush and compaction, and the tombstone changes of node
  // and edge writes), and read by published() without the engine mutex, so
  // that readers never wait for a writer that holds the mutex through its
  // file work.
  struct Published {
    uint64_t version = 0;
    SegmentList node_segments;
    SegmentList edge_segments;
    SegmentList l1_node_segments;
    SegmentList l1_edge_segments;
    std::shared_ptr<const TombstoneView> tombstones;
    std::shared_ptr<VersionPins> pins;
  };
  std::shared_ptr<const Published> published() const {
    std::lock_guard lock(published_mu_);
    return published_;
  }
  // Makes the current manifest and tombstone view what published() returns.
  void publish();

  ManifestStore();  // an empty version 0, published
  ManifestStore(ManifestStore&& other) noexcept;
  ManifestStore& operator=(ManifestStore&& other) noexcept;

  // ---- construction

  // A new on-disk store in root (which may exist): refuses a root holding
  // "current.json" (InvalidFormat "Database already exists at path"), creates
  // "manifests", "segments" and "gc", and writes version 1, the index and the
  // pointer, each synced.
  static GraphResult<ManifestStore> create(const std::filesystem::path& root);

  // A new in-memory store at version 1. Writes nothing.
  static ManifestStore new_in_memory();

  // A store over state read from an existing root (the engine's open): the
  // tombstone view is built from manifest, pins are empty, next_segment_id is
  // seeded with seed_next_segment_id (so a new segment never reuses the id of
  // a file that exists or that a retained version lists).
  static GraphResult<ManifestStore> from_state(const std::filesystem::path& root, Manifest manifest,
                                               ManifestIndex index);

  // ---- commits

  // Publishes a full manifest as the next version. In memory: always
  // succeeds, no version check. On disk: InvalidFormat "Cannot commit version
  // {} (current: {})" unless it is current + 1; writes V.json, syncs
  // "manifests", writes the index and "current.json"; prunes at multiples of
  // 10 (a pruning error is returned although the version is committed).
  GraphStatus commit_manifest(Manifest m);

  // Publishes an edit as the next version: checks version and parent, stamps
  // "created_at", applies it to a copy of the current manifest, writes a full
  // manifest at version 1 and multiples of checkpoint_interval (with the
  // caller's complete tombstone lists) and an edit file otherwise, syncs
  // "manifests", writes the index and "current.json", then adopts the new
  // state and prunes at multiples of 10. Both lists are read only at
  // checkpoint versions. With publish_now false the new state is not yet
  // what published() returns: the caller publishes it once it has attached
  // what readers of the version need. `beside`, when given, runs while the
  // version's files are written, and "current.json" names the version only
  // once it has succeeded (its failure fails the commit as a write's would):
  // for work the version depends on, such as the syncs of the segment files
  // it names. `adopted`, when given, runs once the store has adopted the
  // version (and only then), beside the sync of the root directory that makes
  // "current.json" durable; commit_edit returns once both have ended, so a
  // caller that publishes after it publishes a durable version: for the
  // in-memory work a version's readers need (publish_now false).
  GraphStatus commit_edit(ManifestEdit edit, const std::vector<u128>& all_tombstoned_node_ids,
                          const std::vector<EdgeKey>& all_tombstoned_edge_keys, bool publish_now = true,
                          const std::function<GraphStatus()>& beside = {},
                          const std::function<void()>& adopted = {});

  // Replaces tombstones with a view built from the current manifest.
  void refresh_tombstones();

  // ---- state files

  static std::filesystem::path manifest_path(const std::filesystem::path& dir, uint64_t version);
  static std::filesystem::path edit_path(const std::filesystem::path& dir, uint64_t version);
  static GraphStatus write_manifest(const std::filesystem::path& path, const Manifest& manifest,
                                    bool skip_sync);
  static GraphStatus write_edit(const std::filesystem::path& path, const ManifestEdit& edit,
                                bool skip_sync);
  static GraphStatus write_index(const std::filesystem::path& path, const ManifestIndex& index,
                                 bool skip_sync);
  // Writes "current.json" in dir and, unless skip_sync, syncs dir itself.
  static GraphStatus write_current(const std::filesystem::path& dir, uint64_t version, bool skip_sync);

  // ---- replay

  // The manifest of a version: on disk always rebuilt from the files; in
  // memory a copy of the current manifest, or InvalidFormat "Ephemeral
  // database has no version {}" for any other version.
  GraphResult<Manifest> load_manifest(uint64_t version) const;
  // Rebuilds a version from its checkpoint and the edit files above it.
  static GraphResult<Manifest> materialize_version(const std::filesystem::path& root, uint64_t version);
  // The newest full manifest at or below version; InvalidFormat "no
  // checkpoint manifest at or below version {}" when there is none.
  static GraphResult<uint64_t> find_checkpoint(const std::filesystem::path& root, uint64_t version);

  // ---- pruning and garbage collection (no-ops in memory)

  // Drops all but the keep newest full-manifest versions (at least one; only
  // those below the pin boundary when a version is pinned), deletes their
  // files, sweeps edit files below the oldest kept version, rebuilds
  // referenced_segments from every retained version and the current one,
  // rewrites the index. Commits and the compact command keep three; the end
  // of a bulk load keeps what it published alone (see GraphEngineV2).
  GraphStatus prune_versions(size_t keep = kKeptVersions);
  static constexpr size_t kKeptVersions = 3;
  // Deletes the temporaries of version files in "manifests" (the recycled
  // files that later version writes would reuse). Only while no version is
  // being written; failures are passed over.
  void remove_temporaries() const;
  // Moves segment files that neither the current version, nor any retained or
  // pinned version, nor referenced_segments names into "gc". Returns the
  // moved files' new paths.
  GraphResult<std::vector<std::filesystem::path>> collect_garbage();
  // Deletes the ".seg" files in "gc" and its sub-directories.
  GraphStatus purge_gc();
  // purge_gc of the store at root, for a caller that runs it apart from the
  // store (it reads nothing else of it).
  static GraphStatus purge_gc_at(const std::filesystem::path& root);
  std::optional<uint64_t> oldest_pinned_version() const { return pins->oldest(); }

  // The segment ids of every version from `from` up to the current one,
  // edit versions included, plus the current manifest's. The versions this
  // store committed itself are answered from memory (departed_); older ones
  // are read from their files, and those that cannot be loaded are passed
  // over.
  std::set<uint64_t> retained_segment_ids(uint64_t from) const;

 private:
  // A mutex rather than std::atomic<std::shared_ptr>, whose lock spins
  // without bound: a reader would spin for as long as a publisher that holds
  // it is kept off the processor, and the group commit publishes from
  // background threads that the scheduler lets readers preempt. A waiter on
  // this one spins only about as long as the section takes and then sleeps,
  // which hands the processor to the publisher.
  mutable common::ShortMutex published_mu_;
  std::shared_ptr<const Published> published_;

  // A segment id that some version listed and the current one no longer
  // does, with the last version that listed it.
  struct Departed {
    uint64_t segment_id = 0;
    uint64_t last_version = 0;
  };
  // The segments that left the current version since remembered_from_, in
  // the order they left (so by last_version): with the current manifest they
  // give the segments of every version from remembered_from_ on without
  // reading a version file. Entries below the oldest version that pruning
  // keeps or a pin holds go at each pruning, so the list holds no more than
  // the segments those versions name. Kept for on-disk stores only.
  std::vector<Departed> departed_;
  uint64_t remembered_from_ = 0;  // 0: no version is remembered

  // Records in departed_ what leaves the current version for `next`.
  void remember_departures(const Manifest& next);
  // Forgets departures that no version from `oldest` on lists.
  void forget_departures_below(uint64_t oldest);

  bool is_checkpoint(uint64_t version) const;
  // Removes files of an uncommitted earlier attempt at version (on disk).
  GraphStatus remove_stale_version_files(uint64_t version) const;
  // Makes a written version the current state: index, manifest, tombstones.
  void adopt(Manifest next, ManifestIndex next_index, bool publish_now = true);
  GraphStatus publish_version(const std::filesystem::path& version_file,
                              const std::function<std::string()>& version_text, bool in_place,
                              const ManifestIndex& next_index, uint64_t version,
                              const std::function<GraphStatus()>& beside = {}) const;
  // The sync of the root directory (with `adopted` run beside it), then the
  // pruning of every tenth version.
  GraphStatus after_commit(uint64_t version, const std::function<void()>& adopted = {});
};

// The segment id a file name names: "seg_" + decimal id + "_" + anything
// (seg_000042_nodes.seg names 42); nothing for other names.
std::optional<uint64_t> parse_segment_file_name(std::string_view name);

// One more than the largest segment id that the index references, that the
// manifest lists, or that a file in "segments", "gc" or one of their
// sub-directories is named after (1 when there is none). Io when an existing
// directory cannot be listed.
GraphResult<uint64_t> seed_next_segment_id(const std::filesystem::path& root, const Manifest& manifest,
                                           const ManifestIndex& index);

}  // namespace quor::storage
