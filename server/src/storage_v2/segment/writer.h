// Segment writers: one batch of records becomes one segment.
//
// Two forms produce byte-identical segments for equal input: the in-memory
// writers fill a byte vector (compaction images, ephemeral databases), the
// streaming writers write a file through SegmentFileWriter's 8,192-byte
// buffer (flush and batch commit). Records are stored in input order; the
// writers do not validate them (duplicates and empty strings are stored as
// given). A non-empty `tags` (one tag per record, a precondition of the
// caller) makes the segment version 3. Writers run on the caller's thread and
// share nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/segment/segment_file_pool.h"
#include "storage_v2/segment/segment_sink.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

// The writer's input, consumed by the call.
template <class Record>
struct SegmentBuild {
  std::vector<Record> records;
  std::vector<RecordTag> tags;  // empty, or one per record in record order
};
using NodeSegmentBuild = SegmentBuild<NodeRecord>;
using EdgeSegmentBuild = SegmentBuild<EdgeRecord>;

// What a successful write reports (the segment descriptor takes it over).
struct SegmentWriteInfo {
  std::set<std::string> node_types;  // node segments only
  std::set<std::string> file_paths;  // node segments only
  std::set<std::string> edge_types;  // edge segments only
  uint64_t record_count = 0;
  uint64_t byte_size = 0;
  SegmentType segment_type = SegmentType::Nodes;
};

// A file opened for writing a segment, with an 8,192-byte write buffer.
// Owns its descriptor and closes it in the destructor (best effort, after
// flushing); close() reports the errors. Not thread-safe; move-only.
//
// A file taken over from a SegmentFilePool is written over from its start;
// flush(), sync() and close() cut it to what has been written, so that the
// segment ends where its bytes do.
class SegmentFileWriter final : public ByteSink {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Creates or truncates path for writing (permission bits 0644 before the
  // umask). Errors: Io.
  static GraphResult<SegmentFileWriter> create(const std::filesystem::path& path);
  // The same, but path (which must not exist) takes over a file of pool's of
  // its directory when there is one, chosen for a segment of about size
  // bytes (SegmentFilePool::open_for_writing). A null pool creates.
  static GraphResult<SegmentFileWriter> create(const std::filesystem::path& path, SegmentFilePool* pool,
                                               uint64_t size);

  ~SegmentFileWriter() override;
  SegmentFileWriter(SegmentFileWriter&& other) noexcept;
  SegmentFileWriter& operator=(SegmentFileWriter&&) = delete;
  SegmentFileWriter(const SegmentFileWriter&) = delete;
  SegmentFileWriter& operator=(const SegmentFileWriter&) = delete;

  GraphStatus append(std::span<const uint8_t> bytes) override;
  GraphResult<uint64_t> position() override;
  GraphStatus patch_u64(uint64_t offset, uint64_t value) override;

  // Writes out the buffer (and cuts a taken-over file to the written end).
  GraphStatus flush();
  // Flushes and makes the file's bytes durable (fsync).
  GraphStatus sync();
  // Flushes and closes the file; later calls do nothing.
  GraphStatus close();

 private:
  SegmentFileWriter(int fd, std::string path, std::optional<uint64_t> reused_size)
      : fd_(fd), path_(std::move(path)), reused_size_(reused_size) {}
  GraphStatus write_buffer();
  GraphStatus write_all(const uint8_t* data, size_t size);
  GraphError io_error(int errnum, std::string_view step) const;

  int fd_ = -1;
  std::string path_;
  std::array<uint8_t, kBufferSize> buffer_{};
  size_t used_ = 0;
  uint64_t offset_ = 0;  // the descriptor's file offset
  uint64_t end_ = 0;     // the furthest byte written
  // A taken-over file: its length while old bytes may lie past end_.
  std::optional<uint64_t> reused_size_;
};

// Writes a node segment into out (cleared first). The only failure is a tag
// payload that does not fit the format (longer than 65,535 bytes, or payloads
// totalling past 4 GiB: "tag bytes blob overflows u32"), or a string table
// past its 32-bit limits; both InvalidFormat.
GraphResult<SegmentWriteInfo> write_node_segment(std::vector<uint8_t>& out, NodeSegmentBuild build);
GraphResult<SegmentWriteInfo> write_edge_segment(std::vector<uint8_t>& out, EdgeSegmentBuild build);

// A byte vector to build a segment image in that is written to its file and
// then read back from the file, never kept: the thread's own, kept between
// uses while it holds at most kKeptBytes, so that the next image is built in
// memory that is already resident instead of in fresh pages, each a fault.
// A second buffer taken on the same thread while the first is in use is a
// vector of its own.
class ScratchImage {
 public:
  static constexpr size_t kKeptBytes = size_t{1} << 20;

  ScratchImage();
  ~ScratchImage();
  ScratchImage(const ScratchImage&) = delete;
  ScratchImage& operator=(const ScratchImage&) = delete;

  std::vector<uint8_t>& bytes() { return *bytes_; }

 private:
  std::vector<uint8_t> own_;
  std::vector<uint8_t>* bytes_;
};

// Streams a segment into a file positioned at 0; the caller closes (and, if
// it wants, syncs) the file. Errors: Io for any write, flush, seek or
// position failure (a partial file is left behind), and the InvalidFormat
// failures of the in-memory form.
GraphResult<SegmentWriteInfo> write_node_segment_to_file(SegmentFileWriter& file, NodeSegmentBuild build);
GraphResult<SegmentWriteInfo> write_edge_segment_to_file(SegmentFileWriter& file, EdgeSegmentBuild build);

// The writers over any sink; the four functions above call these.
GraphResult<SegmentWriteInfo> write_node_segment_to(ByteSink& out, NodeSegmentBuild build);
GraphResult<SegmentWriteInfo> write_edge_segment_to(ByteSink& out, EdgeSegmentBuild build);

}  // namespace quor::storage
