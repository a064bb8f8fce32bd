#include "common/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file of its own under the test's temporary folder, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/read_file_test.XXXXXX";
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      EXPECT_GT(n, 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Reads to the end of regular files from where their descriptor stands,
// after what the text already holds.
TEST(ReadToEnd, RegularFilesFromTheirOffsetAfterWhatIsHeld) {
  struct Case {
    const char* name;
    size_t size;
    off_t skip;        // read from this offset
    std::string held;  // already in the text
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, ""},
      {"one byte", 1, 0, ""},
      {"smaller than a read", 1000, 0, ""},
      {"several reads' worth", 3 * 65536 + 17, 0, ""},
      {"after text held", 70000, 0, "held"},
      {"from an offset", 70000, 1234, ""},
      {"offset at the end", 500, 500, "x"},
      {"offset past the end", 500, 900, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = pattern(c.size);
    const TempFile file(content);
    const int fd = ::open(file.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, c.skip, SEEK_SET), c.skip);
    std::string out = c.held;
    EXPECT_EQ(common::read_to_end(fd, out), 0);
    const size_t from = std::min<size_t>(static_cast<size_t>(c.skip), content.size());
    EXPECT_EQ(out, c.held + content.substr(from));
    // At the end, a further read adds nothing.
    EXPECT_EQ(common::read_to_end(fd, out), 0);
    EXPECT_EQ(out, c.held + content.substr(from));
    ::close(fd);
  }
}

// Files whose size tells nothing of what they hold are read whole too: a
// pipe, and a /proc listing (size 0).
TEST(ReadToEnd, SizelessFilesAreReadWhole) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Should the read stop early, the writer's next write fails on the closed
  // read end (EPIPE, the signal ignored) instead of blocking on a full pipe,
  // so the join below cannot hang.
  void (*const was)(int) = std::signal(SIGPIPE, SIG_IGN);
  const std::string content = pattern(200000);
  std::thread writer([&] {
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(ends[1], content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(ends[1]);
  });
  std::string out;
  EXPECT_EQ(common::read_to_end(ends[0], out), 0);
  ::close(ends[0]);
  writer.join();
  std::signal(SIGPIPE, was);
  EXPECT_EQ(out, content);

  const std::optional<std::string> status = common::read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("VmRSS"), std::string::npos);
}

// A regular file may hold less than its size says (sysfs gives 4096 for a
// line of a few bytes): the text ends where the file does, not padded out
// to the size.
TEST(ReadToEnd, FileEndingBeforeItsSize) {
  const char* const path = "/sys/devices/system/cpu/online";
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) GTEST_SKIP() << path << " is missing";
  const int fd = ::open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string plain;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) plain.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ASSERT_FALSE(plain.empty());
  if (plain.size() >= static_cast<size_t>(st.st_size)) GTEST_SKIP() << path << " holds what its size says";
  const std::optional<std::string> text = common::read_whole_file(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, plain);
}

// A descriptor that cannot be read gives its errno, and the text keeps what
// it held.
TEST(ReadToEnd, UnreadableDescriptorGivesItsError) {
  const TempFile file(pattern(100));
  const int fd = ::open(file.path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string out = "kept";
  EXPECT_EQ(common::read_to_end(fd, out), EBADF);
  EXPECT_EQ(out, "kept");
  ::close(fd);
  EXPECT_FALSE(common::read_whole_file(file.path() + ".none").has_value());
}

}  // namespace
