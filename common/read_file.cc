#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {

int read_to_end(int fd, std::string& out) {
  // A regular file is read in place into room sized by what it holds: a
  // resolver's kept facts run to a hundred megabytes and more, which
  // appending in small pieces would copy over and over as the text grows.
  // A file that grows meanwhile (or one whose size says nothing, such as
  // those of /proc) is read on in pieces to its end.
  size_t used = out.size();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const size_t left = at >= 0 && at < st.st_size ? static_cast<size_t>(st.st_size - at) : 0;
    if (left > 0) {
      out.resize(used + left);
      while (used < out.size()) {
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
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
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

}  // namespace common
