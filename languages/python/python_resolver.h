// The Python resolver: given every Python node of the graph (the node
// objects of a "python-all" request, as the analyzer wrote them), it
// emits the facts that cross names and files:
//
//   IMPORT          -IMPORTS_FROM-> MODULE of the file the import names
//   IMPORT_BINDING  -IMPORTS_FROM-> the declaration it binds (through
//                                   re-exports and `*` imports), or the
//                                   MODULE for a module or submodule
//   CALL            -CALLS->        the FUNCTION, METHOD or CLASS
//                                   (construction) it reaches
//   CLASS           -EXTENDS->      each base class found in the project
//
// Module names follow the interpreter's rules for a project laid out on
// the import path: a file's dotted name starts at the first folder above
// it that is not a package (has no __init__.py), so `src/` layouts and
// nested roots resolve; relative imports count their dots from the file's
// package. Calls are resolved through the scope facts the analyzer put in
// each CALL's metadata (where the callee's first name is bound, `self`,
// `super()`, the receiver's known class, the class a method assigned to
// `self.<attr>`) and through class hierarchies;
// a call whose target the names do not decide gets no edge.
//
// Edge metadata carries "resolvedVia": "python-resolution" and the rule
// that found it. Pure: one call per request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::python {

struct ResolvedEdge {
  std::string src;  // node ids as the request gave them
  std::string dst;
  std::string type;
  // How it was found: "import", "binding", "call", "self", "self-attribute",
  // "super", "receiver", "extends".
  std::string via;
};

// The cross-file edges of the project whose Python nodes are `nodes`.
std::vector<ResolvedEdge> resolve_project(const nlohmann::json& nodes);

// One MessagePack request payload to one MessagePack reply payload:
// "python-all" is resolved; any other command is answered "ok" with no
// commands; a payload that is not a request map gets
// {"status":"error","error":...}.
std::string handle_resolve_request(std::string_view payload);

}  // namespace tessary::python
