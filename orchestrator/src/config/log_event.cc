/*
 * Looks up event fields and provides the two ready-made sinks, one writing to standard error and
 * one discarding events.
 */
#include "config/log_event.h"

#include <cstdio>

namespace tessary::config {

// With duplicate names the first wins; an empty result may also mean the field is present but
// empty.
std::string LogEvent::field(const std::string& name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

namespace {

void write_to_stderr(const LogEvent& event) {
  if (event.level == LogLevel::kDebug) return;
  std::string line = event.level == LogLevel::kError ? "ERROR "
                     : event.level == LogLevel::kWarn ? "WARN "
                                                      : "INFO ";
  line += event.target + ": " + event.message;
  for (const auto& [key, value] : event.fields) line += " " + key + "=" + value;
  line += "\n";
  // One call for the whole line keeps lines from different threads apart.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const LogSink& default_log_sink() {
  static const LogSink sink = write_to_stderr;
  return sink;
}

const LogSink& null_log_sink() {
  static const LogSink sink = [](const LogEvent&) {};
  return sink;
}

}  // namespace tessary::config
