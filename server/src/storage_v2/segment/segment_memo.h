// NodeSegmentMemo: what the per-type counts learn about one node segment,
// kept with the segment for later calls.
//
// A segment never changes, so two facts about it hold for its whole life:
// its tally (how many of its ids it holds per node type) and, for any newer
// segment, which of its records that newer one shadows (holds the same id).
// The count scans compute each at most once per segment (or segment pair)
// and then answer from the memo; a newer segment that no longer exists drops
// out of the memo at the next sweep (when something is remembered once the
// memo has doubled since the last one), and so does one that the counts no
// longer meet beside this segment (keep_only): segments
// replaced by a merge stay open in the segment cache, and the memo of a
// long-lived segment would otherwise grow with every segment ever published
// after it.
//
// Thread-safety: the tally is made exactly once even when several threads
// ask at the same time (std::call_once); the shadow lists sit behind a mutex.
// Lists handed out are shared and never change.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::storage {

class NodeSegment;

// The records of one segment, by node type.
struct NodeTypeTally {
  // (string-table entry of a node type, number of records of that type that
  // are the first record of their id in the segment), ascending by entry.
  std::vector<std::pair<uint32_t, uint64_t>> per_type_entry;
  bool ids_sorted = false;     // the id column is in ascending order
  bool duplicate_ids = false;  // some id has more than one record
};

// Record numbers of a segment, ascending and distinct.
using RecordList = std::vector<uint64_t>;

// One top-level metadata member of every record of a segment, as the flat
// reader (common/flat_json.h) reads it: its kind per record and, for
// numbers and booleans, its value. Strings keep only their kind (their text
// stays in the record), and a record the flat reader cannot answer for is
// Unsure: such records are read from their text as before.
struct MetadataColumn {
  enum class Kind : uint8_t { Absent, Null, Bool, Int, Float, String, Unsure };
  std::vector<Kind> kinds;
  // Int: the integer; Float: the double's bits; Bool: 0 or 1.
  std::vector<uint64_t> values;

  Kind kind_at(uint64_t i) const { return kinds[i]; }
  int64_t integer_at(uint64_t i) const { return static_cast<int64_t>(values[i]); }
  double floating_at(uint64_t i) const;
  uint64_t memory_bytes() const { return kinds.capacity() + 8 * values.capacity(); }
};

// The records of one node segment by their file; record numbers ascending.
// A query for the nodes of one file otherwise reads every record's file of
// every segment that may hold it: a whole-store pass per file asked for.
struct NodeFileRecords {
  std::unordered_map<std::string, RecordList> by_file;
};

class NodeSegmentMemo {
 public:
  NodeSegmentMemo() = default;
  NodeSegmentMemo(const NodeSegmentMemo&) = delete;
  NodeSegmentMemo& operator=(const NodeSegmentMemo&) = delete;

  // The tally, made by make() on the first call only; concurrent first
  // callers wait for that one.
  template <class Make>
  const NodeTypeTally& tally(Make&& make) const {
    std::call_once(tally_once_, [&] { tally_ = make(); });
    return tally_;
  }

  // The column of the metadata member `key` of segment (the segment this
  // memo belongs to), made on the first call for the key; null for segments
  // of fewer than kMinColumnRecords records (their texts are read directly)
  // and once kMaxColumns keys have columns. A column costs 9 bytes per record
  // and lives as long as the segment.
  // The column stays valid as long as the memo. Finding a column made
  // before takes no lock.
  const MetadataColumn* metadata_column(const NodeSegment& segment, std::string_view key) const;
  static constexpr uint64_t kMinColumnRecords = 4096;
  static constexpr size_t kMaxColumns = 8;

  // Whether some string of segment (the segment this memo belongs to)
  // contains `"__exported"`, the member an exported node's metadata carries;
  // made once. False tells a reader that no record's metadata needs that
  // member's handling.
  bool mentions_exported(const NodeSegment& segment) const;

  // The records of this segment (each the first of its id here) whose id the
  // segment newer also holds, when remembered; null otherwise.
  std::shared_ptr<const RecordList> shadowed_by(const NodeSegment* newer) const;

  // Remembers the list for newer (replacing an older entry for it); when the
  // memo has doubled since its last sweep, first drops the entries of newer
  // segments that have gone away.
  void remember(const std::shared_ptr<const NodeSegment>& newer, std::shared_ptr<const RecordList> records) const;

  // The records by file, made by make() on the first call only; concurrent
  // first callers wait for that one.
  template <class Make>
  const NodeFileRecords& file_records(Make&& make) const {
    std::call_once(file_records_once_, [&] { file_records_ = make(); });
    return file_records_;
  }

  // How many newer segments have a remembered list (for tests).
  size_t remembered_count() const;
  // How many lists are remembered, of segments that exist or not.
  size_t entry_count() const;

  // Forgets the lists of every newer segment but those listed.
  void keep_only(std::span<const std::shared_ptr<const NodeSegment>> newer) const;

 private:
  struct Entry {
    // Tells whether the key still names the segment the list was made for: a
    // live weak reference means the object at that address is that segment.
    std::weak_ptr<const NodeSegment> newer;
    std::shared_ptr<const RecordList> records;
  };

  struct KeyedColumn {
    std::string key;
    MetadataColumn column;
  };
  // Slots filled in order under columns_mu_ and never emptied; a slot is
  // published by its pointer (release) after its column is complete.
  mutable std::mutex columns_mu_;
  mutable std::array<std::atomic<const KeyedColumn*>, kMaxColumns> column_slots_{};
  mutable std::vector<std::unique_ptr<const KeyedColumn>> columns_;
  mutable std::once_flag exported_once_;
  mutable bool mentions_exported_ = true;
  mutable std::once_flag tally_once_;
  mutable NodeTypeTally tally_;
  mutable std::once_flag file_records_once_;
  mutable NodeFileRecords file_records_;
  mutable std::mutex mu_;
  mutable std::unordered_map<const NodeSegment*, Entry> shadows_;
  // The size of shadows_ after its last sweep for expired entries (at least 1).
  mutable size_t swept_size_ = 1;
};

// The records of one edge segment whose metadata names a file context (the
// string member "__file_context"), by that file; record numbers ascending.
// Replacing an enrichment file removes the edges filed under it, and finding
// them by reading every record's metadata cost a scan of the whole store
// (about half a second per file named at a million edges).
struct FileContextRecords {
  std::unordered_map<std::string, RecordList> by_file;
};

// What readers learn about one edge segment, kept with it (a segment never
// changes). Thread-safety: each part is made exactly once even when several
// threads ask at the same time.
class EdgeSegmentMemo {
 public:
  EdgeSegmentMemo() = default;
  EdgeSegmentMemo(const EdgeSegmentMemo&) = delete;
  EdgeSegmentMemo& operator=(const EdgeSegmentMemo&) = delete;

  // The file-context records, made by make() on the first call only.
  template <class Make>
  const FileContextRecords& file_contexts(Make&& make) const {
    std::call_once(file_contexts_once_, [&] { file_contexts_ = make(); });
    return file_contexts_;
  }

 private:
  mutable std::once_flag file_contexts_once_;
  mutable FileContextRecords file_contexts_;
};

}  // namespace quor::storage
