// The external-analysis roads against the stand-in programs: pooled and
// one-process-per-file tasks of both families, their exact failure texts,
// the streaming drivers with their fall-back, and JavaScript/TypeScript.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/js_analysis.h"
#include "analyzer/pooled_analysis.h"
#include "analyzer/spawned_analysis.h"
#include "analyzer/streaming_tasks.h"
#include "analyzer/tool_errors.h"
#include "stand_in_bin.h"

namespace tessary::analyzer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::StandInBin;

// Collects log events for the tests to inspect. Recording and reading take the same mutex, so a
// road may log from its own threads while a test reads.
struct Events {
  std::mutex mutex;
  std::vector<config::LogEvent> events;
  // The returned callback holds a bare pointer to this object, so the object must stay in place
  // and outlive the settings and pools that were handed the sink.
  config::LogSink sink() {
    return [this](const config::LogEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  // Returns copies made under the lock, in order of arrival. The level must match exactly: asking
  // for kWarn does not bring kError messages with it.
  std::vector<std::string> at(config::LogLevel level) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
};

// The one warning of a failed result; checks the issue that goes with it.
std::string failure_of(const FileAnalysisResult& r) {
  // The EXPECT checks let the function run on after a mismatch, so the caller still gets a text to
  // compare and both faults show up in one run.
  EXPECT_FALSE(r.analysis.has_value());
  // With no warning or several, the count itself is returned. It matches none of the wanted texts,
  // so the caller's comparison fails readably and warnings[0] is not read from an empty list.
  if (r.warnings.size() != 1) return "(" + std::to_string(r.warnings.size()) + " warnings)";
  EXPECT_EQ(r.issues.size(), 1u);
  if (!r.issues.empty()) {
    EXPECT_EQ(r.issues[0].category, "analysis_error");
    EXPECT_EQ(r.issues[0].message, r.warnings[0]);
  }
  return r.warnings[0];
}

// Names come in node order, which ElementsAre relies on. A failed result gives an empty list
// instead of reading an absent analysis, so the caller sees a plain mismatch.
std::vector<std::string> function_names(const FileAnalysisResult& r) {
  std::vector<std::string> names;
  if (!r.analysis) return names;
  for (const GraphNode& n : r.analysis->nodes) {
    if (n.type == "FUNCTION") names.push_back(n.name);
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so log events and changed settings don't leak
// from one test into the next.
class RoadsTest : public ::testing::Test {
 protected:
  // The ten-second limits are there to end a stuck run. The one test that needs a timeout to
  // happen lowers spawn_timeout in its own copy of the settings.
  RoadsTest() {
    settings.log = events.sink();
    settings.request_timeout = process_pool::RequestTimeout::seconds(10);
    settings.spawn_timeout = std::chrono::seconds(10);
    settings.shutdown_grace = std::chrono::milliseconds(500);
  }
  // Writes the file below src/ and uses the written path both as the path and as its text. The
  // index counts from zero, while the log counts from one: index 1 of 3 is logged as "[2/3]".
  FileTask task(const std::string& relative, const std::string& content, size_t index = 0, size_t total = 1) {
    const std::string path = bin.write("src/" + relative, content);
    return FileTask{path, path, index, total, {}};
  }
  // The pool takes its log sink and grace period from settings at the time of the call, so a test
  // that wants other values must set them first. Null is returned on failure because value() has
  // nothing to give then.
  std::shared_ptr<process_pool::ProcessPool> pool(const std::string& program) {
    auto made = process_pool::ProcessPool::create(analysis_pool_config(bin.program(program), settings), 1,
                                                  process_pool::PoolOptions{settings.log, settings.shutdown_grace});
    EXPECT_TRUE(made.ok());
    return made.ok() ? made.value() : nullptr;
  }
  // Pairs each path field with its program by pointer to member, so a further language needs one
  // more row here. The struct is returned by value, and tests replace single fields to break one
  // stage at a time.
  config::AnalyzerBinaries binaries() {
    config::AnalyzerBinaries b;
    for (auto [field, name] : std::vector<std::pair<std::string config::AnalyzerBinaries::*, std::string>>{
             {&config::AnalyzerBinaries::go_parser, "go-parser"},
             {&config::AnalyzerBinaries::go, "go-analyzer"},
             {&config::AnalyzerBinaries::swift_parser, "swift-parser"},
             {&config::AnalyzerBinaries::swift, "swift-analyzer"},
             {&config::AnalyzerBinaries::beam, "beam-analyzer"},
             {&config::AnalyzerBinaries::haskell, "haskell-analyzer"},
             {&config::AnalyzerBinaries::cpp, "cpp-analyzer"},
             {&config::AnalyzerBinaries::python, "python-analyzer"}}) {
      b.*field = bin.program(name);
    }
    return b;
  }

  // Order matters: members are destroyed in reverse, so settings, whose sink points into events,
  // goes before events does.
  StandInBin bin;
  Events events;
  RoadSettings settings;
};

// Covers the road where one pool parses and a second one analyzes. The two pools are reused across
// the cases, so this also shows that a failed file leaves the workers able to serve the next one.
TEST_F(RoadsTest, PooledParserAndAnalyzerRoad) {
  auto parsers = pool("go-parser");
  auto analyzers = pool("go-analyzer");
  // The contents are 13 + 8 + 10 = 31 bytes, the file size expected below.
  const FileTask good = task("main.go", "package main\nfn main\nfn helper\n", 1, 3);
  FileAnalysisResult ok = analyze_file_pooled(kGo, good, *parsers, *analyzers, 0, settings);
  ASSERT_TRUE(ok.analysis.has_value()) << ::testing::PrintToString(ok.warnings);
  EXPECT_THAT(function_names(ok), ElementsAre("main", "helper"));
  EXPECT_EQ(ok.path, good.path);
  // One more than the two function names: function_names filters by type, while this figure also
  // counts the node that is not a FUNCTION.
  EXPECT_EQ(ok.metrics.node_count, 3u);
  // With a separate parser program the analysis time spans the whole job. The Python road differs:
  // there the parse time is taken out.
  EXPECT_EQ(ok.metrics.analyze_ms, ok.metrics.total_ms);
  EXPECT_EQ(ok.metrics.file_size_bytes, 31u);
  // The match is exact, so it has to come before the later calls, which log further lines of this
  // kind.
  EXPECT_THAT(events.at(config::LogLevel::kInfo), ElementsAre("[2/3] Analyzing Go file " + good.path));

  struct Case {
    FileTask file;
    std::string want;
  };
  // Built by hand because task() would create the file.
  const FileTask missing{bin.at("src/gone.go"), bin.at("src/gone.go"), 0, 1, {}};
  // This file and the next have the same contents; the name alone tells the test programs which of
  // them is to refuse it.
  const FileTask unparsable = task("unparsable.go", "fn x\n");
  const FileTask broken = task("broken.go", "fn x\n");
  // One row for each stage that can fail: reading, parsing, analyzing. The outer text is "Go
  // analyzer failed for" in all three, so the stage can be told only from the part after it.
  for (const Case& c : std::vector<Case>{
           {missing, "Go analyzer failed for " + missing.path + ": Failed to read Go source file " + missing.path},
           {unparsable, "Go analyzer failed for " + unparsable.path + ": go-parser daemon error for " +
                            unparsable.path + ": syntax error in " + unparsable.path},
           {broken, "Go analyzer failed for " + broken.path + ": go-analyzer daemon error for " + broken.path +
                        ": stand-in analyzer cannot analyse " + broken.path},
       }) {
    SCOPED_TRACE(c.file.path);
    EXPECT_EQ(failure_of(analyze_file_pooled(kGo, c.file, *parsers, *analyzers, 0, settings)), c.want);
  }

  // The status is compared with its case: "OK" is not taken for "ok" but reported as unknown, with
  // the received text quoted. The file is the good one, so the failure comes from the program's
  // reply alone.
  auto shouting = pool("go-parser+status=OK");
  EXPECT_EQ(failure_of(analyze_file_pooled(kGo, good, *shouting, *analyzers, 0, settings)),
            "Go analyzer failed for " + good.path + ": Unknown go-parser response status 'OK' for " + good.path);
  // A reply without the expected wrapping fails as a pool request, and the text gives no further
  // cause. The one-process road is more lenient for some parsers, as the Swift case shows.
  auto bare = pool("go-parser+bare-json");
  EXPECT_EQ(failure_of(analyze_file_pooled(kGo, good, *bare, *analyzers, 0, settings)),
            "Go analyzer failed for " + good.path + ": Go parser pool request failed for " + good.path);

  // The decision is made in bytes, 3000 against 2048, but the message divides by 1024 and drops
  // the rest, so both figures read 2 KB. The limit 0 in the calls above means no limit.
  const FileTask big = task("big.go", std::string(3000, 'x'));
  FileAnalysisResult skipped = analyze_file_pooled(kGo, big, *parsers, *analyzers, 2048, settings);
  // Skipping is not failing: there is an issue but no warning, and so failure_of can't be used
  // here.
  EXPECT_TRUE(skipped.warnings.empty());
  ASSERT_EQ(skipped.issues.size(), 1u);
  EXPECT_EQ(skipped.issues[0].category, "oversized_source");
  EXPECT_EQ(skipped.issues[0].message, "Source file too large: 2 KB (limit: 2 KB)");
  EXPECT_EQ(skipped.metrics.total_ms, 0u);
  EXPECT_EQ(skipped.metrics.file_size_bytes, 3000u);
  // Exactly one warning for the whole test, which also shows that the failures above were returned
  // in their results and not logged at this level.
  EXPECT_THAT(events.at(config::LogLevel::kWarn), ElementsAre("Skipping oversized source file: " + skipped.issues[0].message));
}

// Covers languages with a single pooled program. BEAM source goes to the program as it is, whereas
// C++ and Python are first turned into a tree by a front end in this process.
TEST_F(RoadsTest, PooledOneProgramRoads) {
  auto beam = pool("beam-analyzer");
  const FileTask module = task("m.erl", "fn start\n");
  // BEAM needs no front end, so an empty set is enough. The test program notes in its first node
  // what kind of input it was given.
  FileAnalysisResult ok = analyze_file_pooled(kBeam, module, *beam, {}, 0, 0, settings);
  ASSERT_TRUE(ok.analysis.has_value()) << ::testing::PrintToString(ok.warnings);
  EXPECT_EQ(ok.analysis->nodes[0].metadata["input"], "source");
  EXPECT_EQ(ok.metrics.parse_ms, 0u);
  // The bytes FF FE can't occur in UTF-8. The file exists, yet the failure is worded as one of
  // reading, just as for a missing file.
  const FileTask not_utf8 = task("bad.erl", "\xff\xfe");
  EXPECT_EQ(failure_of(analyze_file_pooled(kBeam, not_utf8, *beam, {}, 0, 0, settings)),
            "BEAM analyzer failed for " + not_utf8.path + ": Failed to read BEAM source file " + not_utf8.path);

  // These hold what the latest parse_cpp call received, so each check must follow its own call
  // before another one overwrites them.
  std::vector<std::string> seen_args;
  FrontEnds front_ends;
  uint64_t seen_limit = 0;
  // Chooses its outcome from the source text and records its arguments before it can fail, so the
  // flags of a failed parse can be checked too.
  front_ends.parse_cpp = [&](const std::string& source, const std::string&, const std::vector<std::string>& args,
                             uint64_t max_tree_bytes) -> common::Result<std::string, CppParseFailure> {
    seen_args = args;
    seen_limit = max_tree_bytes;
    if (source.find("#error") != std::string::npos) {
      // The zero marks an ordinary failure. A size in this member, as in the next branch, makes
      // the road report an oversized tree instead of a failed parse.
      return common::fail(CppParseFailure{"Failed to load libclang: none", 0});
    }
    // A tree of 5000 bytes.
    if (source.find("huge") != std::string::npos && max_tree_bytes < 5000) {
      // Reports one byte over the limit, as a front end that stops early would. With a limit of
      // 4096 that is 4097 bytes, printed as 4 KB.
      return common::fail(CppParseFailure{"too large", max_tree_bytes + 1});
    }
    return std::string(R"({"type":"TranslationUnit","functions":[]})");
  };
  // Python's front end receives the path and not the source, so the outcome is picked by file name
  // and the tree has nothing to do with what the file holds.
  front_ends.parse_python = [&](const std::string& path) -> common::Result<std::string, std::string> {
    if (path.find("panic") != std::string::npos) throw std::runtime_error("stack exhausted");
    return std::string(R"({"type":"Module","functions":[{"name":"run","line":1,"end":6}]})");
  };
  auto cpp = pool("cpp-analyzer");
  FileAnalysisResult header = analyze_file_pooled(kCpp, task("x.h", "int x;\n"), *cpp, front_ends, 0, 0, settings);
  ASSERT_TRUE(header.analysis.has_value());
  EXPECT_EQ(header.analysis->nodes[0].metadata["input"], "ast object");
  // A plain .h header is parsed as C++, since nothing in the task says otherwise.
  EXPECT_THAT(seen_args, ElementsAre("-std=c++17", "-xc++"));
  const FileTask failing = task("y.c", "#error\n");
  // A front end's failure has its own opening, "C/C++ parse failed for", where a failure of the
  // BEAM or Go road begins with the analyzer's.
  EXPECT_EQ(failure_of(analyze_file_pooled(kCpp, failing, *cpp, front_ends, 0, 0, settings)),
            "C/C++ parse failed for " + failing.path + ": Failed to load libclang: none");
  EXPECT_THAT(seen_args, ElementsAre("-std=c11", "-xc"));

  // The tree limit: the configured one, and never more than one frame holds
  // beside the request's other members.
  const FileTask huge = task("huge.cpp", "huge\n");
  // Measures a request with an empty tree to learn what its other members take. The path is one of
  // them, so the room differs from file to file and must be worked out for this one.
  const uint64_t frame_room = settings.max_frame_size - ast_request(huge.path_text, "").size();
  ASSERT_TRUE(analyze_file_pooled(kCpp, huge, *cpp, front_ends, 0, 0, settings).analysis.has_value());
  EXPECT_EQ(seen_limit, frame_room);
  ASSERT_TRUE(analyze_file_pooled(kCpp, huge, *cpp, front_ends, 0, 8192, settings).analysis.has_value());
  EXPECT_EQ(seen_limit, 8192u);
  // 4096 is below the 5000 bytes this source stands for, so the front end refuses. The result has
  // the shape of a skipped file: an issue, no warning and no analysis.
  FileAnalysisResult oversized = analyze_file_pooled(kCpp, huge, *cpp, front_ends, 0, 4096, settings);
  EXPECT_FALSE(oversized.analysis.has_value());
  EXPECT_TRUE(oversized.warnings.empty());
  ASSERT_EQ(oversized.issues.size(), 1u);
  EXPECT_EQ(oversized.issues[0].category, "oversized_ast");
  EXPECT_EQ(oversized.issues[0].message, "AST too large: 4 KB (limit: 4 KB)");
  EXPECT_THAT(events.at(config::LogLevel::kWarn), ::testing::Contains("Skipping oversized AST"));

  auto python = pool("python-analyzer");
  FileAnalysisResult script = analyze_file_pooled(kPython, task("s.py", "x"), *python, front_ends, 0, 0, settings);
  EXPECT_THAT(function_names(script), ElementsAre("run"));
  // Parsing happens in this process and is timed apart, so the two parts add up to the total.
  EXPECT_EQ(script.metrics.analyze_ms, script.metrics.total_ms - script.metrics.parse_ms);
  // An exception from the front end must not leave the road. It becomes a failed result with its
  // own wording, distinct from an error the front end returns.
  const FileTask panicking = task("panic.py", "x");
  EXPECT_EQ(failure_of(analyze_file_pooled(kPython, panicking, *python, front_ends, 0, 0, settings)),
            "Python parse task panicked for " + panicking.path + ": stack exhausted");
  // An unset front end is reported as a parse failure that names the reason, not as a panic.
  const FileTask no_front_end = task("n.py", "x");
  EXPECT_EQ(failure_of(analyze_file_pooled(kPython, no_front_end, *python, {}, 0, 0, settings)),
            "Python parse failed for " + no_front_end.path + ": no Python front-end in this build");
}

TEST_F(RoadsTest, DefaultLanguageFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> want;
  };
  // The last extension decides, case included: "dir.c/x.C" is C++ although its directory ends in
  // .c. A -std= or -x from the caller suppresses both defaults. "--std=c99" and "-stdlib=" count
  // as neither, so there the defaults are appended after the caller's own flags.
  for (const Case& c : std::vector<Case>{
           {{}, "x.h", {"-std=c++17", "-xc++"}},
           {{}, "dir.c/x.C", {"-std=c++17", "-xc++"}},
           {{}, "x.cc", {"-std=c++17", "-xc++"}},
           {{}, "x.c", {"-std=c11", "-xc"}},
           {{"-std=gnu99"}, "x.c", {"-std=gnu99"}},
           {{"-x", "c"}, "x.h", {"-x", "c"}},
           {{"--std=c99", "-stdlib=libc++"}, "x.cc", {"--std=c99", "-stdlib=libc++", "-std=c++17", "-xc++"}},
       }) {
    EXPECT_EQ(with_default_language_flags(c.args, c.path), c.want) << c.path;
  }
}

// The rules depend on how the parser got its input. One fed source must answer with status "ok"
// and an ast member; one given a path may also print the bare tree.
TEST_F(RoadsTest, ParserOutputRulesOfTheOneProcessRoad) {
  struct Case {
    std::string output;
    ParserInput input;
    std::string want;  // the tree text, or "error: <message>"
  };
  // Having an ast key is what counts, so null is a valid tree. For a path parser, a text status
  // marks a wrapped reply, and "error" wins even if an ast is present. A status of 3 is not text,
  // so that object is itself the tree. An error that is not text becomes "unknown error".
  const std::vector<Case> cases = {
      {R"({"status":"ok","ast":{"a":1}})", ParserInput::kSourceOnInput, R"({"a":1})"},
      {R"({"status":"ok","ast":null})", ParserInput::kSourceOnInput, "null"},
      {R"({"status":"ok"})", ParserInput::kSourceOnInput, "error: p returned ok but no ast for f"},
      {R"({"status":"Ok","ast":{},"error":"bad"})", ParserInput::kSourceOnInput, "error: p error for f: bad"},
      {R"({"status":2,"error":7})", ParserInput::kSourceOnInput, "error: p error for f: unknown error"},
      {R"([1])", ParserInput::kSourceOnInput, "error: p error for f: unknown error"},
      {R"({"type":"File"})", ParserInput::kPathArgument, R"({"type":"File"})"},
      {R"({"status":"ok","ast":[1]})", ParserInput::kPathArgument, "[1]"},
      {R"({"status":"error","ast":[1],"error":"x"})", ParserInput::kPathArgument, "error: p error for f: x"},
      {R"({"status":"error","error":"no such file"})", ParserInput::kPathArgument, "error: p error for f: no such file"},
      {R"({"status":3,"kind":"File"})", ParserInput::kPathArgument, R"({"status":3,"kind":"File"})"},
      {R"("tree")", ParserInput::kPathArgument, R"("tree")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // Reading the JSON and judging it are separate steps. The outputs here are valid JSON, so a
    // failure to read would be a fault of the case and ends the test.
    auto output = ParserOutput::read(c.output);
    ASSERT_TRUE(output.ok());
    auto tree = tree_from_parser_output(output.value(), c.input, "p", "f");
    // Folds both outcomes into one text, so a row expecting a tree also fails clearly when an
    // error comes back.
    EXPECT_EQ(tree.ok() ? tree.value() : "error: " + tree.error().display(), c.want);
  }
}

// Runs the two-program road with a fresh process for each stage. The failure texts differ from the
// pooled ones: "go-parser error for" or an exit code, not "daemon error for".
TEST_F(RoadsTest, OneProcessPerFileParserAndAnalyzerRoad) {
  config::AnalyzerBinaries b = binaries();
  const FileTask good = task("main.go", "fn main\n");
  FileAnalysisResult ok = analyze_file_spawned(kGo, good, b, settings);
  ASSERT_TRUE(ok.analysis.has_value()) << ::testing::PrintToString(ok.warnings);
  EXPECT_THAT(function_names(ok), ElementsAre("main"));
  EXPECT_EQ(ok.metrics.analyze_ms, ok.metrics.total_ms);

  const FileTask swift = task("App.swift", "fn body\n");
  // Swift's parser is one that may answer with a bare tree; the next step shows that a wrapped
  // refusal from it is still recognised.
  b.swift_parser = bin.program("swift-parser+bare-tree");
  EXPECT_THAT(function_names(analyze_file_spawned(kSwift, swift, b, settings)), ElementsAre("body"));
  b.swift_parser = bin.program("swift-parser+status=error");
  EXPECT_EQ(failure_of(analyze_file_spawned(kSwift, swift, b, settings)),
            "Swift analyzer failed for " + swift.path + ": swift-parser error for " + swift.path +
                ": stand-in parser refused " + swift.path);
  // A path that looks like an option reaches the parser as "./-...".
  const std::string dashed_dir = bin.at("src");
  std::string dashed_rel = "-App.swift";
  bin.write("src/" + dashed_rel, "fn dashed\n");
  b.swift_parser = bin.program("swift-parser+bare-tree");
  // The path must stay relative to begin with a dash; task() would put a directory in front of it.
  FileTask dashed{dashed_rel, dashed_rel, 0, 1, {}};
  {
    // The working directory belongs to the whole process. It is restored before the result is
    // checked, so a mismatch can't leave later steps in the wrong place.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dashed_dir);
    FileAnalysisResult r = analyze_file_spawned(kSwift, dashed, b, settings);
    std::filesystem::current_path(cwd);
    EXPECT_THAT(function_names(r), ElementsAre("dashed")) << ::testing::PrintToString(r.warnings);
  }

  // Puts the proper programs back after the Swift changes; each row below then replaces the Go
  // pair.
  b = binaries();
  struct Case {
    std::string parser;
    std::string analyzer;
    std::string second_part;
  };
  const std::string p = good.path;
  // Unreadable output is quoted only up to 200 bytes. The exit-code row ends in a bare colon
  // because that program printed nothing to quote. A missing program is reported under the tool's
  // name, go-analyzer, not under the path that was tried.
  for (const Case& c : std::vector<Case>{
           {"go-parser+exit=2", "go-analyzer", "go-parser exited with code 2 for " + p + ": "},
           {"go-parser+garbage", "go-analyzer",
            "Failed to parse go-parser output for " + p + ": " + std::string(200, 'x')},
           {"go-parser", "go-analyzer+garbage",
            "Failed to parse go-analyzer output for " + p + ": " + std::string(200, 'x')},
           {"go-parser", "missing-analyzer", "Failed to spawn go-analyzer for " + p},
           {"go-parser+hang", "go-analyzer", "go-parser timed out after 1s for " + p},
       }) {
    SCOPED_TRACE(c.parser + " " + c.analyzer);
    b.go_parser = bin.program(c.parser);
    // at() only names a path, so nothing exists there to be started.
    b.go = c.analyzer == "missing-analyzer" ? bin.at("bin/missing-analyzer") : bin.program(c.analyzer);
    // A copy, so the one-second limit applies to the hanging parser alone. The limit is part of
    // the expected text, "timed out after 1s".
    RoadSettings quick = settings;
    if (c.parser.ends_with("+hang")) quick.spawn_timeout = std::chrono::seconds(1);
    EXPECT_EQ(failure_of(analyze_file_spawned(kGo, good, b, quick)), "Go analyzer failed for " + p + ": " + c.second_part);
  }
  const FileTask broken = task("broken.go", "fn x\n");
  b = binaries();
  // What the program printed is quoted untrimmed, hence the newline at the end of the text.
  EXPECT_EQ(failure_of(analyze_file_spawned(kGo, broken, b, settings)),
            "Go analyzer failed for " + broken.path + ": go-analyzer exited with code 3 for " + broken.path +
                ": stand-in analyzer cannot analyse " + broken.path + "\n");
}

// The one-program counterpart with a process per file: source or tree goes to a single analyzer,
// which is started anew for each call.
TEST_F(RoadsTest, OneProcessPerFileOneProgramRoads) {
  FrontEnds front_ends;
  // A tree far deeper than any reader's nesting limit still reaches the
  // analyzer whole.
  front_ends.parse_cpp = [](const std::string& source, const std::string&, const std::vector<std::string>&,
                            uint64_t max_tree_bytes) -> common::Result<std::string, CppParseFailure> {
    if (source.find("huge") != std::string::npos && max_tree_bytes < 5000) {
      // This one reports the full size, 5000 bytes, printed as 4 KB against a limit of 2048 bytes,
      // printed as 2 KB.
      return common::fail(CppParseFailure{"too large", 5000});
    }
    // The brackets nest 300 deep in just 600 bytes, so it is depth and not size that is tried
    // here.
    return std::string(300, '[') + std::string(300, ']');
  };
  const FileTask source = task("deep.cpp", "int main() {}\n");
  FileAnalysisResult deep = analyze_file_spawned(kCpp, source, bin.program("cpp-analyzer"), front_ends, 0, settings);
  ASSERT_TRUE(deep.analysis.has_value()) << ::testing::PrintToString(deep.warnings);
  EXPECT_EQ(deep.analysis->nodes[0].metadata["input"], "ast array");

  FileAnalysisResult oversized =
      analyze_file_spawned(kCpp, task("huge.cpp", "huge\n"), bin.program("cpp-analyzer"), front_ends, 2048, settings);
  EXPECT_FALSE(oversized.analysis.has_value());
  EXPECT_TRUE(oversized.warnings.empty());
  ASSERT_EQ(oversized.issues.size(), 1u);
  EXPECT_EQ(oversized.issues[0].message, "AST too large: 4 KB (limit: 2 KB)");

  // A missing C++ source keeps the system's reason and has no language prefix. A missing BEAM
  // source, at the end of this test, is the other way round. Callers may see either form.
  const FileTask gone{bin.at("src/gone.cpp"), bin.at("src/gone.cpp"), 0, 1, {}};
  EXPECT_EQ(failure_of(analyze_file_spawned(kCpp, gone, bin.program("cpp-analyzer"), front_ends, 0, settings)),
            "Failed to read " + gone.path + ": No such file or directory");

  const FileTask module = task("m.erl", "fn start\n");
  FileAnalysisResult beam = analyze_file_spawned(kBeam, module, bin.program("beam-analyzer"), {}, 0, settings);
  ASSERT_TRUE(beam.analysis.has_value());
  EXPECT_EQ(beam.metrics.analyze_ms, beam.metrics.total_ms);
  // The language argument picks the road, not the extension, so a .erl file will do here. The
  // one-program text says "output as FileAnalysis", which the two-program road does not.
  EXPECT_EQ(failure_of(analyze_file_spawned(kHaskell, module, bin.program("haskell-analyzer+garbage"), {}, 0, settings)),
            "Haskell analyzer failed for " + module.path + ": Failed to parse haskell-analyzer output as FileAnalysis for " +
                module.path + ": " + std::string(200, 'x'));
  EXPECT_EQ(failure_of(analyze_file_spawned(kBeam, module, bin.at("bin/none"), {}, 0, settings)),
            "BEAM analyzer failed for " + module.path + ": Failed to spawn beam-analyzer for " + module.path);
  const FileTask gone_erl{bin.at("src/gone.erl"), bin.at("src/gone.erl"), 0, 1, {}};
  EXPECT_EQ(failure_of(analyze_file_spawned(kBeam, gone_erl, bin.program("beam-analyzer"), {}, 0, settings)),
            "BEAM analyzer failed for " + gone_erl.path + ": Failed to read BEAM source file " + gone_erl.path);
}

// Checks that results come back at the places of their files, both with pools and after the switch
// to one process per file.
TEST_F(RoadsTest, StreamingDriversKeepFileOrderAndFallBackWhenAPoolCannotStart) {
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(bin.write("src/f" + std::to_string(i) + ".go", "fn f" + std::to_string(i) + "\n"));
  }
  // The bad file sits at index 2, between good ones, so a shifted or dropped result would show in
  // the path comparison. It makes seven files in all.
  files.insert(files.begin() + 2, bin.write("src/unparsable.go", "fn x\n"));
  StreamingInputs in{files, binaries(), 3, 0, 0};

  std::vector<FileAnalysisResult> pooled = run_go_analysis(in, settings);
  ASSERT_EQ(pooled.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(pooled[i].path, files[i]);
  EXPECT_TRUE(pooled[0].analysis.has_value());
  EXPECT_FALSE(pooled[2].analysis.has_value());
  // One file's failure is no reason to warn. The list being empty here also lets the next check
  // demand exactly one warning.
  EXPECT_TRUE(events.at(config::LogLevel::kWarn).empty());

  // Only the analyzer is missing; the parser still works. One missing program is enough to give up
  // the pooled road for the run.
  in.binaries.go = bin.at("bin/no-go-analyzer");
  std::vector<FileAnalysisResult> fallback = run_go_analysis(in, settings);
  ASSERT_EQ(fallback.size(), files.size());
  EXPECT_THAT(events.at(config::LogLevel::kWarn),
              ElementsAre("Failed to create go-analyzer pool, falling back to spawn-per-file: failed to spawn worker 0"));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fallback[i].path, files[i]);
    // The parser refuses this file before the analyzer is needed, so its error comes first. Its
    // wording, without "daemon", shows that the parser ran as a process of its own.
    if (i == 2) {
      EXPECT_THAT(failure_of(fallback[i]), HasSubstr("go-parser error for"));
    } else {
      EXPECT_EQ(failure_of(fallback[i]),
                "Go analyzer failed for " + files[i] + ": Failed to spawn go-analyzer for " + files[i]);
    }
  }

  StreamingInputs haskell{{bin.write("src/A.hs", "fn a\n")}, binaries(), 0, 0, 0};
  haskell.binaries.haskell = bin.at("bin/no-haskell");
  // Drops the Go warning, so that the exact match below sees just the Haskell one.
  events.events.clear();
  std::vector<FileAnalysisResult> spawned = run_haskell_analysis(haskell, settings);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_THAT(events.at(config::LogLevel::kWarn),
              ElementsAre("Failed to create haskell-analyzer pool, falling back to spawn-per-file: failed to spawn worker 0"));
}

TEST_F(RoadsTest, ATaskThatThrowsStillDeliversItsFileAndTheChannelOrder) {
  std::vector<std::string> files = {bin.write("src/a.erl", "fn a\n"), bin.write("src/b.erl", "fn b\n"),
                                    bin.write("src/c.erl", "fn c\n")};
  // The log callback runs inside the task, so throwing from it for the second file makes that task
  // fail at a point where no result exists yet. It replaces the recording sink for this run.
  RoadSettings throwing = settings;
  throwing.log = [&](const config::LogEvent& e) {
    if (e.message.find("Analyzing BEAM file " + files[1]) != std::string::npos) throw std::runtime_error("boom");
  };
  // Room for far more than three results, so sending can't block and the test is about order
  // alone.
  auto [sender, receiver] = support::BoundedChannel<FileAnalysisResult>::make(40);
  std::thread streaming(
      [&, s = std::move(sender)]() mutable { stream_one_program_analysis(kBeam, {files, binaries(), 2, 0, 0}, std::move(s), {}, throwing); });
  std::vector<FileAnalysisResult> got;
  while (auto r = receiver.receive()) got.push_back(std::move(*r));
  streaming.join();
  ASSERT_EQ(got.size(), 3u);
  // The results around the failed one are intact and in place: a missing second result would have
  // held back or shifted the third.
  EXPECT_TRUE(got[0].analysis.has_value());
  EXPECT_EQ(got[1].path, files[1]);
  // The text names no file, so the path in the result is what ties the failure to its file.
  EXPECT_EQ(failure_of(got[1]), "BEAM analysis task failed: boom");
  EXPECT_TRUE(got[2].analysis.has_value());
}

// Six files, each with its own outcome, go through a channel that holds a single result. Here
// results arrive in order of completion, not in file order as in the other drivers.
TEST_F(RoadsTest, JavaScriptFilesStreamAsTheyFinish) {
  FrontEnds front_ends;
  // The ending of the path picks the outcome. broken.ts has no branch: it parses well and is
  // refused later by the analyzer.
  front_ends.parse_js = [](const std::string& path) -> common::Result<JsParse, std::string> {
    if (path.ends_with("bad.ts")) return common::fail(std::string("Failed to read " + path + ": gone"));
    if (path.ends_with("throws.ts")) throw std::runtime_error("parser crashed");
    JsParse parse;
    parse.estree_json = R"({"type":"Program","functions":[{"name":"main","line":0,"end":4}]})";
    if (path.ends_with("partial.ts")) parse.diagnostics = {"Unexpected token"};
    // Trailing spaces keep the JSON valid while taking it past the 2048-byte tree limit set below.
    if (path.ends_with("huge.ts")) parse.estree_json += std::string(3000, ' ');
    return parse;
  };
  const std::vector<std::string> files = {bin.write("src/a.ts", "main\n"), bin.write("src/bad.ts", ""),
                                          bin.write("src/throws.ts", ""), bin.write("src/partial.ts", "x"),
                                          bin.write("src/huge.ts", "x"), bin.write("src/broken.ts", "x")};
  auto [sender, receiver] = support::BoundedChannel<FileAnalysisResult>::make(1);
  // Raised by the streaming side and polled here while that thread runs, hence atomic.
  std::atomic<uint64_t> blocked{0};
  std::thread streaming([&, s = std::move(sender)]() mutable {
    run_js_analysis(JsInputs{files, bin.program("tessary-analyzer"), 2, 0, 2048}, std::move(s), front_ends, blocked,
                    settings);
  });
  // Nobody receives until a result has found the channel full.
  for (int i = 0; i < 2000 && blocked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Keyed by path because the order of arrival is not fixed. A result that was lost, or sent under
  // the wrong path, makes the map smaller than the file list.
  std::map<std::string, FileAnalysisResult> got;
  while (auto r = receiver.receive()) got[r->path] = std::move(*r);
  streaming.join();
  ASSERT_EQ(got.size(), files.size());
  EXPECT_GE(blocked.load(), 1u);

  const FileAnalysisResult& a = got[files[0]];
  ASSERT_TRUE(a.analysis.has_value());
  EXPECT_GT(a.metrics.ast_size_bytes, 0u);
  const FileAnalysisResult& bad = got[files[1]];
  // A parse error gets the category parse_error, unlike the analysis_error that failure_of
  // expects, so the fields are compared directly.
  EXPECT_EQ(bad.warnings, std::vector<std::string>{"Parse failed for " + files[1] + ": Failed to read " + files[1] + ": gone"});
  EXPECT_EQ(bad.issues[0].category, "parse_error");
  EXPECT_EQ(got[files[2]].warnings, std::vector<std::string>{"Parse task panicked for " + files[2] + ": parser crashed"});
  const FileAnalysisResult& partial = got[files[3]];
  // Diagnostics from a parser that recovered leave the analysis standing: a warning is added but
  // no issue, so a warning alone does not mean failure.
  EXPECT_TRUE(partial.analysis.has_value());
  EXPECT_EQ(partial.warnings, std::vector<std::string>{"Parse warning in " + files[3] + ": Unexpected token"});
  EXPECT_TRUE(partial.issues.empty());
  const FileAnalysisResult& huge = got[files[4]];
  ASSERT_EQ(huge.issues.size(), 1u);
  EXPECT_EQ(huge.issues[0].category, "oversized_ast");
  EXPECT_TRUE(huge.warnings.empty());
  const FileAnalysisResult& broken = got[files[5]];
  // The text says "Analyzer failed for" without a language, and the category shows that the parse
  // had succeeded.
  EXPECT_EQ(broken.warnings, std::vector<std::string>{"Analyzer failed for " + files[5] + ": tessary-analyzer daemon error for " +
                                                      files[5] + ": stand-in analyzer cannot analyse " + files[5]});
  EXPECT_EQ(broken.issues[0].category, "analysis_error");

  // There is no fall-back on this road: without a pool, not one result is sent, and the event log
  // holds the only trace. The call can run on this thread because it sends nothing that could
  // block. Receiving then finds the channel closed.
  auto [no_sender, no_receiver] = support::BoundedChannel<FileAnalysisResult>::make(40);
  run_js_analysis(JsInputs{files, bin.at("bin/none"), 1, 0, 0}, std::move(no_sender), front_ends, blocked, settings);
  EXPECT_FALSE(no_receiver.receive().has_value());
  EXPECT_THAT(events.at(config::LogLevel::kError),
              ::testing::Contains("Failed to create JS analyzer pool for streaming: failed to spawn worker 0"));
}

TEST(ToolErrorsTest, PreviewIsTheFirst200BytesAsText) {
  EXPECT_EQ(output_preview(""), "");
  EXPECT_EQ(output_preview(std::string(500, 'a')), std::string(200, 'a'));
  // 199 letters and a two-byte character make 201 bytes, so the cut at 200 splits the character.
  // Its lone first byte becomes the three-byte replacement character, and the preview ends up
  // longer than 200 bytes.
  EXPECT_EQ(output_preview(std::string(199, 'a') + "\xc3\xa9"), std::string(199, 'a') + "\xef\xbf\xbd");
  // An empty preview leaves the text ending in a colon and a space. display() stops there, while
  // chain() adds the cause after another colon, which gives ": : EOF".
  const support::Error e = parse_output_error("java-analyzer", "A.java", "", support::Error("EOF"));
  EXPECT_EQ(e.display(), "Failed to parse java-analyzer output for A.java: ");
  EXPECT_EQ(e.chain(), "Failed to parse java-analyzer output for A.java: : EOF");
}

}  // namespace
}  // namespace tessary::analyzer
