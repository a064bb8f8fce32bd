// The JavaScript/TypeScript front-end: one source file to the compact
// TypeScript-ESTree JSON text of its Program, with the parser's
// diagnostics, for the external JavaScript/TypeScript analyzer.
//
// The source type comes from the file name (source_type.h); the grammar
// recovers from syntax errors, so a tree always comes out and the errors
// travel beside it as plain messages. The tree text departs from the
// reference shape in these ways: "start"/"end" byte offsets and no ranges,
// lines or comments; parenthesised expressions kept as
// "ParenthesizedExpression"; every TypeScript field written, JavaScript
// files included, with its empty value when unset; "sourceType" may also
// be "commonjs"; the Program holds exactly "type", "body", "sourceType",
// "hashbang", "start", "end".
//
// Every call is independent and keeps no state, so files may be parsed on
// any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "js_parser/source_type.h"

namespace tessary::js_parser {

struct ParseOutput {
  std::string tree_json;                 // the Program as compact JSON text
  std::vector<std::string> diagnostics;  // in the parser's order; empty when clean
};

// Reads the file at `path` (UTF-8) and parses it by its name. Errors (plain
// messages): "Failed to read {path}: {reason}" (also for text that is not
// UTF-8; checked first), "Unknown file type for {path}: {reason}".
common::Result<ParseOutput, std::string> parse_to_estree_json(const std::string& path);

// The body of the blocking task of the JavaScript/TypeScript analysis: owns
// its path and returns what parse_to_estree_json gives.
common::Result<ParseOutput, std::string> parse_task(std::string path);

// Parses `source` as a file of `type`. Never fails: syntax errors become
// diagnostics beside a partial tree.
ParseOutput parse_source(std::string_view source, const SourceType& type);

}  // namespace tessary::js_parser
