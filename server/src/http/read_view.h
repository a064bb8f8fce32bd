// ReadView: one consistent read of the default database for an HTTP request,
// and DataVersion, the published state of the database that the read shows.
//
// For a disk-backed engine the view holds a pinned snapshot (SnapshotStore)
// and no lock: the database's lock is taken only while the snapshot is
// captured, so commits and other writers never wait for an HTTP build. For
// any other store (an in-memory engine) the view keeps the database's lock
// in shared mode for as long as it lives; callers drop the view as soon as
// they have read what they need.
//
// DataVersion tells whether two reads saw the same data: the same database
// object, the same published manifest version and the same tombstone view.
// The HTTP side's caches keep the version their value was computed from and
// recompute when the current one differs, so that a commit shows without a
// restart. A view of a store that has no versions (not an engine) has none,
// and callers do not cache what they read through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/result.h"
#include "database/database.h"
#include "database/database_manager.h"
#include "graph/engine_v2.h"
#include "graph/graph_store.h"
#include "storage_v2/manifest/manifest_tombstones.h"

namespace quor::http {

// The identities are weak references: a cached version never keeps an old
// database (with its directory lock) or tombstone set alive, while the
// control blocks they keep cannot be reused for a newer object.
struct DataVersion {
  std::weak_ptr<const graph::Database> database;
  uint64_t manifest_version = 0;
  std::weak_ptr<const storage::TombstoneView> tombstones;

  bool operator==(const DataVersion& other) const;
  // Whether both are versions of the same database object.
  bool same_database(const DataVersion& other) const;
};

class ReadView {
 public:
  // A view of db (never null).
  static ReadView open(std::shared_ptr<graph::Database> db);

  ReadView(ReadView&&) = default;
  ReadView& operator=(ReadView&&) = default;

  const graph::GraphStore& store() const { return *store_; }
  const std::optional<DataVersion>& version() const { return version_; }

  // The node-type counts and node and edge totals of the snapshot, from the
  // engine's counts, which a commit carries forward from the version before
  // it instead of recounting the store; none for a view without a snapshot
  // (or an engine that no longer serves the database).
  std::optional<graph::DeriveView> counts() const;

  // The version the database publishes now (a view opened now would show
  // it): once a commit has published a newer one than this view's, what was
  // made of this view's version serves no later request. None for a view
  // without a version. A view holding the database's lock has its own
  // version: nothing publishes while the lock is held shared.
  std::optional<DataVersion> published_version() const;

 private:
  ReadView() = default;

  std::shared_ptr<graph::Database> db_;
  std::unique_ptr<graph::GraphStore> snapshot_;  // set for a disk-backed engine
  std::shared_lock<std::shared_mutex> lock_;     // held otherwise
  const graph::GraphStore* store_ = nullptr;
  std::optional<DataVersion> version_;
};

// The database "default" of the manager (waiting while it is being opened),
// or the text
// "default database unavailable: {}" with the lookup's message.
common::Result<std::shared_ptr<graph::Database>, std::string> default_database(
    const graph::DatabaseManager& manager);

// A view of the default database, or the lookup's error text as above.
common::Result<ReadView, std::string> open_default_view(const graph::DatabaseManager& manager);

}  // namespace quor::http
