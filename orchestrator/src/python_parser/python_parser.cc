/*
 * Turns Python source text into JSON by parsing it, converting the syntax tree and writing the
 * result, with each failure mapped to an error that names the file. The parse may run more than
 * once: when the converter meets a "type" that was wrongly read as a statement, its offset is
 * recorded and the text is parsed again with that word taken as a name. No state outlives a call.
 */
#include "python_parser/python_parser.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/path_text.h"
#include "python_parser/converter.h"
#include "python_parser/json_doc.h"
#include "python_parser/span.h"
#include "python_parser/syntax.h"

namespace tessary::python_parser {

common::Result<std::string, support::Error> parse_to_json(const std::string& path) {
  // The lossy text serves the messages only; the file is opened with the original bytes of the
  // path.
  const std::string path_text = config::to_utf8_lossy(path);
  auto source = config::read_utf8_file(path);
  if (!source.ok()) {
    return common::fail(support::Error(source.error()).context(fmt::format("Failed to read {}", path_text)));
  }
  return module_to_json(source.value(), path_text);
}

common::Result<std::string, support::Error> parse_task(std::string path) { return parse_to_json(path); }

common::Result<std::string, support::Error> module_to_json(std::string_view source, std::string_view path_text) {
  const LineStarts line_starts = build_line_starts(source);
  std::vector<uint32_t> type_names;
  // The loop ends because each further pass needs at least one new offset in type_names, and an
  // offset that comes up twice is returned as an error.
  for (;;) {
    const ParsedSource parsed = parse_python(source, type_names);
    if (!parsed.error.empty()) {
      return common::fail(support::Error(fmt::format("Parse error in {}: {}", path_text, parsed.error)));
    }
    // The root points into parsed.tree, so parsed has to live until the converter and the handlers
    // below are done with it.
    const TSNode root = ts_tree_root_node(parsed.tree.get());
    try {
      JsonDoc doc;
      // The converter gets the original source, not the altered copy the grammar may have seen;
      // offsets agree in both, so names keep their real spelling.
      Converter converter(source, line_starts, doc, root);
      const JsonRef module = converter.module_to_json(root);
      return doc.write(module);
    } catch (const MisreadTypeStatement& misread) {
      // Read every such "type" as a name, then parse again; a statement
      // that is misread even so is a syntax error.
      const bool seen = std::find(type_names.begin(), type_names.end(), misread.offset) != type_names.end();
      if (seen) {
        return common::fail(
            support::Error(fmt::format("Parse error in {}: invalid syntax at byte offset {}", path_text, misread.offset)));
      }
      // Collecting them together saves one parse per statement.
      for (uint32_t at : misread_type_statements(root)) {
        if (std::find(type_names.begin(), type_names.end(), at) == type_names.end()) type_names.push_back(at);
      }
      // The walk does not enter expression statements, so the offset that was thrown may be absent
      // from its list; without adding it here the next pass would fail the same way.
      if (std::find(type_names.begin(), type_names.end(), misread.offset) == type_names.end()) {
        type_names.push_back(misread.offset);
      }
    } catch (const SyntaxFailure& failure) {
      return common::fail(support::Error(
          fmt::format("Parse error in {}: {} at byte offset {}", path_text, failure.description, failure.offset)));
    } catch (const std::exception& e) {
      return common::fail(support::Error(e.what()).context("Failed to serialize AST to JSON"));
    }
  }
}

}  // namespace tessary::python_parser
