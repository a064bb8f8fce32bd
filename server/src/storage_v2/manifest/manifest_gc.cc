// Pruning of old versions, collection of unreferenced segment files into
// "gc", purging of "gc", and seeding of the segment-id counter.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_store.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

GraphError fs_error(const std::error_code& ec, std::string_view step, const fs::path& path) {
  return GraphError::io_errno(ec.value(), fmt::format("{} {}", step, path.string()));
}

struct DirEntry {
  fs::path path;
  std::string name;
  bool is_directory = false;  // as the entry itself says: links are not followed
};

// The entries of a directory with their own file type.
GraphResult<std::vector<DirEntry>> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::fail(fs_error(ec, "list", dir));
  std::vector<DirEntry> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return common::fail(fs_error(ec, "stat", it->path()));
    out.push_back(DirEntry{it->path(), it->path().filename().string(), fs::is_directory(st)});
  }
  if (ec) return common::fail(fs_error(ec, "list", dir));
  return out;
}

bool has_seg_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == "seg";
}

// The versions that have a full manifest file; empty when the directory
// cannot be listed.
std::set<uint64_t> full_manifest_versions(const fs::path& root) {
  std::set<uint64_t> out;
  auto entries = list_directory(root / kManifestsDir);
  if (!entries.ok()) return out;
  for (const DirEntry& e : *entries) {
    const size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || e.name.substr(dot + 1) != "json") continue;
    if (auto v = parse_decimal_u64(std::string_view(e.name).substr(0, dot))) out.insert(*v);
  }
  return out;
}

// The version of an edit file name ("000042.edit.json" -> 42).
std::optional<uint64_t> edit_file_version(std::string_view name) {
  constexpr std::string_view kSuffix = ".edit.json";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  return parse_decimal_u64(name.substr(0, name.size() - kSuffix.size()));
}

// The largest segment id named by a file in dir or one level below it.
GraphResult<uint64_t> max_segment_file_id(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return uint64_t{0};
  TRY_ASSIGN(const std::vector<DirEntry> entries, list_directory(dir));
  uint64_t max = 0;
  for (const DirEntry& e : entries) {
    if (e.is_directory) {
      TRY_ASSIGN(const std::vector<DirEntry> inner, list_directory(e.path));
      for (const DirEntry& f : inner) max = std::max(max, parse_segment_file_name(f.name).value_or(0));
    } else {
      max = std::max(max, parse_segment_file_name(e.name).value_or(0));
    }
  }
  return max;
}

// The version of a temporary version file ("000042.edit.tmp" or
// "000042.tmp" -> 42).
std::optional<uint64_t> temporary_file_version(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.ends_with(".edit")) stem.remove_suffix(5);
  if (stem.empty()) return std::nullopt;
  return parse_decimal_u64(stem);
}

// Pruning retires old version files by renaming them onto the temporaries of
// the versions to come, which their writes then reuse, rather than deleting
// them. Each commit writes one version file, so deleting as many makes a file
// system that allocates inodes by scanning past the recently freed ones (ext4
// without a journal) scan further at every file a commit creates, segment
// files included, with the processor held. A temporary is a file the version
// writes pass over until they truncate and reuse it, so what is renamed keeps
// no meaning; files past the kept number of temporaries are deleted.
class VersionFileRecycler {
 public:
  // next: the temporary path of version w (its full manifest's or its
  // edit's, as that version will be written).
  VersionFileRecycler(uint64_t current_version, std::function<fs::path(uint64_t)> next)
      : next_version_(current_version + 1), last_version_(current_version + kKeptTemporaries), next_(std::move(next)) {}

  // Renames file onto the next version's temporary that does not exist yet,
  // or deletes it when every one up to the kept number exists. A file that is
  // already gone is nothing to retire: an index can list a version twice (a
  // commit killed after its index was written is written again after the
  // reopen) or name a file that an earlier pruning cut short had retired.
  void retire(const fs::path& file, std::error_code& ec) {
    ec.clear();
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
      ec.clear();
      return;
    }
    if (ec) return;
    for (; next_version_ <= last_version_; ++next_version_) {
      const fs::path target = next_(next_version_);
      std::error_code unknown;
      if (fs::symlink_status(target, unknown).type() != fs::file_type::not_found) continue;
      ++next_version_;
      fs::rename(file, target, ec);
      return;
    }
    fs::remove(file, ec);
  }

 private:
  static constexpr uint64_t kKeptTemporaries = 2 * ManifestStore::kCheckpointInterval;
  uint64_t next_version_;
  uint64_t last_version_;
  std::function<fs::path(uint64_t)> next_;
};

}  // namespace

std::optional<uint64_t> parse_segment_file_name(std::string_view name) {
  const size_t first = name.find('_');
  if (first == std::string_view::npos || name.substr(0, first) != "seg") return std::nullopt;
  const size_t second = name.find('_', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return parse_decimal_u64(name.substr(first + 1, second - first - 1));
}

GraphResult<uint64_t> seed_next_segment_id(const fs::path& root, const Manifest& manifest,
                                           const ManifestIndex& index) {
  uint64_t max = manifest.max_segment_id();
  if (!index.referenced_segments.empty()) max = std::max(max, *index.referenced_segments.rbegin());
  TRY_ASSIGN(const uint64_t on_disk, max_segment_file_id(root / kSegmentsDir));
  TRY_ASSIGN(const uint64_t collected, max_segment_file_id(root / kGcDir));
  max = std::max({max, on_disk, collected});
  return max + 1;
}

std::set<uint64_t> ManifestStore::retained_segment_ids(uint64_t from) const {
  std::set<uint64_t> ids;
  manifest.collect_segment_ids(ids);
  if (!root) return ids;
  from = std::max<uint64_t>(from, 1);
  // Every version from remembered_from_ on lists the current segments and
  // those that departed since it: only older versions are read.
  uint64_t read_until = manifest.version;
  if (remembered_from_ != 0) {
    const auto first = std::partition_point(departed_.begin(), departed_.end(),
                                            [from](const Departed& d) { return d.last_version < from; });
    for (auto it = first; it != departed_.end(); ++it) ids.insert(it->segment_id);
    read_until = std::min(read_until, remembered_from_);
  }
  if (from >= read_until) return ids;
  const std::set<uint64_t> fulls = full_manifest_versions(*root);
  std::optional<Manifest> m;
  // Walk forward applying edits so that each retained version costs one file
  // read; fall back to a full rebuild after a version that could not be read.
  for (uint64_t w = from; w < read_until; ++w) {
    GraphResult<Manifest> loaded = [&]() -> GraphResult<Manifest> {
      if (fulls.contains(w)) return Manifest::read_from(*root, w);
      if (!m || m->version + 1 != w) return materialize_version(*root, w);
      TRY_ASSIGN(const ManifestEdit edit, read_record_file<ManifestEdit>(edit_path(*root, w)));
      if (edit.parent_version != m->version)
        return common::fail(GraphError::invalid_format("manifest edit chain broken"));
      Manifest next = *m;
      next.apply_edit(edit);
      return next;
    }();
    if (!loaded.ok()) {
      m.reset();
      continue;
    }
    m = std::move(loaded).value();
    m->collect_segment_ids(ids);
  }
  return ids;
}

GraphStatus ManifestStore::prune_versions(size_t keep) {
  if (!root) return {};
  keep = std::max<size_t>(keep, 1);
  const size_t n = manifest_index.snapshots.size();
  if (n <= keep) return {};
  const std::optional<uint64_t> pinned = oldest_pinned_version();
  std::optional<uint64_t> boundary;
  if (pinned) {
    const uint64_t p = *pinned;
    const uint64_t rounded = checkpoint_interval == 0 ? p : p - (p % checkpoint_interval);
    boundary = (p <= 1 || rounded == 0) ? 1 : rounded;
  }
  std::vector<uint64_t> candidates;
  for (size_t i = 0; i + keep < n; ++i) {
    const uint64_t v = manifest_index.snapshots[i].version;
    if (!boundary || v < *boundary) candidates.push_back(v);
  }
  if (candidates.empty()) return {};

  // The pruned index is built aside and adopted only once it is on disk.
  ManifestIndex pruned = manifest_index;
  for (const uint64_t v : candidates) {
    std::erase_if(pruned.snapshots, [v](const SnapshotInfo& s) { return s.version == v; });
    for (auto it = pruned.tag_index.begin(); it != pruned.tag_index.end();) {
      std::erase_if(it->second, [v](const auto& entry) { return entry.second == v; });
      it = it->second.empty() ? pruned.tag_index.erase(it) : std::next(it);
    }
  }
  const uint64_t oldest_kept = pruned.snapshots.empty() ? manifest.version : pruned.snapshots.front().version;
  // Every version from the oldest kept one up to the current one stays
  // loadable, edit versions included, so all of their segments stay
  // referenced (the set also seeds the segment-id counter at open).
  pruned.referenced_segments = retained_segment_ids(oldest_kept);
  // Nothing asks for a version below the oldest kept one or the oldest
  // pinned one again (pins are taken at the current version).
  forget_departures_below(pinned ? std::min(oldest_kept, *pinned) : oldest_kept);

  // The index goes to disk before any file is removed: a crash in between
  // must not leave an index that lists versions whose files are gone. Files
  // that a crash leaves behind lie below the oldest kept version and are
  // removed by the next pruning.
  TRY(write_index(*root / kIndexFile, pruned, skip_sync));
  manifest_index = std::move(pruned);
  VersionFileRecycler recycler(manifest.version, [this](uint64_t w) {
    return temp_sibling(is_checkpoint(w) ? manifest_path(*root, w) : edit_path(*root, w));
  });
  for (const uint64_t v : candidates) {
    const fs::path file = manifest_path(*root, v);
    std::error_code ec;
    recycler.retire(file, ec);
    if (ec) return common::fail(fs_error(ec, "remove", file));
  }
  if (auto entries = list_directory(*root / kManifestsDir); entries.ok()) {
    for (const DirEntry& e : *entries) {
      if (e.is_directory) continue;
      std::optional<uint64_t> v = edit_file_version(e.name);
      if (!v && e.name.ends_with(".json")) v = parse_decimal_u64(std::string_view(e.name).substr(0, e.name.size() - 5));
      // A temporary of a version already written (as the other kind of
      // file, or by a write that failed) is recycled as well.
      if (!v) {
        const std::optional<uint64_t> t = temporary_file_version(e.name);
        if (t && *t <= manifest.version) v = 0;
      }
      if (!v || *v >= oldest_kept) continue;
      std::error_code ec;
      recycler.retire(e.path, ec);
    }
  }
  return {};
}

void ManifestStore::remove_temporaries() const {
  if (!root) return;
  auto entries = list_directory(*root / kManifestsDir);
  if (!entries.ok()) return;
  for (const DirEntry& e : *entries) {
    if (e.is_directory || !temporary_file_version(e.name)) continue;
    std::error_code ec;
    fs::remove(e.path, ec);
  }
}

GraphResult<std::vector<fs::path>> ManifestStore::collect_garbage() {
  std::vector<fs::path> moved;
  if (!root) return moved;
  const fs::path gc = *root / kGcDir;
  std::error_code ec;
  fs::create_directories(gc, ec);
  if (ec) return common::fail(fs_error(ec, "create directory", gc));

  // Live: what the index references, the current version, every version
  // still retained (edit versions included) and every pinned version.
  std::set<uint64_t> live = manifest_index.referenced_segments;
  uint64_t from = manifest_index.snapshots.empty() ? manifest.version : manifest_index.snapshots.front().version;
  if (const auto pinned = oldest_pinned_version()) from = std::min(from, *pinned);
  live.merge(retained_segment_ids(from));

  auto collect = [&](const DirEntry& file, const fs::path& target_dir) -> GraphStatus {
    if (file.is_directory || !has_seg_extension(file.name)) return {};
    const std::optional<uint64_t> id = parse_segment_file_name(file.name);
    if (!id || live.contains(*id)) return {};
    std::error_code err;
    fs::create_directories(target_dir, err);
    if (err) return common::fail(fs_error(err, "create directory", target_dir));
    const fs::path target = target_dir / file.name;
    fs::rename(file.path, target, err);
    if (err) return common::fail(fs_error(err, "rename", file.path));
    moved.push_back(target);
    return {};
  };

  TRY_ASSIGN(const std::vector<DirEntry> entries, list_directory(*root / kSegmentsDir));
  for (const DirEntry& e : entries) {
    if (e.is_directory) {
      TRY_ASSIGN(const std::vector<DirEntry> inner, list_directory(e.path));
      for (const DirEntry& f : inner) TRY(collect(f, gc / e.name));
    } else {
      TRY(collect(e, gc));
    }
  }
  return moved;
}

GraphStatus ManifestStore::purge_gc() {
  if (!root) return {};
  return purge_gc_at(*root);
}

GraphStatus ManifestStore::purge_gc_at(const fs::path& root) {
  const fs::path gc = root / kGcDir;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(gc, ec))) return {};
  auto remove_seg = [](const DirEntry& e) -> GraphStatus {
    if (e.is_directory || !has_seg_extension(e.name)) return {};
    std::error_code err;
    fs::remove(e.path, err);
    if (err) return common::fail(fs_error(err, "remove", e.path));
    return {};
  };
  TRY_ASSIGN(const std::vector<DirEntry> entries, list_directory(gc));
  for (const DirEntry& e : entries) {
    if (e.is_directory) {
      TRY_ASSIGN(const std::vector<DirEntry> inner, list_directory(e.path));
      for (const DirEntry& f : inner) TRY(remove_seg(f));
    } else {
      TRY(remove_seg(e));
    }
  }
  return {};
}

}  // namespace quor::storage
