// The Python roads of the external analysis with the real front-end: the
// tree of a real file reaches the analyzer as an object, pooled and one
// process per file, and a syntax error fails the file with the
// front-end's text.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "analyzer/pooled_analysis.h"
#include "analyzer/spawned_analysis.h"
#include "python_parser/front_end.h"
#include "stand_in_bin.h"

namespace tessary::analyzer {
namespace {

class PythonRoads : public ::testing::Test {
 protected:
  PythonRoads() {
    settings.log = config::null_log_sink();
    settings.request_timeout = process_pool::RequestTimeout::seconds(20);
    settings.spawn_timeout = std::chrono::seconds(20);
    settings.shutdown_grace = std::chrono::milliseconds(500);
    python_parser::install_python_front_end(front_ends);
  }
  FileTask task(const std::string& name, const std::string& content) {
    const std::string path = bin.write("src/" + name, content);
    return FileTask{path, path, 0, 1, {}};
  }

  testing_support::StandInBin bin;
  RoadSettings settings;
  FrontEnds front_ends;
};

TEST_F(PythonRoads, TreeReachesTheAnalyzer) {
  auto pool = process_pool::ProcessPool::create(analysis_pool_config(bin.program("python-analyzer"), settings), 1,
                                                process_pool::PoolOptions{settings.log, settings.shutdown_grace});
  ASSERT_TRUE(pool.ok());
  const FileTask good = task("m.py", "def f(x):\n    return x\n");
  const FileTask bad = task("bad.py", "def f(:\n");
  const std::string bad_text = "Python parse failed for " + bad.path + ": Parse error in " + bad.path + ": ";

  FileAnalysisResult pooled = analyze_file_pooled(kPython, good, *pool.value(), front_ends, 0, 0, settings);
  ASSERT_TRUE(pooled.analysis.has_value()) << ::testing::PrintToString(pooled.warnings);
  EXPECT_EQ(pooled.analysis->nodes[0].metadata["input"], "ast object");
  FileAnalysisResult pooled_bad = analyze_file_pooled(kPython, bad, *pool.value(), front_ends, 0, 0, settings);
  EXPECT_FALSE(pooled_bad.analysis.has_value());
  ASSERT_EQ(pooled_bad.warnings.size(), 1u);
  EXPECT_EQ(pooled_bad.warnings[0].rfind(bad_text, 0), 0u) << pooled_bad.warnings[0];

  FileAnalysisResult spawned = analyze_file_spawned(kPython, good, bin.program("python-analyzer"), front_ends, 0, settings);
  ASSERT_TRUE(spawned.analysis.has_value()) << ::testing::PrintToString(spawned.warnings);
  EXPECT_EQ(spawned.analysis->nodes[0].metadata["input"], "ast object");
  FileAnalysisResult spawned_bad = analyze_file_spawned(kPython, bad, bin.program("python-analyzer"), front_ends, 0, settings);
  ASSERT_EQ(spawned_bad.warnings.size(), 1u);
  EXPECT_EQ(spawned_bad.warnings[0].rfind(bad_text, 0), 0u) << spawned_bad.warnings[0];

  // The roads get the outermost message only, not the reading error under it.
  EXPECT_EQ(front_ends.parse_python(bin.dir() + "/missing.py").error(), "Failed to read " + bin.dir() + "/missing.py");
}

}  // namespace
}  // namespace tessary::analyzer
