// The streaming analysis tasks of the languages analysed by external
// programs (Go, Java, Kotlin, Swift, Objective-C, C/C++, Python, BEAM and
// Haskell), one per language that has files.
//
// A language's analysis creates its pools (parser, then analyzer; one pool
// for the one-program languages) of max(jobs, 1) "--daemon" workers each
// and analyses the files in per-file tasks on max(jobs, 1) threads, so at
// most that many files are in work at once. When a pool cannot be created
// it logs "Failed to create {tool} pool, falling back to spawn-per-file: {}"
// and analyses every file with one process per program and file instead
// (a parser pool already made is shut down first). Results come back one
// per file, in file-list order, after every file is done and the pools are
// shut down. A per-file task that ends without a result (it threw) is
// replaced by a result for its file that carries "{word} analysis task
// failed: {}" as warning and issue.
//
// The streaming task runs the analysis and sends the results through the
// committer's channel in order, each as soon as it and every earlier file
// are done (so commits overlap the analysis of later files), stopping
// quietly at the first send that fails (the committer is gone: no further
// file is started); its sending end is released when it ends.
// Everything here blocks the calling thread; the pipeline runs each
// streaming task on a thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyzer/analysis_result.h"
#include "analyzer/analysis_roads.h"
#include "config/analyzer_binaries.h"
#include "support/bounded_channel.h"

namespace tessary::analyzer {

using ResultSender = support::BoundedChannel<FileAnalysisResult>::Sender;

// What the pipeline hands a language's task.
struct StreamingInputs {
  std::vector<std::string> files;  // in the pipeline's order
  config::AnalyzerBinaries binaries;
  size_t jobs = 1;              // 0 is taken as 1
  uint64_t max_file_bytes = 0;  // pooled road only; 0 means no limit
  uint64_t max_ast_bytes = 0;   // bounds the C/C++ trees; 0 means only the frame limit
};

std::vector<FileAnalysisResult> run_two_program_analysis(const TwoProgramLanguage& lang, const StreamingInputs& in,
                                                         const RoadSettings& settings = {});
std::vector<FileAnalysisResult> run_one_program_analysis(const OneProgramLanguage& lang, const StreamingInputs& in,
                                                         const FrontEnds& front_ends = {},
                                                         const RoadSettings& settings = {});

// The one-process-per-file drivers (the fall-backs).
// `max_ast_bytes` bounds the C/C++ trees (0: only the frame limit).
std::vector<FileAnalysisResult> run_one_program_spawn_per_file(const OneProgramLanguage& lang,
                                                               const std::vector<std::string>& files,
                                                               const std::string& program, size_t jobs,
                                                               uint64_t max_ast_bytes,
                                                               const FrontEnds& front_ends = {},
                                                               const RoadSettings& settings = {});

inline std::vector<FileAnalysisResult> run_go_analysis(const StreamingInputs& in, const RoadSettings& s = {}) {
  return run_two_program_analysis(kGo, in, s);
}
inline std::vector<FileAnalysisResult> run_java_analysis(const StreamingInputs& in, const RoadSettings& s = {}) {
  return run_two_program_analysis(kJava, in, s);
}
inline std::vector<FileAnalysisResult> run_kotlin_analysis(const StreamingInputs& in, const RoadSettings& s = {}) {
  return run_two_program_analysis(kKotlin, in, s);
}
inline std::vector<FileAnalysisResult> run_swift_analysis(const StreamingInputs& in, const RoadSettings& s = {}) {
  return run_two_program_analysis(kSwift, in, s);
}
inline std::vector<FileAnalysisResult> run_objc_analysis(const StreamingInputs& in, const RoadSettings& s = {}) {
  return run_two_program_analysis(kObjc, in, s);
}
inline std::vector<FileAnalysisResult> run_haskell_analysis(const StreamingInputs& in, const RoadSettings& s = {}) {
  return run_one_program_analysis(kHaskell, in, {}, s);
}
inline std::vector<FileAnalysisResult> run_beam_analysis(const StreamingInputs& in, const RoadSettings& s = {}) {
  return run_one_program_analysis(kBeam, in, {}, s);
}
// `front_ends.parse_python` builds the trees.
inline std::vector<FileAnalysisResult> run_python_analysis(const StreamingInputs& in, const FrontEnds& front_ends,
                                                           const RoadSettings& s = {}) {
  return run_one_program_analysis(kPython, in, front_ends, s);
}
// `front_ends.parse_cpp` builds the trees; `front_ends.compile_args` (when
// set) gives each file's compiler arguments, looked up before any file starts.
inline std::vector<FileAnalysisResult> run_cpp_analysis(const StreamingInputs& in, const FrontEnds& front_ends,
                                                        const RoadSettings& s = {}) {
  return run_one_program_analysis(kCpp, in, front_ends, s);
}

// The streaming tasks: the analysis, then its results into the channel.
void stream_two_program_analysis(const TwoProgramLanguage& lang, StreamingInputs in, ResultSender sender,
                                 RoadSettings settings = {});
void stream_one_program_analysis(const OneProgramLanguage& lang, StreamingInputs in, ResultSender sender,
                                 FrontEnds front_ends = {}, RoadSettings settings = {});

}  // namespace tessary::analyzer
