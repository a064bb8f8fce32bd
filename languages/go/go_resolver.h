// The Go resolver: given every Go node of the graph (the node objects of a
// "go-all" request, as the analyzer wrote them) and the module path of the
// project's go.mod, it emits the facts that cross files:
//
//   IMPORT         -IMPORTS_FROM-> MODULE of each file of the imported
//                                  package of the project
//   CALL           -CALLS->        the FUNCTION or METHOD it reaches, where
//                                  the import (`pkg.F()`), the package
//                                  (`F()`) or the receiver's type (`x.M()`,
//                                  `x.f.M()`, `F().M()`, methods promoted
//                                  through embedded fields) decides it
//   PROPERTY_ACCESS -READS_FROM-> the FUNCTION or METHOD a method value or a
//                                  function value names
//   STRUCT/INTERFACE -EXTENDS->   the type it embeds
//   STRUCT/TYPE_ALIAS -IMPLEMENTS-> each INTERFACE of the project whose
//                                  methods (names and signatures, their
//                                  type names taken to the package that
//                                  declares them) its method set holds;
//                                  "pointer" true when only the pointer
//                                  type's does
//   STRUCT/TYPE_ALIAS -HAS_METHOD-> its methods declared in other files
//
// A package is a folder (and its package clause: the external test package
// `x_test` is another one); an import path names the folder below the
// module path (or, without a module path, the folder its path ends with).
// A name declared again in files for other build targets (`x_windows.go`
// beside `x_unix.go`) is reached at the declaration of the file whose path
// sorts first. Calls through
// interfaces, function values and values of unknown type get no edge. Edge metadata carries "resolvedVia": "go-resolution" and the rule
// that found it. Pure: one call per request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::go {

struct ResolvedEdge {
  std::string src;  // node ids as the request gave them
  std::string dst;
  std::string type;
  // How it was found: "import", "package", "receiver", "promoted",
  // "method-value", "embedding", "implements", "method-owner".
  std::string via;
  bool pointer = false;  // IMPLEMENTS by the pointer type's method set only
};

// The cross-file edges of the project whose Go nodes are `nodes`, in the
// module `module_path` (empty when the project has no go.mod).
std::vector<ResolvedEdge> resolve_project(const nlohmann::json& nodes, const std::string& module_path);

// One MessagePack request payload to one MessagePack reply payload: "go-all"
// is resolved (the module path is the first "workspace_packages" entry's
// "name"); any other command is answered "ok" with no commands; a payload
// that is not a request map gets {"status":"error","error":...}.
std::string handle_resolve_request(std::string_view payload);

}  // namespace tessary::go
