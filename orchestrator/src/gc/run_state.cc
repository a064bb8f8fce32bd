/*
 * Keeps two small files under a project root: a marker whose mere presence is the signal, and a
 * JSON map of waiting files. Both are written through write_state_file, and both are removed by an
 * unlink that accepts an already missing file. Loading is all or nothing, so callers get either
 * every stored entry or an empty state.
 */
#include "gc/run_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "config/path_text.h"
#include "gc/state_file.h"

namespace tessary::gc {

namespace {

std::string state_path(const std::string& root, const char* name) {
  return config::join_text(config::join_text(root, ".tessary"), name);
}

}  // namespace

std::string run_marker_path(const std::string& root) { return state_path(root, "run-in-progress"); }

bool run_marker_present(const std::string& root) {
  // lstat looks at the name itself, so even a dangling symbolic link counts as a marker.
  struct stat st {};
  return ::lstat(run_marker_path(root).c_str(), &st) == 0;
}

common::Result<void, std::string> write_run_marker(const std::string& root) {
  return write_state_file(run_marker_path(root), "an analyze run started and has not finished\n");
}

common::Result<void, std::string> clear_run_marker(const std::string& root) {
  if (::unlink(run_marker_path(root).c_str()) != 0 && errno != ENOENT) {
    return common::fail(std::string(std::strerror(errno)));
  }
  return {};
}

std::string WaitingFiles::path_for(const std::string& root) { return state_path(root, "waiting-for-analyzer.json"); }

WaitingFiles WaitingFiles::load(const std::string& path) {
  const std::optional<std::string> text = read_state_file(path);
  if (!text || !config::is_valid_utf8(*text)) return {};
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return {};
  const auto files = json.find("files");
  if (files == json.end() || !files->is_object()) return {};
  WaitingFiles out;
  for (const auto& [key, entry] : files->items()) {
    // One malformed entry discards the entries already collected too, because a fresh empty state
    // is returned instead of `out`.
    if (!entry.is_object()) return {};
    const auto mtime = entry.find("mtime");
    const auto programs = entry.find("programs");
    if (mtime == entry.end() || !mtime->is_number_unsigned() || programs == entry.end() || !programs->is_string()) {
      return {};
    }
    // Splits the stored count into seconds and the rest: 1500000000 becomes 1 second and 500000000
    // nanoseconds.
    out.files[key] = WaitingFile{Mtime::from_nanos(mtime->get<uint64_t>()), programs->get<std::string>()};
  }
  return out;
}

std::string WaitingFiles::serialize(const WaitingFiles& state) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [key, entry] : state.files) {
    // Conversion comes first because dump, with its default handler, throws on ill-formed UTF-8.
    // Keys that convert to the same text share one entry, the later one winning.
    files[config::to_utf8_lossy(key)] = {{"mtime", entry.mtime.to_nanos()},
                                         {"programs", config::to_utf8_lossy(entry.programs)}};
  }
  return nlohmann::json{{"files", std::move(files)}}.dump(2) + "\n";
}

common::Result<void, std::string> WaitingFiles::save(const WaitingFiles& state, const std::string& path) {
  if (state.files.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return common::fail(std::string(std::strerror(errno)));
    return {};
  }
  return write_state_file(path, serialize(state));
}

}  // namespace tessary::gc
