// The JSON dump: its exact text, number and string forms, and write errors.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "layout/json_dump.h"

namespace tessary::layout::json_dump {
namespace {

// The dump writes to a descriptor, so the text goes through a temporary file and is read back byte
// for byte.
std::string dump_to_text(const std::vector<LeafEntry>& leaves, const std::vector<HexCoord>& coords,
                         const runner::LayoutStats& stats) {
  const std::string path = ::testing::TempDir() + "layout-dump.json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // ASSERT_GE can't be used here, because it returns without a value and this function returns a
  // string.
  EXPECT_GE(fd, 0);
  // The dump closes the descriptor itself, so closing it again here would be a mistake.
  EXPECT_TRUE(dump_json(leaves, coords, stats, fd).ok());
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path.c_str());
  return text.str();
}

TEST(JsonDumpTest, EmptyRun) {
  runner::LayoutStats stats;
  // Negative zero equals 0.0 as a number, so only the text shows that its sign survives.
  stats.sigma_link_pre = stats.sigma_link_after_iswap = stats.sigma_link_after_xswap = -0.0;
  EXPECT_EQ(dump_to_text({}, {}, stats),
            "{\n"
            "  \"coords\": {},\n"
            "  \"stats\": {\n"
            "    \"n_nodes\": 0,\n"
            "    \"n_edges\": 0,\n"
            "    \"pack_ms\": 0,\n"
            "    \"iswap_ms\": 0,\n"
            "    \"xswap_ms\": 0,\n"
            "    \"iswap_swaps\": 0,\n"
            "    \"xswap_swaps\": 0,\n"
            "    \"sigma_link_pre\": -0.0,\n"
            "    \"sigma_link_after_iswap\": -0.0,\n"
            "    \"sigma_link_after_xswap\": -0.0\n"
            "  }\n"
            "}\n");
}

TEST(JsonDumpTest, PathsInByteOrderLastLeafWinsAndEscapes) {
  // The values follow the field order: nodes, edges, three timings, two swap counts, three sums.
  runner::LayoutStats stats{3, 1, 4, 5, 6, 7, 8, 2.5, 1e16, 0.1};
  // Leaves 0 and 2 share a path, and the later one wins, giving 4,-5 and not 1,1. In byte order
  // '.' (0x2e) sorts before '/' (0x2f), so a/b.rs comes before a/b/c.rs.
  const std::vector<LeafEntry> leaves = {{0, "a/b/c.rs"}, {1, "a/b.rs"}, {2, "a/b/c.rs"}, {3, "q\"\tz"}};
  const std::vector<HexCoord> coords = {{1, 1}, {-2, 3}, {4, -5}, {0, 0}};
  EXPECT_EQ(dump_to_text(leaves, coords, stats),
            "{\n"
            "  \"coords\": {\n"
            "    \"a/b.rs\": {\n      \"q\": -2,\n      \"r\": 3\n    },\n"
            "    \"a/b/c.rs\": {\n      \"q\": 4,\n      \"r\": -5\n    },\n"
            "    \"q\\\"\\tz\": {\n      \"q\": 0,\n      \"r\": 0\n    }\n"
            "  },\n"
            "  \"stats\": {\n"
            "    \"n_nodes\": 3,\n"
            "    \"n_edges\": 1,\n"
            "    \"pack_ms\": 4,\n"
            "    \"iswap_ms\": 5,\n"
            "    \"xswap_ms\": 6,\n"
            "    \"iswap_swaps\": 7,\n"
            "    \"xswap_swaps\": 8,\n"
            "    \"sigma_link_pre\": 2.5,\n"
            "    \"sigma_link_after_iswap\": 1e16,\n"
            "    \"sigma_link_after_xswap\": 0.1\n"
            "  }\n"
            "}\n");
}

TEST(JsonDumpTest, NumberAndStringForms) {
  // Plain notation runs from 0.00001 up to just below 1e16, and values outside that range take an
  // exponent. 9999999999999998.0 is the last double before 1e16. Digits are the fewest that read
  // back to the same value, and infinity and NaN become null because JSON has no form for them.
  const std::vector<std::pair<double, std::string>> doubles = {
      {0.0, "0.0"},          {-0.0, "-0.0"},           {2.0, "2.0"},
      {24.0, "24.0"},        {0.00001, "0.00001"},     {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},    {1e16, "1e16"},           {1.5e20, "1.5e20"},
      {9999999999999998.0, "9999999999999998.0"},     {123456.789, "123456.789"},
      {-0.25, "-0.25"},      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  for (const auto& [value, text] : doubles) EXPECT_EQ(json_double(value), text) << text;
  EXPECT_EQ(json_string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/é"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é\"");
}

TEST(JsonDumpTest, WriteErrorsAreReported) {
  // On Linux /dev/full opens normally and fails each write with ENOSPC, so the error can only come
  // from the writing stage.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const std::vector<LeafEntry> leaves = {{0, "x"}};
  const std::vector<HexCoord> coords = {{0, 0}};
  auto written = dump_json(leaves, coords, runner::LayoutStats{}, full);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No space left on device");
  // The descriptor was closed by the dump.
  EXPECT_EQ(::fcntl(full, F_GETFD), -1);
}

}  // namespace
}  // namespace tessary::layout::json_dump
