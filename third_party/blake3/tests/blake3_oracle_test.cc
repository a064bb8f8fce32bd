// Checks the BLAKE3 build against b3sum, the independent command-line tool,
// for inputs that cross the chunk and SIMD-batch boundaries.
#include "blake3_hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string b3sum_of(const std::string& data) {
  const std::string path = testing::TempDir() + "/blake3_oracle_input";
  {
    std::ofstream out(path, std::ios::binary);
    out << data;
  }
  std::string cmd = "b3sum --no-names " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return "";
  char buf[128] = {};
  std::string out;
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3Oracle, MatchesB3sum) {
  for (size_t size : {0u, 1u, 63u, 64u, 1023u, 1024u, 1025u, 8192u, 65537u}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 251) % 256);
    EXPECT_EQ(blake3::hex(blake3::hash(data)), b3sum_of(data)) << "size " << size;
  }
}

}  // namespace
