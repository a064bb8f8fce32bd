/*
 * Turns a batch of node or edge records into one segment, written front to back into a ByteSink
 * that is either a byte vector or a SegmentFileWriter. The builders intern strings, fill columns,
 * Bloom filters and zone map in memory, then write header, columns, optional tag block and tail.
 * Section offsets come from out.position() as writing proceeds and end up in the footer, whose own
 * offset is patched into the header last. SegmentFileWriter buffers writes and tracks both the
 * file offset and the furthest byte written. ScratchImage lends out a per-thread vector for
 * building images.
 */
#include "storage_v2/segment/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "storage_v2/segment/bloom.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/string_table.h"
#include "storage_v2/segment/zone_map.h"

namespace quor::storage {
namespace {

// Source of the padding between node columns, so NodeColumns::padding may ask for at most 16
// bytes.
constexpr std::array<uint8_t, 16> kZeros{};

// Sink positions where the three tag arrays begin; write_tail copies them into the footer.
struct TagOffsets {
  uint64_t words = 0;   // T0
  uint64_t index = 0;   // T1
  uint64_t ranges = 0;  // T3
};

// Refuses tags the format cannot hold before anything is written.
GraphStatus check_tags(const std::vector<RecordTag>& tags) {
  // Summed in 64 bits so that passing the u32 limit shows instead of wrapping: 65,537 payloads of
  // 65,535 bytes total exactly 4,294,967,295 and pass, one more byte is refused.
  uint64_t total = 0;
  for (const RecordTag& t : tags) {
    if (t.payload.size() > UINT16_MAX)
      return common::fail(GraphError::invalid_format(
          fmt::format("tag payload of {} bytes exceeds the 65535-byte limit", t.payload.size())));
    total += t.payload.size();
    if (total > UINT32_MAX) return common::fail(GraphError::invalid_format("tag bytes blob overflows u32"));
  }
  return {};
}

// Each part goes out in its own pass, giving contiguous arrays: 12 bytes of words per tag, 8 bytes
// of index, the payload blob, then 16 bytes of range. The blob gets no offset of its own because
// it starts right after the index, at index + 8 * tags.size().
GraphResult<TagOffsets> write_tag_block(ByteSink& out, const std::vector<RecordTag>& tags) {
  TagOffsets at;
  TRY_ASSIGN(at.words, out.position());
  for (const RecordTag& t : tags) {
    TRY(out.append_le<uint32_t>(t.tag_u32));
    TRY(out.append_le<uint64_t>(t.tag_u64));
  }
  TRY_ASSIGN(at.index, out.position());
  // Relative to the start of the payload blob, not the segment: payloads of 3, 0 and 5 bytes get
  // offsets 0, 3 and 3.
  uint32_t payload_offset = 0;
  for (const RecordTag& t : tags) {
    uint8_t entry[8];
    store_le(entry, t.semiring_id);
    store_le(entry + 2, static_cast<uint16_t>(t.payload.size()));
    store_le(entry + 4, payload_offset);
    TRY(out.append(entry));
    payload_offset += static_cast<uint32_t>(t.payload.size());  // bounded by check_tags
  }
  for (const RecordTag& t : tags)
    TRY(out.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.payload.data()), t.payload.size())));
  TRY_ASSIGN(at.ranges, out.position());
  for (const RecordTag& t : tags) {
    TRY(out.append_le<uint64_t>(t.tag_lo));
    TRY(out.append_le<uint64_t>(t.tag_hi));
  }
  return at;
}

// Interns one string of a column, remembering the first time each entry is
// used in that role so that zone map and sets see every value once.
class RoleTracker {
 public:
  bool first_use(uint32_t index) {
    // At least doubling keeps rising indices from resizing on every call: at size 4, index 4 grows
    // it to 8 and index 20 to 21.
    if (index >= seen_.size()) seen_.resize(std::max<size_t>(index + 1, 2 * seen_.size()), false);
    if (seen_[index]) return false;
    seen_[index] = true;
    return true;
  }

 private:
  std::vector<bool> seen_;
};

// The sections after the column and tag blocks, shared by both kinds:
// bloom filters, zone map, string table, footer, and the header patch.
struct Tail {
  // The pointers are borrowed and must outlive write_tail, which dereferences all of them
  // unchecked except second_bloom.
  const BloomFilter* first_bloom = nullptr;
  const BloomFilter* second_bloom = nullptr;  // edge segments: destinations
  const ZoneMap* zone_map = nullptr;
  const StringTable* strings = nullptr;
  std::optional<TagOffsets> tags;
};

GraphResult<uint64_t> write_tail(ByteSink& out, const Tail& tail) {
  FooterIndex footer;
  TRY_ASSIGN(const uint64_t data_end, out.position());
  footer.data_end_offset = data_end;
  // The first Bloom filter starts exactly where the column and tag data end, so both footer fields
  // hold one value.
  footer.bloom_offset = data_end;
  TRY(tail.first_bloom->write(out));
  if (tail.second_bloom != nullptr) {
    TRY_ASSIGN(footer.dst_bloom_offset, out.position());
    TRY(tail.second_bloom->write(out));
  }
  TRY_ASSIGN(footer.zone_map_offset, out.position());
  TRY(tail.zone_map->write(out));
  TRY_ASSIGN(footer.string_table_offset, out.position());
  TRY(tail.strings->write(out));
  TRY_ASSIGN(const uint64_t footer_offset, out.position());
  // Without tags the footer keeps the size and tag offsets FooterIndex starts with.
  if (tail.tags) {
    footer.footer_size = kFooterSizeTagged;
    footer.tag_words_offset = tail.tags->words;
    footer.tag_index_offset = tail.tags->index;
    footer.tag_ranges_offset = tail.tags->ranges;
  }
  TRY(footer.write(out));
  // Read before the patch: patching a file moves its offset back, and position() would then answer
  // 24 (16 plus the 8 patched bytes) instead of the segment's size.
  TRY_ASSIGN(const uint64_t byte_size, out.position());
  // Byte 16 of the header holds the footer's offset, which is unknown until every section before
  // the footer has been written.
  TRY(out.patch_u64(16, footer_offset));
  return byte_size;
}

// The version follows from the presence of tags alone. The footer offset is not set here;
// write_tail fills it in.
SegmentHeader header_for(SegmentType type, uint64_t count, bool tagged) {
  SegmentHeader h;
  h.version = tagged ? kSegmentVersionTagged : kSegmentVersionPlain;
  h.segment_type = static_cast<uint8_t>(type);
  h.record_count = count;
  return h;
}

// A rough size of the finished segment, so a memory buffer grows once.
uint64_t estimate_size(uint64_t columns, const std::vector<RecordTag>& tags, const StringTable& strings,
                       uint64_t blooms) {
  // 36 is the fixed cost of a tag in write_tag_block: 12 + 8 + 16 bytes.
  uint64_t tag_bytes = 36 * tags.size();
  for (const RecordTag& t : tags) tag_bytes += t.payload.size();
  // The zone map is not counted; the 4096 bytes are slack for it and other small parts. The footer
  // is taken at its tagged size even for a plain segment.
  return columns + tag_bytes + blooms + 8 + 8 * strings.size() + strings.data_size() + kFooterSizeTagged + 4096;
}

}  // namespace

// ---------------------------------------------------------------------------
// SegmentFileWriter

GraphResult<SegmentFileWriter> SegmentFileWriter::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::fail(GraphError::io_errno(errno, "create " + path.string()));
  // O_TRUNC has removed any old bytes, so there is no reused length to cut later.
  return SegmentFileWriter(fd, path.string(), std::nullopt);
}

GraphResult<SegmentFileWriter> SegmentFileWriter::create(const std::filesystem::path& path, SegmentFilePool* pool,
                                                         uint64_t size) {
  if (pool == nullptr) return create(path);
  TRY_ASSIGN(const SegmentFileHandle handle, pool->open_for_writing(path, size));
  std::optional<uint64_t> reused_size;
  // A reused file still has its old contents; its length is noted so that flush() can cut what the
  // new segment does not cover.
  if (handle.reused) {
    struct stat st {};
    if (::fstat(handle.fd, &st) != 0) {
      // Saved first because close() may overwrite errno. No writer owns the descriptor yet, so it
      // is closed by hand.
      const int err = errno;
      ::close(handle.fd);
      return common::fail(GraphError::io_errno(err, "stat " + path.string()));
    }
    reused_size = static_cast<uint64_t>(st.st_size);
  }
  return SegmentFileWriter(handle.fd, path.string(), reused_size);
}

// Taking the descriptor and the buffered count leaves other with fd_ -1 and nothing pending, so
// its destructor neither closes the file nor writes the same bytes twice.
SegmentFileWriter::SegmentFileWriter(SegmentFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(other.buffer_),
      used_(std::exchange(other.used_, 0)),
      offset_(other.offset_),
      end_(other.end_),
      reused_size_(other.reused_size_) {}

SegmentFileWriter::~SegmentFileWriter() {
  if (fd_ >= 0) (void)close();
}

GraphError SegmentFileWriter::io_error(int errnum, std::string_view step) const {
  return GraphError::io_errno(errnum, fmt::format("{} {}", step, path_));
}

// Loops because write() may take only part of the data. The offsets advance with each part, so
// after a failure they still tell what was written.
GraphStatus SegmentFileWriter::write_all(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(io_error(errno, "write"));
    }
    // Zero progress would otherwise loop forever, so it is reported as EIO.
    if (n == 0) return common::fail(io_error(EIO, "write"));
    data += n;
    size -= static_cast<size_t>(n);
    offset_ += static_cast<uint64_t>(n);
    // A patch writes behind the end, so end_ only grows and does not follow offset_ back.
    end_ = std::max(end_, offset_);
  }
  return {};
}

GraphStatus SegmentFileWriter::append(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return common::fail(io_error(EBADF, "write"));
  if (bytes.empty()) return {};
  // Exactly filling the buffer still fits: 8,000 bytes held plus 192 stay in memory, while 8,000
  // plus 200 write out the 8,000 and then hold the 200.
  if (used_ + bytes.size() <= kBufferSize) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  // Older bytes must leave first to keep the order, also when a large piece then bypasses the
  // buffer.
  TRY(write_buffer());
  if (bytes.size() >= kBufferSize) return write_all(bytes.data(), bytes.size());
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

GraphStatus SegmentFileWriter::write_buffer() {
  if (used_ == 0) return {};
  // Emptied before the write, so a failed or partial write is not repeated from its start by a
  // later flush() or close().
  const size_t n = std::exchange(used_, 0);
  return write_all(buffer_.data(), n);
}

GraphStatus SegmentFileWriter::flush() {
  TRY(write_buffer());
  // Cutting a reused file of 1,000,000 bytes to a segment of 600,000 happens once; afterwards the
  // noted length equals end_ and further flushes skip it.
  if (reused_size_ && *reused_size_ > end_) {
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return common::fail(io_error(errno, "truncate"));
    reused_size_ = end_;
  }
  return {};
}

GraphStatus SegmentFileWriter::sync() {
  if (fd_ < 0) return common::fail(io_error(EBADF, "fsync"));
  TRY(flush());
  if (::fsync(fd_) != 0) return common::fail(io_error(errno, "fsync"));
  return {};
}

// Writes out the buffer so that offset_ counts every appended byte; frequent calls therefore cost
// small writes.
GraphResult<uint64_t> SegmentFileWriter::position() {
  TRY(write_buffer());
  return offset_;
}

// Buffered bytes go out before the seek, or they would land at the patched place. The descriptor
// then stays just behind the patch, so an append after it would overwrite what follows; write_tail
// patches as its last step.
GraphStatus SegmentFileWriter::patch_u64(uint64_t offset, uint64_t value) {
  TRY(write_buffer());
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return common::fail(io_error(errno, "seek"));
  offset_ = offset;
  uint8_t bytes[8];
  store_le(bytes, value);
  return write_all(bytes, sizeof(bytes));
}

GraphStatus SegmentFileWriter::close() {
  if (fd_ < 0) return {};
  GraphStatus flushed = flush();
  // Cleared before ::close so that no later call or the destructor closes the number again, even
  // on failure. A flush error takes precedence over a close error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && flushed.ok()) return common::fail(io_error(errno, "close"));
  return flushed;
}

// ---------------------------------------------------------------------------
// Node segments

GraphResult<SegmentWriteInfo> write_node_segment_to(ByteSink& out, NodeSegmentBuild build) {
  TRY(check_tags(build.tags));
  const uint64_t c = build.records.size();
  SegmentWriteInfo info;
  info.segment_type = SegmentType::Nodes;
  info.record_count = c;

  StringTable strings;
  ZoneMap zone_map;
  // One tracker per role, because a string used both as a type and as a file has a single index; a
  // shared tracker would miss its second role.
  RoleTracker type_roles;
  RoleTracker file_roles;
  std::array<std::vector<uint32_t>, 5> columns;  // semantic_id, node_type, name, file, metadata
  for (auto& col : columns) col.reserve(c);
  std::vector<u128> ids;
  std::vector<uint64_t> aux;
  ids.reserve(c);
  aux.reserve(c);
  BloomFilter bloom = BloomFilter::for_keys(c);
  // A node's semantic id, name and metadata are mostly its own, its type and
  // file shared with others: room for three entries a record and every byte.
  uint64_t string_bytes = 0;
  for (const NodeRecord& r : build.records)
    string_bytes += r.semantic_id.size() + r.node_type.size() + r.name.size() + r.file.size() + r.metadata.size();
  strings.reserve(3 * c, string_bytes);

  for (const NodeRecord& r : build.records) {
    TRY_ASSIGN(const uint32_t sid, strings.intern(r.semantic_id));
    TRY_ASSIGN(const uint32_t type, strings.intern(r.node_type));
    TRY_ASSIGN(const uint32_t name, strings.intern(r.name));
    TRY_ASSIGN(const uint32_t file, strings.intern(r.file));
    TRY_ASSIGN(const uint32_t meta, strings.intern(r.metadata));
    columns[0].push_back(sid);
    columns[1].push_back(type);
    columns[2].push_back(name);
    columns[3].push_back(file);
    columns[4].push_back(meta);
    ids.push_back(r.id);
    aux.push_back(r.aux);
    if (type_roles.first_use(type)) {
      zone_map.add("node_type", r.node_type);
      info.node_types.insert(r.node_type);
    }
    if (file_roles.first_use(file)) {
      zone_map.add("file", r.file);
      info.file_paths.insert(r.file);
    }
  }
  for (const u128 id : ids) bloom.insert(id);

  const bool tagged = !build.tags.empty();
  const NodeColumns layout = NodeColumns::for_count(c);
  // Done only after interning and the filters, whose final sizes the estimate needs.
  out.reserve(estimate_size(layout.base_end, build.tags, strings, bloom.serialized_size()));
  TRY(header_for(SegmentType::Nodes, c, tagged).write(out));
  // The order of these appends is the layout on disk: five string-index columns, padding, ids,
  // aux.
  for (const auto& col : columns) TRY(out.append_array(col));
  TRY(out.append(std::span<const uint8_t>(kZeros.data(), NodeColumns::padding(c))));
  TRY(out.append_array(ids));
  TRY(out.append_array(aux));

  Tail tail{&bloom, nullptr, &zone_map, &strings, std::nullopt};
  if (tagged) {
    // Must come before write_tail, which takes the current position as the end of the data.
    TRY_ASSIGN(tail.tags, write_tag_block(out, build.tags));
  }
  TRY_ASSIGN(info.byte_size, write_tail(out, tail));
  return info;
}

// ---------------------------------------------------------------------------
// Edge segments

GraphResult<SegmentWriteInfo> write_edge_segment_to(ByteSink& out, EdgeSegmentBuild build) {
  TRY(check_tags(build.tags));
  const uint64_t c = build.records.size();
  SegmentWriteInfo info;
  info.segment_type = SegmentType::Edges;
  info.record_count = c;

  StringTable strings;
  ZoneMap zone_map;
  RoleTracker type_roles;
  std::vector<u128> srcs;
  std::vector<u128> dsts;
  std::vector<uint32_t> types;
  std::vector<uint32_t> metas;
  srcs.reserve(c);
  dsts.reserve(c);
  types.reserve(c);
  metas.reserve(c);
  // Sources and destinations get separate filters, so either end of an edge can be tested alone.
  BloomFilter src_bloom = BloomFilter::for_keys(c);
  BloomFilter dst_bloom = BloomFilter::for_keys(c);

  for (const EdgeRecord& r : build.records) {
    srcs.push_back(r.src);
    dsts.push_back(r.dst);
    TRY_ASSIGN(const uint32_t type, strings.intern(r.edge_type));
    TRY_ASSIGN(const uint32_t meta, strings.intern(r.metadata));
    types.push_back(type);
    metas.push_back(meta);
    // Only edge types reach the zone map; metadata is interned but not tracked.
    if (type_roles.first_use(type)) {
      zone_map.add("edge_type", r.edge_type);
      info.edge_types.insert(r.edge_type);
    }
  }
  for (const u128 id : srcs) src_bloom.insert(id);
  for (const u128 id : dsts) dst_bloom.insert(id);

  const bool tagged = !build.tags.empty();
  // Both filters were made for the same c keys, so one size is doubled.
  out.reserve(estimate_size(EdgeColumns::for_count(c).base_end, build.tags, strings,
                            2 * src_bloom.serialized_size()));
  TRY(header_for(SegmentType::Edges, c, tagged).write(out));
  TRY(out.append_array(srcs));
  TRY(out.append_array(dsts));
  TRY(out.append_array(types));
  TRY(out.append_array(metas));

  Tail tail{&src_bloom, &dst_bloom, &zone_map, &strings, std::nullopt};
  if (tagged) {
    TRY_ASSIGN(tail.tags, write_tag_block(out, build.tags));
  }
  TRY_ASSIGN(info.byte_size, write_tail(out, tail));
  return info;
}

// ---------------------------------------------------------------------------
// The four entry points

GraphResult<SegmentWriteInfo> write_node_segment(std::vector<uint8_t>& out, NodeSegmentBuild build) {
  // clear() keeps the capacity, which lets a ScratchImage vector be filled again without
  // allocating.
  out.clear();
  VectorSink sink(out);
  return write_node_segment_to(sink, std::move(build));
}

GraphResult<SegmentWriteInfo> write_edge_segment(std::vector<uint8_t>& out, EdgeSegmentBuild build) {
  out.clear();
  VectorSink sink(out);
  return write_edge_segment_to(sink, std::move(build));
}

namespace {

struct ThreadScratch {
  std::vector<uint8_t> bytes;
  bool in_use = false;
};

// One per thread, so in_use needs no lock.
thread_local ThreadScratch thread_scratch;

}  // namespace

// Falls back to own_ when the thread's vector is already lent out.
ScratchImage::ScratchImage() : bytes_(&own_) {
  if (thread_scratch.in_use) return;
  thread_scratch.in_use = true;
  bytes_ = &thread_scratch.bytes;
}

ScratchImage::~ScratchImage() {
  // An image on its own vector must leave in_use alone, as another image still holds the shared
  // one. The comparison uses the current thread's scratch, so an image has to be destroyed on the
  // thread that made it.
  if (bytes_ != &thread_scratch.bytes) return;
  bytes_->clear();
  // clear() would keep the memory; swapping with an empty vector releases it. A capacity of
  // exactly 1 MiB is kept.
  if (bytes_->capacity() > kKeptBytes) std::vector<uint8_t>().swap(*bytes_);
  thread_scratch.in_use = false;
}

// On success the final patch has emptied the buffer, but a reused file keeps its old tail until
// flush(), sync() or close() cuts it.
GraphResult<SegmentWriteInfo> write_node_segment_to_file(SegmentFileWriter& file, NodeSegmentBuild build) {
  return write_node_segment_to(file, std::move(build));
}

GraphResult<SegmentWriteInfo> write_edge_segment_to_file(SegmentFileWriter& file, EdgeSegmentBuild build) {
  return write_edge_segment_to(file, std::move(build));
}

}  // namespace quor::storage
