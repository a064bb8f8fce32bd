// The C/C++ analyzer: one file's syntax tree (the front-end's JSON, as the
// orchestrator sends it in {"file", "ast"}) turned into its FileAnalysis.
//
// What becomes a node (types as in docs/graph-schema.md, C/C++ section):
//   MODULE       the translation unit (the file)
//   IMPORT       one per #include; metadata "resolvedPath" when libclang found the header
//   MACRO        one per #define
//   NAMESPACE    one per named namespace (reopenings of one name share the node)
//   CLASS        struct, class, union (metadata "kind") and class templates, when defined
//   ENUM         enums, their enumerators CONSTANT
//   TYPE_ALIAS   typedef, using-alias and alias templates
//   FUNCTION     free functions and function templates; METHOD for members
//                (in the class or defined out of line as A::f), constructors
//                and destructors. A declaration and a later definition of the
//                same function in one file are one node at the definition.
//   RECORD_FIELD data members; VARIABLE and CONSTANT namespace-scope variables
//   SCOPE        the body of each defined function or method
//   CALL         each call of a named function or method inside a body or an
//                initializer (constructor calls and calls through pointers
//                to functions are left out: they name no function)
// Edges: CONTAINS (module, namespace, class, enum and scope to what they
// hold), HAS_SCOPE (method to its scope; the orchestrator adds it for
// functions), HAS_METHOD and HAS_FIELD (class to member, when the class is in
// this file), EXTENDS (class to a base class of this file). Calls, includes
// and bases across files are joined by the resolver (cpp_resolver.h), from
// the metadata written here: "qualifiedName", "className", "isDefinition",
// "paramCount" on functions, "bases" on classes, "calleeName", "qualifier",
// "method", "receiver", "receiverKind", "receiverType", "ownerClass" and
// "argCount" on calls.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "languages/common/file_analysis.h"

namespace tessary::cpp_analysis {

// Reads the request {"file": path, "ast": tree} and analyses the tree.
// Errors name what was wrong with the request ("request is not JSON: ...",
// "request has no \"file\" text", "request has no \"ast\" object").
common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request);

}  // namespace tessary::cpp_analysis
