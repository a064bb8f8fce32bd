// VersionPins: the manifest versions that live read snapshots hold, with
// their counts.
//
// Shared between the manifest store and every snapshot; all operations take
// the object's own mutex (a short one: every read request pins and unpins),
// so snapshots pin and unpin without the engine mutex.
// Pruning and garbage collection keep what the pinned versions need.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "common/short_mutex.h"

namespace quor::storage {

class VersionPins {
 public:
  // Adds one pin to version (creating its entry with count 1).
  void pin(uint64_t version);
  // Removes one pin; the entry goes away when its count reaches 0. A version
  // without an entry is left alone.
  void unpin(uint64_t version);
  // The smallest pinned version, if any.
  std::optional<uint64_t> oldest() const;
  // The pin count of a version (0 when it is not pinned).
  uint64_t count(uint64_t version) const;

 private:
  mutable common::ShortMutex mu_;
  std::map<uint64_t, uint64_t> counts_;
};

}  // namespace quor::storage
