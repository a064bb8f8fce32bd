/*
 * Translates byte offsets into line and column pairs and wraps two of them as a span object. The
 * table from build_line_starts has to come from the same text as the offsets.
 */
#include "python_parser/span.h"

#include <algorithm>
#include <cstring>

namespace tessary::python_parser {

LineStarts build_line_starts(std::string_view source) {
  LineStarts starts;
  starts.reserve(source.size() / 32 + 1);
  // The first line starts at 0 even in an empty source, so position_of finds a start for any
  // offset. For "a\nb\n" the table is 0, 2, 4.
  starts.push_back(0);
  const char* begin = source.data();
  const char* end = begin + source.size();
  for (const char* p = begin; p < end;) {
    const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (found == nullptr) break;
    p = static_cast<const char*>(found) + 1;
    starts.push_back(static_cast<uint32_t>(p - begin));
  }
  return starts;
}

Position position_of(uint32_t offset, const LineStarts& line_starts) {
  // The first start greater than the offset follows the offset's line.
  const auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  const auto line = static_cast<size_t>(after - line_starts.begin()) - 1;
  return Position{static_cast<uint32_t>(line + 1), offset - line_starts[line]};
}

JsonRef span(JsonDoc& doc, uint32_t start, uint32_t end, const LineStarts& line_starts) {
  const auto position = [&](uint32_t offset) {
    const Position p = position_of(offset, line_starts);
    return doc.object({{"col", doc.integer(p.col)}, {"line", doc.integer(p.line)}});
  };
  const JsonRef from = position(start);
  const JsonRef to = position(end);
  return doc.object({{"end", to}, {"start", from}});
}

}  // namespace tessary::python_parser
