// Error: the orchestrator's general error value for analysis, worker and
// plugin code.
//
// An error has an outermost message and a chain of causes, innermost last.
// Where one error is shown inside another message, a warning or a log line,
// only its outermost message is shown (display()); the causes are kept for
// debugging output (chain()). Plain value: copyable, safe across threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessary::support {

struct Error {
  std::string message;
  // Causes, from the nearest to the innermost.
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // This error under a new outermost message; the old one becomes a cause.
  Error context(std::string outer) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The outermost message alone.
  const std::string& display() const { return message; }

  // "message: cause: cause ..." for logs meant for developers.
  std::string chain() const {
    std::string out = message;
    for (const std::string& cause : causes) {
      out += ": ";
      out += cause;
    }
    return out;
  }
};

}  // namespace tessary::support
