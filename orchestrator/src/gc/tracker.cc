#include "gc/tracker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/in_parts.h"
#include "config/path_text.h"
#include "gc/state_file.h"

namespace tessary::gc {

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// An unsigned decimal as JSON writes one (no sign, no leading zero) that
// fits 64 bits, at the front of `text`, which it leaves after the digits.
std::optional<uint64_t> take_unsigned(std::string_view& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
  if (error != std::errc() || end != text.data() + digits) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool take(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

// The tracker in exactly the layout serialize writes, keys without escapes
// and each key once: what every run reads back, a JSON document of ten
// thousand members for a project of ten thousand files, which the general
// reader below takes about four times as long to read. Nothing for any other
// text, which the general reader then decides on.
std::optional<TrackerState> decode_written_layout(std::string_view text) {
  TrackerState state;
  if (!take(text, "{\n  \"generation\": ")) return std::nullopt;
  const std::optional<uint64_t> generation = take_unsigned(text);
  if (!generation || !take(text, ",\n  \"file_mtimes\": {")) return std::nullopt;
  state.generation = *generation;
  if (take(text, "}\n}")) return text.empty() ? std::optional<TrackerState>(std::move(state)) : std::nullopt;
  for (bool first = true;; first = false) {
    if (!take(text, first ? "\n    \"" : ",\n    \"")) return std::nullopt;
    const size_t close = text.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view key = text.substr(0, close);
    // Escapes, and control characters that JSON refuses unescaped, are the
    // general reader's.
    const auto general = [](const char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; };
    if (std::any_of(key.begin(), key.end(), general)) return std::nullopt;
    text.remove_prefix(close + 1);
    if (!take(text, ": ")) return std::nullopt;
    const std::optional<uint64_t> nanos = take_unsigned(text);
    if (!nanos || !state.file_mtimes.emplace(std::string(key), Mtime::from_nanos(*nanos)).second) return std::nullopt;
    if (take(text, "\n  }\n}")) return text.empty() ? std::optional<TrackerState>(std::move(state)) : std::nullopt;
  }
}

// Reads the tracker JSON: an object with "generation" and "file_mtimes" in
// any order (other members ignored, a repeated member refused), or an array
// [generation, file_mtimes].
std::optional<TrackerState> decode_tracker(const std::string& text) {
  if (std::optional<TrackerState> written = decode_written_layout(text)) return written;
  bool repeated = false;
  bool seen_generation = false, seen_mtimes = false;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool& seen = key == "generation" ? seen_generation : seen_mtimes;
      if (key == "generation" || key == "file_mtimes") {
        if (seen) repeated = true;
        seen = true;
      }
    }
    return true;
  };
  const nlohmann::json json = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  if (json.is_discarded() || repeated) return std::nullopt;
  const nlohmann::json* generation = nullptr;
  const nlohmann::json* mtimes = nullptr;
  if (json.is_object()) {
    const auto g = json.find("generation");
    const auto m = json.find("file_mtimes");
    if (g == json.end() || m == json.end()) return std::nullopt;
    generation = &*g;
    mtimes = &*m;
  } else if (json.is_array() && json.size() == 2) {
    generation = &json[0];
    mtimes = &json[1];
  } else {
    return std::nullopt;
  }
  if (!generation->is_number_unsigned() || !mtimes->is_object()) return std::nullopt;
  TrackerState state;
  state.generation = generation->get<uint64_t>();
  for (const auto& [key, value] : mtimes->items()) {
    if (!value.is_number_unsigned()) return std::nullopt;
    state.file_mtimes[key] = Mtime::from_nanos(value.get<uint64_t>());
  }
  return state;
}

}  // namespace

uint64_t Mtime::to_nanos() const {
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * kNanosPerSecond + nanos;
}

Mtime Mtime::from_nanos(uint64_t nanos) {
  return Mtime{static_cast<int64_t>(nanos / kNanosPerSecond),
               static_cast<uint32_t>(nanos % kNanosPerSecond)};
}

std::string tracker_key(std::string_view path) { return config::to_utf8_lossy(path); }

std::string tracker_path(const std::string& root) {
  return config::join_text(config::join_text(root, ".tessary"), "gen-tracker.json");
}

namespace {

// The time of `path` into `out`; the system error, 0 when it was read.
int stat_mtime(const std::string& path, Mtime& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  out = Mtime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  return 0;
}

TrackerError mtime_error(const std::string& path, int error) {
  return TrackerError{fmt::format("Failed to read mtime for {}", tracker_key(path)), std::string(std::strerror(error))};
}

// Reading a file's time costs a few microseconds, nearly all of them the
// system call's: for a project of ten thousand files that was most of an
// incremental run's filter, so a large list is read in parts side by side
// (at most kMostTimeParts, each of kFilesPerTimePart files at least).
constexpr size_t kFilesPerTimePart = 1024;
constexpr size_t kMostTimeParts = 8;

struct ReadTime {
  Mtime mtime;
  int error = 0;
};

std::vector<ReadTime> read_times(const std::vector<std::string>& files) {
  std::vector<ReadTime> times(files.size());
  const size_t parts = std::min(kMostTimeParts, (files.size() + kFilesPerTimePart - 1) / kFilesPerTimePart);
  common::in_parts(files.size(), parts, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) times[i].error = stat_mtime(files[i], times[i].mtime);
  });
  return times;
}

}  // namespace

common::Result<Mtime, TrackerError> read_mtime(const std::string& path) {
  Mtime mtime;
  if (const int error = stat_mtime(path, mtime); error != 0) return common::fail(mtime_error(path, error));
  return mtime;
}

TrackerState TrackerState::load(const std::string& path) {
  const std::optional<std::string> text = read_state_file(path);
  if (!text || !config::is_valid_utf8(*text)) return TrackerState{};
  return decode_tracker(*text).value_or(TrackerState{});
}

std::string TrackerState::serialize(const TrackerState& state) {
  std::string out = fmt::format("{{\n  \"generation\": {},\n  \"file_mtimes\": {{", state.generation);
  if (state.file_mtimes.empty()) {
    out += "}\n}";
    return out;
  }
  bool first = true;
  for (const auto& [key, mtime] : state.file_mtimes) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    append_json_string(out, config::to_utf8_lossy(key));
    out += fmt::format(": {}", mtime.to_nanos());
  }
  out += "\n  }\n}";
  return out;
}

common::Result<void, TrackerError> TrackerState::save(const TrackerState& state, const std::string& path) {
  auto written = write_state_file(path, serialize(state));
  if (!written.ok()) {
    return common::fail(TrackerError{fmt::format("Failed to write generation tracker {}", tracker_key(path)),
                                     std::move(written).error()});
  }
  return {};
}

common::Result<ChangeSet, TrackerError> TrackerState::filter_changed(const std::vector<std::string>& files,
                                                                     const TrackerState& state, bool force) {
  const std::vector<ReadTime> times = read_times(files);
  ChangeSet out;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    const ReadTime& time = times[i];
    if (force) {
      out.changed.push_back(file);
      out.changed_mtimes.push_back(time.error == 0 ? std::optional<Mtime>(time.mtime) : std::nullopt);
      continue;
    }
    if (time.error != 0) return common::fail(mtime_error(file, time.error));
    // A name that is UTF-8 already is its own key (nearly every one).
    const auto entry = config::is_valid_utf8(file) ? state.file_mtimes.find(std::string_view(file))
                                                   : state.file_mtimes.find(tracker_key(file));
    if (entry != state.file_mtimes.end() && entry->second == time.mtime) {
      out.unchanged.push_back(file);
    } else {
      out.changed.push_back(file);
      out.changed_mtimes.push_back(time.mtime);
    }
  }
  return out;
}

std::vector<std::string> TrackerState::deleted_files(const TrackerState& state,
                                                     const std::vector<std::string>& files) {
  // A name that is UTF-8 already is its own key; the others' keys are made.
  std::vector<std::string> converted;
  std::unordered_set<std::string_view> present;
  present.reserve(files.size());
  for (const std::string& file : files) {
    if (config::is_valid_utf8(file)) {
      present.insert(file);
    } else {
      converted.push_back(tracker_key(file));
    }
  }
  present.insert(converted.begin(), converted.end());
  std::vector<std::string> deleted;
  for (const auto& [key, mtime] : state.file_mtimes) {
    if (!present.contains(key)) deleted.push_back(key);
  }
  return deleted;
}

common::Result<RunPlan, TrackerError> TrackerState::plan_run(const TrackerState& state,
                                                             const std::vector<std::string>& files,
                                                             bool force) {
  RunPlan plan;
  TRY_ASSIGN(plan.changes, filter_changed(files, state, force));
  plan.deleted = deleted_files(state, files);
  return plan;
}

void TrackerState::forget(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) file_mtimes.erase(key);
}

common::Result<void, TrackerError> collect_mtimes(TrackerState& state, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    TRY_ASSIGN(const Mtime mtime, read_mtime(file));
    state.file_mtimes[tracker_key(file)] = mtime;
  }
  return {};
}

common::Result<void, TrackerError> record_mtimes(TrackerState& state, const ChangeSet& changes) {
  for (size_t i = 0; i < changes.changed.size(); ++i) {
    const std::string& file = changes.changed[i];
    const std::optional<Mtime> seen = i < changes.changed_mtimes.size() ? changes.changed_mtimes[i] : std::nullopt;
    if (seen) {
      state.file_mtimes[tracker_key(file)] = *seen;
      continue;
    }
    TRY_ASSIGN(const Mtime mtime, read_mtime(file));
    state.file_mtimes[tracker_key(file)] = mtime;
  }
  return {};
}

}  // namespace tessary::gc
