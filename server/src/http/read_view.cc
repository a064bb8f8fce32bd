#include "http/read_view.h"

#include <fmt/format.h>

#include "graph/engine_v2.h"
#include "http/snapshot_store.h"
#include "sched/background_work.h"

namespace quor::http {

namespace {

template <class T>
bool same_owner(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

bool DataVersion::operator==(const DataVersion& other) const {
  return manifest_version == other.manifest_version && same_owner(database, other.database) &&
         same_owner(tombstones, other.tombstones);
}

bool DataVersion::same_database(const DataVersion& other) const { return same_owner(database, other.database); }

ReadView ReadView::open(std::shared_ptr<graph::Database> db) {
  sched::note_foreground_request();
  ReadView view;
  std::shared_lock<std::shared_mutex> lock(db->store_lock());
  const graph::GraphStore& live = db->store();
  if (const graph::GraphEngineV2* engine = live.as_any()) {
    if (engine->db_dir()) {
      auto snapshot = SnapshotStore::capture(*engine);
      view.version_ = DataVersion{db, snapshot->snapshot().version(), snapshot->snapshot().tombstones()};
      view.store_ = snapshot.get();
      view.snapshot_ = std::move(snapshot);
      view.db_ = std::move(db);
      return view;
    }
    const graph::SnapshotGuard probe = engine->snapshot();
    view.version_ = DataVersion{db, probe.version(), probe.tombstones()};
  }
  view.store_ = &live;
  view.lock_ = std::move(lock);
  view.db_ = std::move(db);
  return view;
}

std::optional<graph::DeriveView> ReadView::counts() const {
  const auto* snapshot = dynamic_cast<const SnapshotStore*>(snapshot_.get());
  if (!snapshot) return std::nullopt;
  std::shared_lock<std::shared_mutex> lock(db_->store_lock());
  const graph::GraphEngineV2* engine = db_->store().as_any();
  if (!engine) return std::nullopt;
  auto view = engine->derive_view(snapshot->snapshot());
  if (!view.ok()) return std::nullopt;
  return std::move(view).value();
}

std::optional<DataVersion> ReadView::published_version() const {
  if (!version_) return std::nullopt;
  // A view without a snapshot holds the database's lock shared for its
  // life, and taking it again on this thread could wait behind a writer
  // that waits for this view. Commits to such an engine (one without a
  // directory) publish under the lock held exclusively, so its published
  // version is the view's.
  if (lock_.owns_lock()) return version_;
  std::shared_lock<std::shared_mutex> lock(db_->store_lock());
  const graph::GraphEngineV2* engine = db_->store().as_any();
  if (!engine) return std::nullopt;
  const graph::SnapshotGuard published = engine->snapshot();
  return DataVersion{db_, published.version(), published.tombstones()};
}

common::Result<std::shared_ptr<graph::Database>, std::string> default_database(
    const graph::DatabaseManager& manager) {
  // The HTTP port opens before the default database has finished opening:
  // a request that comes meanwhile waits for the open instead of failing.
  auto db = manager.get_or_wait(graph::kDefaultDatabase);
  if (!db.ok()) return common::fail(fmt::format("default database unavailable: {}", db.error().message()));
  return std::move(db).value();
}

common::Result<ReadView, std::string> open_default_view(const graph::DatabaseManager& manager) {
  TRY_ASSIGN(auto db, default_database(manager));
  return ReadView::open(std::move(db));
}

}  // namespace quor::http
