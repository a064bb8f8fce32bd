// The search for the project's compilation database: which of the six
// candidate folders wins, what is logged on the way, and what is skipped.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/analysis_dispatch.h"

namespace tessary::pipeline {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// What a candidate folder holds under the name "compile_commands.json".
enum class Holds { kDatabase, kBroken, kFolder, kLinkToDatabase };

// The folder name is both a path below the root and the text that marks the database written
// there, so nested names such as "build/debug" work too.
struct Candidate {
  std::string folder;  // "" is the project root
  Holds holds;
};

// The name becomes the suffix of the generated test's name, so it must be unique in the suite and
// hold only characters gtest accepts there.
struct SearchCase {
  std::string name;
  std::vector<Candidate> candidates;
  std::string chosen;  // folder whose database is loaded; "-" when none is
  size_t warnings;     // one per candidate that fails to load, before the chosen one
};

class CompileCommandsSearchTest : public ::testing::TestWithParam<SearchCase> {
 protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "ccsearch-XXXXXX";
    // mkdtemp replaces the X's inside root_ itself, so from here on root_ names the folder that
    // was really created.
    ASSERT_NE(::mkdtemp(root_.data()), nullptr);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A database with one entry whose file names the folder it lies in, so
  // that the loaded one can be told apart.
  static void write_database(const fs::path& path, const std::string& folder) {
    // For "build" the entry gets the file "build.cc" and the argument "-DFROM_build"; for the root
    // it gets "root.cc" and a bare "-DFROM_". The stream is a temporary, so the file is flushed
    // and closed when the statement ends, before the search reads it.
    std::ofstream(path) << R"([{"directory": "/src", "file": ")" << (folder.empty() ? "root" : folder)
                        << R"(.cc", "arguments": ["cc", "-DFROM_)" << folder << R"("]}])";
  }

  void make(const Candidate& c) const {
    const fs::path dir = c.folder.empty() ? fs::path(root_) : fs::path(root_) / c.folder;
    fs::create_directories(dir);
    const fs::path file = dir / "compile_commands.json";
    switch (c.holds) {
      case Holds::kDatabase:
        write_database(file, c.folder);
        break;
      case Holds::kBroken:
        // The text stops after a key with no value, so it cannot be parsed as JSON, while the file
        // itself exists and is readable.
        std::ofstream(file) << "[{\"file\": ";
        break;
      case Holds::kFolder:
        fs::create_directories(file);
        break;
      case Holds::kLinkToDatabase: {
        // "elsewhere" is not one of the searched folders, so this database can only be reached
        // through the link. Its parent folder has to be made first, since ofstream does not create
        // folders.
        const fs::path target = fs::path(root_) / "elsewhere" / (c.folder + ".json");
        fs::create_directories(target.parent_path());
        write_database(target, c.folder);
        fs::create_symlink(target, file);
        break;
      }
    }
  }

  std::string root_;
};

// Builds the candidates on disk, runs the search once and checks both its result and the events it
// logged.
TEST_P(CompileCommandsSearchTest, FirstCandidateThatLoadsWins) {
  const SearchCase& c = GetParam();
  for (const Candidate& candidate : c.candidates) make(candidate);

  std::vector<config::LogEvent> events;
  const auto found = find_compile_commands(root_, [&](const config::LogEvent& e) { events.push_back(e); });

  std::vector<std::string> warned;
  std::vector<std::string> loaded;
  for (const config::LogEvent& e : events) {
    // Every warning must be a load failure with this prefix, so an unrelated warning fails the
    // test instead of merely adding to the count.
    if (e.level == config::LogLevel::kWarn) {
      EXPECT_THAT(e.message, ::testing::StartsWith("Failed to load compile_commands.json: Failed to parse "
                                                   "compile_commands.json at "));
      warned.push_back(e.field("path"));
    } else if (e.message == "Loaded compile_commands.json") {
      loaded.push_back(e.field("path"));
    }
  }
  // Broken candidates are counted only up to the winner: with root and "build" broken and
  // "cmake-build-debug" good, this is 2.
  EXPECT_EQ(warned.size(), c.warnings);
  // An empty string already means the root, hence the separate mark for "nothing found".
  if (c.chosen == "-") {
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(loaded.empty());
    return;
  }
  ASSERT_NE(found, nullptr);
  // The root is handled apart because the paths are compared as text, and joining an empty folder
  // would give a double slash.
  const std::string folder = c.chosen.empty() ? root_ : root_ + "/" + c.chosen;
  // Exactly one load may be logged, so a search that went on to load a later candidate, such as
  // "out" after "cmake-build-debug", fails here.
  EXPECT_THAT(loaded, ElementsAreArray({folder + "/compile_commands.json"}));
  // Entries are looked up by directory and file joined: "/src" and "build.cc" give
  // "/src/build.cc".
  const cpp_parser::CompileCommand* entry = found->find("/src/" + (c.chosen.empty() ? "root" : c.chosen) + ".cc");
  ASSERT_NE(entry, nullptr) << "the database of another folder was loaded";
  EXPECT_EQ(entry->arguments.back(), "-DFROM_" + c.chosen);
}

// Between them the cases cover order, failures that are passed over, entries that are not regular
// files, and folders outside the candidate list. "AllBroken" names all six candidates and so
// expects six warnings.
INSTANTIATE_TEST_SUITE_P(
    Candidates, CompileCommandsSearchTest,
    ::testing::Values(
        SearchCase{"None", {}, "-", 0},
        SearchCase{"RootBeforeBuild", {{"", Holds::kDatabase}, {"build", Holds::kDatabase}}, "", 0},
        SearchCase{"OnlyUnderCmakeBuildRelease", {{"cmake-build-release", Holds::kDatabase}}, "cmake-build-release", 0},
        SearchCase{"BrokenRootAndBuildThenDebug",
                   {{"", Holds::kBroken}, {"build", Holds::kBroken}, {"cmake-build-debug", Holds::kDatabase},
                    {"out", Holds::kDatabase}},
                   "cmake-build-debug", 2},
        SearchCase{"AFolderOfThatNameIsSkippedSilently", {{"", Holds::kFolder}, {"out", Holds::kDatabase}}, "out", 0},
        SearchCase{"ALinkIsFollowed", {{"_build", Holds::kLinkToDatabase}}, "_build", 0},
        SearchCase{"AllBroken",
                   {{"", Holds::kBroken}, {"build", Holds::kBroken}, {"cmake-build-debug", Holds::kBroken},
                    {"cmake-build-release", Holds::kBroken}, {"out", Holds::kBroken}, {"_build", Holds::kBroken}},
                   "-", 6},
        SearchCase{"OtherFoldersAreNotCandidates", {{"build/debug", Holds::kDatabase}, {"bin", Holds::kDatabase}},
                   "-", 0}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessary::pipeline
