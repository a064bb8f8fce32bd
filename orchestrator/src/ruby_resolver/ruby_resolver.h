// Ruby import resolution: links each resolvable Ruby IMPORT node (require,
// require_relative, include, extend, prepend) to the MODULE it names with an
// IMPORTS_FROM edge, from the MODULE and IMPORT nodes read back from the
// graph. Files are analysed one at a time, so only this pass sees them all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/log_event.h"
#include "quor/client.h"
#include "quor/wire_records.h"

namespace tessary::ruby_resolver {

// Whether the node's file is Ruby (".rb", ".rake" or ".gemspec").
bool is_ruby_node(const quor::WireNode& node);
// The Ruby nodes of a list, in order.
std::vector<const quor::WireNode*> select_ruby_files(const std::vector<quor::WireNode>& nodes);

// "/"-separated segments without "." segments, ".." dropping the last kept
// one; empty segments kept ("a//b" stays, "/abs" stays absolute).
std::string normalize_path(std::string_view path);

// The IMPORTS_FROM edges that the imports resolve to (modules and imports
// as the graph holds them; non-Ruby nodes are ignored). A file's module is
// its MODULE node whose id names the file alone; a mixin (`include A::B`)
// names the module whose qualified name the constant reaches from the
// import's namespace, innermost first, the one of the importing file when
// several files define it, else the first by file. Pure; the result does
// not depend on the order of the nodes.
std::vector<quor::WireEdge> resolve_imports(const std::vector<quor::WireNode>& modules,
                                            const std::vector<quor::WireNode>& imports);

// The edges that cross Ruby files: EXTENDS from each class to the class its
// superclass constant reaches (as for mixins), and CALLS from each call
// whose callee the analyzer named (metadata calleeOwner and calleeName) but
// whose file does not define, to the one FUNCTION of the graph with that
// owner and name (none when several); `M.f` of a declared module M also
// reaches M's own method f (`module_function`); a call on the enclosing
// type that the type does not define reaches the one method of that name of
// its nearest mixin or superclass (metadata namespace of the call). Pure.
std::vector<quor::WireEdge> resolve_cross_file(const std::vector<quor::WireNode>& classes,
                                               const std::vector<quor::WireNode>& functions,
                                               const std::vector<quor::WireNode>& calls,
                                               const std::vector<quor::WireNode>& modules = {},
                                               const std::vector<quor::WireNode>& imports = {});

// Queries MODULE (and, when there are Ruby modules, IMPORT, CLASS, FUNCTION
// and CALL) nodes and resolves those of `project` (of every project, each
// on its own, when empty); logs INFO "Ruby resolution complete" (resolved)
// when it got as far as resolving. The error is the failed query's.
common::Result<std::vector<quor::WireEdge>, quor::ClientError> resolve_ruby_imports(quor::QuorClient& client,
                                                                                   const config::LogSink& log,
                                                                                   std::string_view project = {});

}  // namespace tessary::ruby_resolver
