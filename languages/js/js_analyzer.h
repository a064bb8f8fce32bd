// The JavaScript/TypeScript analyzer: one file's TypeScript-ESTree syntax
// tree (as the orchestrator's front-end writes it, with "start"/"end" byte
// offsets on every node) to its FileAnalysis: modules, imports and exports
// of every form (ES and CommonJS), functions, classes with their members,
// interfaces, type aliases, enums, namespaces, module-level variables,
// calls, identifier reads, property accesses and JSX components. The node
// and edge types are those of docs/graph-schema.md.
//
// Positions are byte offsets in "line"/"endLine" (columns 0); the
// orchestrator turns them into lines and columns at commit time.
// Stateless: any number of files may be analysed at once on different
// threads.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "languages/common/file_analysis.h"
#include "languages/js/js_tree.h"

namespace tessary::js {

// The analysis of `program` (the Program node) of the file `file`.
lang::FileAnalysis analyze_program(const std::string& file, const JsValue& program);

// One daemon request {"file": path, "ast": Program}: its analysis, or the
// error text "invalid request: ..." when the request is not such an object.
common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request);

}  // namespace tessary::js
