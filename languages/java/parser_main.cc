// java-parser: the Java parser program. With "--daemon" it answers framed
// {"file","source"} requests with {"status":"ok","ast":TREE}; otherwise it
// reads one request from standard input and prints the reply.
#include "languages/common/tree_sitter_parser.h"
#include "tree_sitter_grammars.h"

int main(int argc, char** argv) { return tessary::lang::run_tree_sitter_parser(argc, argv, tree_sitter_java()); }
