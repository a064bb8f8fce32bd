/*
 * Turns environment variables into the sets that decide which resolvers are left out. Text read by
 * utf8_env is cut at commas, trimmed and stored in a std::set, so duplicates collapse and
 * iteration is in byte order. Language keys are also lower-cased and checked against a fixed list,
 * then held by ResolverSkips, whose process-wide instance is built once; step names are kept as
 * written.
 */
#include "pipeline/env_switches.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "config/path_text.h"
#include "pipeline/log_output.h"

namespace tessary::pipeline {

const std::vector<std::string>& known_resolver_keys() {
  static const std::vector<std::string> keys = {"js",     "rust", "haskell", "beam",  "java", "kotlin",
                                                "python", "go",   "cpp",     "swift", "objc"};
  return keys;
}

std::set<std::string> parse_skip_resolvers(std::string_view text, const config::LogSink& log) {
  std::set<std::string> keys;
  const auto& known = known_resolver_keys();
  while (true) {
    const size_t comma = text.find(',');
    std::string piece(config::trim_unicode_space(text.substr(0, comma)));
    for (char& c : piece) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // An empty text, a doubled comma or a trailing comma gives an empty piece, dropped without a
    // warning: "JS,, Rust" yields js and rust.
    if (!piece.empty()) {
      if (std::find(known.begin(), known.end(), piece) != known.end()) {
        keys.insert(piece);
      } else {
        log(event(config::LogLevel::kWarn,
                  fmt::format("TESSARY_SKIP_RESOLVERS: unknown language key '{}' ignored (known keys: {})", piece,
                              fmt::join(known, ", "))));
      }
    }
    // Must come before the advance: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

const ResolverSkips& ResolverSkips::process(const config::LogSink& log) {
  static std::once_flag once;
  static std::optional<ResolverSkips> skips;
  // The first caller's sink gets the unknown-key warnings; the sinks of later calls are not used.
  std::call_once(once, [&] {
    const std::string text = utf8_env("TESSARY_SKIP_RESOLVERS").value_or("");
    skips.emplace(parse_skip_resolvers(text, log));
  });
  return *skips;
}

bool ResolverSkips::skip(std::string_view key, const config::LogSink& log) const {
  if (keys_.empty() || keys_.count(std::string(key)) == 0) return false;
  log(event(config::LogLevel::kWarn,
            fmt::format("TESSARY_SKIP_RESOLVERS: skipping the native {} resolve phase — its edges must come from a "
                        "Datalog pack (differential-harness mode)",
                        key)));
  return true;
}

std::set<std::string> split_nonempty_list(std::string_view text) {
  std::set<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = config::trim_unicode_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::set<std::string> parse_skip_resolve_steps(const std::optional<std::string>& text) {
  // Case matters here, since select_resolve_steps compares the names exactly with the commands.
  return text ? split_nonempty_list(*text) : std::set<std::string>{};
}

std::string join_sorted_names(const std::set<std::string>& names) {
  // std::set<std::string> already iterates in ascending byte order.
  return fmt::format("{}", fmt::join(names, ","));
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty passes and gives an empty string, not an absent value.
  if (value == nullptr || !config::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> resolve_jobs_notice(std::string_view flag, std::optional<uint64_t> count) {
  // A count of 0 gets the notice as well; an absent count or 1 gives none.
  if (!count || *count == 1) return std::nullopt;
  return fmt::format(
      "{}={} has no effect: resolution currently runs single-worker (per-file streaming); proceeding with 1 worker.",
      flag, *count);
}

}  // namespace tessary::pipeline
