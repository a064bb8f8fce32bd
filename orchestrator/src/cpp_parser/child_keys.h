// The child keys of the C/C++ syntax tree: role names ("body", "condition",
// "lhs", ...) that name children of certain kinds by their 0-based position
// in "children" (an array of positions for the keys that name several), so
// that the analyzer finds the parts of a statement or expression without
// knowing libclang's child order. A child's text is never repeated under a
// role name: the tree stays linear in the source however deep statements
// nest. "receiver" and "caughtType" are texts, as before. Works on the tree
// alone, never on libclang.
#pragma once

#include "cpp_parser/syntax_tree.h"

namespace tessary::cpp_parser {

// Writes the child keys of the node's kind (replacing keys already there).
// A node without children, or of a kind without child keys, is left as it
// is. The node's children must be complete: the searches read their kinds.
void fill_kind_fields(SyntaxTree& tree, NodeId id);

}  // namespace tessary::cpp_parser
