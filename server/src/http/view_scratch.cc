/*
 * Measures the heap room of a build's tables and lends those tables out through leases. take hands
 * over an idle set or a new one, a lease returns a pooled set in its destructor, and give_back
 * swaps an oversized set for an empty one before it joins the idle list. The mutex guards idle_
 * and kept_; a pooled lease points back at its pool, so the pool must outlive it.
 */
#include "http/view_scratch.h"

#include <string>
#include <utility>

namespace quor::http {
namespace {

// The bytes of a string's text kept outside the string object.
size_t text_bytes(const std::string& text) {
  // Text that fits the inline room counts as 0; otherwise one byte is added for the terminator, so
  // a capacity of 30 where the inline room is 15 counts as 31.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

template <class T>
size_t room(const std::vector<T>& items) {
  return items.capacity() * sizeof(T);
}

}  // namespace

size_t ViewScratch::kept_bytes() const {
  size_t bytes = room(index.records) + room(places) + index_of.table_bytes() + placed_ids.table_bytes() +
                 parents.table_bytes() + room(file_at) + room(dir_at) + room(degree) + room(depth_of) +
                 room(in_buckets) + room(marks) + room(hierarchy.node_keys);
  for (const IndexedNode& record : index.records)
    bytes += text_bytes(record.type) + text_bytes(record.file) + text_bytes(record.name);
  for (const std::vector<std::string>& keys : hierarchy.node_keys) {
    bytes += room(keys);
    for (const std::string& key : keys) bytes += text_bytes(key);
  }
  return bytes;
}

ScratchPool::ScratchPool(size_t slots, size_t most_kept_bytes, std::shared_ptr<PiecePool> pieces)
    : slots_(slots), most_kept_bytes_(most_kept_bytes), pieces_(std::move(pieces)) {}

ScratchPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), scratch_(std::move(other.scratch_)) {}

ScratchPool::Lease::~Lease() {
  if (pool_ && scratch_) pool_->give_back(std::move(scratch_));
}

ScratchPool::Lease ScratchPool::take() {
  std::unique_ptr<ViewScratch> scratch;
  bool kept = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      scratch = std::move(idle_.back());
      idle_.pop_back();
    } else if (kept_ < slots_) {
      // The slot is claimed under the lock although the tables are made after it, so concurrent
      // callers cannot pass the bound.
      ++kept_;
    } else {
      kept = false;
    }
  }
  if (!scratch) scratch = std::make_unique<ViewScratch>();
  scratch->pieces = pieces_.get();
  return Lease(kept ? this : nullptr, std::move(scratch));
}

// kept_ stays as it is, since even a replaced set still fills its slot.
void ScratchPool::give_back(std::unique_ptr<ViewScratch> scratch) {
  // Tables beyond the bound are freed here, outside the lock; the set comes
  // back empty.
  if (scratch->kept_bytes() > most_kept_bytes_) scratch = std::make_unique<ViewScratch>();
  scratch->pieces = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(scratch));
}

size_t ScratchPool::idle_sets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

size_t ScratchPool::idle_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t bytes = 0;
  for (const auto& scratch : idle_) bytes += scratch->kept_bytes();
  return bytes;
}

}  // namespace quor::http
