// Segment readers: validated, immutable node and edge segments.
//
// A segment is parsed from a SegmentImage (a read-only map of a file, or an
// owned byte vector built in memory) and owns it. Parsing validates the whole
// layout before the segment is handed out: header, footer index, column
// layout, tag block, bloom filters, zone map, string table, and every string
// index of the columns. A parsed segment therefore decodes every record
// without further checks and never reads outside its image. Failures are
// InvalidFormat (a malformed image) or Io (open or map); a failed open or
// parse leaves nothing behind.
//
// Segments never change after parsing: any number of threads may read one at
// once without locks. They are move-only and are usually shared through
// std::shared_ptr (the segment cache); the last holder releases the map.
//
// Point lookups go through in-memory lookups over the key columns (see
// segment_lookup.h), built on first use, once, safely under concurrent first
// use: the id column of a node segment, the source and destination columns
// of an edge segment. Each costs 4 bytes per record of the segment (0 when
// the column is already in key order, as compaction writes the node ids and
// the edge sources), held as long as the segment. The answers are those of a
// linear scan in record order; the file format is untouched.
#pragma once

#include <cassert>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/segment/bloom.h"
#include "storage_v2/segment/key_filter.h"
#include "storage_v2/segment/segment_bytes.h"
#include "storage_v2/segment/segment_image.h"
#include "storage_v2/segment/segment_lookup.h"
#include "storage_v2/segment/segment_memo.h"
#include "storage_v2/segment/segment_sink.h"
#include "storage_v2/segment/string_table.h"
#include "storage_v2/segment/types.h"
#include "storage_v2/segment/zone_map.h"

namespace quor::storage {

inline constexpr uint32_t kSegmentMagic = 0x32564753;    // "SGV2"
inline constexpr uint32_t kSegmentMagicV1 = 0x55514753;  // "SGQU"
inline constexpr uint32_t kFooterMagic = 0x46545232;     // "FTR2"
inline constexpr uint16_t kSegmentVersionPlain = 2;
inline constexpr uint16_t kSegmentVersionTagged = 3;
inline constexpr uint64_t kHeaderSize = 32;
inline constexpr uint32_t kFooterSizePlain = 48;
inline constexpr uint32_t kFooterSizeTagged = 72;
inline constexpr uint64_t kMinSegmentSize = 80;

// The 32-byte header at offset 0.
struct SegmentHeader {
  uint32_t magic = kSegmentMagic;
  uint16_t version = kSegmentVersionPlain;
  uint8_t segment_type = 0;  // the raw byte: 0 nodes, 1 edges
  uint64_t record_count = 0;
  uint64_t footer_offset = 0;

  // Reads the fields of an image of at least 32 bytes.
  static SegmentHeader read(std::span<const uint8_t> image);

  // Magic and version: "Unsupported segment version: {} (readable range
  // 2..=3)", "v1 segment detected (SGQU). Use migration tool.", "Not a v2
  // segment: expected SGV2, got [b0, b1, b2, b3]" (InvalidFormat).
  GraphStatus validate() const;

  // Appends the 32 bytes (reserved fields 0).
  GraphStatus write(ByteSink& out) const;
};

// The footer index at footer_offset: 48 bytes, or 72 with the tag offsets.
struct FooterIndex {
  uint64_t bloom_offset = 0;
  uint64_t dst_bloom_offset = 0;
  uint64_t zone_map_offset = 0;
  uint64_t string_table_offset = 0;
  uint64_t data_end_offset = 0;
  uint64_t tag_words_offset = 0;
  uint64_t tag_index_offset = 0;
  uint64_t tag_ranges_offset = 0;
  uint32_t footer_size = kFooterSizePlain;

  // Parses the bytes from footer_offset to the end of the image: "Footer
  // index too small", "Invalid footer index magic", "Footer index size too
  // small: {}" (InvalidFormat). The tag offsets are read when footer_size is
  // 72 or more, else 0; such a footer shorter than 64 bytes is refused.
  static GraphResult<FooterIndex> parse(std::span<const uint8_t> bytes);

  // Appends the footer: the tag offsets only when footer_size is 72.
  GraphStatus write(ByteSink& out) const;
};

// Where the tag block of a version-3 segment lies.
struct TagLayout {
  uint64_t tag_words_offset = 0;   // T0: per record u32 tag_u32, u64 tag_u64
  uint64_t tag_index_offset = 0;   // T1: per record u16 id, u16 length, u32 offset
  uint64_t payload_base = 0;       // T2 = T1 + 8C
  uint64_t tag_ranges_offset = 0;  // T3: per record u64 tag_lo, u64 tag_hi
};

// Column offsets of a node segment with C records (C small enough to fit).
struct NodeColumns {
  uint64_t semantic_id = 0;
  uint64_t node_type = 0;
  uint64_t name = 0;
  uint64_t file = 0;
  uint64_t metadata = 0;
  uint64_t id = 0;  // always on a 16-byte boundary
  uint64_t aux = 0;
  uint64_t base_end = 0;

  static NodeColumns for_count(uint64_t count);
  // Zero bytes between the metadata column and the id column.
  static uint64_t padding(uint64_t count) { return (4 * count) % 16 == 0 ? 0 : 16 - (4 * count) % 16; }
};

// Column offsets of an edge segment with C records.
struct EdgeColumns {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint64_t edge_type = 0;
  uint64_t metadata = 0;
  uint64_t base_end = 0;

  static EdgeColumns for_count(uint64_t count);
};

// The file name of a segment: seg_NNNNNN_{nodes|edges}.seg, the id as at
// least six digits.
std::string segment_file_name(uint64_t segment_id, SegmentType type);

// The file of a segment: db_dir/segments[/NN]/seg_NNNNNN_{nodes|edges}.seg,
// the shard as two digits and the id as at least six.
std::filesystem::path segment_path(const std::filesystem::path& db_dir, uint64_t segment_id,
                                   std::optional<uint16_t> shard_id, SegmentType type);

// Read-ahead advice (POSIX_FADV_WILLNEED over the whole file) for a segment
// about to be read in full. Advisory: a file that cannot be opened is
// skipped silently.
void advise_will_need(const std::filesystem::path& path);

// What node and edge segments share: the image and the parsed sections.
class SegmentSections {
 public:
  const SegmentHeader& header() const { return header_; }
  const FooterIndex& footer() const { return footer_; }
  // Present exactly for version-3 segments.
  const std::optional<TagLayout>& tag_layout() const { return tag_layout_; }
  const ZoneMap& zone_map() const { return zone_map_; }
  const StringTable& string_table() const { return strings_; }
  std::span<const uint8_t> image() const { return image_.bytes(); }
  bool is_mapped() const { return image_.is_mapped(); }
  // See SegmentImage::drop_mapped_pages. Thread-safe.
  void drop_mapped_pages() const { image_.drop_mapped_pages(); }
  // The same for an image of at least kDropPagesFrom bytes, for a caller done
  // with a pass over much of it: a small segment's few pages cost little to
  // keep, while dropping them costs every thread of the process a TLB flush
  // and its next reader the faults that map them again, and a busy store
  // opens (and merges) a small segment with every commit. Thread-safe.
  static constexpr size_t kDropPagesFrom = 64 * 1024;
  void drop_pages_after_pass() const {
    if (image_.size() >= kDropPagesFrom) image_.drop_mapped_pages();
  }
  uint64_t record_count() const { return header_.record_count; }
  uint64_t byte_size() const { return image_.size(); }

  // The tag of record i (i < record_count): the stored tag of a version-3
  // segment, the default tag otherwise. Errors: UnknownSemiringId.
  GraphResult<RecordTag> tag_at(uint64_t i) const;

 protected:
  SegmentSections() = default;

  // Record numbers at or past record_count are a caller's bug.
  void expect_record(uint64_t i) const {
    assert(i < header_.record_count);
    (void)i;
  }
  template <class T>
  T load(uint64_t offset) const { return load_le<T>(image_.data() + offset); }
  u128 load_id(uint64_t offset) const { return load_id_le(image_.data() + offset); }
  std::string_view string_at(uint64_t column, uint64_t i) const {
    expect_record(i);
    return strings_.get_unchecked(load<uint32_t>(column + 4 * i));
  }

  SegmentImage image_;
  SegmentHeader header_;
  FooterIndex footer_;
  std::optional<TagLayout> tag_layout_;
  ZoneMap zone_map_;
  StringTable strings_;

  friend struct SegmentParser;
};

// A validated node segment. Accessors take a record number i < record_count()
// (a precondition; the caller iterates 0 .. C-1 or uses a found position).
class NodeSegment : public SegmentSections {
 public:
  NodeSegment(NodeSegment&&) noexcept = default;
  NodeSegment& operator=(NodeSegment&&) noexcept = default;

  // Opens, maps and parses a node segment file (Io or InvalidFormat).
  static GraphResult<NodeSegment> open(const std::filesystem::path& path);
  // Validates an image and builds the segment; the image is released on
  // failure (InvalidFormat).
  static GraphResult<NodeSegment> parse(SegmentImage image);

  // The whole record, every string copied out of the string table.
  NodeRecord record_at(uint64_t i) const;

  u128 id_at(uint64_t i) const {
    expect_record(i);
    return load_id(columns_.id + 16 * i);
  }
  uint64_t aux_at(uint64_t i) const {
    expect_record(i);
    return load<uint64_t>(columns_.aux + 8 * i);
  }
  std::string_view semantic_id_at(uint64_t i) const { return string_at(columns_.semantic_id, i); }
  std::string_view node_type_at(uint64_t i) const { return string_at(columns_.node_type, i); }
  std::string_view name_at(uint64_t i) const { return string_at(columns_.name, i); }
  std::string_view file_at(uint64_t i) const { return string_at(columns_.file, i); }
  std::string_view metadata_at(uint64_t i) const { return string_at(columns_.metadata, i); }

  // The first record number whose id equals id, or nothing; without the
  // bloom test (callers test bloom() first). The first call builds the id
  // lookup. Thread-safe.
  std::optional<uint64_t> find_id(u128 id) const;
  // Starts loading around where find_id would look first for id, when that
  // is known without other loads (see KeyColumnLookup::prefetch). A hint.
  void prefetch_id(u128 id) const {
    if (KeyColumnLookup::has_index(record_count())) id_lookup_->prefetch(image_.data() + columns_.id, record_count(), id);
  }

  // Whether the id column is in ascending order, and whether some id has
  // more than one record; both build the id lookup first. The segment must
  // be small enough for a lookup (KeyColumnLookup::has_index). Thread-safe.
  bool ids_sorted() const;
  bool duplicate_ids() const;
  // What the per-type counts remember about this segment.
  const NodeSegmentMemo& memo() const { return *memo_; }
  // The typed column of one metadata member (NodeSegmentMemo::metadata_column).
  const MetadataColumn* metadata_column(std::string_view key) const {
    return memo_->metadata_column(*this, key);
  }

  // Whether the id lookup has been built, and the bytes it holds.
  bool id_lookup_built() const { return id_lookup_->built(); }
  uint64_t lookup_bytes() const { return id_lookup_->memory_bytes(); }

  const BloomFilter& bloom() const { return bloom_; }
  // The in-memory filter over the id column (see KeyFilter), made on the
  // first call. Thread-safe.
  const KeyFilter& id_filter() const { return id_filter_->get(image_.data() + columns_.id, record_count()); }
  const NodeColumns& columns() const { return columns_; }

 private:
  NodeSegment() = default;

  BloomFilter bloom_ = BloomFilter::for_keys(0);
  NodeColumns columns_;
  // On the heap so that the segment stays movable; never null but in a
  // moved-from segment.
  std::unique_ptr<KeyColumnLookup> id_lookup_ = std::make_unique<KeyColumnLookup>();
  std::unique_ptr<LazyKeyFilter> id_filter_ = std::make_unique<LazyKeyFilter>();
  std::unique_ptr<NodeSegmentMemo> memo_ = std::make_unique<NodeSegmentMemo>();

  friend struct SegmentParser;
};

// A validated edge segment; accessors as for NodeSegment.
class EdgeSegment : public SegmentSections {
 public:
  EdgeSegment(EdgeSegment&&) noexcept = default;
  EdgeSegment& operator=(EdgeSegment&&) noexcept = default;

  static GraphResult<EdgeSegment> open(const std::filesystem::path& path);
  static GraphResult<EdgeSegment> parse(SegmentImage image);

  EdgeRecord edge_at(uint64_t i) const;

  u128 src_at(uint64_t i) const {
    expect_record(i);
    return load_id(columns_.src + 16 * i);
  }
  u128 dst_at(uint64_t i) const {
    expect_record(i);
    return load_id(columns_.dst + 16 * i);
  }
  std::string_view edge_type_at(uint64_t i) const { return string_at(columns_.edge_type, i); }
  std::string_view metadata_at(uint64_t i) const { return string_at(columns_.metadata, i); }

  const BloomFilter& src_bloom() const { return src_bloom_; }
  const BloomFilter& dst_bloom() const { return dst_bloom_; }
  // The in-memory filters over the source and destination columns (see
  // KeyFilter), each made on its first call. Thread-safe.
  const KeyFilter& src_filter() const { return src_filter_->get(image_.data() + columns_.src, record_count()); }
  const KeyFilter& dst_filter() const { return dst_filter_->get(image_.data() + columns_.dst, record_count()); }
  const EdgeColumns& columns() const { return columns_; }
  // What readers remember about this segment.
  const EdgeSegmentMemo& memo() const { return *memo_; }

  // Calls visit(i) for every record whose source (for_each_from) or
  // destination (for_each_to) is id, in ascending record order, as a scan of
  // the column would; without the bloom test. The first call of each builds
  // that column's lookup. Thread-safe.
  template <class Visit>
  void for_each_from(u128 id, Visit&& visit) const {
    for_each_key(*src_lookup_, columns_.src, id, visit);
  }
  template <class Visit>
  void for_each_to(u128 id, Visit&& visit) const {
    for_each_key(*dst_lookup_, columns_.dst, id, visit);
  }
  // Starts loading around where for_each_from would look first for id (a
  // hint; see prefetch_key_lines). In a segment sorted by source that rank
  // is also about where id's records lie, so the lines of their
  // destinations and types are loaded with it.
  void prefetch_from(u128 id) const {
    if (!KeyColumnLookup::has_index(record_count())) return;
    const std::optional<uint64_t> rank = src_lookup_->first_guess(record_count(), id);
    if (!rank) return;
    const uint8_t* image = image_.data();
    prefetch_key_lines(image + columns_.src, record_count(), *rank);
    prefetch_key_lines(image + columns_.dst, record_count(), *rank);
    common::prefetch_line(image + columns_.edge_type + 4 * *rank);
  }
  // Builds the source and destination lookups now if no read has yet, so
  // that the first reads by either end do not pay for them (for a segment
  // sorted by source, ordering the destinations is a sort of every record).
  // Thread-safe.
  void prepare_lookups() const {
    const uint64_t count = record_count();
    if (!KeyColumnLookup::has_index(count)) return;
    src_lookup_->prepare(image_.data() + columns_.src, count);
    dst_lookup_->prepare(image_.data() + columns_.dst, count);
  }
  // Whether the source and destination lookups have been built, and the
  // bytes they hold together.
  bool src_lookup_built() const { return src_lookup_->built(); }
  bool dst_lookup_built() const { return dst_lookup_->built(); }
  uint64_t lookup_bytes() const { return src_lookup_->memory_bytes() + dst_lookup_->memory_bytes(); }

 private:
  EdgeSegment() = default;

  template <class Visit>
  void for_each_key(const KeyColumnLookup& lookup, uint64_t column, u128 id, Visit& visit) const {
    const uint64_t count = record_count();
    if (!KeyColumnLookup::has_index(count)) {
      for (uint64_t i = 0; i < count; ++i) {
        if (load_id(column + 16 * i) == id) visit(i);
      }
      return;
    }
    const PositionRun run = lookup.find(image_.data() + column, count, id);
    for (uint64_t k = 0; k < run.size(); ++k) visit(run[k]);
  }

  BloomFilter src_bloom_ = BloomFilter::for_keys(0);
  BloomFilter dst_bloom_ = BloomFilter::for_keys(0);
  EdgeColumns columns_;
  std::unique_ptr<KeyColumnLookup> src_lookup_ = std::make_unique<KeyColumnLookup>();
  std::unique_ptr<KeyColumnLookup> dst_lookup_ = std::make_unique<KeyColumnLookup>();
  std::unique_ptr<LazyKeyFilter> src_filter_ = std::make_unique<LazyKeyFilter>();
  std::unique_ptr<LazyKeyFilter> dst_filter_ = std::make_unique<LazyKeyFilter>();
  std::unique_ptr<EdgeSegmentMemo> memo_ = std::make_unique<EdgeSegmentMemo>();

  friend struct SegmentParser;
};

// Up to this size a segment just written keeps every page of its file
// mapped from the start (the map populated at once, which costs about a
// tenth of faulting the pages in one by one, about 11 us apiece on the
// benchmark machines, on the request thread that first reads them); such
// segments are the small ones of commits and level-0 merges, which later
// merges soon replace. Larger ones are mapped page by page as reads need
// them, so that their pages stay the page cache's to reclaim. Either way the
// bytes a segment was built in are not kept: building the next one in the
// same memory spares the faults of fresh pages.
inline constexpr size_t kKeptImageBytes = 128 * 1024;

// The segment of a file of size bytes just written.
template <class Segment>
GraphResult<Segment> open_written_segment(const std::filesystem::path& path, uint64_t size) {
  if (size > kKeptImageBytes) return Segment::open(path);
  TRY_ASSIGN(SegmentImage image, SegmentImage::map_file(path, SegmentImage::Pages::Populated));
  return Segment::parse(std::move(image));
}

}  // namespace quor::storage
