// Fuzz harness: a segment file's bytes, parsed as a node segment and as an
// edge segment. A segment that validates is then read whole, as the store
// reads it: every record, every tag, and the id lookups, which must find
// each record's own id again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/segment_image.h"

namespace {

using quor::storage::EdgeSegment;
using quor::storage::NodeSegment;
using quor::storage::SegmentImage;

SegmentImage image_of(const uint8_t* data, size_t size) {
  return SegmentImage::from_bytes(std::vector<uint8_t>(data, data + size));
}

void read_nodes(const NodeSegment& s) {
  for (uint64_t i = 0; i < s.record_count(); ++i) {
    (void)s.record_at(i);
    (void)s.tag_at(i);
    const auto found = s.find_id(s.id_at(i));
    if (!found || *found >= s.record_count() || s.id_at(*found) != s.id_at(i)) __builtin_trap();
    (void)s.bloom().may_contain(s.id_at(i));
  }
  (void)s.zone_map().contains("file", "a");
}

void read_edges(const EdgeSegment& s) {
  for (uint64_t i = 0; i < s.record_count(); ++i) {
    (void)s.edge_at(i);
    (void)s.tag_at(i);
    bool seen_from = false;
    s.for_each_from(s.src_at(i), [&](uint64_t k) { seen_from |= (k == i); });
    bool seen_to = false;
    s.for_each_to(s.dst_at(i), [&](uint64_t k) { seen_to |= (k == i); });
    if (!seen_from || !seen_to) __builtin_trap();
    (void)s.src_bloom().may_contain(s.src_at(i));
    (void)s.dst_bloom().may_contain(s.dst_at(i));
  }
}

}  // namespace

int fuzz_segment(const uint8_t* data, size_t size) {
  if (auto nodes = NodeSegment::parse(image_of(data, size)); nodes.ok()) read_nodes(*nodes);
  if (auto edges = EdgeSegment::parse(image_of(data, size)); edges.ok()) read_edges(*edges);
  return 0;
}
