// The replies of parser and analyzer workers.
//
// DaemonResponse is what an analyzer daemon answers: "status" (required
// text), "result" (a FileAnalysis; null or absent is none) and "error"
// (text; null or absent is none), as an object in any key order or as the
// array [status, result, error]. ParserResponse is what a parser daemon
// answers, with "ast" in place of "result": the tree is kept as its exact
// JSON text, a view into the payload, checked for syntax and UTF-8 but not
// built, so a tree of any depth passes through unchanged; only the literal
// null counts as absent. The other containers may nest 127 levels.
//
// ParserOutput is a parser's whole standard output on the one-process-per-
// file road: any JSON document, of which only the members "status", "ast"
// and "error" of a top-level object matter.
//
// Decoding errors carry the reader's message with line and column. "status"
// is free text: callers compare it with "ok" and "error" themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analyzer/file_analysis.h"
#include "common/result.h"
#include "support/error.h"

namespace tessary::analyzer {

struct DaemonResponse {
  std::string status;
  std::optional<FileAnalysis> result;
  std::optional<std::string> error;

  // Reads one reply payload (a whole document).
  static common::Result<DaemonResponse, support::Error> deserialize(std::string_view payload);
};

// The record a parser's replies are read as; it names the record in errors
// ("struct GoParserResponse"). Kotlin's parser speaks the Java record.
enum class ParserRecord { kGo, kJava, kObjc, kSwift };

// "GoParserResponse", "JavaParserResponse", "ObjcParserResponse" or "SwiftParserResponse".
std::string_view parser_record_name(ParserRecord record);

struct ParserResponse {
  std::string status;
  std::optional<std::string_view> ast;  // views the payload given to deserialize
  std::optional<std::string> error;

  // Reads one reply payload, which must outlive the result.
  static common::Result<ParserResponse, support::Error> deserialize(std::string_view payload, ParserRecord record);
};

struct ParserOutput {
  std::string_view value;  // the document's value without surrounding white space
  bool is_object = false;
  // Members of a top-level object (the last occurrence of a repeated key).
  std::optional<std::string_view> ast;  // its JSON text; "null" when it is null
  std::optional<std::string> status;    // present only when it is a string
  std::optional<std::string> error;     // present only when it is a string

  // Reads the whole output, which must outlive the result. Fails when it is
  // not exactly one JSON value surrounded by white space.
  static common::Result<ParserOutput, support::Error> read(std::string_view output);
};

}  // namespace tessary::analyzer
