#include "runtime/growing_body.h"

namespace quor::runtime {

void GrowingBody::append(std::string piece) {
  if (piece.empty()) return;
  append(std::make_shared<const std::string>(std::move(piece)));
}

void GrowingBody::append(std::shared_ptr<const std::string> piece) {
  if (!piece || piece->empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (end_ != State::Waiting) return;
  bytes_ += piece->size();
  pieces_.push_back(std::move(piece));
  // Under the lock, so that the derived bodies get the pieces in order.
  for (auto it = taps_.begin(); it != taps_.end();) it = feed(*it, *pieces_.back(), false) ? it + 1 : taps_.erase(it);
  // A derived body is the one reader: what it was fed is its own now.
  if (readers_ == Readers::One && !taps_.empty()) {
    pieces_.back().reset();
    taken_ = pieces_.size();
  }
  wake(lock);
}

void GrowingBody::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (end_ == State::Waiting) {
    end_ = State::Done;
    for (Tap& tap : taps_)
      if (feed(tap, {}, true)) tap.body->finish();
  }
  taps_.clear();
  wake(lock);
}

void GrowingBody::fail() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (end_ == State::Waiting) end_ = State::Failed;
  for (Tap& tap : taps_) tap.body->fail();
  taps_.clear();
  wake(lock);
}

bool GrowingBody::feed(Tap& tap, std::string_view piece, bool last) {
  auto out = tap.transform(piece, last);
  if (!out) {
    tap.body->fail();
    return false;
  }
  tap.body->append(std::move(*out));
  return true;
}

std::shared_ptr<GrowingBody> GrowingBody::derive(Transform transform) {
  // A derived body of one reader's body has that one reader too: it is made
  // for the same reply, so it lets go of each piece its reader has taken.
  Tap tap{std::make_shared<GrowingBody>(readers_), std::move(transform)};
  std::lock_guard<std::mutex> lock(mutex_);
  if (end_ == State::Failed) {
    tap.body->fail();
    return tap.body;
  }
  if (readers_ == Readers::One && taken_ > 0) {
    tap.body->fail();
    return tap.body;
  }
  for (auto& piece : pieces_) {
    if (!feed(tap, *piece, false)) {
      // Some pieces were let go already: the rest go too, and a later read
      // of this body answers Failed instead of handing out a null piece.
      if (readers_ == Readers::One) {
        for (auto& rest : pieces_) rest.reset();
        taken_ = pieces_.size();
      }
      return tap.body;
    }
    if (readers_ == Readers::One) piece.reset();
  }
  if (readers_ == Readers::One) taken_ = pieces_.size();
  if (end_ == State::Done) {
    if (feed(tap, {}, true)) tap.body->finish();
    return tap.body;
  }
  taps_.push_back(tap);
  return tap.body;
}

GrowingBody::Read GrowingBody::read(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (end_ == State::Failed) return Read{State::Failed, nullptr};
  if (readers_ == Readers::One && index < pieces_.size()) {
    if (index < taken_) return Read{State::Failed, nullptr};
    // Pieces skipped by the reader go with the one it takes.
    for (size_t i = taken_; i < index; ++i) pieces_[i].reset();
    taken_ = index + 1;
    return Read{State::Piece, std::move(pieces_[index])};
  }
  if (index < pieces_.size()) return Read{State::Piece, pieces_[index]};
  return Read{end_ == State::Done ? State::Done : State::Waiting, nullptr};
}

void GrowingBody::when_ready(size_t index, std::function<void()> ready) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_ == State::Waiting && index >= pieces_.size()) {
      waiters_.emplace_back(index, std::move(ready));
      return;
    }
  }
  ready();
}

std::optional<std::vector<std::shared_ptr<const std::string>>> GrowingBody::whole() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (end_ != State::Done || taken_ > 0) return std::nullopt;
  return pieces_;
}

size_t GrowingBody::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

// The callbacks run without the lock: they may read the body again.
void GrowingBody::wake(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> due;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (end_ != State::Waiting || it->first < pieces_.size()) {
      due.push_back(std::move(it->second));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (auto& ready : due) ready();
}

}  // namespace quor::runtime
