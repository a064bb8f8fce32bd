// Damaged segments: every single-byte change and every truncation of small
// node and edge segments (plain and tagged) must yield an InvalidFormat error
// or a segment whose every record, tag and lookup aid can be read; never a
// crash or a read outside the image (run under the sanitizers).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "segment_test_records.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {
namespace {

using namespace testing_support;

// Reads everything a parsed segment offers. A tag may fail to decode (an
// unknown semiring id is reported then, as a value).
template <class Segment>
void read_all(const Segment& seg, uint64_t* checksum) {
  for (uint64_t i = 0; i < seg.record_count(); ++i) {
    if constexpr (std::is_same_v<Segment, NodeSegment>) {
      const NodeRecord r = seg.record_at(i);
      *checksum += r.semantic_id.size() + r.node_type.size() + r.name.size() + r.file.size() + r.metadata.size();
      *checksum += seg.bloom().may_contain(r.id) + seg.find_id(r.id).value_or(0) + r.aux;
      *checksum += seg.zone_map().contains("node_type", r.node_type) + seg.zone_map().contains("file", r.file);
    } else {
      const EdgeRecord r = seg.edge_at(i);
      *checksum += r.edge_type.size() + r.metadata.size();
      *checksum += seg.src_bloom().may_contain(r.src) + seg.dst_bloom().may_contain(r.dst);
      *checksum += seg.zone_map().contains("edge_type", r.edge_type);
    }
    auto tag = seg.tag_at(i);
    if (tag.ok()) {
      *checksum += tag->payload.size() + tag->tag_u64 + tag->tag_lo;
    } else {
      EXPECT_EQ(tag.error().kind(), ErrorKind::UnknownSemiringId);
    }
  }
}

struct Tally {
  size_t rejected = 0;
  size_t accepted = 0;
};

// Parses an exact-size copy, so that a read past the end hits the
// allocator's red zone under AddressSanitizer.
template <class Segment>
void parse_and_read(std::vector<uint8_t> bytes, Tally* tally, uint64_t* checksum) {
  bytes.shrink_to_fit();
  auto seg = Segment::parse(SegmentImage::from_bytes(std::move(bytes)));
  if (!seg.ok()) {
    EXPECT_EQ(seg.error().kind(), ErrorKind::InvalidFormat) << seg.error().message();
    ++tally->rejected;
    return;
  }
  ++tally->accepted;
  read_all(*seg, checksum);
}

template <class Segment>
void sweep(const std::vector<uint8_t>& valid) {
  Tally tally;
  uint64_t checksum = 0;
  for (size_t pos = 0; pos < valid.size(); ++pos) {
    for (const int variant : {0, 1, 2}) {
      std::vector<uint8_t> bytes = valid;
      switch (variant) {
        case 0: bytes[pos] ^= 0xFF; break;
        case 1: bytes[pos] = 0x00; break;
        case 2: bytes[pos] = 0xFF; break;
      }
      parse_and_read<Segment>(std::move(bytes), &tally, &checksum);
    }
  }
  for (size_t len = 0; len < valid.size(); ++len) {
    std::vector<uint8_t> bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len));
    parse_and_read<Segment>(std::move(bytes), &tally, &checksum);
  }
  // Damage to the header, the footer or the section heads is always found;
  // damage inside strings or ids gives a segment that still reads.
  EXPECT_GT(tally.rejected, valid.size());
  EXPECT_GT(tally.accepted, 0u);
  // Every truncation is refused: the footer must end the file.
  std::vector<uint8_t> short_by_one(valid.begin(), valid.end() - 1);
  EXPECT_FALSE(Segment::parse(SegmentImage::from_bytes(short_by_one)).ok());
  ::testing::Test::RecordProperty("checksum", std::to_string(checksum));
}

TEST(SegmentCorruption, PlainNodeSegment) { sweep<NodeSegment>(node_image(sample_nodes())); }

TEST(SegmentCorruption, PlainEdgeSegment) { sweep<EdgeSegment>(edge_image(sample_edges())); }

TEST(SegmentCorruption, TaggedNodeSegment) {
  sweep<NodeSegment>(node_image(sample_nodes(), sample_tags(sample_nodes().size())));
}

TEST(SegmentCorruption, TaggedEdgeSegment) {
  sweep<EdgeSegment>(edge_image(sample_edges(), sample_tags(sample_edges().size())));
}

TEST(SegmentCorruption, EmptySegments) {
  sweep<NodeSegment>(node_image({}));
  sweep<EdgeSegment>(edge_image({}));
}

// The same through the memory map: every truncation of a node file.
TEST(SegmentCorruption, TruncatedFilesThroughTheMap) {
  TempDir dir;
  const std::vector<uint8_t> valid = node_image(sample_nodes(), sample_tags(3));
  const auto path = dir.path() / "seg_000001_nodes.seg";
  for (size_t len = 0; len <= valid.size(); ++len) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(valid.data()), static_cast<std::streamsize>(len));
    }
    auto seg = NodeSegment::open(path);
    if (len == valid.size()) {
      ASSERT_TRUE(seg.ok()) << seg.error().message();
      uint64_t checksum = 0;
      read_all(*seg, &checksum);
      EXPECT_EQ(seg->record_at(1), sample_nodes()[1]);
    } else {
      ASSERT_FALSE(seg.ok()) << len;
      EXPECT_EQ(seg.error().kind(), ErrorKind::InvalidFormat) << len;
    }
  }
}

}  // namespace
}  // namespace quor::storage
