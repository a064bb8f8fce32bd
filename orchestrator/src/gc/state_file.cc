/*
 * Replaces and reads whole files without following a symbolic link in the last path component. A
 * write opens the parent directory, creates a uniquely named temporary file in it, writes and
 * closes that file, and only then renames it over the target, so a failure before the rename
 * leaves the old content in place. Both readers check the opened descriptor, not the path, to
 * accept regular files only.
 */
#include "gc/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tessary::gc {

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports the result.
  int close_now() {
    const int rc = ::close(fd_);
    // Clearing the descriptor keeps the destructor from closing the same number again, which might
    // by then belong to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string errno_text(std::string_view step, int err) {
  return fmt::format("{}: {}", step, std::strerror(err));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // write may accept fewer bytes than asked, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

common::Result<void, std::string> write_state_file(const std::string& path, std::string_view bytes) {
  return write_state_file(path, std::span<const std::string_view>(&bytes, 1));
}

common::Result<void, std::string> write_state_file(const std::string& path, std::span<const std::string_view> parts) {
  const size_t slash = path.rfind('/');
  // "/a/b.json" gives "/a" and "b.json", "b.json" alone gives ".", and "/b.json" gives "/".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Creating, renaming and unlinking all go through this descriptor, so they act on one directory
  // even if its path is changed meanwhile.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.ok()) return common::fail(errno_text(fmt::format("cannot open directory {}", dir), errno));

  std::random_device random;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format(".{}.tmp.{}.{:08x}", base, ::getpid(), random());
    fd = ::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name collision is worth another random suffix; other errors end the loop with errno
    // intact for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return common::fail(errno_text(fmt::format("cannot create {}/{}", dir, tmp), errno));
  Fd file(fd);
  bool written = true;
  for (const std::string_view part : parts) {
    if (!(written = write_all(file.get(), part))) break;
  }
  if (!written) {
    // Saved before unlinkat, which may overwrite errno.
    const int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return common::fail(errno_text(fmt::format("cannot write {}/{}", dir, tmp), err));
  }
  // Closed explicitly before the rename because close can still report a failed write, which the
  // destructor would ignore.
  if (file.close_now() != 0) {
    const int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return common::fail(errno_text(fmt::format("cannot write {}/{}", dir, tmp), err));
  }
  // rename() replaces a symbolic link at the target instead of following it.
  if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), base.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return common::fail(errno_text(fmt::format("cannot replace {}", path), err));
  }
  return {};
}

std::optional<std::string> read_state_file(const std::string& path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Read in place into a text sized by the file (large state files, such
  // as a resolver's kept facts, are read whole on every run); a file that
  // grows meanwhile is read to its end all the same.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t used = 0;
  for (;;) {
    // The text starts one byte larger than the file, so an unchanged file reaches the zero-byte
    // read without growing it. A 100-byte file that grows fills 101 bytes, then gets room for
    // 65738.
    if (used == text.size()) text.resize(text.size() * 2 + 65536);
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Cuts off the unused zero bytes, the spare one included.
  text.resize(used);
  return text;
}

std::optional<MappedStateFile> map_state_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return common::map_or_read(fd.get());
}

}  // namespace tessary::gc
