// The derive program parser: cuts a program text into pragmas, annotations
// and clauses, handles what plain Datalog lacks (#requires pragmas,
// @annotations, lattice heads "=>", the refusal of aggregates, decimal points
// inside clauses) and hands each clause, as its own text, to the Datalog
// clause parser.
//
// Positions in errors are 0-based byte offsets into the program text. The
// first error ends the parse; nothing partial is returned. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "derive/errors.h"
#include "derive/program.h"

namespace quor::derive::parser_ext {

// The whole program, or the first E-PARSE-001, E-PRAGMA-001/002,
// E-ANNOT-001/002 or E-AGG-001 error.
DeriveResult<DeriveProgram> parse_program(std::string_view text);

// The key = value pairs of an annotation's argument text (the text between
// its parentheses); position (the byte after "(") is the position of every
// error.
DeriveResult<std::vector<KeyValue>> parse_annotation_args(std::string_view args, uint64_t position);

// The pairs and the one meta(...) group of @materialize / @materialize_node.
DeriveResult<MaterializeArgs> parse_materialize_args(std::string_view args, uint64_t position);

// The pieces of text between the commas that lie outside double quotes and
// outside parentheses, untrimmed; a text without such a comma is one piece.
std::vector<std::string_view> split_top_level(std::string_view text);

// text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

}  // namespace quor::derive::parser_ext
