#include "plugin/bounded_tasks.h"

#include <chrono>

namespace tessary::plugin {

void BoundedTasks::run(const std::function<void()>& task) {
  std::future<void> oldest;
  {
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [](const std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (pending_.size() >= limit_) {
      oldest = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
  }
  // The tasks throw nothing, so neither does get().
  if (oldest.valid()) oldest.get();
  std::future<void> made;
  try {
    // A copy of the task goes with the thread: what it holds is let go as
    // the task itself lets it go.
    made = std::async(std::launch::async, task);
  } catch (...) {
    // No thread to be had (std::system_error): run here.
    task();
    return;
  }
  std::lock_guard lock(mu_);
  try {
    pending_.push_back(std::move(made));
  } catch (...) {
    // Not kept (no memory): `made` waits for its task as it goes.
  }
}

void BoundedTasks::wait() {
  std::lock_guard waiting(wait_mu_);
  std::vector<std::future<void>> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(pending_);
  }
  for (std::future<void>& f : pending) f.get();
}

}  // namespace tessary::plugin
