// go-parser: the Go parser program. With "--daemon" it answers framed
// {"file","source"} requests with the file's compact JSON syntax tree;
// otherwise it answers one request read from standard input.
#include "languages/common/tree_sitter_parser.h"
#include "tree_sitter_grammars.h"

int main(int argc, char** argv) { return tessary::lang::run_tree_sitter_parser(argc, argv, tree_sitter_go()); }
