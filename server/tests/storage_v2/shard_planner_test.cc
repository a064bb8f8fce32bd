/*
 * Checks how a file path is cut down to its directory text and how that text selects a shard. One
 * table fixes the text rules and another fixes shard numbers for known paths. The last test
 * recomputes shards with the b3sum command, but feeds it the output of directory_of, so a wrong
 * directory shows up only in the tables.
 */
#include "storage_v2/shard/shard_planner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace quor::storage {
namespace {

TEST(DirectoryOf, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/storage/shard.rs", "src/storage"},
      {"src/lib.rs", "src"},
      {"lib.rs", ""},
      {"", ""},
      {"./src/lib.rs", "./src"},
      {"./lib.rs", "."},
      {"src//lib.rs", "src"},
      {"a//b/c.rs", "a//b"},
      {"src/./lib.rs", "src"},
      {"a/./b/c.rs", "a/./b"},
      {"src/lib.rs/", "src"},
      {"src/.", ""},
      {"../lib.rs", ".."},
      {"/lib.rs", "/"},
      {"//lib.rs", "/"},
      {"/", ""},
      {".", ""},
      {"./", ""},
      {"//", ""},
      {"/./lib.rs", "/"},
      {"./././lib.rs", "."},
      {"a/b/../c.rs", "a/b/.."},
  };
  for (const auto& [file, dir] : cases) EXPECT_EQ(directory_of(file), dir) << "file '" << file << "'";
}

// Only the directory text counts: src/lib.rs and src/main.rs share shard 0 of 4, while
// ./src/lib.rs lands in 2.
TEST(ShardPlanner, KnownShards) {
  struct Case {
    uint16_t shards;
    const char* file;
    uint16_t shard;
  };
  const Case cases[] = {
      {4, "src/lib.rs", 0},  {4, "src/main.rs", 0}, {4, "lib.rs", 3},
      {4, "/", 3},           {4, "", 3},            {4, "/lib.rs", 2},
      {4, "./src/lib.rs", 2}, {4, "src/storage/x.rs", 3}, {8, "src/lib.rs", 4},
      {16, "src/lib.rs", 12}, {1, "anything/at/all.rs", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShardPlanner(c.shards).shard_for_file(c.file), c.shard)
        << c.file << " with " << c.shards << " shards";
  }
}

// The shard predicted by b3sum over the directory text.
uint16_t b3sum_shard(const std::string& dir, uint16_t shards) {
  // Named after the process: another tree's run of this test may write its
  // own text at the same time.
  const std::string path = testing::TempDir() + "/shard_planner_dir." + std::to_string(::getpid());
  {
    // The inner scope closes the stream, so the text is on file before b3sum reads it.
    std::ofstream out(path, std::ios::binary);
    out << dir;
  }
  FILE* pipe = popen(("b3sum --no-names " + path).c_str(), "r");
  // UINT16_MAX can never equal a remainder by a uint16_t, so a tool that fails to run makes the
  // comparison fail.
  if (!pipe) return UINT16_MAX;
  char hex[80] = {};
  const bool read = fgets(hex, sizeof hex, pipe) != nullptr;
  pclose(pipe);
  std::remove(path.c_str());
  if (!read) return UINT16_MAX;
  uint64_t v = 0;
  // Reads the first eight digest bytes as a little-endian number, starting from byte 7. The digits
  // "0100000000000000" give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::stoul(std::string(hex + 2 * i, 2), nullptr, 16);
  return static_cast<uint16_t>(v % shards);
}

TEST(ShardPlanner, MatchesB3sumOracle) {
  const char* files[] = {"src/a.rs", "lib/deep/nested/dir/x.py", "pkg/\xc3\xa9t\xc3\xa9/m.go",
                         "a//b/c.rs", "/abs/path/f.c", "x"};
  // With 16 shards only the lowest four bits matter; with 3 the whole 64-bit value affects the
  // result.
  for (uint16_t shards : {uint16_t{3}, uint16_t{16}}) {
    const ShardPlanner planner(shards);
    for (const char* f : files) {
      EXPECT_EQ(planner.shard_for_file(f), b3sum_shard(std::string(directory_of(f)), shards)) << f;
    }
  }
}

}  // namespace
}  // namespace quor::storage
