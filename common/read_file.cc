#include "common/read_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {

int read_to_end(int fd, std::string& out) {
  // The text is read in place into room at its tail. A regular file's room
  // is sized by what it holds, one byte over so that its end is seen without
  // growing the text again: a resolver's kept facts run to a hundred
  // megabytes and more, which reading in small pieces would copy over and
  // over as the text grows. A file that grows meanwhile, or one whose size
  // says nothing (a pipe, those of /proc and /sys), is read on in 64 KiB
  // pieces to its end.
  constexpr size_t kPiece = 65536;
  size_t used = out.size();
  size_t room = kPiece;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) room = static_cast<size_t>(st.st_size - at) + 1;
  }
  for (;;) {
    if (used == out.size()) {
      out.resize(used + room);
      room = kPiece;
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      out.resize(used);
      return err;
    }
    used += static_cast<size_t>(n);
  }
}

std::optional<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  const int err = read_to_end(fd, data);
  ::close(fd);
  if (err != 0) return std::nullopt;
  return data;
}

namespace {

// A file's pages mapped for reading, unmapped with the last owner.
class Mapping {
 public:
  Mapping(void* at, size_t size) : at_(at), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(at_, size_); }
  std::string_view bytes() const { return {static_cast<const char*>(at_), size_}; }

 private:
  void* at_;
  size_t size_;
};

}  // namespace

std::optional<FileBytes> map_or_read(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<size_t>(st.st_size);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (at != MAP_FAILED) {
      auto mapped = std::make_shared<const Mapping>(at, size);
      const std::string_view bytes = mapped->bytes();
      return FileBytes{std::move(mapped), bytes};
    }
  }
  auto text = std::make_shared<std::string>();
  if (read_to_end(fd, *text) != 0) return std::nullopt;
  const std::string_view bytes(*text);
  return FileBytes{std::move(text), bytes};
}

}  // namespace common
