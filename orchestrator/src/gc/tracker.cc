#include "gc/tracker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// Reads the tracker JSON: an object with "generation" and "file_mtimes" in
// any order (other members ignored, a repeated member refused), or an array
// [generation, file_mtimes].
std::optional<TrackerState> decode_tracker(const std::string& text) {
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

common::Result<Mtime, TrackerError> read_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return common::fail(TrackerError{fmt::format("Failed to read mtime for {}", tracker_key(path)),
                                     std::string(std::strerror(errno))});
  }
  return Mtime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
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
  ChangeSet out;
  for (const std::string& file : files) {
    auto mtime = read_mtime(file);
    if (force) {
      out.changed.push_back(file);
      out.changed_mtimes.push_back(mtime.ok() ? std::optional<Mtime>(mtime.value()) : std::nullopt);
      continue;
    }
    if (!mtime.ok()) return common::fail(std::move(mtime).error());
    const auto entry = state.file_mtimes.find(tracker_key(file));
    if (entry != state.file_mtimes.end() && entry->second == mtime.value()) {
      out.unchanged.push_back(file);
    } else {
      out.changed.push_back(file);
      out.changed_mtimes.push_back(mtime.value());
    }
  }
  return out;
}

std::vector<std::string> TrackerState::deleted_files(const TrackerState& state,
                                                     const std::vector<std::string>& files) {
  std::unordered_set<std::string> present;
  present.reserve(files.size());
  for (const std::string& file : files) present.insert(tracker_key(file));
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
