// TrackerState: the modification-time tracker of incremental runs, kept as
// "gen-tracker.json" in the project's ".tessary" directory.
//
// Keys are tracker keys (see tracker_key): the discovered path with bytes
// that are not UTF-8 replaced by U+FFFD, the form the file stores. Every
// lookup goes through the same conversion, so a non-UTF-8 name matches its
// own stored entry instead of looking new (and deleted) on every run.
//
// Single owner, no locking; all operations run on the pipeline's main task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace tessary::gc {

// A modification time: seconds and nanoseconds since the Unix epoch.
struct Mtime {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  bool operator==(const Mtime&) const = default;
  // Nanoseconds since the epoch; 0 for a time before it.
  uint64_t to_nanos() const;
  static Mtime from_nanos(uint64_t nanos);
};

// A failure of the tracker: fixed message naming the subject, and the
// system error as cause.
struct TrackerError {
  std::string message;
  std::optional<std::string> cause;

  std::string to_string() const { return cause ? message + ": " + *cause : message; }
};

// The key under which `path` is tracked: its text with ill-formed UTF-8
// replaced by U+FFFD.
std::string tracker_key(std::string_view path);

// `root`/.tessary/gen-tracker.json.
std::string tracker_path(const std::string& root);

// Reads the modification time of `path`, following links. Error:
// "Failed to read mtime for {path}" with the system error.
common::Result<Mtime, TrackerError> read_mtime(const std::string& path);

// The split of a file list by the tracker. `changed_mtimes[i]` is the time
// read for `changed[i]` before analysis; recording that time (not one read
// after analysis) makes a file edited during the run count as changed next
// time. With force, a time that could not be read is left empty.
struct ChangeSet {
  std::vector<std::string> changed;
  std::vector<std::string> unchanged;
  std::vector<std::optional<Mtime>> changed_mtimes;
};

struct TrackerState;

// What one incremental run has to do: the changed files and the tracked files
// that discovery no longer finds. A run has nothing to do only when both are
// empty; a run with deletions alone must still remove their graph data, then
// forget() them and save, so they are not reported again.
struct RunPlan {
  ChangeSet changes;
  std::vector<std::string> deleted;

  bool nothing_to_do() const { return changes.changed.empty() && deleted.empty(); }
};

// Hashes any text alike, so that a key is looked up without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct TrackerState {
  uint64_t generation = 0;
  std::unordered_map<std::string, Mtime, TextHash, std::equal_to<>> file_mtimes;

  // The state stored at `path`; the empty state when the file is missing,
  // unreadable, not UTF-8, not valid tracker JSON, or a symbolic link.
  static TrackerState load(const std::string& path);

  // Writes the state to `path` as pretty JSON ("generation" first), through a
  // temporary sibling and rename; never follows a link at `path` and creates
  // no directory. Error: "Failed to write generation tracker {path}" with the
  // system error.
  static common::Result<void, TrackerError> save(const TrackerState& state, const std::string& path);

  // The tracker's text in the file layout.
  static std::string serialize(const TrackerState& state);

  // Splits `files` (order kept) into changed and unchanged. Without force
  // every time is read and a failure ends the call with "Failed to read mtime
  // for {path}"; with force every file is changed and unreadable times are
  // tolerated.
  static common::Result<ChangeSet, TrackerError> filter_changed(const std::vector<std::string>& files,
                                                                const TrackerState& state, bool force);

  // Tracked keys that are not among `files` (compared as tracker keys), in no
  // particular order. The state is not changed.
  static std::vector<std::string> deleted_files(const TrackerState& state,
                                                const std::vector<std::string>& files);

  // filter_changed and deleted_files together.
  static common::Result<RunPlan, TrackerError> plan_run(const TrackerState& state,
                                                        const std::vector<std::string>& files,
                                                        bool force);

  // Drops the entries of `keys` (as deleted_files gave them), once their
  // graph data is gone.
  void forget(const std::vector<std::string>& keys);
};

// Reads the time of each of `files` now and records it, replacing earlier
// entries. On the first failure: "Failed to read mtime for {path}"; entries
// recorded before it stay.
common::Result<void, TrackerError> collect_mtimes(TrackerState& state, const std::vector<std::string>& files);

// Records the times that `changes` read before analysis; a changed file
// without one (force mode, unreadable then) is read now, failing as
// collect_mtimes does.
common::Result<void, TrackerError> record_mtimes(TrackerState& state, const ChangeSet& changes);

}  // namespace tessary::gc
