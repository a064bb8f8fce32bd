#include "database/database.h"

#include <mutex>
#include <utility>

namespace quor::graph {

Database::Database(std::string name, std::unique_ptr<GraphStore> store, DbLock lock, bool ephemeral,
                   std::optional<std::filesystem::path> owned_dir)
    : name_(std::move(name)),
      store_(std::move(store)),
      lock_(std::move(lock)),
      ephemeral_(ephemeral),
      owned_dir_(std::move(owned_dir)) {}

Database::~Database() {
  {
    std::unique_lock lock(holds_mu_);
    holds_cv_.wait(lock, [&] { return holds_ == 0; });
  }
  // The engine goes first: its files are closed before the directory lock
  // lets another process in.
  store_.reset();
}

std::unique_lock<std::shared_mutex> Database::lock_exclusive() {
  std::unique_lock lock(store_mu_);
  // Holds are taken under the shared lock only, so none starts now.
  std::unique_lock holds(holds_mu_);
  holds_cv_.wait(holds, [&] { return holds_ == 0; });
  return lock;
}

std::shared_ptr<void> Database::hold_for_background() {
  {
    std::lock_guard lock(holds_mu_);
    ++holds_;
  }
  // Notified under the mutex: a destructor waiting for the last hold cannot
  // go on before the releasing thread is done with the mutex.
  return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) {
    std::lock_guard lock(holds_mu_);
    --holds_;
    holds_cv_.notify_all();
  });
}

GraphResult<uint64_t> Database::node_count() const {
  std::shared_lock guard(store_mu_);
  return store_->node_count();
}

GraphResult<uint64_t> Database::edge_count() const {
  std::shared_lock guard(store_mu_);
  return store_->edge_count();
}

}  // namespace quor::graph
