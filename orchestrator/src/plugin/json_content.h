// A JSON reader into Content for the one-line records of streaming plugins.
//
// Unlike a generic JSON value type, Content keeps object members in their
// order and keeps repeated keys, which the record rules need (a repeated
// field is an error, and the first failing member is the one reported).
// Written by hand for that reason. Pure functions; nothing is shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "plugin/content.h"

namespace tessary::plugin {

// A syntax error and the 1-based column of the byte where it was found
// (the text's length plus one when the text ended too early).
struct JsonSyntaxError {
  std::string message;
  size_t column = 0;
};

// Whether `c` is JSON white space (space, tab, line feed, carriage return).
constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The most arrays and objects one value may nest.
inline constexpr int kJsonMaxDepth = 128;

// Parses one JSON value of `text` starting at `pos`, after any white space.
// On success `pos` is just past the value. `text` must be valid UTF-8.
common::Result<Content, JsonSyntaxError> parse_json_content(std::string_view text, size_t& pos);

}  // namespace tessary::plugin
