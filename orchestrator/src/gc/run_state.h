// The run state kept beside the tracker in a project's ".tessary" directory:
//
//  - "run-in-progress": a marker written before a run of `analyze` changes
//    the graph and removed once its tracker is saved. A marker found at the
//    start means the previous run never finished (killed, crashed, failed):
//    its graph may be partly replaced, so the next run analyses every file.
//  - "waiting-for-analyzer.json": the files whose analyzer program could not
//    be started, each with its modification time and the identity of the
//    programs its language needs at that time. Such a file is not recorded
//    as analysed; it is analysed again once the file or its programs change
//    (a program installed, rebuilt or moved), and not on every run.
//
// Single owner, no locking; used by the analyze pipeline's main task.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "gc/tracker.h"

namespace tessary::gc {

// `root`/.tessary/run-in-progress.
std::string run_marker_path(const std::string& root);
// Whether the marker is there (any kind of file).
bool run_marker_present(const std::string& root);
// Writes the marker; error: the system error text.
common::Result<void, std::string> write_run_marker(const std::string& root);
// Removes the marker; error: the system error text (a missing one is fine).
common::Result<void, std::string> clear_run_marker(const std::string& root);

// One file waiting for its analyzer.
struct WaitingFile {
  Mtime mtime;
  std::string programs;  // the identity of the programs that could not start

  bool operator==(const WaitingFile&) const = default;
};

struct WaitingFiles {
  // Tracker key (tracker_key) -> entry.
  std::map<std::string, WaitingFile> files;

  // `root`/.tessary/waiting-for-analyzer.json.
  static std::string path_for(const std::string& root);
  // The stored state; empty when the file is missing, unreadable or malformed.
  static WaitingFiles load(const std::string& path);
  // Writes the state (temporary sibling and rename); an empty state removes
  // the file. Error: the system error text.
  static common::Result<void, std::string> save(const WaitingFiles& state, const std::string& path);

  static std::string serialize(const WaitingFiles& state);
};

}  // namespace tessary::gc
