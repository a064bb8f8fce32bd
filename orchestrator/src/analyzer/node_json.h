// node_json: a graph node as the flat JSON object that plugins and resolver
// workers receive, with its position lifted out of the metadata text.
#pragma once

#include <nlohmann/json.hpp>

#include "quor/wire_records.h"

namespace tessary::analyzer {

// {"id", "semanticId" (falls back to the id), "type", "name", "file" (null
// when absent), "line", "column", "endLine", "endColumn" (the metadata's
// values as they are, 0 when missing), "exported", "metadata" (the metadata
// object without the four position keys)}. Metadata that is absent, not
// JSON or not an object counts as empty. Keys come out in byte order. Pure.
nlohmann::json node_to_json(const quor::WireNode& node);

// Compact JSON text of `value`; text that is not UTF-8 is replaced, never
// an exception.
std::string compact_json(const nlohmann::json& value);

}  // namespace tessary::analyzer
