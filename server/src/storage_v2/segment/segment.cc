/*
 * Turns the bytes of a segment image into checked node and edge segments, and reads records, tags
 * and ids back out of them. Opening maps a file and hands the image to SegmentParser, which checks
 * the frame first, then the filters, zone map and string table, then the data area and string
 * columns. Each step relies on offsets or sections that earlier steps stored in the segment, so
 * their order matters. The first failing step returns its error, and the half-filled local segment
 * is destroyed together with its image. The sortedness, duplicate and id queries share one lookup
 * built on first use.
 */
#include "storage_v2/segment/segment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace quor::storage {
namespace {

using u128x = unsigned __int128;  // wide enough for any layout sum of u64 fields

GraphError bad(std::string_view message) { return GraphError::invalid_format(message); }

// The count comes from the file, so the sum is taken in 128 bits, where no u64 count can wrap it.
// The 4 * count inside padding may wrap in 64 bits, but that leaves its remainder modulo 16
// unchanged.
u128x node_base_end(uint64_t count) {
  return u128x{kHeaderSize} + 20 * u128x{count} + NodeColumns::padding(count) + 24 * u128x{count};
}

u128x edge_base_end(uint64_t count) { return u128x{kHeaderSize} + 40 * u128x{count}; }

// Whether [begin, end) is a well-formed section inside [0, limit].
bool section_ok(uint64_t begin, uint64_t end, uint64_t limit) { return begin <= end && end <= limit; }

}  // namespace

// ---------------------------------------------------------------------------
// Header, footer, column layouts

SegmentHeader SegmentHeader::read(std::span<const uint8_t> image) {
  // Reads without a length check; parse_frame has already refused images under 80 bytes. Byte 7
  // and bytes 24 to 31 are skipped, and write leaves them zero.
  SegmentHeader h;
  h.magic = load_le<uint32_t>(image.data());
  h.version = load_le<uint16_t>(image.data() + 4);
  h.segment_type = image[6];
  h.record_count = load_le<uint64_t>(image.data() + 8);
  h.footer_offset = load_le<uint64_t>(image.data() + 16);
  return h;
}

GraphStatus SegmentHeader::validate() const {
  if (magic == kSegmentMagic) {
    if (version < kSegmentVersionPlain || version > kSegmentVersionTagged)
      return common::fail(bad(fmt::format("Unsupported segment version: {} (readable range {}..={})", version,
                                          kSegmentVersionPlain, kSegmentVersionTagged)));
    return {};
  }
  if (magic == kSegmentMagicV1) return common::fail(bad("v1 segment detected (SGQU). Use migration tool."));
  // Storing the number back in little-endian order recovers the bytes as they stand in the file,
  // so one that starts with "ABCD" is reported as [65, 66, 67, 68].
  std::array<uint8_t, 4> b{};
  store_le(b.data(), magic);
  return common::fail(bad(fmt::format("Not a v2 segment: expected SGV2, got [{}, {}, {}, {}]", b[0], b[1], b[2], b[3])));
}

GraphStatus SegmentHeader::write(ByteSink& out) const {
  std::array<uint8_t, kHeaderSize> b{};
  store_le(b.data(), magic);
  store_le(b.data() + 4, version);
  b[6] = segment_type;
  store_le(b.data() + 8, record_count);
  store_le(b.data() + 16, footer_offset);
  return out.append(b);
}

GraphResult<FooterIndex> FooterIndex::parse(std::span<const uint8_t> bytes) {
  // The offsets are read from the front of the span, the size and magic from its last eight bytes.
  // Five offsets plus those eight bytes make the 48-byte minimum, so the plain fields can be read
  // once this length test passes.
  const uint64_t n = bytes.size();
  if (n < kFooterSizePlain) return common::fail(bad("Footer index too small"));
  if (load_le<uint32_t>(bytes.data() + n - 4) != kFooterMagic) return common::fail(bad("Invalid footer index magic"));
  FooterIndex f;
  f.footer_size = load_le<uint32_t>(bytes.data() + n - 8);
  if (f.footer_size < kFooterSizePlain)
    return common::fail(bad(fmt::format("Footer index size too small: {}", f.footer_size)));
  const uint8_t* p = bytes.data();
  f.bloom_offset = load_le<uint64_t>(p);
  f.dst_bloom_offset = load_le<uint64_t>(p + 8);
  f.zone_map_offset = load_le<uint64_t>(p + 16);
  f.string_table_offset = load_le<uint64_t>(p + 24);
  f.data_end_offset = load_le<uint64_t>(p + 32);
  // The 48-byte test above does not cover these fields, the last of which ends at byte 64, hence
  // the second length test. A plain footer leaves the three offsets at 0.
  if (f.footer_size >= kFooterSizeTagged) {
    // The three tag offsets occupy bytes 40..64 of the footer.
    if (n < 64) return common::fail(bad(fmt::format("Footer index of size {} truncated to {} bytes", f.footer_size, n)));
    f.tag_words_offset = load_le<uint64_t>(p + 40);
    f.tag_index_offset = load_le<uint64_t>(p + 48);
    f.tag_ranges_offset = load_le<uint64_t>(p + 56);
  }
  return f;
}

GraphStatus FooterIndex::write(ByteSink& out) const {
  // The field order must match the positions FooterIndex::parse reads. A failing sink ends the
  // write at once, so the fields before the failure may already have been appended.
  for (uint64_t v : {bloom_offset, dst_bloom_offset, zone_map_offset, string_table_offset, data_end_offset})
    TRY(out.append_le<uint64_t>(v));
  if (footer_size >= kFooterSizeTagged) {
    for (uint64_t v : {tag_words_offset, tag_index_offset, tag_ranges_offset}) TRY(out.append_le<uint64_t>(v));
  }
  TRY(out.append_le<uint32_t>(footer_size));
  return out.append_le<uint32_t>(kFooterMagic);
}

NodeColumns NodeColumns::for_count(uint64_t c) {
  // This arithmetic is in 64 bits and could wrap for a huge count. The parser calls it only after
  // parse_frame has compared the same end, computed in 128 bits, with a u64 offset, so there the
  // results fit.
  NodeColumns n;
  n.semantic_id = kHeaderSize;
  n.node_type = kHeaderSize + 4 * c;
  n.name = kHeaderSize + 8 * c;
  n.file = kHeaderSize + 12 * c;
  n.metadata = kHeaderSize + 16 * c;
  // The five u32 columns end at 32 + 20c, which may miss a 16-byte boundary. With c = 3 they end
  // at 92, the padding is 4, id starts at 96, aux at 144, and the columns end at 168.
  n.id = kHeaderSize + 20 * c + padding(c);
  n.aux = n.id + 16 * c;
  n.base_end = n.aux + 8 * c;
  return n;
}

EdgeColumns EdgeColumns::for_count(uint64_t c) {
  EdgeColumns e;
  // The 16-byte ids come first, so no padding is needed. With c = 3, dst starts at 80, edge_type
  // at 128 and metadata at 140, and the columns end at 152.
  e.src = kHeaderSize;
  e.dst = kHeaderSize + 16 * c;
  e.edge_type = kHeaderSize + 32 * c;
  e.metadata = kHeaderSize + 36 * c;
  e.base_end = kHeaderSize + 40 * c;
  return e;
}

std::string segment_file_name(uint64_t segment_id, SegmentType type) {
  return fmt::format("seg_{:06}_{}.seg", segment_id, type == SegmentType::Nodes ? "nodes" : "edges");
}

std::filesystem::path segment_path(const std::filesystem::path& db_dir, uint64_t segment_id,
                                   std::optional<uint16_t> shard_id, SegmentType type) {
  // Only builds the path; nothing is created or looked up. Edge segment 42 of shard 3 gives
  // segments/03/seg_000042_edges.seg under db_dir, and without a shard the 03 level is left out.
  std::filesystem::path p = db_dir / "segments";
  if (shard_id) p /= fmt::format("{:02}", *shard_id);
  p /= segment_file_name(segment_id, type);
  return p;
}

void advise_will_need(const std::filesystem::path& path) {
  // The advice concerns the file's pages in the page cache, not this descriptor, so it can be
  // closed straight away. Length 0 means up to the end of the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Parsing

// Validates images and fills the segments; one static function per step so
// the order of the checks reads top to bottom.
struct SegmentParser {
  // Steps 1-7 shared by both kinds: size, type byte, magic and version,
  // kind, footer offset, footer index, and the column layout.
  static GraphStatus parse_frame(SegmentSections& s, SegmentType kind) {
    const std::span<const uint8_t> img = s.image_.bytes();
    // The minimum is the 32-byte header plus the 48-byte plain footer. It must be tested first,
    // because the type byte and SegmentHeader::read are unchecked reads.
    if (img.size() < kMinSegmentSize) return common::fail(bad("File too small for v2 segment"));
    // Tested before the magic, so a foreign file whose byte 6 is above 1 is reported as an unknown
    // type. Past this line the byte is 0 or 1, and not being edges means being nodes.
    if (img[6] > 1) return common::fail(bad(fmt::format("Unknown segment type: {}", img[6])));
    s.header_ = SegmentHeader::read(img);
    TRY(s.header_.validate());
    const bool is_edges = s.header_.segment_type == static_cast<uint8_t>(SegmentType::Edges);
    if (kind == SegmentType::Nodes && is_edges) return common::fail(bad("Expected node segment, got edge"));
    if (kind == SegmentType::Edges && !is_edges) return common::fail(bad("Expected edge segment, got node"));
    if (s.header_.footer_offset >= img.size()) return common::fail(bad("footer_offset points past end of file"));
    TRY_ASSIGN(s.footer_, FooterIndex::parse(img.subspan(s.header_.footer_offset)));

    const uint64_t c = s.header_.record_count;
    // Comparing the 128-bit end with the u64 data_end_offset refuses every record count whose
    // columns would pass 2^64. Later 64-bit products such as 16 * c therefore cannot wrap.
    const u128x base_end = kind == SegmentType::Nodes ? node_base_end(c) : edge_base_end(c);
    // In a plain segment the data ends exactly where the columns do. A tagged one keeps its tag
    // block after them, so its end may only be at or beyond that point.
    if (s.header_.version == kSegmentVersionPlain) {
      if (s.footer_.data_end_offset != base_end)
        return common::fail(bad("data_end_offset does not match column layout"));
    } else {
      if (s.footer_.data_end_offset < base_end)
        return common::fail(bad("data_end_offset precedes base column layout"));
      // These offsets are still unchecked, and the payload_base sum could wrap. check_data_area
      // later compares the same sum in 128 bits with tag_ranges_offset, which rules that out, so
      // no tag may be read before it has run.
      s.tag_layout_ = TagLayout{s.footer_.tag_words_offset, s.footer_.tag_index_offset,
                                s.footer_.tag_index_offset + 8 * c, s.footer_.tag_ranges_offset};
    }
    return {};
  }

  static GraphResult<BloomFilter> parse_bloom(const SegmentSections& s, uint64_t begin, uint64_t end,
                                              std::string_view which) {
    // A section ends where the next one begins, so begin <= end must hold before end - begin is
    // taken; otherwise the unsigned length would wrap.
    if (!section_ok(begin, end, s.header_.footer_offset))
      return common::fail(bad(fmt::format("{} section [{}, {}) out of bounds", which, begin, end)));
    return BloomFilter::parse(s.image_.bytes().subspan(begin, end - begin));
  }

  // Steps 9 and 10: the zone map and the string table.
  static GraphStatus parse_tables(SegmentSections& s) {
    const FooterIndex& f = s.footer_;
    const uint64_t footer_offset = s.header_.footer_offset;
    const std::span<const uint8_t> img = s.image_.bytes();
    // The zone map runs up to the string table, and the string table up to the footer. Together
    // with the filter checks this proves the sections lie in ascending order before footer_offset.
    if (!section_ok(f.zone_map_offset, f.string_table_offset, footer_offset))
      return common::fail(bad(fmt::format("Zone map section [{}, {}) out of bounds", f.zone_map_offset,
                                          f.string_table_offset)));
    TRY_ASSIGN(s.zone_map_, ZoneMap::parse(img.subspan(f.zone_map_offset, f.string_table_offset - f.zone_map_offset)));
    if (!section_ok(f.string_table_offset, footer_offset, footer_offset))
      return common::fail(bad(fmt::format("String table section [{}, {}) out of bounds", f.string_table_offset,
                                          footer_offset)));
    TRY_ASSIGN(s.strings_, StringTable::parse(img.subspan(f.string_table_offset, footer_offset - f.string_table_offset)));
    return {};
  }

  // The checks that keep every later column and tag read inside its section:
  // the columns end before the first bloom filter, the tag block lies between
  // the base columns and data_end_offset, and every payload lies in the
  // payload area.
  static GraphStatus check_data_area(const SegmentSections& s, uint64_t base_end) {
    const FooterIndex& f = s.footer_;
    // The parsers call this after the filter and table checks, which put bloom_offset at or below
    // footer_offset, itself inside the image. Ending the data before the first filter therefore
    // keeps the columns inside the image too.
    if (f.data_end_offset > f.bloom_offset)
      return common::fail(bad(fmt::format("data_end_offset {} overlaps the bloom filter at {}", f.data_end_offset,
                                          f.bloom_offset)));
    if (!s.tag_layout_) return {};
    const TagLayout& t = *s.tag_layout_;
    const uint64_t c = s.header_.record_count;
    // Each sum is widened so that an offset near 2^64 cannot wrap and pass. The required order is
    // tag words, index, payloads, ranges, at 12, 8 and 16 bytes a record for the fixed-size parts.
    const bool fits = t.tag_words_offset >= base_end &&
                      u128x{t.tag_words_offset} + 12 * u128x{c} <= t.tag_index_offset &&
                      u128x{t.tag_index_offset} + 8 * u128x{c} <= t.tag_ranges_offset &&
                      u128x{t.tag_ranges_offset} + 16 * u128x{c} <= f.data_end_offset;
    if (!fits) return common::fail(bad("Tag block does not fit between the columns and data_end_offset"));
    // Cannot underflow: the test above showed that the index, which ends at payload_base, stops at
    // or before tag_ranges_offset.
    const uint64_t payload_area = t.tag_ranges_offset - t.payload_base;
    const uint8_t* entry = s.image_.data() + t.tag_index_offset;
    for (uint64_t i = 0; i < c; ++i, entry += 8) {
      // Both fields are widened to 64 bits, so their sum cannot wrap. In an area of 100 bytes,
      // offset 96 with length 4 is accepted and with length 5 refused.
      const uint64_t length = load_le<uint16_t>(entry + 2);
      const uint64_t offset = load_le<uint32_t>(entry + 4);
      if (offset + length > payload_area)
        return common::fail(bad(fmt::format("Tag payload of record {} out of bounds", i)));
    }
    return {};
  }

  // Every string index of a column must name an entry of the string table;
  // checking once here lets the decoders read strings without checks.
  static GraphStatus check_string_column(const SegmentSections& s, uint64_t column, std::string_view name) {
    const uint64_t c = s.header_.record_count;
    const uint64_t entries = s.strings_.size();
    const uint8_t* p = s.image_.data() + column;
    uint32_t max_index = 0;
    // Taking the maximum settles a valid column in one pass with no exit test per record. With 5
    // entries and indexes 1, 7, 6 the maximum is 7, and only then does the second loop run, naming
    // index 7 of record 1.
    for (uint64_t i = 0; i < c; ++i) max_index = std::max(max_index, load_le<uint32_t>(p + 4 * i));
    // The count is tested separately because an empty column leaves max_index at 0, which would
    // fail against an empty string table.
    if (c == 0 || max_index < entries) return {};
    // Needs no bound: the maximum was at or past entries, so some record is sure to end the loop.
    for (uint64_t i = 0;; ++i) {
      const uint32_t index = load_le<uint32_t>(p + 4 * i);
      if (index >= entries)
        return common::fail(bad(fmt::format("invalid string table index {} in the {} column of record {}", index,
                                            name, i)));
    }
  }

  static GraphResult<NodeSegment> parse_nodes(SegmentImage image) {
    NodeSegment seg;
    seg.image_ = std::move(image);
    TRY(parse_frame(seg, SegmentType::Nodes));
    const FooterIndex& f = seg.footer_;
    // A node segment has a single filter, which runs right up to the zone map; dst_bloom_offset is
    // not used here.
    TRY_ASSIGN(seg.bloom_, parse_bloom(seg, f.bloom_offset, f.zone_map_offset, "Bloom filter"));
    TRY(parse_tables(seg));
    const NodeColumns cols = NodeColumns::for_count(seg.header_.record_count);
    // Must come before the string column checks, which read the columns with no bounds test of
    // their own. Those checks also need the string table that parse_tables has just filled.
    TRY(check_data_area(seg, cols.base_end));
    for (const auto& [column, name] : {std::pair{cols.semantic_id, "semantic_id"}, std::pair{cols.node_type, "node_type"},
                                       std::pair{cols.name, "name"}, std::pair{cols.file, "file"},
                                       std::pair{cols.metadata, "metadata"}})
      TRY(check_string_column(seg, column, name));
    seg.columns_ = cols;
    // Validation read the sections and string columns through the map, and
    // the sections now live in owned copies: the map keeps only what reads
    // touch from here on.
    seg.drop_pages_after_pass();
    return seg;
  }

  static GraphResult<EdgeSegment> parse_edges(SegmentImage image) {
    EdgeSegment seg;
    seg.image_ = std::move(image);
    TRY(parse_frame(seg, SegmentType::Edges));
    const FooterIndex& f = seg.footer_;
    // The two filters lie side by side: dst_bloom_offset ends the source filter and starts the
    // destination filter, which ends at the zone map.
    TRY_ASSIGN(seg.src_bloom_, parse_bloom(seg, f.bloom_offset, f.dst_bloom_offset, "Source bloom filter"));
    TRY_ASSIGN(seg.dst_bloom_, parse_bloom(seg, f.dst_bloom_offset, f.zone_map_offset, "Destination bloom filter"));
    TRY(parse_tables(seg));
    const EdgeColumns cols = EdgeColumns::for_count(seg.header_.record_count);
    TRY(check_data_area(seg, cols.base_end));
    // Only these two columns hold string indexes. The source and destination columns are raw ids,
    // for which any value is valid.
    TRY(check_string_column(seg, cols.edge_type, "edge_type"));
    TRY(check_string_column(seg, cols.metadata, "metadata"));
    seg.columns_ = cols;
    seg.drop_pages_after_pass();
    return seg;
  }
};

// ---------------------------------------------------------------------------
// Segments

GraphResult<RecordTag> SegmentSections::tag_at(uint64_t i) const {
  expect_record(i);
  if (!tag_layout_) return RecordTag{};
  const TagLayout& t = *tag_layout_;
  RecordTag tag;
  // Entries are 12 bytes apart, a u32 followed directly by a u64: record 3 has its tag_u32 at byte
  // 36 of the block and its tag_u64 at byte 40.
  tag.tag_u32 = load<uint32_t>(t.tag_words_offset + 12 * i);
  tag.tag_u64 = load<uint64_t>(t.tag_words_offset + 12 * i + 4);
  TRY_ASSIGN(TagPayload p, decode_tag(image(), t.tag_index_offset, t.payload_base, i));
  tag.payload = std::move(p.payload);
  tag.semiring_id = p.semiring_id;
  tag.tag_lo = load<uint64_t>(t.tag_ranges_offset + 16 * i);
  tag.tag_hi = load<uint64_t>(t.tag_ranges_offset + 16 * i + 8);
  return tag;
}

GraphResult<NodeSegment> NodeSegment::open(const std::filesystem::path& path) {
  TRY_ASSIGN(SegmentImage image, SegmentImage::map_file(path));
  return parse(std::move(image));
}

GraphResult<NodeSegment> NodeSegment::parse(SegmentImage image) { return SegmentParser::parse_nodes(std::move(image)); }

NodeRecord NodeSegment::record_at(uint64_t i) const {
  // The accessors return views for the strings, so copying them lets the record outlive the
  // segment. The index i is guarded only by an assert.
  NodeRecord r;
  r.id = id_at(i);
  r.semantic_id = std::string(semantic_id_at(i));
  r.node_type = std::string(node_type_at(i));
  r.name = std::string(name_at(i));
  r.file = std::string(file_at(i));
  r.metadata = std::string(metadata_at(i));
  r.aux = aux_at(i);
  return r;
}

bool NodeSegment::ids_sorted() const {
  // The lookup has to be prepared before it can answer. duplicate_ids uses the same one, so
  // whichever query comes first pays for building it.
  id_lookup_->prepare(image_.data() + columns_.id, record_count());
  return id_lookup_->sorted_column();
}

bool NodeSegment::duplicate_ids() const {
  id_lookup_->prepare(image_.data() + columns_.id, record_count());
  return id_lookup_->duplicate_keys();
}

std::optional<uint64_t> NodeSegment::find_id(u128 id) const {
  const uint64_t c = record_count();
  const uint8_t* p = image_.data() + columns_.id;
  if (KeyColumnLookup::has_index(c)) {
    // The run lists the matching positions in record order, so its first element is the record the
    // scan below would return.
    const PositionRun run = id_lookup_->find(p, c, id);
    if (run.empty()) return std::nullopt;
    return run[0];
  }
  // Keys are stored little-endian, so the low half is at byte 0 and the high half at byte 8.
  // Splitting the id once lets each record be compared as two u64 loads, the second needed only
  // when the first matches.
  const uint64_t lo = common::u128_low(id);
  const uint64_t hi = common::u128_high(id);
  for (uint64_t i = 0; i < c; ++i, p += 16) {
    if (load_le<uint64_t>(p) == lo && load_le<uint64_t>(p + 8) == hi) return i;
  }
  return std::nullopt;
}

GraphResult<EdgeSegment> EdgeSegment::open(const std::filesystem::path& path) {
  TRY_ASSIGN(SegmentImage image, SegmentImage::map_file(path));
  return parse(std::move(image));
}

GraphResult<EdgeSegment> EdgeSegment::parse(SegmentImage image) { return SegmentParser::parse_edges(std::move(image)); }

EdgeRecord EdgeSegment::edge_at(uint64_t i) const {
  // The endpoint ids are held by value and the strings are copied, so the record does not depend
  // on the segment staying alive.
  EdgeRecord r;
  r.src = src_at(i);
  r.dst = dst_at(i);
  r.edge_type = std::string(edge_type_at(i));
  r.metadata = std::string(metadata_at(i));
  return r;
}

}  // namespace quor::storage
