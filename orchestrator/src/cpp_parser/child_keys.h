// The child keys of the C/C++ syntax tree: the children of certain kinds
// given a second place under role names ("body", "condition", "lhs", ...),
// so that the analyzer finds the parts of a statement or expression without
// knowing libclang's child order. Works on the tree alone, never on libclang.
#pragma once

#include "cpp_parser/syntax_tree.h"

namespace tessary::cpp_parser {

// Writes the child keys of the node's kind (replacing keys already there).
// A node without children, or of a kind without child keys, is left as it
// is. The node's children must be complete: a key refers to them.
void fill_kind_fields(SyntaxTree& tree, NodeId id);

}  // namespace tessary::cpp_parser
