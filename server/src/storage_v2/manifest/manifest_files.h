// State files of the manifest store: paths, the atomic replace-by-rename
// write, whole-file reads, and fsync helpers.
//
// Every state file is written to a temporary sibling (the target with its last
// extension replaced by "tmp"), synced unless skip_sync, and renamed over the
// target, so readers see the old or the new file whole. The temporary is
// created exclusively and without following symbolic links; a stale one left
// by an interrupted write is removed first. Functions are stateless and take
// no lock; callers serialise writes of one file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/manifest/state_json.h"

namespace quor::storage {

// Names inside a database directory.
inline constexpr std::string_view kManifestsDir = "manifests";
inline constexpr std::string_view kSegmentsDir = "segments";
inline constexpr std::string_view kGcDir = "gc";
inline constexpr std::string_view kCurrentFile = "current.json";
inline constexpr std::string_view kIndexFile = "manifest_index.json";

// "000042" for 42; versions of more than six digits are written in full.
std::string version_file_stem(uint64_t version);

// The target with its last extension replaced by "tmp"
// (manifests/000043.edit.json -> manifests/000043.edit.tmp).
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// ReplaceBy::Exchange is for the state files that every commit rewrites
// ("current.json", "manifest_index.json"): install_file swaps the temporary
// and the target in one step (renameat2 RENAME_EXCHANGE; a plain rename when
// the target is missing or the file system cannot swap), so the previous
// file stays behind as the temporary, complete and never read, and the next
// write overwrites it in place (then cuts it to the new length) when it is a
// regular file of ours with no other link. No file is created or freed per
// commit then, and a file of about the same size keeps its blocks: on a file
// system that skips recently freed inodes when it allocates one, the creates
// of a busy store otherwise slow down with every file it has replaced.
enum class ReplaceBy { Rename, Exchange };

// Writes bytes to target through its temporary sibling: a temporary already
// there that is a regular file of this user with no other link is written
// over in place and cut to length; anything else under its name is removed
// and the temporary created (O_EXCL, O_NOFOLLOW, mode 0666 before the umask).
// Then fsync unless skip_sync, and rename over target. Every failure is an Io
// error naming the step and the path; on failure the target is untouched.
GraphStatus atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                              bool skip_sync, ReplaceBy how = ReplaceBy::Rename);

// The two halves of atomic_write_file, for writers that make several files
// durable at once and then rename them in a fixed order: stage_file does
// everything up to the rename (same steps and errors), install_file renames
// the temporary over the target (Io "rename {tmp}"). A staged file that is
// never installed stays as a stale temporary, which the next write reuses.
struct StagedFile {
  std::filesystem::path target;
  std::filesystem::path temporary;
  ReplaceBy how = ReplaceBy::Rename;
};
GraphResult<StagedFile> stage_file(const std::filesystem::path& target, std::string_view bytes, bool skip_sync,
                                   ReplaceBy how = ReplaceBy::Rename);
GraphStatus install_file(const StagedFile& staged);

// A file written under its own name rather than through a rename, for a file
// that nothing reads until a later step names it (a version's edit file,
// which only "current.json" makes part of the store): its directory entry
// then exists from open() on, so the sync of the directory can run beside
// the write and the sync of the bytes instead of after a rename. open()
// renames the target's temporary sibling onto it when that is a regular file
// of this user with no other link (no inode is allocated then) and creates
// it exclusively (O_EXCL, O_NOFOLLOW) otherwise; the target must not exist.
// write() writes the bytes from the start, cuts the file to their length,
// syncs it unless skip_sync and closes it. Io errors name the step and path.
class InPlaceFile {
 public:
  static GraphResult<InPlaceFile> open(const std::filesystem::path& target);
  InPlaceFile(InPlaceFile&& other) noexcept;
  InPlaceFile& operator=(InPlaceFile&&) = delete;
  InPlaceFile(const InPlaceFile&) = delete;
  ~InPlaceFile();
  GraphStatus write(std::string_view bytes, bool skip_sync);

 private:
  InPlaceFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// fsync of one file (opened read-only) or of a directory. Io on failure.
// Used for state files, shard directories and freshly written segment files.
GraphStatus fsync_file(const std::filesystem::path& path);
GraphStatus fsync_directory(const std::filesystem::path& path);

// Runs every job at once and waits for all of them: for waits that the
// system can overlap, such as the fsyncs of several files. The calling
// thread runs the first job, then every job that no other thread has begun
// yet, from the last one down; each other job is handed to a thread of a
// process-wide pool that keeps its threads for later calls (it starts one
// only when none is idle, up to a bound), which runs it unless the calling
// thread has taken it first. So jobs that wait on the disk run side by side,
// while jobs that end sooner than a sleeping thread wakes (on a virtual
// machine that can take longer than a sync that the disk answers at once)
// are not kept waiting for one. Returns the failure of the first failing job
// in job order, or success.
GraphStatus run_concurrently(std::span<const std::function<GraphStatus()>> jobs);

// A job started on a thread of the same pool as run_concurrently's (or run
// at once on the calling thread when the pool has none to spare), for work
// whose wait the caller overlaps with its own: wait() blocks until the job
// has ended and returns its status, on any thread and as often as asked. The
// job holds what it needs; the handle may go away before it ends.
class StartedJob {
 public:
  static std::shared_ptr<StartedJob> start(std::function<GraphStatus()> job);
  // The same, except that a wait() before any thread has begun the job runs
  // it on the waiting thread rather than waiting for the pool's thread to
  // wake: for jobs whose waiter needs them done and may run them itself.
  static std::shared_ptr<StartedJob> start_or_run_on_wait(std::function<GraphStatus()> job);
  GraphStatus wait();

 private:
  static std::shared_ptr<StartedJob> start(std::function<GraphStatus()> job, bool waiter_may_run);
  // Runs the job unless a thread has begun it already.
  void run_unless_begun();

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::function<GraphStatus()> job_;
  bool waiter_may_run_ = false;
  std::atomic<bool> begun_ = false;
  bool done_ = false;
  GraphStatus status_;
};

// fsync of every file and every directory, all at once (run_concurrently).
GraphStatus fsync_all(const std::vector<std::filesystem::path>& files,
                      const std::vector<std::filesystem::path>& directories);

// Writes bytes to path in place (create or truncate, mode 0666 before the
// umask), without a temporary or a sync: for files that nothing names until
// a later commit does (segment images, the configuration of a new database).
// Io naming the step and the path.
GraphStatus write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; Io when it cannot be opened or read.
GraphResult<std::string> read_whole_file(const std::filesystem::path& path);

// Parses exactly one record of type T (a type with a static deserialize over
// a JsonReader) from the file at path; only whitespace may follow it.
template <class T>
GraphResult<T> read_record_file(const std::filesystem::path& path) {
  TRY_ASSIGN(const std::string text, read_whole_file(path));
  state_json::JsonReader reader(text);
  TRY_ASSIGN(T record, T::deserialize(reader));
  TRY(reader.finish());
  return record;
}

// Serialises a record (anything with serialize(JsonWriter&)) and writes it
// atomically to target.
template <class T>
GraphStatus write_record_file(const std::filesystem::path& target, const T& record, bool skip_sync,
                              ReplaceBy how = ReplaceBy::Rename) {
  state_json::JsonWriter writer;
  record.serialize(writer);
  return atomic_write_file(target, writer.text(), skip_sync, how);
}

// The serialised text of a record.
template <class T>
std::string record_text(const T& record) {
  state_json::JsonWriter writer;
  record.serialize(writer);
  return std::string(writer.text());
}

// The same up to the rename (stage_file).
template <class T>
GraphResult<StagedFile> stage_record_file(const std::filesystem::path& target, const T& record, bool skip_sync,
                                          ReplaceBy how = ReplaceBy::Rename) {
  state_json::JsonWriter writer;
  record.serialize(writer);
  return stage_file(target, writer.text(), skip_sync, how);
}

// Parses a decimal number that fits 64 bits: digits only after an optional
// leading plus sign, leading zeros allowed. Nothing for anything else.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace quor::storage
