#include "storage_v2/manifest/manifest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/read_file.h"
#include "sched/background_work.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_store.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the failure of close itself.
  int close_now() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

GraphError io_error(std::string_view step, const fs::path& path) {
  return GraphError::io_errno(errno, fmt::format("{} {}", step, path.string()));
}

GraphStatus write_all(int fd, std::string_view bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(io_error("write", path));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

GraphStatus fsync_opened(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return common::fail(io_error("open", path));
  FdGuard guard(fd);
  if (::fsync(fd) != 0) return common::fail(io_error("fsync", path));
  return {};
}

}  // namespace

std::string version_file_stem(uint64_t version) { return fmt::format("{:06}", version); }

fs::path temp_sibling(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

namespace {

// The temporary left by the previous exchange, opened for writing at its
// start, when it is a regular file of this user with no other link; -1
// otherwise (it is then replaced by a new file). Never follows a symbolic
// link, and does not block on a FIFO planted under the name. The caller
// overwrites it in place and then cuts it to the new length, so that a file
// of about the same size keeps its blocks: freeing and allocating them again
// costs bitmap writes on every sync (and a discard where the file system
// issues them).
int reuse_temporary(const fs::path& tmp) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

GraphResult<StagedFile> stage_file(const fs::path& target, std::string_view bytes, bool skip_sync, ReplaceBy how) {
  StagedFile staged{target, temp_sibling(target), how};
  const fs::path& tmp = staged.temporary;
  // A temporary already there (left by the previous exchange, by a write
  // that failed, or recycled by pruning) is written over in place.
  int fd = reuse_temporary(tmp);
  const bool reused = fd >= 0;
  if (fd < 0) {
    // A stale temporary, or anything planted under its name, is removed
    // rather than opened: unlink never follows a symbolic link.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return common::fail(io_error("remove stale", tmp));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return common::fail(io_error("create", tmp));
  }
  FdGuard guard(fd);
  TRY(write_all(fd, bytes, tmp));
  if (reused && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    return common::fail(io_error("truncate", tmp));
  if (!skip_sync && ::fsync(fd) != 0) return common::fail(io_error("fsync", tmp));
  if (guard.close_now() != 0) return common::fail(io_error("close", tmp));
  return staged;
}

GraphResult<InPlaceFile> InPlaceFile::open(const fs::path& target) {
  const fs::path tmp = temp_sibling(target);
  int fd = reuse_temporary(tmp);
  if (fd >= 0 && ::rename(tmp.c_str(), target.c_str()) != 0) {
    const GraphError error = io_error("rename", tmp);
    ::close(fd);
    return common::fail(error);
  }
  if (fd < 0) {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return common::fail(io_error("create", target));
  }
  return InPlaceFile(fd, target);
}

InPlaceFile::InPlaceFile(InPlaceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InPlaceFile::~InPlaceFile() {
  if (fd_ >= 0) ::close(fd_);
}

GraphStatus InPlaceFile::write(std::string_view bytes, bool skip_sync) {
  if (fd_ < 0) return common::fail(GraphError::io_errno(EBADF, "write " + path_.string()));
  FdGuard guard(std::exchange(fd_, -1));
  TRY(write_all(guard.get(), bytes, path_));
  if (::ftruncate(guard.get(), static_cast<off_t>(bytes.size())) != 0) return common::fail(io_error("truncate", path_));
  if (!skip_sync && ::fsync(guard.get()) != 0) return common::fail(io_error("fsync", path_));
  if (guard.close_now() != 0) return common::fail(io_error("close", path_));
  return {};
}

GraphStatus install_file(const StagedFile& staged) {
  if (staged.how == ReplaceBy::Exchange) {
    if (::renameat2(AT_FDCWD, staged.temporary.c_str(), AT_FDCWD, staged.target.c_str(), RENAME_EXCHANGE) == 0)
      return {};
    // A missing target (the first write) or a file system that cannot swap
    // names takes the plain rename; any other failure is the rename's own.
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
      return common::fail(io_error("rename", staged.temporary));
  }
  if (::rename(staged.temporary.c_str(), staged.target.c_str()) != 0) {
    return common::fail(io_error("rename", staged.temporary));
  }
  return {};
}

GraphStatus atomic_write_file(const fs::path& target, std::string_view bytes, bool skip_sync, ReplaceBy how) {
  TRY_ASSIGN(const StagedFile staged, stage_file(target, bytes, skip_sync, how));
  return install_file(staged);
}

GraphStatus fsync_file(const fs::path& path) { return fsync_opened(path, O_RDONLY); }

GraphStatus fsync_directory(const fs::path& path) { return fsync_opened(path, O_RDONLY | O_DIRECTORY); }

namespace {

// Threads for the jobs of run_concurrently, kept between calls: a commit runs
// a dozen such jobs (file and directory syncs), and starting a thread for
// each costs more than many of the jobs themselves. A background caller's
// jobs go to a pool of background threads, so that they run at its priority
// rather than at the request threads'.
sched::ThreadPool& io_threads(bool background) {
  static sched::ThreadPool* const pool = new sched::ThreadPool("quor-io", false);
  static sched::ThreadPool* const background_pool = new sched::ThreadPool("quor-bgio", true);
  return background ? *background_pool : *pool;
}

}  // namespace

GraphStatus run_concurrently(std::span<const std::function<GraphStatus()>> jobs) {
  if (jobs.empty()) return {};
  std::vector<GraphStatus> results(jobs.size());
  const auto run = [&](size_t i) {
    try {
      results[i] = jobs[i]();
    } catch (const std::exception& e) {
      results[i] = common::fail(GraphError::io_message(fmt::format("concurrent job failed: {}", e.what())));
    }
  };
  // Shared with the pool's threads, which may come to a job after this call
  // has returned: such a thread finds the job taken and touches nothing else.
  // Everything else a pool thread uses is read only once it has taken its
  // job, which this call then waits for.
  struct Claims {
    explicit Claims(size_t n) : taken(n) {}
    std::vector<std::atomic<bool>> taken;
    std::mutex mu;
    std::condition_variable finished;
    size_t finished_by_pool = 0;
  };
  const auto claims = std::make_shared<Claims>(jobs.size());
  sched::ThreadPool& pool = io_threads(sched::on_background_thread());
  for (size_t i = 1; i < jobs.size(); ++i) {
    std::function<void()> job = [claims, &run, i] {
      if (claims->taken[i].exchange(true)) return;
      run(i);
      {
        std::lock_guard lock(claims->mu);
        ++claims->finished_by_pool;
      }
      claims->finished.notify_one();
    };
    (void)pool.post(job);  // a job the pool cannot take is run below
  }
  run(0);
  size_t by_pool = 0;
  for (size_t i = jobs.size() - 1; i >= 1; --i) {
    if (claims->taken[i].exchange(true)) {
      ++by_pool;
    } else {
      run(i);
    }
  }
  {
    std::unique_lock lock(claims->mu);
    claims->finished.wait(lock, [&] { return claims->finished_by_pool == by_pool; });
  }
  for (GraphStatus& r : results) {
    if (!r.ok()) return r;
  }
  return {};
}

std::shared_ptr<StartedJob> StartedJob::start(std::function<GraphStatus()> job) {
  return start(std::move(job), false);
}

std::shared_ptr<StartedJob> StartedJob::start_or_run_on_wait(std::function<GraphStatus()> job) {
  return start(std::move(job), true);
}

std::shared_ptr<StartedJob> StartedJob::start(std::function<GraphStatus()> job, bool waiter_may_run) {
  auto started = std::make_shared<StartedJob>();
  started->job_ = std::move(job);
  started->waiter_may_run_ = waiter_may_run;
  std::function<void()> run = [started] { started->run_unless_begun(); };
  if (!io_threads(sched::on_background_thread()).post(run)) run();
  return started;
}

void StartedJob::run_unless_begun() {
  if (begun_.exchange(true)) return;
  GraphStatus status;
  try {
    status = job_();
  } catch (const std::exception& e) {
    status = common::fail(GraphError::io_message(fmt::format("started job failed: {}", e.what())));
  }
  // What the job holds goes with it, before anyone is told it has ended.
  job_ = nullptr;
  {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    done_ = true;
  }
  done_cv_.notify_all();
}

GraphStatus StartedJob::wait() {
  if (waiter_may_run_) run_unless_begun();
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return done_; });
  return status_;
}

GraphStatus fsync_all(const std::vector<fs::path>& files, const std::vector<fs::path>& directories) {
  std::vector<std::function<GraphStatus()>> jobs;
  jobs.reserve(files.size() + directories.size());
  for (const fs::path& f : files) jobs.emplace_back([&f] { return fsync_file(f); });
  for (const fs::path& d : directories) jobs.emplace_back([&d] { return fsync_directory(d); });
  return run_concurrently(jobs);
}

GraphStatus write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::fail(GraphError::io_errno(errno, "create " + path.string()));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::fail(GraphError::io_errno(err, "write " + path.string()));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return common::fail(GraphError::io_errno(errno, "close " + path.string()));
  return {};
}

GraphResult<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(io_error("open", path));
  FdGuard guard(fd);
  std::string out;
  // errno still holds the failed read's error.
  if (common::read_to_end(fd, out) != 0) return common::fail(io_error("read", path));
  return out;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ------------------------------------------------ paths and the writers --

fs::path ManifestStore::manifest_path(const fs::path& dir, uint64_t version) {
  return dir / kManifestsDir / (version_file_stem(version) + ".json");
}

fs::path ManifestStore::edit_path(const fs::path& dir, uint64_t version) {
  return dir / kManifestsDir / (version_file_stem(version) + ".edit.json");
}

GraphStatus ManifestStore::write_manifest(const fs::path& path, const Manifest& manifest, bool skip_sync) {
  return write_record_file(path, manifest, skip_sync);
}

GraphStatus ManifestStore::write_edit(const fs::path& path, const ManifestEdit& edit, bool skip_sync) {
  return write_record_file(path, edit, skip_sync);
}

GraphStatus ManifestStore::write_index(const fs::path& path, const ManifestIndex& index, bool skip_sync) {
  return write_record_file(path, index, skip_sync, ReplaceBy::Exchange);
}

GraphStatus ManifestStore::write_current(const fs::path& dir, uint64_t version, bool skip_sync) {
  TRY(write_record_file(dir / kCurrentFile, CurrentPointer{version}, skip_sync, ReplaceBy::Exchange));
  if (!skip_sync) TRY(fsync_directory(dir));
  return {};
}

GraphResult<Manifest> Manifest::read_from(const fs::path& dir, uint64_t version) {
  TRY_ASSIGN(Manifest m, read_record_file<Manifest>(ManifestStore::manifest_path(dir, version)));
  if (m.version != version) {
    return common::fail(GraphError::invalid_format(
        fmt::format("Manifest version mismatch: expected {}, got {}", version, m.version)));
  }
  return m;
}

}  // namespace quor::storage
