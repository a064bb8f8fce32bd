// The Java resolver: given every Java node of the graph (the node objects
// of a "java-all" request, as the analyzer wrote them), it emits the facts
// that cross files:
//
//   IMPORT          -IMPORTS_FROM-> MODULE of each file that declares the
//                                   imported type (single-type and static
//                                   imports), or of every file of the
//                                   package (on-demand `.*` imports)
//   IMPORT_BINDING  -IMPORTS_FROM-> the type (or, for a static import, the
//                                   static member) it names
//   CLASS/INTERFACE/ENUM/RECORD -EXTENDS-> the superclass, or for an
//                                   interface each superinterface
//   CLASS/ENUM/RECORD -IMPLEMENTS-> each implemented INTERFACE
//   CALL            -CALLS->        the METHOD (or the CLASS for `new C()`)
//                                   that the receiver's declared type, this,
//                                   super, a static import or the class
//                                   hierarchy decides
//
// Type names are looked up as the language does: nested types of the
// enclosing classes and their supertypes, the file's single-type imports,
// the file's own package, on-demand imports, then fully qualified names.
// A name that several candidates share, or none, gives no edge.
//
// Edge metadata carries "resolvedVia": "java-resolution" and the rule that
// found it. Pure: one call per request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::java {

struct ResolvedEdge {
  std::string src;  // node ids as the request gave them
  std::string dst;
  std::string type;
  // How it was found: "import", "binding", "static-import", "extends",
  // "implements", "this", "outer", "super", "receiver", "static", "new",
  // "return-type".
  std::string via;
};

// The cross-file edges of the project whose Java nodes are `nodes`.
std::vector<ResolvedEdge> resolve_project(const nlohmann::json& nodes);

// One MessagePack request payload to one MessagePack reply payload:
// "java-all" is resolved; any other command is answered "ok" with no
// commands; a payload that is not a request map gets
// {"status":"error","error":...}.
std::string handle_resolve_request(std::string_view payload);

}  // namespace tessary::java
