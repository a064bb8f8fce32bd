// Rebuilding versions from a checkpoint manifest and the edit files above it.
#include <fmt/format.h>

#include <system_error>

#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_store.h"

namespace quor::storage {

namespace fs = std::filesystem;

// With a root even the current version is rebuilt from its files; without one, only the manifest
// held in memory can be returned.
GraphResult<Manifest> ManifestStore::load_manifest(uint64_t version) const {
  if (root) return materialize_version(*root, version);
  if (version == manifest.version) return manifest;
  return common::fail(GraphError::invalid_format(fmt::format("Ephemeral database has no version {}", version)));
}

// Directory order is unspecified, so the whole listing is scanned for the largest match: with full
// manifests 10, 20 and 30, version 25 gives 20.
GraphResult<uint64_t> ManifestStore::find_checkpoint(const fs::path& root, uint64_t version) {
  const fs::path dir = root / kManifestsDir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "list " + dir.string()));
  std::optional<uint64_t> best;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot + 1) != "json") continue;
    // For "000042.edit.json" the stem is "000042.edit", which is no decimal number, so edit files
    // drop out here.
    const std::optional<uint64_t> v = parse_decimal_u64(std::string_view(name).substr(0, dot));
    if (v && *v <= version && (!best || *v > *best)) best = v;
  }
  // A failed increment also ends the loop, so without this check a partial listing would pass for
  // a complete one.
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "list " + dir.string()));
  if (!best) {
    return common::fail(
        GraphError::invalid_format(fmt::format("no checkpoint manifest at or below version {}", version)));
  }
  return *best;
}

GraphResult<Manifest> ManifestStore::materialize_version(const fs::path& root, uint64_t version) {
  TRY_ASSIGN(const uint64_t checkpoint, find_checkpoint(root, version));
  TRY_ASSIGN(Manifest m, Manifest::read_from(root, checkpoint));
  // From checkpoint 20, version 23 applies edits 21, 22 and 23 in that order; a missing one fails
  // the whole rebuild.
  for (uint64_t w = checkpoint + 1; w <= version; ++w) {
    TRY_ASSIGN(const ManifestEdit edit, read_record_file<ManifestEdit>(edit_path(root, w)));
    // Checked before applying, because an edit is a difference against its parent and means
    // nothing on top of another version.
    if (edit.parent_version != m.version) {
      return common::fail(GraphError::invalid_format(fmt::format(
          "manifest edit chain broken at v{}: parent {} != current v{}", w, edit.parent_version, m.version)));
    }
    m.apply_edit(edit);
  }
  // When the checkpoint is the requested version the loop does not run, and this compares the
  // version inside the file with the one in its name.
  if (m.version != version) {
    return common::fail(GraphError::invalid_format(
        fmt::format("manifest replay reached v{} but current pointer is v{}", m.version, version)));
  }
  return m;
}

}  // namespace quor::storage
