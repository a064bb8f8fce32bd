// LogOutput: the orchestrator's process-wide log output. Structured events
// (config::LogEvent) become human-readable lines on standard output:
//
//   2024-05-01T12:00:00.123456Z  INFO tessary_orchestrator: Discovered files count=12
//
// Which events are shown is decided by a filter read from TESSARY_LOG: a
// comma-separated list of directives, each "level" (the default for every
// target) or "target=level" (that target and the targets below it, such as
// "tessary_orchestrator::quor"), the longest matching target winning. Levels
// are trace, debug, info, warn, error and off. Without the variable, or with
// no usable directive, INFO and above are shown. Levels are coloured only on
// a terminal and never when NO_COLOR is set.
//
// Thread-safety: the sink may be called from any thread; each event is
// written as one whole line, so lines of concurrent writers never mix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/log_event.h"

namespace tessary::pipeline {

inline constexpr std::string_view kTarget = "tessary_orchestrator";

// A number as a log or profile field value.
inline std::string num(uint64_t value) { return std::to_string(value); }

// Which events pass: a default level and per-target overrides.
class LogFilter {
 public:
  // Severity rank: debug 1, info 2, warn 3, error 4; "off" is 5, trace 0.
  static int rank(config::LogLevel level);

  // Parses a directive list (see above); unknown pieces are ignored.
  static LogFilter parse(std::string_view spec);
  // INFO and above everywhere.
  static LogFilter defaults();

  bool enabled(config::LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int min_rank = 2;
  };
  std::vector<Directive> directives_;
};

class LogOutput {
 public:
  // Reads TESSARY_LOG and NO_COLOR, and whether `stream` is a terminal.
  static std::shared_ptr<LogOutput> from_environment(std::FILE* stream = stdout);
  LogOutput(LogFilter filter, bool colour, std::FILE* stream);

  // The line for `event` (with its line feed), as written.
  std::string format(const config::LogEvent& event) const;
  // Writes the event when the filter lets it through.
  void write(const config::LogEvent& event);
  // A sink that writes through this output, which must outlive it.
  config::LogSink sink();

 private:
  LogFilter filter_;
  bool colour_;
  std::FILE* stream_;
  std::mutex mutex_;
};

// An event of the orchestrator's main body (target "tessary_orchestrator").
config::LogEvent event(config::LogLevel level, std::string message,
                       std::vector<std::pair<std::string, std::string>> fields = {});

// Logs through `sink` with the main body's target.
void log(const config::LogSink& sink, config::LogLevel level, std::string message,
         std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace tessary::pipeline
