// The readers of the analysis records (FileAnalysis, GraphNode, GraphEdge,
// ExportInfo) at a JsonReader's position, for readers of documents that
// embed a FileAnalysis (the daemon reply). Whole documents go through
// FileAnalysis::deserialize.
#pragma once

#include "analyzer/file_analysis.h"
#include "analyzer/json_reader.h"

namespace tessary::analyzer {

// Reads one FileAnalysis value whose outermost container is at nesting
// `level`; throws JsonReadError.
FileAnalysis read_file_analysis(JsonReader& reader, int level);

}  // namespace tessary::analyzer
