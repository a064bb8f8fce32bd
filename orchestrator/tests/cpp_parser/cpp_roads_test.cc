// C/C++ files through the analysis roads with the real front-end and a
// compilation database: the tree the analyzer (a stand-in) receives was
// built with the file's filtered, resolved arguments or the defaults.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/streaming_tasks.h"
#include "config/log_event.h"
#include "cpp_parser/front_end.h"
#include "stand_in_bin.h"

namespace tessary::cpp_parser {
namespace {

using ::testing::HasSubstr;

TEST(CppRoads, FilesGoThroughTheFrontEndWithTheirCompileArguments) {
  testing_support::StandInBin bin;
  const std::string header = bin.write("proj/include/feature.h", "int from_header();\n");
  const std::string a =
      bin.write("proj/src/a.cpp", "#include \"feature.h\"\n#ifdef FEATURE\nint feature_on();\n#endif\n");
  const std::string b = bin.write("proj/src/b.c", "int class = 1;\n");  // C, not C++
  const std::string db = bin.write("proj/build/compile_commands.json",
                                   R"([{"directory": ")" + bin.at("proj/build") + R"(", "file": ")" + a +
                                       R"(", "arguments": ["c++", "-I../include", "-DFEATURE", "-fplugin=/x.so", "-c", "a.cpp"]}])");
  auto commands = load_compile_commands(db);
  ASSERT_TRUE(commands.ok()) << commands.error().chain();
  analyzer::FrontEnds front_ends;
  install_cpp_front_end(front_ends, std::make_shared<const CompileCommands>(std::move(commands).value()));

  // The trees on their way to the analyzer.
  std::mutex mutex;
  std::map<std::string, std::string> trees;
  auto parse = front_ends.parse_cpp;
  front_ends.parse_cpp = [&](const std::string& source, const std::string& path, const std::vector<std::string>& args,
                             uint64_t limit) {
    auto tree = parse(source, path, args, limit);
    std::lock_guard lock(mutex);
    if (tree.ok()) trees[path] = tree.value();
    return tree;
  };
  analyzer::StreamingInputs in;
  in.files = {a, b};
  in.binaries.cpp = bin.program("cpp-analyzer");
  in.jobs = 2;
  analyzer::RoadSettings settings;
  settings.log = config::null_log_sink();

  auto results = analyzer::run_cpp_analysis(in, front_ends, settings);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.analysis.has_value()) << ::testing::PrintToString(r.warnings);
    EXPECT_EQ(r.analysis->nodes[0].metadata["input"], "ast object");
  }
  EXPECT_THAT(trees[a], HasSubstr(R"("kind":"FunctionDecl","line":3,"name":"feature_on")"));
  EXPECT_THAT(trees[a], HasSubstr(R"("path":")" + bin.at("proj/build/../include/feature.h") + R"(")"));
  EXPECT_THAT(trees[b], HasSubstr(R"("name":"class")"));

  // One process per file: the same front-end.
  trees.clear();
  results = analyzer::run_one_program_spawn_per_file(analyzer::kCpp, {a}, bin.program("cpp-analyzer"), 1, 0,
                                                     front_ends, settings);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].analysis.has_value()) << ::testing::PrintToString(results[0].warnings);
  EXPECT_THAT(trees[a], HasSubstr("feature_on"));

  // A tree over the configured limit never reaches the analyzer.
  in.files = {a};
  in.max_ast_bytes = 64;
  results = analyzer::run_cpp_analysis(in, front_ends, settings);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].analysis.has_value());
  ASSERT_EQ(results[0].issues.size(), 1u);
  EXPECT_EQ(results[0].issues[0].category, "oversized_ast");
  EXPECT_EQ(results[0].issues[0].message, "AST too large: 0 KB (limit: 0 KB)");  // whole KiB
}

}  // namespace
}  // namespace tessary::cpp_parser
