// PerfLog: the profile file of an `analyze` run, ".tessary/analysis-profile.jsonl"
// under the project root: one compact JSON object per line,
//
//   {"ts":"2024-05-01T12:00:00Z","elapsed_ms":12,"event":"batch_committed",
//    "rss_mb":41.3,"cpu_s":0.52,"batch_index":0,"files":60,...}
//
// with the wall-clock time, the milliseconds since the file was opened, the
// process's resident memory and CPU time (read at most once per
// kProcSampleEvery: events closer together share one reading, as the ten
// thousand events of a large run's commits would otherwise spend a fifth of
// a second reading /proc), then the event's own fields in the caller's
// order. A field value that is a JSON number is written bare, any
// other text as a JSON string; every line is valid JSON (control characters
// escaped, bytes that are not UTF-8 replaced by U+FFFD).
//
// The project directory is outside input, so the file is never reached
// through a symbolic link: a ".tessary" that is a link, or a link (or
// anything but a regular file) planted at the file's name, means no
// profile log. Only `analyze` opens one; every writer treats it as optional.
//
// Thread-safety: event() may be called from any thread. The line is built
// before the lock is taken and written whole under it, so lines never mix.
// Writing never fails visibly: a failed write loses that line only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::pipeline {

using ProfileFields = std::vector<std::pair<std::string, std::string>>;

// Resident bytes and CPU seconds of this process.
struct ProcSelf {
  uint64_t rss_bytes = 0;
  double cpu_seconds = 0;
};

// Reads /proc/self/statm (resident pages x 4096) and /proc/self/stat (user
// plus system ticks / 100); a figure that cannot be read is 0.
ProcSelf read_proc_self();
// The same from the two files' texts.
uint64_t rss_bytes_from_statm(std::string_view statm);
double cpu_seconds_from_stat(std::string_view stat);

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);
// Whether `text` is a number in JSON's grammar (no sign but "-", no "inf").
bool is_json_number(std::string_view text);
// UTC time of `seconds_since_epoch` to the second: "1970-01-01T00:00:00Z".
std::string utc_timestamp(int64_t seconds_since_epoch);

class PerfLog {
 public:
  // How long one reading of the process's figures serves the events after it.
  static constexpr std::chrono::milliseconds kProcSampleEvery{20};

  // Opens `state_dir`/`file_name` for writing, created (mode 0666 before
  // the umask) or truncated. No value when the directory is missing or a
  // link, or the file cannot be opened as a regular file.
  static std::unique_ptr<PerfLog> open(const std::string& state_dir, const std::string& file_name);

  PerfLog(const PerfLog&) = delete;
  PerfLog& operator=(const PerfLog&) = delete;
  ~PerfLog();

  // The line for one event, line feed included, as event() writes it.
  std::string line(std::string_view name, const ProfileFields& fields) const;
  // Writes one event line.
  void event(std::string_view name, const ProfileFields& fields = {});

 private:
  explicit PerfLog(int fd);

  // The process's figures as of no longer than kProcSampleEvery before `now`.
  ProcSelf proc_figures(std::chrono::steady_clock::time_point now) const;

  int fd_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  // The last reading of the process's figures and when it was taken.
  mutable std::mutex sample_mutex_;
  mutable std::optional<std::pair<std::chrono::steady_clock::time_point, ProcSelf>> sample_;
};

// Writes the event when there is a profile log.
inline void profile(PerfLog* log, std::string_view name, const ProfileFields& fields = {}) {
  if (log) log->event(name, fields);
}

}  // namespace tessary::pipeline
