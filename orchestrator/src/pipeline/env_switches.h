// Environment switches of resolution:
//   TESSARY_SKIP_RESOLVERS      languages whose native resolve phase is left
//                               out (their edges must come from a rule pack);
//   TESSARY_SKIP_RESOLVE_STEPS  single resolver commands left out (analyze).
// and the notice that a resolve-worker count other than 1 has no effect.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/log_event.h"

namespace tessary::pipeline {

// The language keys TESSARY_SKIP_RESOLVERS knows, in the order its warning
// lists them: js, rust, haskell, beam, java, kotlin, python, go, cpp, swift, objc.
const std::vector<std::string>& known_resolver_keys();

// The known keys named in `text` (comma-separated, trimmed, ASCII lower-cased,
// empty pieces skipped); each unknown key is logged at WARN once.
std::set<std::string> parse_skip_resolvers(std::string_view text, const config::LogSink& log);

// The set of keys to skip. Tests build one from a text; the program reads
// TESSARY_SKIP_RESOLVERS once, on the first consultation.
class ResolverSkips {
 public:
  explicit ResolverSkips(std::set<std::string> keys) : keys_(std::move(keys)) {}
  // Built from the environment on the first call (thread-safe); unknown keys
  // are reported through `log` then.
  static const ResolverSkips& process(const config::LogSink& log);

  // Whether the native phase of `key` is skipped; a skip is logged at WARN
  // on every call that answers true.
  bool skip(std::string_view key, const config::LogSink& log) const;
  const std::set<std::string>& keys() const { return keys_; }

 private:
  std::set<std::string> keys_;
};

// The set of non-empty trimmed pieces of a comma-separated text (case kept).
std::set<std::string> split_nonempty_list(std::string_view text);
// TESSARY_SKIP_RESOLVE_STEPS's value as a set; absent gives the empty set.
std::set<std::string> parse_skip_resolve_steps(const std::optional<std::string>& text);
// The names in byte order joined by "," (no spaces).
std::string join_sorted_names(const std::set<std::string>& names);

// The environment variable as UTF-8 text; absent when unset or not UTF-8.
std::optional<std::string> utf8_env(const char* name);

// "{flag}={count} has no effect: resolution currently runs single-worker
// (per-file streaming); proceeding with 1 worker." for a count other than 1.
std::optional<std::string> resolve_jobs_notice(std::string_view flag, std::optional<uint64_t> count);

}  // namespace tessary::pipeline
