// JavaScript and TypeScript files: parsed in process into ESTree JSON (the
// front-end handed in) and analysed by one analyzer program kept as a pool
// of "--daemon" workers, which answers each {"file","ast"} request with a
// DaemonResponse.
//
// Unlike the other external languages there is no one-process-per-file
// fall-back (a pool that cannot be created skips the whole list with the
// error event "Failed to create JS analyzer pool for streaming: {}"), and
// each file's result goes into the channel as soon as it is ready, so
// results arrive in the order files finish. A result that finds the channel
// full adds one to the blocked-send counter before it waits. At most
// max(jobs, 1) files are in work, each until its result is in the channel.
//
// Problems become issues: "oversized_source" and "oversized_ast" warnings
// (skipped files), "parse_error" and "analysis_error" errors (also in
// `warnings`); parser diagnostics are warnings only. A per-file task that
// ends without a result (it threw) still sends a failure result for its
// file. Log events carry the target "tessary_orchestrator::analyzer".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "analyzer/analysis_result.h"
#include "analyzer/analysis_roads.h"
#include "analyzer/streaming_tasks.h"
#include "process_pool/process_pool.h"

namespace tessary::analyzer {

struct JsInputs {
  std::vector<std::string> files;
  std::string program;  // the analyzer's path (AnalyzerBinaries::js_binary)
  size_t jobs = 1;
  uint64_t max_file_bytes = 0;  // 0 means no limit
  uint64_t max_ast_bytes = 0;   // 0 means no limit
};

// The streaming task; returns after the pool's shutdown.
void run_js_analysis(JsInputs in, ResultSender sender, const FrontEnds& front_ends,
                     std::atomic<uint64_t>& blocked_sends, const RoadSettings& settings = {});

// One file's analysis: size limit, parse, tree-size limit, one request.
FileAnalysisResult analyze_js_file(const FileTask& task, process_pool::ProcessPool& pool, const FrontEnds& front_ends,
                                   uint64_t max_file_bytes, uint64_t max_ast_bytes, const RoadSettings& settings);

}  // namespace tessary::analyzer
