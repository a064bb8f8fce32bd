// The Kotlin analyzer: one file's syntax tree (the compact JSON tree of
// kotlin-parser, languages/common/tree_sitter_parser.h, read by
// languages/common/compact_tree.h) to its FileAnalysis:
// the module and its package, imports (aliases, star imports), classes (data,
// sealed, value, inner, annotation and abstract classes), objects and
// companion objects, interfaces, enum classes and their entries, type
// aliases, functions (top-level, local, extension functions with their
// receiver type), methods and constructors, properties (top-level, member
// and `val`/`var` constructor parameters), supertypes with interface
// delegation, and calls. The node and edge types are those of
// docs/graph-schema.md.
//
// Every CALL carries what the resolver needs to pick its target without
// the tree: the callee's last name ("method"), the receiver as written
// ("receiver"), the enclosing class ("className") and, where a declaration
// in reach tells it, the type of the receiver ("receiverType": `this`, a
// parameter, local or property with a declared type, or a local made by a
// constructor call `Foo(...)`).
//
// Stateless: any number of files may be analysed at once on different threads.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "languages/common/compact_tree.h"
#include "languages/common/file_analysis.h"

namespace tessary::kotlin {

// The analysis of `root` (the tree's "source_file" node) of the file `file`.
lang::FileAnalysis analyze_tree(const std::string& file, const lang::TreeNode& root);

// One daemon request {"ast": TREE, "file": path}: its analysis, or the
// error text "invalid request: ..." when the request is not such an object.
common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request);

}  // namespace tessary::kotlin
