/*
 * Builds the error values that name one program and one file; where an underlying failure exists
 * it is taken by value and the new text is put over it as context, so the cause travels along.
 */
#include "analyzer/tool_errors.h"

#include <fmt/format.h>

#include "config/path_text.h"

namespace tessary::analyzer {

support::Error no_ast_error(std::string_view tool, std::string_view file) {
  return support::Error(fmt::format("{} returned ok but no ast for {}", tool, file));
}

support::Error no_result_error(std::string_view tool, std::string_view file) {
  if (tool.empty()) return support::Error(fmt::format("Daemon returned ok but no result for {}", file));
  return support::Error(fmt::format("{} daemon returned ok but no result for {}", tool, file));
}

std::string output_preview(std::string_view output) {
  // Cutting before converting keeps the work to 200 bytes however large the output is; the text
  // can come out longer, since U+FFFD takes three bytes.
  return config::to_utf8_lossy(output.substr(0, std::min<size_t>(output.size(), 200)));
}

support::Error parse_output_error(std::string_view tool, std::string_view file, std::string_view output,
                                  support::Error decode_error, bool as_file_analysis) {
  // The optional words bring their own trailing space, so both forms are evenly spaced.
  return std::move(decode_error)
      .context(fmt::format("Failed to parse {} output {}for {}: {}", tool, as_file_analysis ? "as FileAnalysis " : "",
                           file, output_preview(output)));
}

support::Error spawn_error(std::string_view tool, std::string_view file, support::Error start_error) {
  return std::move(start_error).context(fmt::format("Failed to spawn {} for {}", tool, file));
}

}  // namespace tessary::analyzer
