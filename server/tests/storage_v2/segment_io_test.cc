// Segment writers and readers: byte layout, both writer forms, round trips
// through memory and through the memory map, and the parse checks in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>

#include "segment_test_records.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {
namespace {

using namespace testing_support;
using common::make_u128;

// Offsets are absolute positions in the image and are not checked, so a caller must leave room for
// the whole value: eight bytes here, four in the 32-bit form. Both decode little endian, whatever
// the host's byte order.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t off) { return load_le<uint64_t>(b.data() + off); }
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) { return load_le<uint32_t>(b.data() + off); }
// The width written follows from the type of v, so the parameter type matters: set_u64(b, 8, 4)
// overwrites all eight bytes of the field, although the literal is an int.
void set_u64(std::vector<uint8_t>& b, size_t off, uint64_t v) { store_le(b.data() + off, v); }
void set_u32(std::vector<uint8_t>& b, size_t off, uint32_t v) { store_le(b.data() + off, v); }

// Tests pass temporaries and go on reading the segment afterwards, so the result has to own its
// bytes rather than refer to the argument.
GraphResult<NodeSegment> parse_nodes(const std::vector<uint8_t>& bytes) {
  return NodeSegment::parse(SegmentImage::from_bytes(bytes));
}
GraphResult<EdgeSegment> parse_edges(const std::vector<uint8_t>& bytes) {
  return EdgeSegment::parse(SegmentImage::from_bytes(bytes));
}

// The stream closes on return, which flushes it; a caller may open or map the file straight after
// the call. An existing file is replaced.
void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stream buffer iterators deliver the raw bytes without skipping white space. A file that cannot
// be opened reads as an empty vector, which then fails the comparison with the expected image.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// --- layout -----------------------------------------------------------------

TEST(SegmentLayout, EmptySegments) {
  // The sizes add up from the parts: 32 bytes of header, 24 of bloom filter, 4 of zone map, 8 of
  // string table and 48 of footer make 116.
  std::vector<uint8_t> nodes;
  auto ni = write_node_segment(nodes, {});
  ASSERT_TRUE(ni.ok());
  EXPECT_EQ(nodes.size(), 116u);
  EXPECT_EQ(ni->byte_size, 116u);
  EXPECT_EQ(ni->record_count, 0u);
  EXPECT_EQ(ni->segment_type, SegmentType::Nodes);
  EXPECT_TRUE(ni->node_types.empty() && ni->file_paths.empty() && ni->edge_types.empty());
  // Header, a one-word bloom filter at 32, zone map at 56, string table at 60,
  // footer at 68.
  EXPECT_EQ(u32_at(nodes, 0), kSegmentMagic);
  // Byte 4 holds the low byte of the version; a segment without tags is written as version 2.
  EXPECT_EQ(nodes[4], 2);
  // The header's field at 16 gives the position of the footer, from which the tests below find all
  // other sections.
  EXPECT_EQ(u64_at(nodes, 16), 68u);
  // The filter starts with its number of bits. Even without keys it has one 64-bit word, since a
  // filter of zero bits is refused by the parser.
  EXPECT_EQ(u64_at(nodes, 32), 64u);
  EXPECT_EQ(u64_at(nodes, 68), 32u);       // bloom_offset
  EXPECT_EQ(u64_at(nodes, 68 + 16), 56u);  // zone_map_offset
  EXPECT_EQ(u64_at(nodes, 68 + 24), 60u);  // string_table_offset
  // With no records the column block is empty, so the data ends where the header does.
  EXPECT_EQ(u64_at(nodes, 68 + 32), 32u);  // data_end_offset
  // The last eight bytes of the footer are its own size and then the magic, so both can also be
  // found from the end of the file.
  EXPECT_EQ(u32_at(nodes, 68 + 40), 48u);
  EXPECT_EQ(u32_at(nodes, 68 + 44), kFooterMagic);
  auto ns = parse_nodes(nodes);
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  EXPECT_EQ(ns->record_count(), 0u);
  EXPECT_EQ(ns->columns().id, 32u);
  EXPECT_EQ(ns->columns().aux, 32u);

  // An edge segment has a second bloom filter of 24 bytes, for the destinations, which moves the
  // footer from 68 to 92 and the end from 116 to 140.
  std::vector<uint8_t> edges;
  auto ei = write_edge_segment(edges, {});
  ASSERT_TRUE(ei.ok());
  EXPECT_EQ(edges.size(), 140u);
  EXPECT_EQ(ei->byte_size, 140u);
  EXPECT_EQ(ei->segment_type, SegmentType::Edges);
  // Byte 6 is the segment kind: 0 for nodes, 1 for edges.
  EXPECT_EQ(edges[6], 1);
  EXPECT_EQ(u64_at(edges, 16), 92u);
  EXPECT_EQ(u64_at(edges, 92 + 8), 56u);  // dst_bloom_offset
  ASSERT_TRUE(parse_edges(edges).ok());
}

// Five 4-byte string columns come before the ids, so they end at 32 + 20 * count, and the id
// column starts at the next multiple of 16. For 3 records that is 92, rounded up to 96; for 4 it
// is 112, which needs no padding.
TEST(SegmentLayout, IdColumnPadding) {
  struct Case {
    size_t count;
    uint64_t id_offset;
  };
  const Case cases[] = {{1, 64}, {2, 80}, {3, 96}, {4, 112}, {5, 144}};
  for (const Case& c : cases) {
    std::vector<NodeRecord> records;
    // The two halves of the id differ (0xAA high, 100 + i low), so that swapped halves would show
    // up in the image.
    for (size_t i = 0; i < c.count; ++i) records.push_back(node(make_u128(0xAA, 100 + i), "T", "n", "f"));
    const std::vector<uint8_t> image = node_image(records);
    EXPECT_EQ(NodeColumns::for_count(c.count).id, c.id_offset) << c.count;
    EXPECT_EQ(c.id_offset % 16, 0u);
    // The first id is stored low half first at the id column; the padding is zero.
    EXPECT_EQ(u64_at(image, c.id_offset), 100u) << c.count;
    EXPECT_EQ(u64_at(image, c.id_offset + 8), 0xAAu) << c.count;
    // For 4 records this loop has nothing to check, as the string columns already end on a
    // multiple of 16.
    for (uint64_t b = 32 + 20 * c.count; b < c.id_offset; ++b) EXPECT_EQ(image[b], 0) << c.count;
    auto seg = parse_nodes(image);
    ASSERT_TRUE(seg.ok());
    EXPECT_EQ(seg->columns().id, c.id_offset);
    EXPECT_EQ(seg->bloom().num_bits(), 64u);
  }
}

TEST(SegmentLayout, BloomSizedByRecordCount) {
  // The cases fit ten bits a key rounded up to whole 64-bit words: 6 keys need 60 bits and get 64,
  // 7 need 70 and get 128, 100 need 1000 and get 1024. The step from 6 to 7 pins the boundary.
  const std::pair<size_t, uint64_t> cases[] = {{6, 64}, {7, 128}, {100, 1024}};
  for (const auto& [count, bits] : cases) {
    std::vector<EdgeRecord> edges;
    std::vector<NodeRecord> nodes;
    for (size_t i = 0; i < count; ++i) {
      // Sources and destinations are each distinct across the edges, so both filters of the edge
      // segment hold as many keys as there are edges.
      edges.push_back(edge(i, i + 1, "CALLS"));
      nodes.push_back(node(i, "T", "n", "f"));
    }
    auto es = parse_edges(edge_image(edges));
    ASSERT_TRUE(es.ok());
    EXPECT_EQ(es->src_bloom().num_bits(), bits);
    EXPECT_EQ(es->dst_bloom().num_bits(), bits);
    auto ns = parse_nodes(node_image(nodes));
    ASSERT_TRUE(ns.ok());
    EXPECT_EQ(ns->bloom().num_bits(), bits);
  }
}

TEST(SegmentLayout, StringsAreStoredOnce) {
  // The third record uses its file path as its name too, so one string is shared between two
  // different columns and not only between records.
  const std::vector<NodeRecord> records = {node(1, "FUNCTION", "a", "src/x.rs"), node(2, "FUNCTION", "b", "src/x.rs"),
                                           node(3, "MODULE", "src/x.rs", "src/x.rs")};
  std::vector<uint8_t> out;
  auto info = write_node_segment(out, NodeSegmentBuild{records, {}});
  ASSERT_TRUE(info.ok());
  // The info returned by the writer lists the distinct values of the segment, so a caller gets
  // them without parsing the image.
  EXPECT_EQ(info->file_paths, (std::set<std::string>{"src/x.rs"}));
  EXPECT_EQ(info->node_types, (std::set<std::string>{"FUNCTION", "MODULE"}));
  auto seg = parse_nodes(out);
  ASSERT_TRUE(seg.ok());
  // Entries in first-intern order: sid0, FUNCTION, a, src/x.rs, "", sid1, b,
  // sid2, MODULE; the file used as a name is not stored again.
  const StringTable& t = seg->string_table();
  // Three records with five strings each give 15 references but only 9 entries. Each record
  // interns its semantic id, type, name, file and metadata in that order, which fixes the indexes
  // checked below.
  EXPECT_EQ(t.size(), 9u);
  EXPECT_EQ(t.get(8), "MODULE");
  EXPECT_EQ(t.get(1), "FUNCTION");
  EXPECT_EQ(t.get(3), "src/x.rs");
  EXPECT_EQ(t.get(4), "");
  EXPECT_EQ(t.get(7), "src/x.rs::src/x.rs");
  EXPECT_TRUE(seg->zone_map().contains("file", "src/x.rs"));
  EXPECT_FALSE(seg->zone_map().contains("file", "src/y.rs"));
  EXPECT_FALSE(seg->zone_map().contains("node_type", "CLASS"));

  // Edges whose metadata is all empty have one empty entry.
  auto edges = parse_edges(edge_image({edge(1, 2, "CALLS"), edge(2, 3, "CALLS"), edge(3, 1, "CONTAINS")}));
  ASSERT_TRUE(edges.ok());
  // The entries are CALLS, the empty metadata string and CONTAINS. The empty string takes an index
  // of its own like any other, so a column never needs a special value for it.
  EXPECT_EQ(edges->string_table().size(), 3u);
  EXPECT_EQ(edges->string_table().get(1), "");
}

TEST(SegmentLayout, ZoneMapDropsFieldsOverTenThousandValues) {
  // The limit is inclusive: 10000 distinct files are still listed, one more drops the whole field.
  // The other field has a single value and stays in both cases.
  for (const size_t files : {size_t{10000}, size_t{10001}}) {
    std::vector<NodeRecord> records;
    for (size_t i = 0; i < files; ++i) records.push_back(node(i, "FUNCTION", "n", "f" + std::to_string(i)));
    auto seg = parse_nodes(node_image(std::move(records)));
    ASSERT_TRUE(seg.ok());
    EXPECT_TRUE(seg->zone_map().has_field("node_type"));
    EXPECT_EQ(seg->zone_map().has_field("file"), files == 10000);
    // Without the field the zone map cannot rule anything out, so contains must answer true for a
    // value no record has. A false there would make a reader skip a segment that may hold matches.
    EXPECT_EQ(seg->zone_map().contains("file", "elsewhere"), files == 10001);
  }
}

// --- round trips ------------------------------------------------------------

TEST(SegmentRoundTrip, NodesInMemoryAndThroughTheMap) {
  TempDir dir;
  const std::vector<NodeRecord> records = sample_nodes();
  std::vector<uint8_t> image;
  ASSERT_TRUE(write_node_segment(image, NodeSegmentBuild{records, {}}).ok());

  const auto path = dir.path() / "nodes.seg";
  auto file = SegmentFileWriter::create(path);
  ASSERT_TRUE(file.ok());
  auto info = write_node_segment_to_file(*file, NodeSegmentBuild{records, {}});
  ASSERT_TRUE(info.ok());
  // The file is compared only after closing, when all that the writer held back has reached it.
  ASSERT_TRUE(file->close().ok());
  // Both writer forms must give the same bytes, although the file form streams its output and
  // patches the header afterwards.
  EXPECT_EQ(read_file(path), image);
  EXPECT_EQ(info->byte_size, image.size());

  auto in_memory = parse_nodes(image);
  auto mapped = NodeSegment::open(path);
  ASSERT_TRUE(in_memory.ok());
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_FALSE(in_memory->is_mapped());
  EXPECT_TRUE(mapped->is_mapped());
  // The same checks run on the owned bytes and on the mapped file, so a difference between the two
  // images shows as a failure of one pass.
  for (const NodeSegment* seg : {&*in_memory, &*mapped}) {
    ASSERT_EQ(seg->record_count(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(seg->record_at(i), records[i]);
      EXPECT_TRUE(seg->bloom().may_contain(records[i].id));
      EXPECT_EQ(seg->find_id(records[i].id), i);
      // A segment without tags still answers for every record, with the default tag and not with
      // an error.
      EXPECT_EQ(seg->tag_at(i).value(), RecordTag{});
    }
    // An id that is not stored gives nullopt; the bloom filter is not asked here, as it may answer
    // yes for an absent key.
    EXPECT_EQ(seg->find_id(12345), std::nullopt);
  }
}

TEST(SegmentRoundTrip, EdgesInMemoryAndThroughTheMap) {
  TempDir dir;
  const std::vector<EdgeRecord> records = sample_edges();
  std::vector<uint8_t> image;
  auto mem_info = write_edge_segment(image, EdgeSegmentBuild{records, {}});
  ASSERT_TRUE(mem_info.ok());
  EXPECT_EQ(mem_info->edge_types, (std::set<std::string>{"CALLS", "CONTAINS"}));

  const auto path = dir.path() / "edges.seg";
  auto file = SegmentFileWriter::create(path);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(write_edge_segment_to_file(*file, EdgeSegmentBuild{records, {}}).ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(read_file(path), image);

  auto mapped = EdgeSegment::open(path);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(mapped->edge_at(i), records[i]);
    // A bloom filter must say yes for each key that was added. Only this direction can be tested,
    // since a yes for other keys is allowed.
    EXPECT_TRUE(mapped->src_bloom().may_contain(records[i].src));
    EXPECT_TRUE(mapped->dst_bloom().may_contain(records[i].dst));
  }
  EXPECT_TRUE(mapped->zone_map().contains("edge_type", "CALLS"));
  EXPECT_FALSE(mapped->zone_map().contains("edge_type", "IMPORTS"));
}

TEST(SegmentRoundTrip, TaggedSegmentsAreVersionThree) {
  TempDir dir;
  const std::vector<NodeRecord> nodes = sample_nodes();
  const std::vector<RecordTag> tags = sample_tags(nodes.size());
  std::vector<uint8_t> image;
  ASSERT_TRUE(write_node_segment(image, NodeSegmentBuild{nodes, tags}).ok());
  const auto path = dir.path() / "tagged.seg";
  {
    // The scope ends before the file is read back, so the writer's destructor has to finish the
    // file without a call to close.
    auto file = SegmentFileWriter::create(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(write_node_segment_to_file(*file, NodeSegmentBuild{nodes, tags}).ok());
  }  // closed by the destructor
  EXPECT_EQ(read_file(path), image);

  EXPECT_EQ(image[4], 3);
  const uint64_t footer = u64_at(image, 16);
  // The version 3 footer is the 48 bytes of version 2 plus three 8-byte offsets for the tag words,
  // the tag index and the tag ranges.
  EXPECT_EQ(image.size() - footer, 72u);
  // The size field stays eight bytes from the end in both versions; counted from the footer's
  // start it moves from 40 to 64, as the tag offsets are placed before it.
  EXPECT_EQ(u32_at(image, image.size() - 8), 72u);
  uint64_t payload_bytes = 0;
  for (const RecordTag& t : tags) payload_bytes += t.payload.size();
  const uint64_t base_end = NodeColumns::for_count(nodes.size()).base_end;
  // Tags take 36 fixed bytes a record and then their payloads. For 3 records the fixed part is 108
  // bytes: 36 of tag words, 24 of index entries and 48 for the rest.
  EXPECT_EQ(u64_at(image, footer + 32), base_end + 36 * nodes.size() + payload_bytes);
  EXPECT_EQ(u64_at(image, footer + 40), base_end);  // tag words
  // The tag index follows the words directly, at 12 bytes a record.
  EXPECT_EQ(u64_at(image, footer + 48), base_end + 12 * nodes.size());

  auto seg = NodeSegment::open(path);
  ASSERT_TRUE(seg.ok()) << seg.error().message();
  ASSERT_TRUE(seg->tag_layout().has_value());
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(seg->record_at(i), nodes[i]);
    auto t = seg->tag_at(i);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, tags[i]);
    // The payload is also decoded straight from the image, from the two offsets of the tag layout,
    // and must agree with what tag_at returns.
    auto payload = decode_tag(seg->image(), seg->tag_layout()->tag_index_offset, seg->tag_layout()->payload_base, i);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload->payload, tags[i].payload);
  }

  const std::vector<EdgeRecord> edges = sample_edges();
  auto es = parse_edges(edge_image(edges, sample_tags(edges.size())));
  ASSERT_TRUE(es.ok()) << es.error().message();
  EXPECT_EQ(es->header().version, 3);
  for (size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(es->edge_at(i), edges[i]);
    EXPECT_EQ(es->tag_at(i).value(), sample_tags(edges.size())[i]);
  }
}

TEST(SegmentRoundTrip, UnknownSemiringIsReportedWhenTheTagIsDecoded) {
  std::vector<RecordTag> tags = sample_tags(3);
  // The id is written and parsed without complaint; only decoding that one tag fails. The other
  // records of the segment stay readable, so a single unknown tag does not cost the whole segment.
  tags[1].semiring_id = 9;
  auto seg = parse_nodes(node_image(sample_nodes(), tags));
  ASSERT_TRUE(seg.ok());
  EXPECT_TRUE(seg->tag_at(0).ok());
  auto bad = seg->tag_at(1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "E-FMT-001: unknown semiring_id 9 in segment tag block");
}

TEST(SegmentWriter, OversizedTagPayloadIsRefused) {
  std::vector<RecordTag> tags(1);
  // The payload length is checked by the writer, so the failure comes from building the image and
  // not from a later parse.
  tags[0].payload.assign(70000, 'x');
  std::vector<uint8_t> out;
  auto r = write_node_segment(out, NodeSegmentBuild{{node(1, "T", "n", "f")}, tags});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFormat);
}

TEST(SegmentWriter, FullDeviceIsAnIoError) {
  // On Linux this device opens normally and fails each write with ENOSPC, which stands for a full
  // disk. Systems without it skip the test.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto file = SegmentFileWriter::create("/dev/full");
  ASSERT_TRUE(file.ok());
  std::vector<NodeRecord> records;
  // The string columns and ids alone come to 2000 * 36 = 72000 bytes. The error has to come out of
  // the write call itself, with the system's error number kept.
  for (int i = 0; i < 2000; ++i) records.push_back(node(i, "FUNCTION", "name", "file"));
  auto r = write_node_segment_to_file(*file, NodeSegmentBuild{records, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().os_error(), ENOSPC);
}

TEST(SegmentReader, SharedSegmentOutlivesItsFile) {
  TempDir dir;
  const auto path = dir.path() / "gone.seg";
  write_file(path, node_image(sample_nodes()));
  auto opened = NodeSegment::open(path);
  ASSERT_TRUE(opened.ok());
  auto shared = std::make_shared<const NodeSegment>(std::move(opened).value());
  // Removing the name does not end the mapping on a POSIX system: the file's data stays until the
  // last mapping is gone. Readers can thus finish with a segment that has been deleted.
  std::filesystem::remove(path);
  const std::shared_ptr<const NodeSegment> holder = shared;
  // Dropping one owner must not unmap the file while the other still reads from it.
  shared.reset();
  EXPECT_EQ(holder->record_at(2), sample_nodes()[2]);
}

// A segment just written is read back through a map of its file, the whole
// file mapped at once up to kKeptImageBytes, page by page beyond; the bytes
// it was built in are the thread's to build the next one in.
TEST(SegmentReader, JustWrittenSegmentsAreReadThroughTheirFiles) {
  TempDir dir;
  std::vector<NodeRecord> many;
  for (uint64_t i = 0; many.size() < 4000; ++i) {
    many.push_back(node(make_u128(7, i + 1), "FUNCTION", fmt::format("function_{}", i), "src/a.rs"));
  }
  const std::vector<NodeRecord> few = sample_nodes();
  for (const std::vector<NodeRecord>* records : std::array<const std::vector<NodeRecord>*, 2>{&few, &many}) {
    std::vector<uint8_t> image;
    ASSERT_TRUE(write_node_segment(image, NodeSegmentBuild{*records, {}}).ok());
    const auto path = dir.path() / fmt::format("written_{}.seg", records->size());
    write_file(path, image);
    auto opened = open_written_segment<NodeSegment>(path, image.size());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(opened->is_mapped());
    // Dropped pages are only given back, not unmapped; the reads below bring them in again from
    // the file.
    opened->drop_mapped_pages();
    ASSERT_EQ(opened->record_count(), records->size());
    // The step of 97 samples the large segment at 42 records (0 to 3977) and reads just record 0
    // of the small one.
    for (size_t i = 0; i < records->size(); i += 97) EXPECT_EQ(opened->record_at(i), (*records)[i]);
  }
  // This guards the test itself: if the limit grew past the large image, both passes would take
  // the same path unnoticed.
  EXPECT_GT(node_image(many).size(), kKeptImageBytes);

  const auto path = dir.path() / "populated.seg";
  write_file(path, node_image(sample_nodes()));
  auto populated = SegmentImage::map_file(path, SegmentImage::Pages::Populated);
  auto on_demand = SegmentImage::map_file(path);
  ASSERT_TRUE(populated.ok() && on_demand.ok());
  EXPECT_TRUE(populated->is_populated());
  EXPECT_FALSE(on_demand->is_populated());
  // Dropping pages must leave the contents as they were, so the comparison with the map filled on
  // demand comes after it.
  populated->drop_mapped_pages();
  EXPECT_TRUE(std::equal(populated->bytes().begin(), populated->bytes().end(), on_demand->bytes().begin(),
                         on_demand->bytes().end()));
}

// Each thread keeps one buffer between images while it stays small; a second
// one taken while the first is in use is a vector of its own.
TEST(SegmentWriter, ScratchImagesAreReusedUpToTheirBound) {
  // The address is kept only to be compared later. It shows whether the thread's buffer came back
  // without a new allocation.
  const uint8_t* kept = nullptr;
  {
    ScratchImage outer;
    outer.bytes().resize(1000);
    kept = outer.bytes().data();
    // The inner image is taken while the outer one holds the kept buffer and is destroyed first,
    // so its return must not displace the outer one's buffer.
    ScratchImage inner;
    EXPECT_NE(&inner.bytes(), &outer.bytes());
  }
  {
    ScratchImage again;
    // A reused buffer comes back empty but with its memory, so a writer can append to it without
    // clearing it first.
    EXPECT_TRUE(again.bytes().empty());
    EXPECT_EQ(again.bytes().data(), kept);
    // One byte over the bound is enough for the buffer to be freed on return, so one large segment
    // does not hold its memory for the life of the thread. The next image then starts with
    // capacity 0.
    again.bytes().resize(ScratchImage::kKeptBytes + 1);
  }
  ScratchImage after_large;
  EXPECT_EQ(after_large.bytes().capacity(), 0u);
}

TEST(SegmentReader, OpenFailures) {
  TempDir dir;
  auto missing = NodeSegment::open(dir.path() / "missing.seg");
  ASSERT_FALSE(missing.ok());
  // A file that cannot be opened is an Io error with the system's error number, distinct from
  // InvalidFormat, which is about the contents.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  // An empty file maps and then fails the size check, not with Io.
  const auto empty = dir.path() / "empty.seg";
  write_file(empty, {});
  auto r = EdgeSegment::open(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid file format: File too small for v2 segment");
}

TEST(SegmentReader, ReadAheadAdviceIsHarmless) {
  TempDir dir;
  const auto path = dir.path() / "seg_000001_nodes.seg";
  write_file(path, node_image(sample_nodes()));
  advise_will_need(path);
  advise_will_need(dir.path() / "missing.seg");  // skipped silently
  EXPECT_TRUE(NodeSegment::open(path).ok());
}

TEST(SegmentPath, Names) {
  const std::filesystem::path db = "/db";
  // Six digits and two shard digits are minimum widths filled with zeros: 42 becomes 000042 and
  // shard 3 becomes 03, while 1234567 keeps its seven digits. Without a shard there is no
  // directory level for it.
  EXPECT_EQ(segment_path(db, 42, 3, SegmentType::Nodes), "/db/segments/03/seg_000042_nodes.seg");
  EXPECT_EQ(segment_path(db, 42, std::nullopt, SegmentType::Nodes), "/db/segments/seg_000042_nodes.seg");
  EXPECT_EQ(segment_path(db, 1234567, std::nullopt, SegmentType::Edges), "/db/segments/seg_1234567_edges.seg");
  EXPECT_EQ(segment_path(db, 7, 12, SegmentType::Edges), "/db/segments/12/seg_000007_edges.seg");
}

// --- parse checks in order --------------------------------------------------

// A version-3 node segment with no records and one byte between the column
// block and the bloom filter: data_end_offset is one past the base end.
std::vector<uint8_t> v3_image_with_gap() {
  // The image is put together by hand from the parts' own write methods. Each offset is taken from
  // the current length just before its section is written, so the order of these steps is the
  // layout.
  std::vector<uint8_t> out;
  VectorSink sink(out);
  SegmentHeader h;
  h.version = 3;
  EXPECT_TRUE(h.write(sink).ok());
  out.push_back(0);
  FooterIndex f;
  // The header takes 32 bytes and the gap byte sits at 32, so the filter starts at 33, which is
  // also where the data ends.
  f.bloom_offset = f.data_end_offset = 33;
  EXPECT_TRUE(BloomFilter::for_keys(0).write(sink).ok());
  f.zone_map_offset = out.size();
  EXPECT_TRUE(ZoneMap().write(sink).ok());
  f.string_table_offset = out.size();
  EXPECT_TRUE(StringTable().write(sink).ok());
  const uint64_t footer_offset = out.size();
  f.footer_size = 72;
  // With no records each tag section is empty, so all three may start at the end of the base
  // columns.
  f.tag_words_offset = f.tag_index_offset = f.tag_ranges_offset = 32;
  EXPECT_TRUE(f.write(sink).ok());
  // The footer's position is known only now, so it is patched into the header written at the
  // start.
  set_u64(out, 16, footer_offset);
  return out;
}

TEST(SegmentReader, DataEndPastBaseIsAcceptedOnlyInVersionThree) {
  std::vector<uint8_t> v3 = v3_image_with_gap();
  auto ok = parse_nodes(v3);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->record_count(), 0u);
  std::vector<uint8_t> v2 = v3;
  // Only the version byte changes, yet the same image is refused: version 2 demands that the data
  // end equals the column layout, version 3 only that it is not before it.
  v2[4] = 2;
  EXPECT_EQ(parse_nodes(v2).error().message(), "Invalid file format: data_end_offset does not match column layout");
}

struct ParseCase {
  const char* name;
  // The damage is done in place and may also change the length of the image.
  std::function<void(std::vector<uint8_t>&)> damage;
  std::string message;  // after "Invalid file format: "
};

void expect_node_parse_cases(const std::vector<uint8_t>& valid, const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    // Each case starts from a fresh copy, so damage does not add up from case to case.
    std::vector<uint8_t> bytes = valid;
    c.damage(bytes);
    auto r = parse_nodes(bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFormat) << c.name;
    // The full message is compared, since almost all cases share one error kind and only the text
    // shows which check refused the image.
    EXPECT_EQ(r.error().message(), std::string("Invalid file format: ") + c.message) << c.name;
  }
}

TEST(SegmentReader, NodeParseErrorsInOrder) {
  const std::vector<uint8_t> valid = node_image(sample_nodes());
  // Section positions are read from the valid image, so the cases keep aiming at the right fields
  // when the sample strings change length.
  const uint64_t footer = u64_at(valid, 16);
  // Exactly four bytes are copied, whatever their values, so the magic of four zero bytes works
  // although it looks like an empty string.
  const auto set_magic = [](std::vector<uint8_t>& b, const char* m) { std::memcpy(b.data(), m, 4); };
  // Several cases break two things at once to pin the order of the checks: 79 bytes with type 9
  // reports the size, type 2 with a wrong magic reports the type. The least size is 80, the
  // header's 32 and the footer's 48. In the last case, 32 + 4 * 3 + 4 = 48 is record 1 in the
  // second column of three records.
  const std::vector<ParseCase> cases = {
      {"empty", [](auto& b) { b.clear(); }, "File too small for v2 segment"},
      {"79 bytes", [](auto& b) { b.resize(79); }, "File too small for v2 segment"},
      {"small before type", [](auto& b) { b.resize(79); b[6] = 9; }, "File too small for v2 segment"},
      {"type before magic",
       [](auto& b) { b.resize(100); b[6] = 2; b[0] = 'X'; }, "Unknown segment type: 2"},
      {"type 255", [](auto& b) { b[6] = 255; }, "Unknown segment type: 255"},
      {"magic SGV1", [&](auto& b) { set_magic(b, "SGV1"); }, "Not a v2 segment: expected SGV2, got [83, 71, 86, 49]"},
      {"magic zero", [&](auto& b) { set_magic(b, "\0\0\0\0"); }, "Not a v2 segment: expected SGV2, got [0, 0, 0, 0]"},
      {"magic v1", [&](auto& b) { set_magic(b, "SGQU"); }, "v1 segment detected (SGQU). Use migration tool."},
      {"version 4", [](auto& b) { b[4] = 4; }, "Unsupported segment version: 4 (readable range 2..=3)"},
      {"version 1", [](auto& b) { b[4] = 1; }, "Unsupported segment version: 1 (readable range 2..=3)"},
      {"version before kind", [](auto& b) { b[4] = 9; b[6] = 1; }, "Unsupported segment version: 9 (readable range 2..=3)"},
      {"edge to node reader", [](auto& b) { b[6] = 1; }, "Expected node segment, got edge"},
      {"kind before footer", [](auto& b) { b[6] = 1; set_u64(b, 16, 1u << 30); }, "Expected node segment, got edge"},
      {"footer at end", [](auto& b) { set_u64(b, 16, b.size()); }, "footer_offset points past end of file"},
      {"footer far", [](auto& b) { set_u64(b, 16, UINT64_MAX); }, "footer_offset points past end of file"},
      {"footer short", [](auto& b) { set_u64(b, 16, b.size() - 47); }, "Footer index too small"},
      {"footer magic", [](auto& b) { b.back() ^= 1; }, "Invalid footer index magic"},
      {"footer size 40", [](auto& b) { set_u32(b, b.size() - 8, 40); }, "Footer index size too small: 40"},
      {"data end v2", [=](auto& b) { set_u64(b, footer + 32, u64_at(b, footer + 32) + 1); },
       "data_end_offset does not match column layout"},
      {"record count", [](auto& b) { set_u64(b, 8, 4); }, "data_end_offset does not match column layout"},
      {"record count huge", [](auto& b) { set_u64(b, 8, UINT64_MAX); }, "data_end_offset does not match column layout"},
      {"v3 data end before base", [=](auto& b) { b[4] = 3; set_u64(b, footer + 32, 32); },
       "data_end_offset precedes base column layout"},
      {"bloom zero bits", [=](auto& b) { set_u64(b, u64_at(b, footer), 0); },
       "Bloom filter has zero bits"},
      {"bloom truncated", [=](auto& b) { set_u64(b, u64_at(b, footer), 64 * 64); }, "Bloom filter data truncated"},
      {"zone map too small", [=](auto& b) { set_u64(b, footer + 16, u64_at(b, footer + 24) - 2); }, "Zone map too small"},
      {"zone map field", [=](auto& b) { set_u32(b, u64_at(b, footer + 16), 9); }, "Zone map field truncated"},
      {"string table too small", [=](auto& b) { set_u64(b, footer + 24, footer - 4); }, "String table too small"},
      {"string table entries", [=](auto& b) { set_u32(b, u64_at(b, footer + 24), 1000); }, "String table entries truncated"},
      {"string entry bounds", [=](auto& b) { set_u32(b, u64_at(b, footer + 24) + 8, 1u << 20); }, "String table entry out of bounds"},
      // Checks this reader adds where the format gives none.
      {"footer tag offsets cut", [](auto& b) { set_u32(b, b.size() - 8, 72); set_u64(b, 16, b.size() - 56); },
       "Footer index of size 72 truncated to 56 bytes"},
      {"bloom section reversed", [=](auto& b) { set_u64(b, footer, u64_at(b, footer + 16) + 1); },
       fmt::format("Bloom filter section [{}, {}) out of bounds", u64_at(valid, footer + 16) + 1, u64_at(valid, footer + 16))},
      {"zone map past footer", [=](auto& b) { set_u64(b, footer + 24, footer + 1); },
       fmt::format("Zone map section [{}, {}) out of bounds", u64_at(valid, footer + 16), footer + 1)},
      {"data end past bloom", [=](auto& b) { b[4] = 3; set_u64(b, footer + 32, u64_at(b, footer) + 8); },
       fmt::format("data_end_offset {} overlaps the bloom filter at {}", u64_at(valid, footer) + 8, u64_at(valid, footer))},
      {"v3 without tag offsets", [](auto& b) { b[4] = 3; }, "Tag block does not fit between the columns and data_end_offset"},
      {"string index", [](auto& b) { set_u32(b, 32 + 4 * 3 + 4, 77); },
       "invalid string table index 77 in the node_type column of record 1"},
  };
  expect_node_parse_cases(valid, cases);
}

TEST(SegmentReader, EdgeParserRefusesNodeSegments) {
  // Each kind is tried with the other's reader. Both images are well formed, so only the kind byte
  // can make the difference.
  auto r = parse_edges(node_image(sample_nodes()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid file format: Expected edge segment, got node");
  auto n = parse_nodes(edge_image(sample_edges()));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "Invalid file format: Expected node segment, got edge");
}

TEST(SegmentReader, EdgeBloomFiltersAreCheckedInOrder) {
  const std::vector<uint8_t> valid = edge_image(sample_edges());
  const uint64_t footer = u64_at(valid, 16);
  const uint64_t src_bloom = u64_at(valid, footer);
  const uint64_t dst_bloom = u64_at(valid, footer + 8);
  // A section has no length of its own and ends where the next begins, so moving one offset
  // damages the section before it: the source filter ends at the destination offset, the
  // destination filter at the zone map. In the last case 32 + 32 * 3 skips the header and two
  // 16-byte ids for each of three edges, 4 * 3 the edge types and 8 two metadata entries.
  const std::vector<std::pair<std::function<void(std::vector<uint8_t>&)>, std::string>> cases = {
      {[&](auto& b) { set_u64(b, src_bloom, 0); set_u64(b, dst_bloom, 0); }, "Bloom filter has zero bits"},
      {[&](auto& b) { set_u64(b, dst_bloom, 128 * 64); }, "Bloom filter data truncated"},
      {[&](auto& b) { set_u64(b, footer + 8, src_bloom - 1); },
       fmt::format("Source bloom filter section [{}, {}) out of bounds", src_bloom, src_bloom - 1)},
      {[&](auto& b) { set_u64(b, footer + 8, footer + 1); },
       fmt::format("Source bloom filter section [{}, {}) out of bounds", src_bloom, footer + 1)},
      {[&](auto& b) { set_u64(b, footer + 16, dst_bloom - 1); },
       fmt::format("Destination bloom filter section [{}, {}) out of bounds", dst_bloom, dst_bloom - 1)},
      {[&](auto& b) { set_u32(b, 32 + 32 * 3 + 4 * 3 + 8, 50); },
       "invalid string table index 50 in the metadata column of record 2"},
  };
  for (const auto& [damage, message] : cases) {
    std::vector<uint8_t> bytes = valid;
    damage(bytes);
    auto r = parse_edges(bytes);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().message(), "Invalid file format: " + message);
  }
}

TEST(SegmentReader, TagPayloadOutsideItsAreaIsRefused) {
  std::vector<uint8_t> image = node_image(sample_nodes(), sample_tags(3));
  const uint64_t footer = u64_at(image, 16);
  const uint64_t tag_index = u64_at(image, footer + 48);
  // Index entries are 8 bytes with the payload offset in the second half, so record 2's offset
  // lies at 8 * 2 + 4 = 20. It is refused at parse time, before any tag is decoded.
  set_u32(image, tag_index + 8 * 2 + 4, 1000);  // record 2's payload offset
  auto r = parse_nodes(image);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid file format: Tag payload of record 2 out of bounds");
}

// The memo of a long-lived segment forgets the lists of newer segments that
// have gone away while it keeps those of live ones, however many come and go.
TEST(SegmentMemo, ListsOfSegmentsGoneAreForgottenAsNewOnesAreRemembered) {
  // Every segment made here holds the same kind of record, so the memo can tell them apart only by
  // their identity, not by contents.
  auto segment = [](u128 id) {
    auto parsed = NodeSegment::parse(SegmentImage::from_bytes(node_image({node(id, "FUNCTION", "f", "a.rs")})));
    EXPECT_TRUE(parsed.ok());
    return std::make_shared<const NodeSegment>(std::move(parsed).value());
  };
  const auto older = segment(1);
  const auto list = std::make_shared<const RecordList>(RecordList{0});
  const auto kept = segment(1);
  older->memo().remember(kept, list);
  // The new segment is a temporary and dies at the end of each statement, so 200 lists are
  // remembered for segments already gone. The memo must not keep those segments alive.
  for (int i = 0; i < 200; ++i) older->memo().remember(segment(1), list);
  EXPECT_EQ(older->memo().remembered_count(), 1u);
  // A few entries of dead segments may linger until they are cleared, so the bound is 4 and not 1;
  // what matters is that it does not grow with the 200 rounds.
  EXPECT_LE(older->memo().entry_count(), 4u);
  // The lookup goes by address, which is sound here because kept is still held and its address
  // cannot have been given to another segment.
  EXPECT_EQ(older->memo().shadowed_by(kept.get()), list);
}

}  // namespace
}  // namespace quor::storage
