// SegmentImage: the bytes a segment is parsed from, owned by the segment.
//
// Either a read-only shared memory map of a whole file or an owned byte
// vector. The image releases what it owns in its destructor: a map is
// unmapped over the whole pages it touches. Move-only; the bytes never move
// while the image lives, so views into them stay valid across moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "error/graph_error.h"

namespace quor::storage {

class SegmentImage {
 public:
  SegmentImage() = default;
  ~SegmentImage();

  SegmentImage(SegmentImage&& other) noexcept;
  SegmentImage& operator=(SegmentImage&& other) noexcept;
  SegmentImage(const SegmentImage&) = delete;
  SegmentImage& operator=(const SegmentImage&) = delete;

  // Opens path read-only, reads its size from the open descriptor and maps
  // the whole file shared and read-only; the descriptor is closed before
  // returning, the map stays valid on its own (also when the file is later
  // renamed or removed). An empty file is mapped with length 1 and gives an
  // empty image. Errors: Io naming the step and the path.
  //
  // Populated: every page is mapped by the call (one system call rather than
  // a fault per page on first reads, at about a tenth of the cost) and stays
  // mapped: drop_mapped_pages leaves such an image alone.
  enum class Pages { OnDemand, Populated };
  static GraphResult<SegmentImage> map_file(const std::filesystem::path& path, Pages pages = Pages::OnDemand);

  // An image over owned bytes (a segment built in memory).
  static SegmentImage from_bytes(std::vector<uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool is_mapped() const { return map_addr_ != nullptr; }
  bool is_populated() const { return populated_; }

  // Takes a mapped image's pages out of this process's page tables
  // (MADV_DONTNEED); the bytes stay as they are, and a later read maps the
  // page again from the page cache or the file. Segments call it after a
  // pass over the whole file (validation, compaction's index build) so that
  // the process keeps resident only the pages its reads touch. Nothing for
  // an owned or a populated image. Safe while other threads read the image.
  void drop_mapped_pages() const noexcept;

 private:
  void release() noexcept;

  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  void* map_addr_ = nullptr;  // start of the mapping, when mapped
  size_t map_len_ = 0;
  bool populated_ = false;
  std::vector<uint8_t> owned_;
};

}  // namespace quor::storage
