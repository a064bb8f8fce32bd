// Writes the binary seeds of the segment and index-image fuzz harnesses from
// the records the storage tests use: node and edge segments (plain and
// tagged, empty to a few dozen records) and level-1 and token index images.
// Run once when the formats change: fuzz_write_seeds CORPUS_ROOT, where
// CORPUS_ROOT holds segment/ and index_image/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage_v2/index/builder.h"
#include "storage_v2/index/token.h"
#include "storage_v2/segment/writer.h"
#include "../storage_v2/segment_test_records.h"

namespace {

namespace fs = std::filesystem;
using namespace quor::storage;
using namespace quor::storage::testing_support;

// Replaces an existing file of that name, so a rerun refreshes the seeds. Binary mode keeps the
// bytes free of newline translation.
void save(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Ids deliberately cycle through 13 values: i = 0, 1, 2 give 1000, 1007, 1001, and i = 13 gives
// 1000 again, so forty records contain repeated ids. Names repeat every five records and files
// every three, and each fourth record, starting with the first, has metadata.
std::vector<NodeRecord> many_nodes(size_t n) {
  std::vector<NodeRecord> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(node(1000 + i * 7 % 13, i % 2 ? "FUNCTION" : "CLASS", "name_" + std::to_string(i % 5) + " parse",
                       "src/f" + std::to_string(i % 3) + ".rs", i % 4 ? "" : R"({"line":1})", i));
  }
  return out;
}

// Sources cycle through 9 ids and targets through 11, so endpoints repeat while the pairs stay
// distinct for the first 99 edges. For i = 3 the edge is 1003 to 1004, CALLS.
std::vector<EdgeRecord> many_edges(size_t n) {
  std::vector<EdgeRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back(edge(1000 + i % 9, 1000 + i * 5 % 11, i % 2 ? "CALLS" : "REFS"));
  return out;
}

}  // namespace

// Returns 2 for wrong usage and 1 as soon as a build fails; seeds saved before that remain on
// disk.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_write_seeds CORPUS_ROOT\n");
    return 2;
  }
  const fs::path root = argv[1];
  fs::create_directories(root / "segment");
  fs::create_directories(root / "index_image");
  const std::vector<std::pair<std::string, std::vector<NodeRecord>>> node_sets = {
      {"empty", {}}, {"sample", sample_nodes()}, {"forty", many_nodes(40)}};
  const std::vector<std::pair<std::string, std::vector<EdgeRecord>>> edge_sets = {
      {"empty", {}}, {"sample", sample_edges()}, {"forty", many_edges(40)}};
  for (const auto& [name, records] : node_sets) {
    for (const bool tagged : {false, true}) {
      // Without records there is nothing to tag, so an empty set gets only its plain seed.
      if (tagged && records.empty()) continue;
      std::vector<uint8_t> bytes;
      // The build gets its own copy of the records, since it is moved into the writer while the
      // set is still needed for the next pass and the index images.
      NodeSegmentBuild build{records, tagged ? sample_tags(records.size()) : std::vector<RecordTag>{}};
      if (!write_node_segment(bytes, std::move(build)).ok()) return 1;
      save(root / "segment" / ("nodes_" + name + (tagged ? "_tagged" : "")), bytes);
    }
    // Files each record's position in the set under both its type and its file; positions under a
    // key ascend because the loop does.
    KeyRecords keys;
    for (size_t i = 0; i < records.size(); ++i) {
      keys[records[i].node_type].push_back(static_cast<uint32_t>(i));
      keys[records[i].file].push_back(static_cast<uint32_t>(i));
    }
    auto l1 = L1IndexBuilder::build(5, 1, keys);
    auto tokens = TokenIndex::build(records);
    if (!l1.ok() || !tokens.ok()) return 1;
    save(root / "index_image" / ("l1_" + name), *l1);
    save(root / "index_image" / ("tokens_" + name), *tokens);
  }
  for (const auto& [name, records] : edge_sets) {
    for (const bool tagged : {false, true}) {
      if (tagged && records.empty()) continue;
      std::vector<uint8_t> bytes;
      EdgeSegmentBuild build{records, tagged ? sample_tags(records.size()) : std::vector<RecordTag>{}};
      if (!write_edge_segment(bytes, std::move(build)).ok()) return 1;
      save(root / "segment" / ("edges_" + name + (tagged ? "_tagged" : "")), bytes);
    }
  }
  return 0;
}
