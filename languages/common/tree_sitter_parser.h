// The parser programs of the tree-sitter languages (Go, Java, Kotlin): a
// request {"file", "source"} is answered with {"status": "ok", "ast": TREE},
// the file's syntax tree in the compact JSON form below, which the
// orchestrator forwards untouched to the language's analyzer.
//
// TREE is the root node; every node is an object with
//   "t": the grammar's node type ("function_declaration", "ERROR", ...);
//   "s": [first line, first column, last line, end column], lines counted
//        from 1, columns in bytes from 0, the end column exclusive;
//   "f": the field the node fills in its parent, when it fills one;
//   "x": the node's source text, only for a node without named children,
//        cut to kMaxLeafTextBytes at a character boundary;
//   "k": the anonymous tokens among its children (keywords and operators such
//        as "public", "data", "*", "+="), in source order, brackets, commas
//        and semicolons left out;
//   "c": its named children in source order, comments left out;
//   "m": 1 for a node the parser inserted to recover from an error.
// Members without content are omitted. The tree is written without recursion,
// so any nesting depth passes.
#pragma once

#include <string>
#include <string_view>

#include <tree_sitter/api.h>

namespace tessary::lang {

inline constexpr size_t kMaxLeafTextBytes = 1024;

// The compact JSON text of the tree of `source` parsed with `language`.
std::string tree_sitter_json(const TSLanguage* language, std::string_view source);

// One parser request's reply: {"status":"ok","ast":TREE} or
// {"status":"error","error":...} when the request holds no source text.
std::string tree_sitter_parse_reply(const TSLanguage* language, std::string_view request);

// The main of a parser program: daemon mode ("--daemon", one framed reply per
// framed request) or one request on standard input answered on standard output.
int run_tree_sitter_parser(int argc, char** argv, const TSLanguage* language);

}  // namespace tessary::lang
