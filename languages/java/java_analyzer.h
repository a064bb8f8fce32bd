// The Java analyzer: one file's compact tree-sitter tree (as java-parser
// writes it, languages/common/tree_sitter_parser.h) to its FileAnalysis:
// the module and its package, imports (single-type, on-demand `.*`,
// static), classes, interfaces, enums, records and annotation types (nested
// ones too), methods, constructors, fields, parameters and calls. The node
// and edge types are those of docs/graph-schema.md (section Java).
//
// What decides a call's target is worked out here, where the tree is:
// every CALL names the class it sits in ("className", dotted for nested
// classes), its receiver ("receiver": "this", "super", a name or a dotted
// chain) and, when a declaration in scope gives it, the receiver's declared
// type ("receiverType": the type's simple or qualified name as written,
// generic arguments dropped), so that the resolver needs only the nodes.
//
// The tree is walked with an explicit stack, so any nesting depth passes.
// Stateless: any number of files may be analysed at once on different threads.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "languages/common/compact_tree.h"
#include "languages/common/file_analysis.h"

namespace tessary::java {

// The analysis of `tree` (the "program" root node) of the file `file`.
lang::FileAnalysis analyze_tree(const std::string& file, const lang::TreeNode& tree);

// One daemon request {"file": path, "ast": TREE}: its analysis, or the
// error text "invalid request: ..." when the request is not such an object.
common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request);

}  // namespace tessary::java
