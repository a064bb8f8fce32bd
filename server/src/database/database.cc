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
  // The engine goes first: its files are closed before the directory lock
  // lets another process in.
  store_.reset();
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
