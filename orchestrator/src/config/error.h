// ConfigError: why loading or checking the project configuration failed.
#pragma once

#include <optional>
#include <string>

namespace tessary::config {

// A failure of the configuration subsystem: a fixed message that names the
// step and its subject, and the underlying error (file system, YAML reader or
// decoder) where one exists. Plain value; copyable.
struct ConfigError {
  std::string message;
  std::optional<std::string> cause;

  // "message: cause", or the message alone when there is no cause.
  std::string to_string() const {
    return cause ? message + ": " + *cause : message;
  }
};

}  // namespace tessary::config
