// The C/C++ resolver: joins what crosses files, over the C/C++ nodes of the
// whole graph (the nodes the analyzer of cpp_analyzer.h made, as the
// orchestrator streams them: {"id", "type", "name", "file", "line", ...,
// "metadata"}).
//
//   includes     IMPORT -IMPORTS_FROM-> the MODULE of the included file: the
//                module whose path ends the header path libclang resolved
//                (the longest such path), else, for a header libclang did not
//                find, a module whose path ends with the written name, the
//                one nearest the including file
//   calls        CALL -CALLS-> the definition it reaches: a free function by
//                its qualified name (the caller's namespaces tried from the
//                innermost), preferring a definition in the caller's own file
//                and never another file's static one; a method through the
//                receiver's class (a local's or parameter's type, a field's
//                type, this) and that class's bases; failing a known class,
//                the one method of that name and arity in the graph
//   methods      CLASS -HAS_METHOD-> a method defined out of line in another file
//   inheritance  CLASS -EXTENDS-> a base class defined in another file
//
// Only definitions are targets, and a name with several equally good
// definitions gets no edge rather than a guess. Edges carry "resolvedVia".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::cpp_analysis {

struct ResolvedEdge {
  std::string src;
  std::string dst;
  std::string type;
  std::string via;
};

// The edges for the nodes given (in any order; nodes of other languages and
// types are ignored).
std::vector<ResolvedEdge> resolve(const std::vector<nlohmann::json>& nodes);

// One resolver request in MessagePack ({"cmd", "nodes", ...}) to its reply
// {"status": "ok", "commands": [{"type": "emit_edge", "src", "dst",
// "edge_type", "metadata"}...]}, or {"status": "error", "error": text} for a
// request that cannot be read or a command other than "cpp-all".
std::string handle_request(std::string_view request);

// The error reply for a failure outside handle_request.
std::string error_reply(std::string_view message);

}  // namespace tessary::cpp_analysis
