#include "storage_v2/segment/segment_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quor::storage {
namespace {

// The system page size, read once.
size_t page_size() {
  static const size_t size = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<size_t>(v) : size_t{4096};
  }();
  return size;
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

SegmentImage::~SegmentImage() { release(); }

SegmentImage::SegmentImage(SegmentImage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      map_addr_(std::exchange(other.map_addr_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      populated_(std::exchange(other.populated_, false)),
      owned_(std::move(other.owned_)) {}

SegmentImage& SegmentImage::operator=(SegmentImage&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    map_addr_ = std::exchange(other.map_addr_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    populated_ = std::exchange(other.populated_, false);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

void SegmentImage::release() noexcept {
  if (map_addr_ != nullptr) {
    // Unmap the whole pages the mapping touches: the start rounded down to a
    // page boundary and the length extended by the same amount.
    const auto addr = reinterpret_cast<uintptr_t>(map_addr_);
    const uintptr_t start = addr & ~(uintptr_t{page_size()} - 1);
    ::munmap(reinterpret_cast<void*>(start), map_len_ + (addr - start));
    map_addr_ = nullptr;
    map_len_ = 0;
    populated_ = false;
  }
  owned_.clear();
  owned_.shrink_to_fit();
  data_ = nullptr;
  size_ = 0;
}

void SegmentImage::drop_mapped_pages() const noexcept {
  if (map_addr_ == nullptr || populated_) return;
  // The map is read-only and shared, so nothing is lost: a dropped page is
  // read back from the page cache (or the file) on its next use. Advisory:
  // a failure leaves the pages mapped.
  const auto addr = reinterpret_cast<uintptr_t>(map_addr_);
  const uintptr_t start = addr & ~(uintptr_t{page_size()} - 1);
  ::madvise(reinterpret_cast<void*>(start), map_len_ + (addr - start), MADV_DONTNEED);
}

GraphResult<SegmentImage> SegmentImage::map_file(const std::filesystem::path& path, Pages pages) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(GraphError::io_errno(errno, "open " + path.string()));
  FdCloser closer(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::fail(GraphError::io_errno(errno, "stat " + path.string()));
  const auto size = static_cast<uint64_t>(st.st_size);

  // An empty file cannot be mapped with length 0; its one-byte mapping is
  // never read because the image length stays 0.
  const size_t map_len = size == 0 ? 1 : static_cast<size_t>(size);
  const bool populate = pages == Pages::Populated;
  void* addr = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (addr == MAP_FAILED) return common::fail(GraphError::io_errno(errno, "mmap " + path.string()));

  SegmentImage image;
  image.map_addr_ = addr;
  image.map_len_ = map_len;
  image.data_ = static_cast<const uint8_t*>(addr);
  image.size_ = size;
  image.populated_ = populate;
  return image;
}

SegmentImage SegmentImage::from_bytes(std::vector<uint8_t> bytes) {
  SegmentImage image;
  image.owned_ = std::move(bytes);
  image.data_ = image.owned_.data();
  image.size_ = image.owned_.size();
  return image;
}

}  // namespace quor::storage
