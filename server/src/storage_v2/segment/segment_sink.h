// ByteSink: the output that the segment section writers append to.
//
// The same writer code produces a segment in a growable memory buffer
// (VectorSink) or streams it to a file (SegmentFileWriter, writer.h), so both
// give byte-identical segments. A sink is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/segment/segment_bytes.h"

namespace quor::storage {

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Appends bytes at the current position. Fails only with Io.
  virtual GraphStatus append(std::span<const uint8_t> bytes) = 0;

  // The current write position, counted from the start of the output.
  virtual GraphResult<uint64_t> position() = 0;

  // Overwrites eight already written bytes at an absolute offset with a
  // little-endian u64 (the header's footer offset). A file sink is left
  // positioned just after them; the memory sink keeps appending at its end.
  virtual GraphStatus patch_u64(uint64_t offset, uint64_t value) = 0;

  // A hint of how many bytes are about to be appended.
  virtual void reserve(uint64_t /*bytes*/) {}

  template <class T>
  GraphStatus append_le(T v) {
    uint8_t b[sizeof(T)];
    store_le(b, v);
    return append(std::span<const uint8_t>(b, sizeof(T)));
  }

  // Appends a contiguous array of fixed-width values in little-endian order.
  template <class T>
  GraphStatus append_array(const std::vector<T>& values) {
    return append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                           values.size() * sizeof(T)));
  }
};

// A sink over a caller-owned byte vector; appending cannot fail.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}

  GraphStatus append(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  GraphResult<uint64_t> position() override { return static_cast<uint64_t>(out_.size()); }
  GraphStatus patch_u64(uint64_t offset, uint64_t value) override {
    if (!range_fits(offset, sizeof(value), out_.size()))
      return common::fail(GraphError::io_message("patch past the end of the segment buffer"));
    store_le(out_.data() + offset, value);
    return {};
  }
  void reserve(uint64_t bytes) override { out_.reserve(out_.size() + bytes); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace quor::storage
