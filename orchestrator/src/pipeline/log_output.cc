/*
 * Filters structured events and prints each that passes as one line of text. A LogFilter holds
 * directives of target and minimum rank; LogOutput::write asks it first, then formats the event
 * and writes it under a mutex. The event and log helpers build events with the main target, and
 * sink() wraps write for code that only knows config::LogSink. Filter and colour choice are fixed
 * at construction, so the mutex guards just the stream.
 */
#include "pipeline/log_output.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace tessary::pipeline {

namespace {

// One above error's 4, so no event's rank reaches it.
constexpr int kOffRank = 5;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches the whole word, ignoring ASCII case; no value tells LogFilter::parse that the word is
// not a level.
std::optional<int> level_rank(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn" || lower == "warning") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOffRank;
  return std::nullopt;
}

// Whether `target` is `prefix` or lies below it ("prefix::...").
bool target_matches(std::string_view target, std::string_view prefix) {
  // Needed for the default directive: with an empty prefix the last test would accept only targets
  // that are empty or begin with "::".
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // Requiring "::" keeps siblings apart: prefix "a" covers "a" and "a::b" but not "ab".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Words are padded to five characters so that the targets after them line up.
std::string_view level_word(config::LogLevel level) {
  switch (level) {
    case config::LogLevel::kDebug: return "DEBUG";
    case config::LogLevel::kInfo: return " INFO";
    case config::LogLevel::kWarn: return " WARN";
    case config::LogLevel::kError: return "ERROR";
  }
  return " INFO";
}

std::string_view level_colour(config::LogLevel level) {
  switch (level) {
    case config::LogLevel::kDebug: return "\x1b[34m";
    case config::LogLevel::kInfo: return "\x1b[32m";
    case config::LogLevel::kWarn: return "\x1b[33m";
    case config::LogLevel::kError: return "\x1b[31m";
  }
  return "";
}

// UTC time to the microsecond, ISO 8601 with a trailing Z.
std::string timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and fraction come from one clock reading, so they cannot disagree: 1,500,000
  // microseconds give second 1 and ".500000".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros % 1'000'000);
}

// A field value as shown: bare when it is one plain word, quoted otherwise.
void append_field_value(std::string& out, std::string_view value) {
  // An empty value starts as not plain and is shown as "", so the key is not left with nothing
  // after its equals sign.
  bool plain = !value.empty();
  for (const char c : value) {
    // Without the cast, bytes of non-ASCII UTF-8 text would be negative where char is signed, and
    // would count as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '=' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // A line feed in a value is written as an escape, so it does not break the event's line.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

// Uses the same scale as level_rank, since enabled compares the two numbers directly.
int LogFilter::rank(config::LogLevel level) {
  switch (level) {
    case config::LogLevel::kDebug: return 1;
    case config::LogLevel::kInfo: return 2;
    case config::LogLevel::kWarn: return 3;
    case config::LogLevel::kError: return 4;
  }
  return 2;
}

LogFilter LogFilter::defaults() {
  LogFilter filter;
  filter.directives_.push_back(Directive{"", 2});
  return filter;
}

// For "warn,db=debug" this stores {"db", 1} and then {"", 3}: debug events pass for db and below,
// while other targets need warn.
LogFilter LogFilter::parse(std::string_view spec) {
  LogFilter filter;
  std::optional<int> default_rank;
  while (!spec.empty()) {
    const size_t comma = spec.find(',');
    const std::string_view piece = trim_ascii(spec.substr(0, comma));
    // The rest is cut off before any continue, so every round shortens the text and the loop ends.
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (const auto r = level_rank(piece)) {
        // When several bare levels are given, the last one wins.
        default_rank = *r;
      } else {
        // A bare target shows everything of it.
        filter.directives_.push_back(Directive{std::string(piece), 0});
      }
      continue;
    }
    const std::string_view target = trim_ascii(piece.substr(0, eq));
    // A piece with an unknown level or an empty target is dropped, and the others still count.
    if (const auto r = level_rank(trim_ascii(piece.substr(eq + 1))); r && !target.empty()) {
      filter.directives_.push_back(Directive{std::string(target), *r});
    }
  }
  // The empty target matches everything but is the shortest, so any matching named target
  // overrides it wherever it stands in the list.
  filter.directives_.push_back(Directive{"", default_rank.value_or(2)});
  return filter;
}

bool LogFilter::enabled(config::LogLevel level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target_matches(target, d.target)) continue;
    // The strict comparison keeps the first of two directives for the same target:
    // "a=info,a=debug" leaves a at info.
    if (best == nullptr || d.target.size() > best->target.size()) best = &d;
  }
  const int min_rank = best ? best->min_rank : 2;
  // The test for off is explicit, so that setting does not depend on the ranks events can have.
  return min_rank < kOffRank && rank(level) >= min_rank;
}

std::shared_ptr<LogOutput> LogOutput::from_environment(std::FILE* stream) {
  const char* spec = std::getenv("TESSARY_LOG");
  LogFilter filter = spec ? LogFilter::parse(spec) : LogFilter::defaults();
  // NO_COLOR counts as soon as it is set, even to an empty value.
  const bool colour = std::getenv("NO_COLOR") == nullptr && ::isatty(::fileno(stream)) == 1;
  return std::make_shared<LogOutput>(std::move(filter), colour, stream);
}

LogOutput::LogOutput(LogFilter filter, bool colour, std::FILE* stream)
    : filter_(std::move(filter)), colour_(colour), stream_(stream) {}

std::string LogOutput::format(const config::LogEvent& e) const {
  std::string line = timestamp_now();
  line += ' ';
  if (colour_) line += level_colour(e.level);
  line += level_word(e.level);
  // Resets the colour right after the level word, leaving the rest of the line uncoloured.
  if (colour_) line += "\x1b[0m";
  line += ' ';
  line += e.target.empty() ? std::string(kTarget) : e.target;
  line += ": ";
  line += e.message;
  for (const auto& [key, value] : e.fields) {
    line += ' ';
    line += key;
    line += '=';
    append_field_value(line, value);
  }
  line += '\n';
  return line;
}

void LogOutput::write(const config::LogEvent& e) {
  // An empty target is filtered as kTarget, the name format prints for it. Testing before
  // formatting spares dropped events that work.
  if (!filter_.enabled(e.level, e.target.empty() ? kTarget : std::string_view(e.target))) return;
  const std::string line = format(e);
  // Formatting is done before the lock is taken, so threads wait only for the write; lines may
  // therefore appear slightly out of timestamp order.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

config::LogSink LogOutput::sink() {
  // Captures a plain pointer, so holding the sink does not keep the output alive.
  return [this](const config::LogEvent& e) { write(e); };
}

config::LogEvent event(config::LogLevel level, std::string message,
                       std::vector<std::pair<std::string, std::string>> fields) {
  return config::LogEvent{level, std::string(kTarget), std::move(message), std::move(fields)};
}

void log(const config::LogSink& sink, config::LogLevel level, std::string message,
         std::vector<std::pair<std::string, std::string>> fields) {
  // An empty sink drops the event, before the event is even built.
  if (sink) sink(event(level, std::move(message), std::move(fields)));
}

}  // namespace tessary::pipeline
