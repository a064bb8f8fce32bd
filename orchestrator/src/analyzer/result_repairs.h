// The repairs every file analysis gets before it is committed, and its
// conversion into the database client's node and edge records.
//
// The batch committer runs, for each result that carries an analysis:
// fill_line_columns (JavaScript/TypeScript files only), then
// relativize_result_paths, add_missing_contains_edges, add_has_scope_edges,
// fix_exported_flags and rewrite_semantic_ids (postprocess_analysis does
// exactly this), and converts the nodes and edges afterwards. The repairs
// thus see root-relative ids, and the edges they add become URIs with the
// rest. None of these steps fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/file_analysis.h"
#include "config/log_event.h"
#include "quor/wire_records.h"

namespace tessary::analyzer {

// True when the last path component's extension is exactly one of js, ts,
// jsx, tsx, mjs, cjs, mts, cts (a component whose only "." leads has none).
bool is_js_ts_path(std::string_view path);

// Turns byte offsets into positions. The JavaScript/TypeScript analyzer
// reports "line" and "endLine" as byte offsets into the source; every
// offset >= 0 becomes a line (from 1) and a byte column (from 0) of the
// file at `path`, so a node at byte 0 gets line 1, column 0. Negative
// offsets are left alone, as is the whole analysis when the file cannot
// be read.
void fill_line_columns(FileAnalysis& analysis, const std::string& path);

// Adds a CONTAINS edge from the module to every FUNCTION node that no
// CONTAINS edge reaches, after the existing edges, in node order.
void add_missing_contains_edges(FileAnalysis& analysis);

// Adds a HAS_SCOPE edge from a CLASS or FUNCTION node X to each SCOPE node
// whose id is X's id followed by ":scope", after the existing edges.
void add_has_scope_edges(FileAnalysis& analysis);

// Marks exported every node that an export names (never un-marks); logs a
// debug event "Fixed exported flags from exports list" when it changed any.
void fix_exported_flags(FileAnalysis& analysis, const config::LogSink& log = config::default_log_sink());

// The whole repair sequence for one analysis of the file at `path`.
void postprocess_analysis(FileAnalysis& analysis, const std::string& path, std::string_view root,
                          std::string_view project, const config::LogSink& log = config::default_log_sink());

// The node as a client record: metadata is the node's "metadata", plus its
// `extra` entries under keys "metadata" lacks, plus "line", "column",
// "endLine" and "endColumn" from its own figures, as compact JSON text.
quor::WireNode into_wire_node(const GraphNode& node);
// The edge as a client record; metadata absent when the edge has none.
quor::WireEdge into_wire_edge(const GraphEdge& edge);

// The producer and generation a committed record is stamped with: its
// metadata's "_source" and "_generation" keys.
struct RecordStamp {
  uint64_t generation = 0;
  std::string_view source;
};

// As into_wire_node/into_wire_edge with the stamp's two keys added to the
// metadata object (an edge always gets one), written once: the text equals
// that of the unstamped record read back, stamped and written again. They
// take the record's texts over: a caller done with the record moves it in.
quor::WireNode into_stamped_wire_node(GraphNode node, const RecordStamp& stamp);
quor::WireEdge into_stamped_wire_edge(GraphEdge edge, const RecordStamp& stamp);

std::vector<quor::WireNode> nodes_to_wire(const FileAnalysis& analysis);
std::vector<quor::WireEdge> edges_to_wire(const FileAnalysis& analysis);

}  // namespace tessary::analyzer
