// Small record sets and helpers shared by the segment tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/writer.h"
#include "resident_pages.h"

namespace quor::storage::testing_support {

inline NodeRecord node(u128 id, std::string type, std::string name, std::string file, std::string meta = "",
                       uint64_t aux = 0) {
  NodeRecord r;
  r.id = id;
  // The id is built before name and file are moved from, since a moved-from string no longer has a
  // reliable value. File "a.rs" and name "f" give "a.rs::f".
  r.semantic_id = file + "::" + name;
  r.node_type = std::move(type);
  r.name = std::move(name);
  r.file = std::move(file);
  r.metadata = std::move(meta);
  r.aux = aux;
  return r;
}

inline EdgeRecord edge(u128 src, u128 dst, std::string type, std::string meta = "") {
  return EdgeRecord{src, dst, std::move(type), std::move(meta)};
}

// The records cover the edges of the format: a large id, a small one and one from two UINT64_MAX
// words, with empty metadata, multi-byte UTF-8 text and a maximum aux.
inline std::vector<NodeRecord> sample_nodes() {
  return {
      node(common::make_u128(0x0123456789ABCDEFull, 1), "MODULE", "lib", "src/lib.rs", R"({"k":1})", 7),
      node(2, "FUNCTION", "parse", "src/lib.rs", "", 0),
      node(common::make_u128(UINT64_MAX, UINT64_MAX), "FUNCTION", "caf\xC3\xA9", "src/\xE2\x82\xAC.rs", "",
           UINT64_MAX),
  };
}

inline std::vector<EdgeRecord> sample_edges() {
  return {
      edge(1, 2, "CONTAINS"),
      edge(2, common::make_u128(9, 9), "CALLS", R"({"line":3})"),
      edge(common::make_u128(UINT64_MAX, 0), 1, "CALLS"),
  };
}

// Tags cycle through three shapes by index, while the numeric fields differ for each record. Index
// 4 gets kSemiringCount, tag_u64 1004, tag_u32 12, tag_lo 4 and tag_hi UINT64_MAX - 4.
inline std::vector<RecordTag> sample_tags(size_t n) {
  std::vector<RecordTag> tags;
  for (size_t i = 0; i < n; ++i) {
    RecordTag t;
    switch (i % 3) {
      case 0: break;  // semiring 0, empty payload
      // The explicit length is needed because the payload holds NUL bytes; without it the string
      // would stop after the first byte.
      case 1: t.semiring_id = kSemiringCount; t.payload = std::string("\x05\0\0\0\0\0\0\0", 8); break;
      case 2: t.semiring_id = kSemiringConf; t.payload = std::string("\xFF\xFF\0\0", 4); break;
    }
    t.tag_u64 = 1000 + i;
    t.tag_u32 = static_cast<uint32_t>(i * 3);
    t.tag_lo = i;
    t.tag_hi = UINT64_MAX - i;
    tags.push_back(t);
  }
  return tags;
}

// A failed write is reported with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The caller then still receives whatever is in out.
inline std::vector<uint8_t> node_image(std::vector<NodeRecord> records, std::vector<RecordTag> tags = {}) {
  std::vector<uint8_t> out;
  auto info = write_node_segment(out, NodeSegmentBuild{std::move(records), std::move(tags)});
  EXPECT_TRUE(info.ok());
  return out;
}

inline std::vector<uint8_t> edge_image(std::vector<EdgeRecord> records, std::vector<RecordTag> tags = {}) {
  std::vector<uint8_t> out;
  auto info = write_edge_segment(out, EdgeSegmentBuild{std::move(records), std::move(tags)});
  EXPECT_TRUE(info.ok());
  return out;
}

// The resident KiB of this process's mapping that holds addr, or -1 when no
// mapping holds it.
inline long resident_kib_of(const void* addr) {
  const auto at = reinterpret_cast<uintptr_t>(addr);
  // The range is half-open, so an address equal to hi belongs to the next mapping.
  return test_memory::resident_kib_where([at](uintptr_t lo, uintptr_t hi, std::string_view) { return lo <= at && at < hi; });
}

// A fresh private directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "segcore_XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload does not report a failed removal by throwing, which would end the
    // process if it left a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quor::storage::testing_support
