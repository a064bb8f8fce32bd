/*
 * Turns manifests, the lists of segments that make up one stored version, and the edits between
 * versions into JSON and back, and derives new manifests from old ones. A manifest changes in two
 * ways: next_version builds a successor from complete segment lists and computes its totals, while
 * apply_edit replays a recorded ManifestEdit onto a manifest in place. Segment lists sit behind
 * shared pointers to const vectors, so versions can share an unchanged list, and a change always
 * builds a new vector. Every record follows one pattern: serialize leaves out most empty optional
 * fields, and deserialize maps each key to its position in a name list and switches on that
 * position.
 */
#include "storage_v2/manifest/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace quor::storage {

using state_json::JsonReader;
using state_json::JsonWriter;

namespace {

// Calls element(r) once per element of the array that comes next.
template <class F>
GraphStatus read_array(JsonReader& r, F&& element) {
  TRY(r.begin_array("a sequence"));
  while (true) {
    // The end of the array is the only successful way out; a failure in the reader or in element
    // ends the loop at once and is passed on.
    TRY_ASSIGN(const bool more, r.next_element());
    if (!more) return {};
    TRY(element(r));
  }
}

// ---- writers

void write_descriptor_list(JsonWriter& w, const std::vector<SegmentDescriptor>& list) {
  w.begin_array();
  for (const SegmentDescriptor& d : list) d.serialize(w);
  w.end_array();
}

// The set is ordered, so equal sets are written as the same sequence of names.
void write_string_set(JsonWriter& w, const NameSet::Set& set) {
  w.begin_array();
  for (const std::string& s : set) w.string(s);
  w.end_array();
}

// Serves both 64-bit segment ids and 128-bit node ids; read_u64_list and read_u128_list are the
// matching readers.
template <class Int>
void write_uint_list(JsonWriter& w, const std::vector<Int>& list) {
  w.begin_array();
  for (const Int v : list) w.uint(v);
  w.end_array();
}

// Each key becomes a three-element array without field names, for example [1, 2, "calls"] for src
// 1, dst 2. Position alone carries the meaning, so the order here has to match the cases in
// read_edge_key.
void write_edge_keys(JsonWriter& w, const std::vector<EdgeKey>& keys) {
  w.begin_array();
  for (const EdgeKey& k : keys) {
    w.begin_array();
    w.uint(k.src);
    w.uint(k.dst);
    w.string(k.edge_type);
    w.end_array();
  }
  w.end_array();
}

// ---- readers

GraphResult<std::vector<SegmentDescriptor>> read_descriptor_list(JsonReader& r) {
  // Descriptors keep the order of the array. Ids are not compared here; the check for duplicates
  // belongs to Manifest::next_version.
  std::vector<SegmentDescriptor> out;
  TRY(read_array(r, [&out](JsonReader& rr) -> GraphStatus {
    TRY_ASSIGN(SegmentDescriptor d, SegmentDescriptor::deserialize(rr));
    out.push_back(std::move(d));
    return {};
  }));
  return out;
}

// Repeated names in the array collapse into one. The result converts to a NameSet when it is
// assigned to a descriptor field.
GraphResult<std::set<std::string>> read_string_set(JsonReader& r) {
  std::set<std::string> out;
  TRY(read_array(r, [&out](JsonReader& rr) -> GraphStatus {
    TRY_ASSIGN(std::string s, rr.read_string());
    out.insert(std::move(s));
    return {};
  }));
  return out;
}

GraphResult<std::vector<uint64_t>> read_u64_list(JsonReader& r) {
  std::vector<uint64_t> out;
  TRY(read_array(r, [&out](JsonReader& rr) -> GraphStatus {
    TRY_ASSIGN(const uint64_t v, rr.read_u64());
    out.push_back(v);
    return {};
  }));
  return out;
}

// Keeps order and duplicates as read; duplicates in a tombstone list disappear the next time
// edit_set rebuilds it.
GraphResult<std::vector<u128>> read_u128_list(JsonReader& r) {
  std::vector<u128> out;
  TRY(read_array(r, [&out](JsonReader& rr) -> GraphStatus {
    TRY_ASSIGN(const u128 v, rr.read_u128());
    out.push_back(v);
    return {};
  }));
  return out;
}

// Reads exactly three elements, using count as the position of the next one. A shorter array is
// caught after the loop, a longer one inside it.
GraphResult<EdgeKey> read_edge_key(JsonReader& r) {
  TRY(r.begin_array("an edge key [src, dst, edge_type]"));
  EdgeKey key;
  size_t count = 0;
  while (true) {
    TRY_ASSIGN(const bool more, r.next_element());
    if (!more) break;
    // The break in each case leaves only the switch, so count still advances; the loop itself ends
    // through the break above, when no element is left.
    switch (count) {
      case 0: { TRY_ASSIGN(key.src, r.read_u128()); break; }
      case 1: { TRY_ASSIGN(key.dst, r.read_u128()); break; }
      case 2: { TRY_ASSIGN(key.edge_type, r.read_string()); break; }
      // Reached on a fourth element, before its value is read.
      default: return common::fail(r.error("trailing characters in edge key, expected 3 elements"));
    }
    ++count;
  }
  // An array such as [1, 2] leaves count at 2 and fails with "invalid length 2, expected 3
  // elements". Without this test the missing parts would silently keep their defaults.
  if (count != 3)
    return common::fail(r.error(fmt::format("invalid length {}, expected 3 elements", count)));
  return key;
}

GraphResult<std::vector<EdgeKey>> read_edge_keys(JsonReader& r) {
  std::vector<EdgeKey> out;
  TRY(read_array(r, [&out](JsonReader& rr) -> GraphStatus {
    TRY_ASSIGN(EdgeKey k, read_edge_key(rr));
    out.push_back(std::move(k));
    return {};
  }));
  return out;
}

// Reads an optional record: null yields nothing.
template <class T>
GraphResult<std::optional<T>> read_optional_record(JsonReader& r) {
  // read_null answers whether the next value was null; when it was not, the value is still there
  // for T::deserialize to read.
  TRY_ASSIGN(const bool is_null, r.read_null());
  if (is_null) return std::optional<T>();
  TRY_ASSIGN(T value, T::deserialize(r));
  return std::optional<T>(std::move(value));
}

GraphResult<std::optional<uint64_t>> read_optional_u64(JsonReader& r) {
  TRY_ASSIGN(const bool is_null, r.read_null());
  if (is_null) return std::optional<uint64_t>();
  TRY_ASSIGN(const uint64_t v, r.read_u64());
  return std::optional<uint64_t>(v);
}

// Keeps null apart from an empty array: null gives no list, while [] gives a list with no
// descriptors. Manifest::apply_edit depends on the difference, since the first leaves a level
// alone and the second empties it.
GraphResult<std::optional<std::vector<SegmentDescriptor>>> read_optional_descriptor_list(JsonReader& r) {
  TRY_ASSIGN(const bool is_null, r.read_null());
  if (is_null) return std::optional<std::vector<SegmentDescriptor>>();
  TRY_ASSIGN(auto list, read_descriptor_list(r));
  return std::optional<std::vector<SegmentDescriptor>>(std::move(list));
}

// Copies list without the descriptors whose id is in removed, then appends added.
SegmentList edit_list(const SegmentList& list, const std::vector<uint64_t>& removed,
                      const std::vector<SegmentDescriptor>& added) {
  // Nothing to change: the same pointer is returned, so the old and the new manifest share one
  // vector and no descriptor is copied.
  if (removed.empty() && added.empty()) return list;
  // Hashing the removed ids keeps the pass over the list linear, however many ids are dropped. Ids
  // that are not in the list have no effect.
  const std::unordered_set<uint64_t> drop(removed.begin(), removed.end());
  std::vector<SegmentDescriptor> out;
  out.reserve(list->size() + added.size());
  for (const SegmentDescriptor& d : *list) {
    if (!drop.contains(d.segment_id)) out.push_back(d);
  }
  // Only the old list is filtered, so a descriptor in added stays even if its id is also in
  // removed. With ids 1, 2, 3 in the list, 2 removed and 4 added, the result is 1, 3, 4.
  out.insert(out.end(), added.begin(), added.end());
  return make_segment_list(std::move(out));
}

// Computes (list ∪ added) minus removed, without duplicates. The result comes out in hash order,
// so callers must not rely on the order of tombstones or expect it to survive an edit.
template <class T, class Hash>
std::vector<T> edit_set(const std::vector<T>& list, const std::vector<T>& added,
                        const std::vector<T>& removed) {
  std::unordered_set<T, Hash> set(list.begin(), list.end());
  set.insert(added.begin(), added.end());
  // Removals come last and therefore win: list {1, 2} with 3 added and 2, 3 removed leaves {1}.
  for (const T& v : removed) set.erase(v);
  return std::vector<T>(set.begin(), set.end());
}

}  // namespace

namespace manifest_json {

void write_tags(JsonWriter& w, const Tags& tags) {
  w.begin_object();
  for (const auto& [k, v] : tags) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

// Returns from inside the loop once the object has no further key. insert_or_assign lets a later
// value replace an earlier one under the same key.
GraphResult<Tags> read_tags(JsonReader& r) {
  TRY(r.begin_object("a map"));
  Tags tags;
  while (true) {
    TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) return tags;
    TRY_ASSIGN(std::string value, r.read_string());
    tags.insert_or_assign(std::move(*key), std::move(value));
  }
}

}  // namespace manifest_json

uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would turn into
  // a huge time; such a clock reads as 0 instead.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// The vector is moved into a shared const object, so no holder can alter a list that another
// manifest also points to.
SegmentList make_segment_list(std::vector<SegmentDescriptor> descriptors) {
  return std::make_shared<const std::vector<SegmentDescriptor>>(std::move(descriptors));
}

// ------------------------------------------------------ SegmentDescriptor --

NameSet::NameSet(Set names) {
  // An empty set is stored as a null pointer and allocates nothing; get turns null back into an
  // empty set.
  if (!names.empty()) names_ = std::make_shared<const Set>(std::move(names));
}

// Takes the plain set that read_string_set produces, whose type differs from Set. As in the other
// constructor, an empty input leaves the pointer null, so an empty JSON array and an absent field
// end up the same.
NameSet::NameSet(std::set<std::string> names) {
  if (names.empty()) return;
  Set moved;
  moved.merge(names);  // the same nodes, relinked: no name is copied
  names_ = std::make_shared<const Set>(std::move(moved));
}

// The reference points either into the shared set, and is then valid only while some NameSet holds
// that set, or to a static empty set that lives as long as the program.
const NameSet::Set& NameSet::get() const {
  static const Set kEmpty;
  return names_ ? *names_ : kEmpty;
}

// A filter that may err only towards true: false means that a requested name is missing from a
// non-empty set. With node_types {"Function"}, asking for "Class" gives false. An absent argument
// puts no condition on the segment.
bool SegmentDescriptor::may_contain(std::optional<std::string_view> node_type,
                                    std::optional<std::string_view> file) const {
  auto lacks = [](const NameSet& set, std::optional<std::string_view> want) {
    // An empty set means that no names were recorded, not that the segment has none, because
    // serialize drops empty sets and the difference cannot be told after reading. It must
    // therefore not rule the segment out.
    return want && !set.empty() && !set.contains(*want);
  };
  return !lacks(node_types, node_type) && !lacks(file_paths, file);
}

void SegmentDescriptor::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("segment_id");
  w.uint(segment_id);
  w.key("segment_type");
  // These two spellings are the only ones deserialize accepts, so both places have to change
  // together.
  w.string(segment_type == SegmentType::Nodes ? "Nodes" : "Edges");
  if (shard_id) {
    w.key("shard_id");
    w.uint(*shard_id);
  }
  w.key("record_count");
  w.uint(record_count);
  w.key("byte_size");
  w.uint(byte_size);
  if (!node_types.empty()) {
    w.key("node_types");
    write_string_set(w, node_types.get());
  }
  if (!file_paths.empty()) {
    w.key("file_paths");
    write_string_set(w, file_paths.get());
  }
  if (!edge_types.empty()) {
    w.key("edge_types");
    write_string_set(w, edge_types.get());
  }
  w.end_object();
}

// The first list names the known fields, and the switch uses positions in it, so a new field goes
// at the end or the cases must be renumbered. The second list names the required fields; it leaves
// out shard_id and the three name sets, which serialize may omit.
GraphResult<SegmentDescriptor> SegmentDescriptor::deserialize(JsonReader& r) {
  TRY_ASSIGN(state_json::RecordReader fields,
             state_json::RecordReader::begin(
                 r, "struct SegmentDescriptor",
                 {"segment_id", "segment_type", "shard_id", "record_count", "byte_size", "node_types",
                  "file_paths", "edge_types"},
                 {"segment_id", "segment_type", "record_count", "byte_size"}));
  SegmentDescriptor d;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, fields.next());
    if (!field) break;
    switch (*field) {
      case 0: { TRY_ASSIGN(d.segment_id, r.read_u64()); break; }
      case 1: {
        TRY_ASSIGN(const std::string type, r.read_string("variant identifier"));
        if (type == "Nodes") {
          d.segment_type = SegmentType::Nodes;
        } else if (type == "Edges") {
          d.segment_type = SegmentType::Edges;
        } else {
          return common::fail(
              r.error(fmt::format("unknown variant `{}`, expected `Nodes` or `Edges`", type)));
        }
        break;
      }
      case 2: {
        // An explicit null means the same as an absent field: the segment has no shard.
        TRY_ASSIGN(const bool is_null, r.read_null());
        if (is_null) {
          d.shard_id.reset();
        } else {
          TRY_ASSIGN(d.shard_id, r.read_u16());
        }
        break;
      }
      case 3: { TRY_ASSIGN(d.record_count, r.read_u64()); break; }
      case 4: { TRY_ASSIGN(d.byte_size, r.read_u64()); break; }
      case 5: { TRY_ASSIGN(d.node_types, read_string_set(r)); break; }
      case 6: { TRY_ASSIGN(d.file_paths, read_string_set(r)); break; }
      case 7: { TRY_ASSIGN(d.edge_types, read_string_set(r)); break; }
    }
  }
  // Runs after the last key, when it is known which of the required fields have appeared.
  TRY(fields.finish());
  return d;
}

// ---------------------------------------------------------- ManifestStats --

void ManifestStats::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("total_nodes");
  w.uint(total_nodes);
  w.key("total_edges");
  w.uint(total_edges);
  w.key("node_segment_count");
  w.uint(node_segment_count);
  w.key("edge_segment_count");
  w.uint(edge_segment_count);
  w.end_object();
}

// All four fields are required, matching serialize, which writes them unconditionally. The totals
// are read as 64-bit values and the segment counts as 32-bit ones.
GraphResult<ManifestStats> ManifestStats::deserialize(JsonReader& r) {
  TRY_ASSIGN(state_json::RecordReader fields,
             state_json::RecordReader::begin(
                 r, "struct ManifestStats",
                 {"total_nodes", "total_edges", "node_segment_count", "edge_segment_count"},
                 {"total_nodes", "total_edges", "node_segment_count", "edge_segment_count"}));
  ManifestStats s;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, fields.next());
    if (!field) break;
    switch (*field) {
      case 0: { TRY_ASSIGN(s.total_nodes, r.read_u64()); break; }
      case 1: { TRY_ASSIGN(s.total_edges, r.read_u64()); break; }
      case 2: { TRY_ASSIGN(s.node_segment_count, r.read_u32()); break; }
      case 3: { TRY_ASSIGN(s.edge_segment_count, r.read_u32()); break; }
    }
  }
  TRY(fields.finish());
  return s;
}

// --------------------------------------------------------- CompactionInfo --

void CompactionInfo::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("manifest_version");
  w.uint(manifest_version);
  w.key("timestamp_ms");
  w.uint(timestamp_ms);
  w.key("l0_segments_merged");
  w.uint(l0_segments_merged);
  w.end_object();
}

// Follows the same position-to-case scheme as the other records, with all fields required; whether
// the record exists at all is decided by read_optional_record in the callers.
GraphResult<CompactionInfo> CompactionInfo::deserialize(JsonReader& r) {
  TRY_ASSIGN(state_json::RecordReader fields,
             state_json::RecordReader::begin(
                 r, "struct CompactionInfo",
                 {"manifest_version", "timestamp_ms", "l0_segments_merged"},
                 {"manifest_version", "timestamp_ms", "l0_segments_merged"}));
  CompactionInfo c;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, fields.next());
    if (!field) break;
    switch (*field) {
      case 0: { TRY_ASSIGN(c.manifest_version, r.read_u64()); break; }
      case 1: { TRY_ASSIGN(c.timestamp_ms, r.read_u64()); break; }
      case 2: { TRY_ASSIGN(c.l0_segments_merged, r.read_u32()); break; }
    }
  }
  TRY(fields.finish());
  return c;
}

// --------------------------------------------------------------- Manifest --

GraphResult<Manifest> Manifest::next_version(const Manifest& current,
                                             std::vector<SegmentDescriptor> node_segments,
                                             std::vector<SegmentDescriptor> edge_segments,
                                             std::optional<Tags> tags) {
  // Node and edge segments share one id space, so a single set covers both lists: an id used by a
  // node segment and again by an edge segment is rejected too. The level 1 lists carried over from
  // current are not part of this check.
  std::unordered_set<uint64_t> seen;
  ManifestStats stats;
  for (const auto* list : {&node_segments, &edge_segments}) {
    for (const SegmentDescriptor& d : *list) {
      if (!seen.insert(d.segment_id).second)
        return common::fail(GraphError::invalid_format(fmt::format("Duplicate segment_id: {}", d.segment_id)));
    }
  }
  // Totals cover just the two lists passed in, not the level 1 segments. Node segments of 10 and 5
  // records with one edge segment of 7 give 15 nodes, 7 edges and segment counts 2 and 1. This
  // must come before the lists are moved into the new manifest below.
  for (const SegmentDescriptor& d : node_segments) stats.total_nodes += d.record_count;
  for (const SegmentDescriptor& d : edge_segments) stats.total_edges += d.record_count;
  stats.node_segment_count = static_cast<uint32_t>(node_segments.size());
  stats.edge_segment_count = static_cast<uint32_t>(edge_segments.size());

  Manifest next;
  next.version = current.version + 1;
  next.parent_version = current.version;
  next.created_at = unix_seconds_now();
  next.node_segments = make_segment_list(std::move(node_segments));
  next.edge_segments = make_segment_list(std::move(edge_segments));
  // Level 1 lists and tombstones carry over unchanged; for the segment lists only the pointer is
  // copied.
  next.l1_node_segments = current.l1_node_segments;
  next.l1_edge_segments = current.l1_edge_segments;
  next.tombstoned_node_ids = current.tombstoned_node_ids;
  next.tombstoned_edge_keys = current.tombstoned_edge_keys;
  // Tags are not inherited: without a tags argument the new version has none, whatever current
  // holds.
  next.tags = tags ? std::move(*tags) : Tags{};
  next.stats = stats;
  return next;
}

// Replays one edit in place. Segment lists and tombstones are changed by difference, level 1 lists
// and last_compaction are replaced only when the edit carries them, and the remaining fields are
// overwritten. Versions are not compared here, so the caller has to apply edits in order, each to
// the manifest it was made from.
void Manifest::apply_edit(const ManifestEdit& edit) {
  node_segments = edit_list(node_segments, edit.removed_node_segment_ids, edit.added_node_segments);
  edge_segments = edit_list(edge_segments, edit.removed_edge_segment_ids, edit.added_edge_segments);
  // Skipped when there is nothing to change, which avoids rehashing the whole list and keeps its
  // present order.
  if (!edit.added_tombstone_nodes.empty() || !edit.removed_tombstone_nodes.empty()) {
    tombstoned_node_ids = edit_set<u128, common::U128Hash>(
        tombstoned_node_ids, edit.added_tombstone_nodes, edit.removed_tombstone_nodes);
  }
  if (!edit.added_tombstone_edges.empty() || !edit.removed_tombstone_edges.empty()) {
    tombstoned_edge_keys = edit_set<EdgeKey, EdgeKeyHash>(
        tombstoned_edge_keys, edit.added_tombstone_edges, edit.removed_tombstone_edges);
  }
  // A present list replaces the whole level, so a present but empty one clears it; an absent one
  // leaves the level as it was.
  if (edit.l1_node_segments) l1_node_segments = make_segment_list(*edit.l1_node_segments);
  if (edit.l1_edge_segments) l1_edge_segments = make_segment_list(*edit.l1_edge_segments);
  if (edit.last_compaction) last_compaction = edit.last_compaction;
  // Overwritten even when empty, so an edit has to carry the full set of tags and not only the
  // changed ones. The stats below are likewise complete values, not differences.
  tags = edit.tags;
  parent_version = edit.parent_version;
  version = edit.version;
  created_at = edit.created_at;
  stats = edit.stats;
}

// Adds to out without clearing it, so ids from several manifests can be gathered in one set. The
// double dereference goes through the loop pointer and then the shared pointer, which must not be
// null; an empty level is a pointer to an empty vector.
void Manifest::collect_segment_ids(std::set<uint64_t>& out) const {
  for (const SegmentList* list : {&node_segments, &edge_segments, &l1_node_segments, &l1_edge_segments}) {
    for (const SegmentDescriptor& d : **list) out.insert(d.segment_id);
  }
}

// Looks at both levels and both kinds, as they draw on the same ids. Gives 0 when there are no
// segments, which looks the same as a single segment with id 0.
uint64_t Manifest::max_segment_id() const {
  uint64_t max = 0;
  for (const SegmentList* list : {&node_segments, &edge_segments, &l1_node_segments, &l1_edge_segments}) {
    for (const SegmentDescriptor& d : **list) max = std::max(max, d.segment_id);
  }
  return max;
}

// The level 0 lists, tags and stats are written even when empty. The fields from parent_version
// onwards appear only when they hold something, and deserialize treats each of them as optional.
void Manifest::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("version");
  w.uint(version);
  w.key("created_at");
  w.uint(created_at);
  w.key("node_segments");
  write_descriptor_list(w, *node_segments);
  w.key("edge_segments");
  write_descriptor_list(w, *edge_segments);
  w.key("tags");
  manifest_json::write_tags(w, tags);
  w.key("stats");
  stats.serialize(w);
  if (parent_version) {
    w.key("parent_version");
    w.uint(*parent_version);
  }
  if (!tombstoned_node_ids.empty()) {
    w.key("tombstoned_node_ids");
    write_uint_list(w, tombstoned_node_ids);
  }
  if (!tombstoned_edge_keys.empty()) {
    w.key("tombstoned_edge_keys");
    write_edge_keys(w, tombstoned_edge_keys);
  }
  // Unlike in ManifestEdit, an empty level 1 list can be left out here: a manifest holds full
  // state, so absent and empty mean the same.
  if (!l1_node_segments->empty()) {
    w.key("l1_node_segments");
    write_descriptor_list(w, *l1_node_segments);
  }
  if (!l1_edge_segments->empty()) {
    w.key("l1_edge_segments");
    write_descriptor_list(w, *l1_edge_segments);
  }
  if (last_compaction) {
    w.key("last_compaction");
    last_compaction->serialize(w);
  }
  w.end_object();
}

// Positions in the first list select the cases, as in SegmentDescriptor::deserialize. tags is not
// required although serialize always writes it, so input without tags is accepted. An absent
// optional field keeps the default of a fresh Manifest.
GraphResult<Manifest> Manifest::deserialize(JsonReader& r) {
  TRY_ASSIGN(state_json::RecordReader fields,
             state_json::RecordReader::begin(
                 r, "struct Manifest",
                 {"version", "created_at", "node_segments", "edge_segments", "tags", "stats",
                  "parent_version", "tombstoned_node_ids", "tombstoned_edge_keys", "l1_node_segments",
                  "l1_edge_segments", "last_compaction"},
                 {"version", "created_at", "node_segments", "edge_segments", "stats"}));
  Manifest m;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, fields.next());
    if (!field) break;
    switch (*field) {
      case 0: { TRY_ASSIGN(m.version, r.read_u64()); break; }
      case 1: { TRY_ASSIGN(m.created_at, r.read_u64()); break; }
      case 2: { TRY_ASSIGN(auto list, read_descriptor_list(r)); m.node_segments = make_segment_list(std::move(list)); break; }
      case 3: { TRY_ASSIGN(auto list, read_descriptor_list(r)); m.edge_segments = make_segment_list(std::move(list)); break; }
      case 4: { TRY_ASSIGN(m.tags, manifest_json::read_tags(r)); break; }
      case 5: { TRY_ASSIGN(m.stats, ManifestStats::deserialize(r)); break; }
      case 6: { TRY_ASSIGN(m.parent_version, read_optional_u64(r)); break; }
      case 7: { TRY_ASSIGN(m.tombstoned_node_ids, read_u128_list(r)); break; }
      case 8: { TRY_ASSIGN(m.tombstoned_edge_keys, read_edge_keys(r)); break; }
      case 9: { TRY_ASSIGN(auto list, read_descriptor_list(r)); m.l1_node_segments = make_segment_list(std::move(list)); break; }
      case 10: { TRY_ASSIGN(auto list, read_descriptor_list(r)); m.l1_edge_segments = make_segment_list(std::move(list)); break; }
      case 11: { TRY_ASSIGN(m.last_compaction, read_optional_record<CompactionInfo>(r)); break; }
    }
  }
  TRY(fields.finish());
  return m;
}

// ----------------------------------------------------------- ManifestEdit --

void ManifestEdit::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("version");
  w.uint(version);
  w.key("parent_version");
  w.uint(parent_version);
  w.key("base_checkpoint");
  w.uint(base_checkpoint);
  w.key("created_at");
  w.uint(created_at);
  // The three helpers drop empty lists together with their keys. Nothing is lost, since a missing
  // key leaves the list empty on reading and an empty list changes nothing in apply_edit.
  auto descriptors = [&w](std::string_view key, const std::vector<SegmentDescriptor>& list) {
    if (list.empty()) return;
    w.key(key);
    write_descriptor_list(w, list);
  };
  auto ids = [&w](std::string_view key, const auto& list) {
    if (list.empty()) return;
    w.key(key);
    write_uint_list(w, list);
  };
  auto edge_keys = [&w](std::string_view key, const std::vector<EdgeKey>& list) {
    if (list.empty()) return;
    w.key(key);
    write_edge_keys(w, list);
  };
  descriptors("added_node_segments", added_node_segments);
  descriptors("added_edge_segments", added_edge_segments);
  ids("removed_node_segment_ids", removed_node_segment_ids);
  ids("removed_edge_segment_ids", removed_edge_segment_ids);
  ids("added_tombstone_nodes", added_tombstone_nodes);
  ids("removed_tombstone_nodes", removed_tombstone_nodes);
  edge_keys("added_tombstone_edges", added_tombstone_edges);
  edge_keys("removed_tombstone_edges", removed_tombstone_edges);
  // Tests whether the list is present, not whether it has elements: an empty list must be written
  // as [], because it tells apply_edit to clear the level, while a missing key tells it to keep
  // the level.
  if (l1_node_segments) {
    w.key("l1_node_segments");
    write_descriptor_list(w, *l1_node_segments);
  }
  if (l1_edge_segments) {
    w.key("l1_edge_segments");
    write_descriptor_list(w, *l1_edge_segments);
  }
  if (last_compaction) {
    w.key("last_compaction");
    last_compaction->serialize(w);
  }
  // Leaving out empty tags is still exact: the reader then yields empty tags, and apply_edit
  // clears the manifest's tags with them.
  if (!tags.empty()) {
    w.key("tags");
    manifest_json::write_tags(w, tags);
  }
  w.key("stats");
  stats.serialize(w);
  w.end_object();
}

// Only the version numbers, base_checkpoint, the time and the stats are required, the same fields
// that serialize writes unconditionally. The switch covers positions 0 to 16 of the first list, so
// inserting a name in its middle would shift every later case.
GraphResult<ManifestEdit> ManifestEdit::deserialize(JsonReader& r) {
  TRY_ASSIGN(state_json::RecordReader fields,
             state_json::RecordReader::begin(
                 r, "struct ManifestEdit",
                 {"version", "parent_version", "base_checkpoint", "created_at", "added_node_segments",
                  "added_edge_segments", "removed_node_segment_ids", "removed_edge_segment_ids",
                  "added_tombstone_nodes", "removed_tombstone_nodes", "added_tombstone_edges",
                  "removed_tombstone_edges", "l1_node_segments", "l1_edge_segments", "last_compaction",
                  "tags", "stats"},
                 {"version", "parent_version", "base_checkpoint", "created_at", "stats"}));
  ManifestEdit e;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, fields.next());
    if (!field) break;
    switch (*field) {
      case 0: { TRY_ASSIGN(e.version, r.read_u64()); break; }
      case 1: { TRY_ASSIGN(e.parent_version, r.read_u64()); break; }
      case 2: { TRY_ASSIGN(e.base_checkpoint, r.read_u64()); break; }
      case 3: { TRY_ASSIGN(e.created_at, r.read_u64()); break; }
      case 4: { TRY_ASSIGN(e.added_node_segments, read_descriptor_list(r)); break; }
      case 5: { TRY_ASSIGN(e.added_edge_segments, read_descriptor_list(r)); break; }
      case 6: { TRY_ASSIGN(e.removed_node_segment_ids, read_u64_list(r)); break; }
      case 7: { TRY_ASSIGN(e.removed_edge_segment_ids, read_u64_list(r)); break; }
      case 8: { TRY_ASSIGN(e.added_tombstone_nodes, read_u128_list(r)); break; }
      case 9: { TRY_ASSIGN(e.removed_tombstone_nodes, read_u128_list(r)); break; }
      case 10: { TRY_ASSIGN(e.added_tombstone_edges, read_edge_keys(r)); break; }
      case 11: { TRY_ASSIGN(e.removed_tombstone_edges, read_edge_keys(r)); break; }
      // The two level 1 fields use the optional reader so that absent, or null, stays distinct
      // from an empty list; the difference lists above need no such distinction.
      case 12: { TRY_ASSIGN(e.l1_node_segments, read_optional_descriptor_list(r)); break; }
      case 13: { TRY_ASSIGN(e.l1_edge_segments, read_optional_descriptor_list(r)); break; }
      case 14: { TRY_ASSIGN(e.last_compaction, read_optional_record<CompactionInfo>(r)); break; }
      case 15: { TRY_ASSIGN(e.tags, manifest_json::read_tags(r)); break; }
      case 16: { TRY_ASSIGN(e.stats, ManifestStats::deserialize(r)); break; }
    }
  }
  TRY(fields.finish());
  return e;
}

}  // namespace quor::storage
