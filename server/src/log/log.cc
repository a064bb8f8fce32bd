/*
 * Joins prefix, message and newline into one string before taking the mutex, then writes and
 * flushes it in a single locked step. line, area and trace differ in their prefix, and trace first
 * checks verbose.
 */
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quor::log {
namespace {

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + message.size() + 1);
  text.append(prefix).append(message).push_back('\n');
  std::lock_guard<std::mutex> lock(output_mutex());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool verbose() {
  // The static is set on the first call, so later changes to the variable have no effect.
  static const bool on = [] {
    const char* v = std::getenv("QUOR_VERBOSE");
    if (!v) return false;
    const std::string_view s(v);
    return s == "true" || s == "1";
  }();
  return on;
}

void line(std::string_view message) { write_line("[quor-server] ", message); }

void area(std::string_view message) { write_line("", message); }

void trace(std::string_view message) {
  if (verbose()) write_line("[quor] ", message);
}

}  // namespace quor::log
