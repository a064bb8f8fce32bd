// Entry points of the grammars built in third_party/tree_sitter, plus owning
// handles for the runtime's parser, tree and cursor objects. Each grammar lives
// in its own target (tree_sitter_rust, tree_sitter_python, ...): link the ones
// you call. Grammar objects are static and never freed.
#pragma once

#include <tree_sitter/api.h>

#ifdef __cplusplus
#include <memory>

extern "C" {
#endif

const TSLanguage *tree_sitter_rust(void);
const TSLanguage *tree_sitter_python(void);
const TSLanguage *tree_sitter_javascript(void);
const TSLanguage *tree_sitter_typescript(void);
const TSLanguage *tree_sitter_tsx(void);
const TSLanguage *tree_sitter_go(void);
const TSLanguage *tree_sitter_java(void);
const TSLanguage *tree_sitter_kotlin(void);

#ifdef __cplusplus
}

namespace tree_sitter {

struct ParserDeleter {
  void operator()(TSParser *parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree *tree) const { ts_tree_delete(tree); }
};

// A parser is not thread-safe: use one per thread. A tree may be read from
// several threads once parsed.
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

}  // namespace tree_sitter
#endif
