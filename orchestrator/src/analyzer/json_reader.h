// JsonReader: a pull reader over one JSON document held in memory, for the
// records that external analyzers and parsers send (FileAnalysis, daemon
// and parser replies). Records are read straight from the bytes into typed
// fields; only values kept as generic JSON (metadata) are built as trees.
//
// Strict JSON: UTF-8 checked inside strings, no leading zeros, no trailing
// commas, escapes decoded (surrogate pairs joined, lone surrogates refused).
// Generic values read with read_value() may nest at most kMaxDepth levels,
// counting from the document's outermost value; skip_value() scans a value
// of any depth without recursion.
//
// Errors are thrown as JsonReadError inside the reader's users (the record
// readers of this module) and turned into support::Error at their public
// entry points with error_at(); no exception leaves the module. The message
// is the failure followed by " at line L column C" (both from 1, columns in
// bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace tessary::analyzer {

struct JsonReadError {
  std::string message;
  size_t offset = 0;
};

class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view document) : doc_(document) {}

  size_t offset() const { return pos_; }
  // Skips spaces, tabs, line feeds and carriage returns.
  void skip_space();
  // The next character after white space (0 at the end).
  char peek();
  // Requires the end of the document after white space.
  void expect_end();
  // Consumes `c` after white space, or fails with "expected 'c'".
  void expect(char c);
  // Consumes `c` after white space when it is next.
  bool consume(char c);

  // A JSON string. The view points into the document when the string has
  // no escapes, else into `scratch`, which it overwrites.
  std::string_view read_string_view(std::string& scratch);
  std::string read_string();
  // null reads as absent; anything else as a string.
  std::optional<std::string> read_optional_string();
  // A signed 64-bit integer: digits with an optional minus sign; fractions
  // and exponents are a type error, values past the range a value error.
  int64_t read_int64();
  bool read_bool();
  // Consumes the literal null when it is next.
  bool consume_null();
  // Any JSON value as a tree; `level` is the value's nesting level.
  nlohmann::json read_value(int level);
  // Scans one value without building it; returns its text.
  std::string_view skip_value();

  // Entering an object or array at nesting level `level`.
  void check_depth(int level) const;

  // Failures with the fixed kinds of this reader.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_type(std::string_view expected);
  [[noreturn]] void fail_missing(std::string_view field) const;
  [[noreturn]] void fail_duplicate(std::string_view field) const;
  [[noreturn]] void fail_length(size_t found, std::string_view expected) const;
  [[noreturn]] void fail_trailing() const;

  // The support::Error for `e`, with its line and column in `document`.
  static support::Error error_at(std::string_view document, const JsonReadError& e);

 private:
  // What the value at the current position is, for type errors.
  std::string describe_next();
  void skip_string();
  void skip_number();
  void skip_literal();
  uint32_t read_hex4();
  void scan_utf8(size_t& i) const;

  std::string_view doc_;
  size_t pos_ = 0;
};

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped,
// U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lower-case hex), everything else as is.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace tessary::analyzer
