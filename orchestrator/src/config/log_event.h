// Structured log events of the orchestrator's configuration subsystem.
//
// The modules here never write to a global logger: each operation that logs
// takes a LogSink, so the caller decides where events go (the pipeline wires
// its logger in, tests capture the events).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::config {

// The log target of the configuration subsystem's events.
inline constexpr const char* kConfigLogTarget = "tessary_orchestrator::config";

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// One event: level, target (module path such as
// "tessary_orchestrator::config"), message and named fields in order.
struct LogEvent {
  LogLevel level = LogLevel::kInfo;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the field `name`, or empty when the event has none.
  std::string field(const std::string& name) const;
};

// Receives events; called on the caller's thread.
using LogSink = std::function<void(const LogEvent&)>;

// The default sink: warnings and info lines on standard error, debug events
// dropped. Stateless, safe from any thread.
const LogSink& default_log_sink();

// A sink that drops every event.
const LogSink& null_log_sink();

}  // namespace tessary::config
