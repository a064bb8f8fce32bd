/*
 * Recycles the files of retired segments as storage for new ones. retire queues files with a
 * version, advance raises the version up to which they may be taken, and feed renames those no
 * longer mapped by this process to pool names; open_for_writing later renames one to its target,
 * or creates a new file when the directory has none pooled. adopt rebuilds the pool from names
 * found on disk. The mutex guards the queue, the pool and the flags, and feed must follow a
 * claim_feed that returned true, because feed is what clears feeding_.
 */
#include "storage_v2/segment/segment_file_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/read_file.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPoolPrefix = "pool_";
constexpr std::string_view kPoolSuffix = ".free";

// The defaulted ordering is what lets std::set hold these ids.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

std::optional<uint64_t> parse_hex(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The files this process has mapped, as /proc/self/maps lists them (by
// device and inode, which a rename does not change): every mapping a handle
// holds, however the handle was opened. Nothing when the list cannot be read.
std::optional<std::set<FileId>> mapped_files() {
  const std::optional<std::string> text = common::read_whole_file("/proc/self/maps");
  if (!text) return std::nullopt;
  // "start-end perms offset major:minor inode [path]"
  std::set<FileId> out;
  size_t at = 0;
  while (at < text->size()) {
    size_t eol = text->find('\n', at);
    if (eol == std::string::npos) eol = text->size();
    const std::string_view line(text->data() + at, eol - at);
    at = eol + 1;
    std::string_view fields[5];
    size_t pos = 0;
    bool complete = true;
    // For "7f00-7f10 r--p 00000000 08:01 1234 /x" the loop leaves "08:01" in fields[3] and "1234"
    // in fields[4]. The path is not split off, so spaces in it do no harm. A line with fewer than
    // five fields is skipped.
    for (std::string_view& f : fields) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const size_t end = std::min(line.find(' ', pos), line.size());
      if (pos >= end) {
        complete = false;
        break;
      }
      f = line.substr(pos, end - pos);
      pos = end;
    }
    if (!complete || fields[4] == "0") continue;
    const size_t colon = fields[3].find(':');
    if (colon == std::string_view::npos) continue;
    // The device numbers are hexadecimal, while the inode below is decimal.
    const auto major_no = parse_hex(fields[3].substr(0, colon));
    const auto minor_no = parse_hex(fields[3].substr(colon + 1));
    uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), inode);
    if (!major_no || !minor_no || ec != std::errc{}) continue;
    out.insert(FileId{::makedev(static_cast<unsigned>(*major_no), static_cast<unsigned>(*minor_no)),
                      static_cast<ino_t>(inode)});
  }
  return out;
}

// A pooled file opened for writing at its start, when it is still a regular
// file of this user with one link; -1 otherwise. Never follows a link and
// does not block on a FIFO planted under the name.
int open_pooled(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  // The checks use the open descriptor, so they describe the very file that will be written. A
  // second link would mean that writing here also changes a file known under another name.
  // O_NONBLOCK was needed just for the open and is cleared again.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "pool_000042.free" gives 42; "pool_.free" and "pool_4x.free" give nothing. The prefix and suffix
// cannot overlap, as one ends in an underscore and the other starts with a dot, so the length
// subtraction does not wrap.
std::optional<uint64_t> pool_file_number(std::string_view name) {
  if (!name.starts_with(kPoolPrefix) || !name.ends_with(kPoolSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(kPoolPrefix.size(), name.size() - kPoolPrefix.size() - kPoolSuffix.size());
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

bool SegmentFilePool::is_pool_file_name(std::string_view name) { return pool_file_number(name).has_value(); }

GraphResult<SegmentFileHandle> SegmentFilePool::open_for_writing(const fs::path& target, uint64_t size) {
  const fs::path dir = target.parent_path();
  while (true) {
    fs::path pooled;
    {
      std::lock_guard lock(mu_);
      const auto found = pooled_.find(dir);
      if (found == pooled_.end() || found->second.files.empty()) break;
      Directory& d = found->second;
      // Picks the largest file not above the wanted size, or the smallest one if all are larger.
      // With sizes 4, 8 and 16, a request for 10 finds 16 and steps back to 8, while a request for
      // 2 finds 4 at the beginning and takes it.
      auto it = d.files.upper_bound(size);
      if (it != d.files.begin()) --it;
      d.bytes -= it->first;
      pooled = std::move(it->second);
      d.files.erase(it);
    }
    // Opened before the rename, as the version files' temporaries are: what
    // is renamed is then known to be the pool's file.
    const int fd = open_pooled(pooled);
    // The entry has already left the pool, so a file that cannot be opened or renamed is not tried
    // again and the loop moves on to another.
    if (fd < 0) continue;
    if (::rename(pooled.c_str(), target.c_str()) != 0) {
      ::close(fd);
      continue;
    }
    // The true flag marks a reused file: nothing here truncates it, so it still has its old length
    // and bytes.
    return SegmentFileHandle{fd, true};
  }
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::fail(GraphError::io_errno(errno, "create " + target.string()));
  return SegmentFileHandle{fd, false};
}

// Device and inode are recorded so that feed can tell whether the path still names the same file.
// Entries join the back of the queue, and its readers stop at the first version above
// oldest_needed_, so a lower version queued behind a higher one has to wait.
void SegmentFilePool::retire(uint64_t version, const std::vector<std::pair<uint64_t, fs::path>>& files) {
  std::vector<Retired> noted;
  for (const auto& [id, path] : files) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    noted.push_back(Retired{version, id, path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }
  std::lock_guard lock(mu_);
  for (Retired& r : noted) retired_.push_back(std::move(r));
}

void SegmentFilePool::wait_for_feed() {
  std::unique_lock lock(mu_);
  fed_.wait(lock, [&] { return !feeding_; });
}

void SegmentFilePool::close() {
  std::unique_lock lock(mu_);
  // Set before the wait, so that a running feed stops at its next check and no new one can be
  // claimed.
  closed_ = true;
  fed_.wait(lock, [&] { return !feeding_; });
  retired_.clear();
}

void SegmentFilePool::advance(uint64_t oldest_needed) {
  std::lock_guard lock(mu_);
  // The bound never moves back, even if calls arrive out of order.
  oldest_needed_ = std::max(oldest_needed_, oldest_needed);
}

// Claims a feed only when a full batch is ripe at the front of the queue and the oldest entry's
// directory has room. A true result obliges the caller to run feed; otherwise close and
// wait_for_feed would block forever.
bool SegmentFilePool::claim_feed() {
  std::lock_guard lock(mu_);
  if (feeding_ || closed_) return false;
  size_t ripe = 0;
  for (const Retired& r : retired_) {
    if (r.version > oldest_needed_ || ++ripe >= kFeedBatch) break;
  }
  if (ripe < kFeedBatch) return false;
  const auto first = pooled_.find(retired_.front().path.parent_path());
  if (first != pooled_.end() && !first->second.has_room_for(0)) return false;
  feeding_ = true;
  return true;
}

// Changes next_name_, so the caller must hold mu_. Number 7 gives "pool_000007.free"; numbers
// above six digits just make longer names.
fs::path SegmentFilePool::next_pool_path(const fs::path& dir) {
  return dir / fmt::format("{}{:06}{}", kPoolPrefix, next_name_++, kPoolSuffix);
}

size_t SegmentFilePool::feed(const ForgetSegments& forget) {
  std::vector<Retired> ripe;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      feeding_ = false;
      fed_.notify_all();
      return 0;
    }
    while (!retired_.empty() && retired_.front().version <= oldest_needed_) {
      ripe.push_back(std::move(retired_.front()));
      retired_.pop_front();
    }
  }
  std::vector<uint64_t> ids;
  ids.reserve(ripe.size());
  for (const Retired& r : ripe) ids.push_back(r.segment_id);
  // Called without mu_ held, and before the mappings are read, so the cache's own handles do not
  // make a file look busy.
  if (forget && !ids.empty()) forget(ids);

  // Read after the cache let its handles go: a mapping still listed is a
  // reader's, and its file waits until that reader is done.
  const std::optional<std::set<FileId>> mapped = ripe.empty() ? std::set<FileId>{} : mapped_files();
  std::vector<Retired> waiting;
  size_t pooled = 0;
  for (Retired& r : ripe) {
    struct stat st {};
    // Gone (collected), or another file under the name: not ours to take.
    if (::lstat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != r.device ||
        static_cast<uint64_t>(st.st_ino) != r.inode)
      continue;
    // Without a readable list no file can be shown to be unmapped, so all of them wait.
    if (!mapped || mapped->contains(FileId{st.st_dev, st.st_ino})) {
      waiting.push_back(std::move(r));
      continue;
    }
    const fs::path dir = r.path.parent_path();
    fs::path target;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      const auto size = static_cast<uint64_t>(st.st_size);
      if (size > kMaxBytesPerDirectory) continue;  // left to the garbage collection
      if (!pooled_[dir].has_room_for(size)) {
        waiting.push_back(std::move(r));
        continue;
      }
      target = next_pool_path(dir);
    }
    if (::rename(r.path.c_str(), target.c_str()) != 0) continue;
    // The file enters the pool only after its rename, so open_for_writing is not handed a name
    // that does not exist yet.
    std::lock_guard lock(mu_);
    Directory& d = pooled_[dir];
    d.files.emplace(static_cast<uint64_t>(st.st_size), std::move(target));
    d.bytes += static_cast<uint64_t>(st.st_size);
    ++pooled;
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // Going backwards with push_front keeps the order: waiting files a, b end up as a, b ahead
      // of the rest.
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) retired_.push_front(std::move(*it));
    }
    feeding_ = false;
  }
  fed_.notify_all();
  return pooled;
}

GraphStatus SegmentFilePool::adopt(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return common::fail(GraphError::io_errno(ec.value(), "list " + dir.string()));
    }
    std::vector<std::pair<uint64_t, fs::path>> found;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (const auto n = pool_file_number(name)) found.emplace_back(*n, it->path());
    }
    // A failed increment also ends the loop, so the error code is what tells a broken listing from
    // a finished one.
    if (ec) return common::fail(GraphError::io_errno(ec.value(), "list " + dir.string()));
    // Sorted by number, so the lowest-numbered files get the room first, whatever order the
    // directory lists them in.
    std::sort(found.begin(), found.end());
    std::lock_guard lock(mu_);
    Directory& pool = pooled_[dir];
    for (auto& [n, path] : found) {
      // Done before the file is checked, so that a name in use is not handed out again whatever it
      // belongs to. Finding number 41 makes the next name at least 42.
      next_name_ = std::max(next_name_, n + 1);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<uint64_t>(st.st_size);
      if (pool.has_room_for(size)) {
        pool.files.emplace(size, std::move(path));
        pool.bytes += size;
      } else {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    }
  }
  return {};
}

size_t SegmentFilePool::pooled_count() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [dir, d] : pooled_) n += d.files.size();
  return n;
}

size_t SegmentFilePool::retired_count() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

}  // namespace quor::storage
