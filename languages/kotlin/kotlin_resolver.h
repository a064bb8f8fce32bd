// The JVM resolver: given the Kotlin (and, for the cross step, Java) nodes
// of the graph as the analyzers wrote them, it emits the facts that cross
// names and files:
//
//   IMPORT          -IMPORTS_FROM-> MODULE of each file declaring what the
//                                   import names (every file of the package
//                                   for a star import `a.b.*`)
//   IMPORT_BINDING  -IMPORTS_FROM-> the declaration it binds (class, object,
//                                   interface, enum, type alias, top-level
//                                   function or property, nested type)
//   CALL            -CALLS->        the FUNCTION / METHOD it reaches, or the
//                                   CLASS it constructs
//   CLASS/INTERFACE -EXTENDS->      a base class, or an interface's super-interface
//   CLASS/ENUM      -IMPLEMENTS->   each interface it implements (also by
//                                   delegation `: I by x`, rule "delegation")
//
// Names are looked up as Kotlin does: nested types of the enclosing classes,
// explicit imports (with `as` aliases), the file's own package, star imports,
// then fully qualified names; type aliases are followed to what they name.
// Calls are resolved where the receiver decides: no receiver (members of the
// enclosing class and its supertypes, then local, imported and same-package
// functions, then constructors), `this`, `super`, a receiver with a declared
// or constructed type (members through the class hierarchy, then extension
// functions declared for that type or its supertypes), and a type or object
// name (`Foo.create()`, companion object members). A call whose target the
// names do not decide gets no edge.
//
// Java nodes are read by the common node types (CLASS, INTERFACE, ENUM,
// RECORD, METHOD, IMPORT, IMPORT_BINDING, CALL) with the package in their
// "package" metadata, the enclosing class in "className" (or the id's
// `[in:...]` part), supertypes in "superClass", "interfaces", "extends",
// "implements" or "supertypes", and an import's dotted path as its name.
// A Kotlin file's top-level declarations are also reachable from Java as
// the members of its facade class `<File>Kt`.
//
// Pure: one call per request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::kotlin {

struct ResolvedEdge {
  std::string src;  // node ids as the request gave them
  std::string dst;
  std::string type;
  // How it was found: "import", "binding", "star-import", "call", "this",
  // "super", "receiver", "static", "constructor", "extension", "extends",
  // "implements", "delegation".
  std::string via;
};

enum class Scope {
  kKotlin,    // the Kotlin step: Kotlin nodes, every edge
  kJvmCross,  // the cross step: Java and Kotlin nodes, only edges between the two languages
};

// The edges of the project whose nodes are `nodes`.
std::vector<ResolvedEdge> resolve_project(const nlohmann::json& nodes, Scope scope);

// One MessagePack request payload to one MessagePack reply payload:
// "kotlin-all" is resolved; any other command is answered "ok" with no
// commands; a payload that is not a request map gets an error reply.
std::string handle_resolve_request(std::string_view payload);

// The same for "jvm-cross-all" (edges between Java and Kotlin only).
std::string handle_jvm_cross_request(std::string_view payload);

}  // namespace tessary::kotlin
