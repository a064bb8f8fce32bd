// The Python analyzer: one file's JSON syntax tree (as the orchestrator's
// Python front-end writes it: "type" names as in the interpreter's `ast`
// module, a "span" with 1-based lines and 0-based byte columns on every
// node) to its FileAnalysis: the module, classes (bases, decorators, nested
// classes), functions and methods (async, lambdas bound to names,
// properties, static and class methods), parameters, type aliases and type
// parameters, module- and class-level assignments (with `global`), imports
// of every form, and calls. The node and edge types are those of
// docs/graph-schema.md.
//
// Scopes are worked out here, where the tree is: every CALL says in its
// metadata where the first name of its callee is bound ("boundIn": the
// qualified name of the function that binds it, absent for a module-level
// or unbound name), whether it calls through the method's own `self`/`cls`
// ("selfCall"), and the class of its receiver where an annotation or a
// constructor assignment tells it ("receiverType"), so that the resolver
// needs only the nodes.
//
// Stateless: any number of files may be analysed at once on different threads.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "languages/common/file_analysis.h"

namespace tessary::python {

// The analysis of `module` (the tree's "Module" node) of the file `file`.
lang::FileAnalysis analyze_module(const std::string& file, const nlohmann::json& module);

// One daemon request {"file": path, "ast": Module}: its analysis, or the
// error text "invalid request: ..." when the request is not such an object.
common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request);

}  // namespace tessary::python
