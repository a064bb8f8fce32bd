// kotlin-parser: the Kotlin parser program. Answers {"file", "source"}
// requests with the file's syntax tree in the compact JSON form of
// languages/common/tree_sitter_parser.h, framed with "--daemon", else one
// request on standard input.
#include "languages/common/tree_sitter_parser.h"
#include "tree_sitter_grammars.h"

int main(int argc, char** argv) { return tessary::lang::run_tree_sitter_parser(argc, argv, tree_sitter_kotlin()); }
