// Line starts and span objects of the Python syntax tree.
//
// Positions are lines counted from 1 and columns counted from 0 in bytes
// from the start of the line. Only a line feed ends a line: in a CR LF pair
// the next line starts after the LF, and a lone CR starts no line.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "python_parser/json_doc.h"

namespace tessary::python_parser {

// Offsets of the first byte of each line: 0, then one past every line feed,
// strictly ascending. Built once per file, read-only afterwards.
using LineStarts = std::vector<uint32_t>;

LineStarts build_line_starts(std::string_view source);

struct Position {
  uint32_t line = 1;
  uint32_t col = 0;
  bool operator==(const Position&) const = default;
};

// The position of a byte offset: the line of the greatest line start at or
// before it (binary search) and the bytes from that start.
Position position_of(uint32_t offset, const LineStarts& line_starts);

// {"end": {"col", "line"}, "start": {"col", "line"}} of the range
// [start, end).
JsonRef span(JsonDoc& doc, uint32_t start, uint32_t end, const LineStarts& line_starts);

}  // namespace tessary::python_parser
