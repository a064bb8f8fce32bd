/*
 * Turns a source file into ESTree JSON text. The path is read as UTF-8 and mapped to a source
 * type, which picks the grammar; tree-sitter parses the text, and a Converter fills a Tree that
 * write_program prints. An unreadable file or unknown name is returned as an error, while the
 * failures handled in parse_source become a diagnostic beside an empty Program.
 */
#include "js_parser/js_parser.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "config/path_text.h"
#include "js_parser/converter.h"
#include "js_parser/estree.h"
#include "js_parser/syntax.h"
#include "js_parser/writer.h"

namespace tessary::js_parser {
namespace {

// The output is reserved once at this many times the source size.
constexpr size_t kReserveFactor = 16;

// The jsx flag decides only between the two TypeScript grammars; JavaScript uses one grammar
// either way.
Grammar grammar_for(const SourceType& type) {
  if (type.language == Language::kJavaScript) return Grammar::kJavaScript;
  return type.jsx ? Grammar::kTsx : Grammar::kTypeScript;
}

}  // namespace

ParseOutput parse_source(std::string_view source, const SourceType& type) {
  ParseOutput out;
  const Grammar grammar = grammar_for(type);
  tree_sitter::ParserPtr parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), language_of(grammar))) {
    out.diagnostics.push_back("The parser could not be created");
    out.tree_json = R"({"type":"Program","body":[],"sourceType":"script","hashbang":null,"start":0,"end":0})";
    return out;
  }
  // Lengths and offsets are 32-bit from here on, and the cast in the parse call would cut a larger
  // size short.
  if (source.size() >= UINT32_MAX) {
    out.diagnostics.push_back("The file is too large to parse");
    out.tree_json = R"({"type":"Program","body":[],"sourceType":"script","hashbang":null,"start":0,"end":0})";
    return out;
  }
  // The root node and its descendants point into this tree, so it has to outlive the conversion.
  tree_sitter::TreePtr syntax(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
  const TSNode root = ts_tree_root_node(syntax.get());
  try {
    Tree tree(source.size());
    Converter converter(source, type, grammar, tree, root);
    // Must run before the hashbang and diagnostics are read, since the conversion is what fills
    // them in.
    const NodeRef program = converter.program(root);
    out.tree_json = write_program(tree, program, converter.hashbang(), source.size() * kReserveFactor);
    out.diagnostics = std::move(converter.diagnostics());
  } catch (const std::exception& e) {
    out.diagnostics.push_back(fmt::format("The syntax tree could not be built: {}", e.what()));
    // The module kind here is the one the file name gave, so an unsettled kind is written as
    // "script".
    out.tree_json = fmt::format(R"({{"type":"Program","body":[],"sourceType":"{}","hashbang":null,"start":{},"end":{}}})",
                                module_kind_text(type.module_kind), source.size(), source.size());
  }
  return out;
}

common::Result<ParseOutput, std::string> parse_to_estree_json(const std::string& path) {
  const std::string path_text = config::to_utf8_lossy(path);
  auto source = config::read_utf8_file(path);
  if (!source.ok()) return common::fail(fmt::format("Failed to read {}: {}", path_text, source.error()));
  auto type = source_type_for_path(path);
  if (!type.ok()) return common::fail(fmt::format("Unknown file type for {}: {}", path_text, type.error()));
  return parse_source(source.value(), type.value());
}

common::Result<ParseOutput, std::string> parse_task(std::string path) {
  auto result = parse_to_estree_json(path);
  path.clear();
  path.shrink_to_fit();
  return result;
}

}  // namespace tessary::js_parser
