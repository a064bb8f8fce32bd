// js_estree_dump: prints the ESTree JSON text of each JavaScript/TypeScript
// file named on the command line, one line per file: the tree, or "ERROR "
// and the failure's message. With no file names, reads the file names from
// standard input, one per line. With --diagnostics, each tree line is
// followed by one line holding the diagnostics as a JSON array; with
// --syntax, the grammar's own tree of each file is printed instead (for
// working on the converter). The oracle test drives it.
#include <iostream>
#include <string>
#include <string_view>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "js_parser/js_parser.h"
#include "js_parser/syntax.h"
#include "support/json_string.h"

namespace {

void dump_syntax(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  auto type = tessary::js_parser::source_type_for_path(path);
  if (!type.ok()) {
    std::cout << "ERROR " << type.error() << '\n';
    return;
  }
  using tessary::js_parser::Grammar;
  const Grammar grammar = type.value().language == tessary::js_parser::Language::kJavaScript ? Grammar::kJavaScript
                          : type.value().jsx ? Grammar::kTsx
                                             : Grammar::kTypeScript;
  tree_sitter::ParserPtr parser(ts_parser_new());
  ts_parser_set_language(parser.get(), tessary::js_parser::language_of(grammar));
  tree_sitter::TreePtr tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
  char* sexp = ts_node_string(ts_tree_root_node(tree.get()));
  std::cout << sexp << '\n';
  std::free(sexp);
}

void dump(const std::string& path, bool diagnostics) {
  auto parsed = tessary::js_parser::parse_to_estree_json(path);
  if (!parsed.ok()) {
    std::cout << "ERROR " << parsed.error() << '\n';
    return;
  }
  std::cout << parsed.value().tree_json << '\n';
  if (diagnostics) {
    std::string line = "[";
    for (size_t i = 0; i < parsed.value().diagnostics.size(); ++i) {
      if (i) line += ',';
      tessary::support::append_json_string(line, parsed.value().diagnostics[i]);
    }
    line += "]";
    std::cout << line << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  bool diagnostics = false;
  bool syntax = false;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--diagnostics") {
    diagnostics = true;
    first = 2;
  } else if (argc > 1 && std::string_view(argv[1]) == "--syntax") {
    syntax = true;
    first = 2;
  }
  auto one = [&](const std::string& path) {
    if (syntax) {
      dump_syntax(path);
    } else {
      dump(path, diagnostics);
    }
  };
  if (argc > first) {
    for (int i = first; i < argc; ++i) one(argv[i]);
  } else {
    for (std::string path; std::getline(std::cin, path);) one(path);
  }
  std::cout.flush();
  return 0;
}
