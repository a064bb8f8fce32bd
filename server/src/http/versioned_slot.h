// VersionedSlot<T>: one cached value of the HTTP side together with the
// DataVersion of the default database it was computed from.
//
// get_or_make hands out the kept value while the caller's version equals the
// kept one and computes a new one otherwise, kept unless the slot holds a
// later version of the same database, so that the caches follow commits
// instead of serving what the database held at start. The
// slot's mutex is held while a value is computed: concurrent callers of one
// version wait and exactly one of them computes. Values are shared immutable
// objects, so handing one out costs no copy. A caller without a version (a
// store that has none) gets a fresh value that is not kept. A failed
// computation keeps nothing. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.h"
#include "http/read_view.h"

namespace quor::http {

template <class T>
class VersionedSlot {
 public:
  using Value = std::shared_ptr<const T>;

  // make() returns common::Result<T, E>.
  template <class Make>
  auto get_or_make(const std::optional<DataVersion>& version, Make&& make)
      -> common::Result<Value, typename decltype(make())::error_type> {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version && value_ && version_ == version) return value_;
    auto made = make();
    if (!made.ok()) return common::fail(std::move(made).error());
    Value value = std::make_shared<const T>(std::move(made).value());
    // A caller that read an older version before a newer one was kept gets
    // its own value without dropping the newer one.
    if (version && !(version_ && version_->same_database(*version) &&
                     version_->manifest_version > version->manifest_version)) {
      value_ = value;
      version_ = version;
    }
    return value;
  }

  // The kept value when it was computed from `version`, else null.
  Value find(const std::optional<DataVersion>& version) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version && value_ && version_ == version) return value_;
    return nullptr;
  }

  // Lets go of the kept value unless it was computed from `version` or a
  // later version of the same database (of any kept value when there is
  // none): the caller read `version` before a concurrent build of a newer
  // one may have kept its value.
  void keep_only(const std::optional<DataVersion>& version) {
    Value dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (version && version_ &&
        (version_ == version || (version_->same_database(*version) &&
                                 version_->manifest_version >= version->manifest_version))) {
      return;
    }
    dropped = std::move(value_);
    version_.reset();
  }

  // Keeps value as computed from version (nothing without a version), unless
  // the kept one was computed from a later version of the same database: a
  // build that ends after a newer one's does not undo it.
  void store(const std::optional<DataVersion>& version, Value value) {
    if (!version) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (version_ && version_->same_database(*version) && version_->manifest_version > version->manifest_version) {
      return;
    }
    value_ = std::move(value);
    version_ = version;
  }

 private:
  mutable std::mutex mutex_;
  Value value_;
  std::optional<DataVersion> version_;
};

}  // namespace quor::http
