// The Python front-end: one Python 3 source file (up to Python 3.12: match
// statements, except* handlers, type parameter lists and type aliases) to
// the JSON text of its syntax tree, which the external Python analyzer
// reads.
//
// The tree follows the node classes and field names of Python's own
// syntax-tree module, with these departures: an expression statement is
// "ExprStmt"; imported names, with-items and match cases are "Alias",
// "WithItem" and "MatchCase"; parameters are "Arguments" holding
// "ArgWithDefault" records of an "Arg" and its default; call keywords are
// "Keyword", comprehension clauses "Comprehension"; the exception class of
// an except clause is "exc_type"; "simple" is a boolean; integers are
// decimal text, bytes arrays of numbers, complex numbers {"real","imag"};
// positions are one "span" {"start","end"} of {"line","col"} (lines from 1,
// columns in bytes from 0). Every object is written with its keys in
// ascending byte order, compactly.
//
// Every function is independent of every other call and keeps no state,
// so files may be converted on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "support/error.h"

namespace tessary::python_parser {

// Reads the file at `path` (UTF-8) and converts it with module_to_json.
// Errors: "Failed to read {path}" (missing, unreadable or not UTF-8; the
// reading error is its cause), or those of module_to_json. Paths are shown
// with invalid UTF-8 as U+FFFD.
common::Result<std::string, support::Error> parse_to_json(const std::string& path);

// The body of the blocking task of the pooled Python analysis: owns its
// path and returns what parse_to_json gives.
common::Result<std::string, support::Error> parse_task(std::string path);

// Parses `source` as a whole module and returns the compact JSON text of
// its Module object. Errors: "Parse error in {path_text}: {description} at
// byte offset {offset}" for the first syntax error (no partial tree is
// made); "Failed to serialize AST to JSON" when the tree cannot be built
// or written (the reason is its cause).
common::Result<std::string, support::Error> module_to_json(std::string_view source, std::string_view path_text);

}  // namespace tessary::python_parser
