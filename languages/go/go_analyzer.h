// The Go analyzer: one file's compact JSON syntax tree (as go-parser writes
// it, languages/common/tree_sitter_parser.h) to its FileAnalysis: the
// module with its package clause, imports, structs (fields, embedded
// fields), interfaces (method elements, embedded interfaces), defined types
// and aliases, functions, methods with their receiver type, package-level
// variables and constants, parameters and calls. The node and edge types
// are those of docs/graph-schema.md.
//
// What the resolver needs to decide a call is worked out here, where the
// scopes are: a call `pkg.F()` through an import carries the import path
// ("importPath"); a call `x.M()` whose receiver has a type the function's
// declarations give (receiver, parameters, `var x T`, `x := T{}`, `&T{}`,
// `new(T)`) carries that type ("receiverType", with "receiverImport" for a
// type of another package) and the fields between the typed name and the
// method ("receiverFields" for `x.a.b.M()`); a call of a name bound in the
// function (a func value) is marked "local", a built-in "builtin". Method
// values (`x.M`, `pkg.F` not called) are PROPERTY_ACCESS nodes with the same
// keys.
//
// Stateless: any number of files may be analysed at once on different threads.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "languages/common/compact_tree.h"
#include "languages/common/file_analysis.h"

namespace tessary::go {

// The analysis of `tree` (the tree's "source_file" node) of the file `file`.
lang::FileAnalysis analyze_tree(const std::string& file, const lang::TreeNode& tree);

// One daemon request {"file": path, "ast": tree}: its analysis, or the error
// text "invalid request: ..." when the request is not such an object.
common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request);

}  // namespace tessary::go
