// Entry of a directory's test bundle: the tests of several test programs
// compiled into one executable. Each CTest test runs the bundle with
// --quor_test_sources=<source paths, comma-separated, relative to the
// project root> and only the tests defined in those files run. A run that
// would select no test fails, so a test can never pass by running nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSourcesFlag = "--quor_test_sources=";

// Removes the flag from argv and returns its comma-separated values, or
// nothing when the flag is absent or empty (then every test runs).
std::vector<std::string> take_sources(int& argc, char** argv) {
  std::vector<std::string> sources;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, kSourcesFlag.size()) != kSourcesFlag) {
      argv[kept++] = argv[i];
      continue;
    }
    std::string_view list = arg.substr(kSourcesFlag.size());
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view item = list.substr(0, comma);
      if (!item.empty()) sources.emplace_back(item);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return sources;
}

// The compiler records a test's file as the path it was given: absolute in
// unity batches, relative to the build directory (or rewritten by ccache)
// otherwise. Both end in the path relative to the project root.
bool defined_in(const char* file, const std::vector<std::string>& sources) {
  const std::string_view path = file == nullptr ? "" : file;
  for (const std::string& source : sources) {
    if (path == source) return true;
    if (path.size() > source.size() && path.substr(path.size() - source.size()) == source &&
        path[path.size() - source.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sources = take_sources(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (sources.empty()) return RUN_ALL_TESTS();

  std::string filter;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(t);
      if (!defined_in(info.file(), sources)) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(suite.name()) + "." + info.name();
    }
  }
  if (filter.empty()) {
    std::fprintf(stderr, "no test is defined in the given sources of this bundle\n");
    return 1;
  }
  // A filter given on the command line narrows the run further by hand.
  if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, filter);
  return RUN_ALL_TESTS();
}
