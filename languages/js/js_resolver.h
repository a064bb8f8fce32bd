// The JavaScript/TypeScript resolver: fed the graph one file at a time
// ("resolve-file" requests carrying that file's nodes), it keeps an index
// of every module, export and import seen so far and answers each request
// with the cross-file edges that became resolvable:
//
//   IMPORT          -IMPORTS_FROM-> MODULE of the file the specifier names
//   IMPORT_BINDING  -IMPORTS_FROM-> the declaration exported under the
//                                   imported name (through re-exports and
//                                   `export *`), or the MODULE for "*"
//   CALL            -CALLS->        the function, class or method an
//                                   imported name (`f()`, `ns.f()`,
//                                   `new C()`, `C.m()`) reaches
//   CLASS           -EXTENDS->      an imported base class
//
// An item whose target file has not been seen yet waits and is answered in
// the reply of the request that brings that file, so after the last file
// every resolvable edge has been emitted once. Edge metadata carries
// "resolvedVia": "js-resolution". Not thread-safe: one per worker process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "languages/common/stream_request.h"

namespace tessary::js {

struct ResolvedEdge {
  std::string src;  // node ids as the request gave them
  std::string dst;
  std::string type;
  std::string via;  // how it was found: "import", "binding", "call", "extends"
};

class Resolver {
 public:
  Resolver();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Takes in one file's nodes (the node objects of a request) and returns
  // the edges that are now resolvable, for this file or earlier ones.
  std::vector<ResolvedEdge> add_file(const std::vector<lang::StreamNode>& nodes);
  // The same for the node objects as JSON (tests and in-process callers).
  std::vector<ResolvedEdge> add_file(const nlohmann::json& nodes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One MessagePack request payload to one MessagePack reply payload:
// "resolve-file" goes to the resolver; any other command is answered "ok"
// with no commands; a payload that is not a request map gets
// {"status":"error","error":...}.
std::string handle_resolve_request(Resolver& resolver, std::string_view payload);

}  // namespace tessary::js
