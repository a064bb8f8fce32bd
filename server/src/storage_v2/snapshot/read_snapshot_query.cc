// read_snapshot::query_nodes: the attribute query over a snapshot.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/flat_json.h"
#include "storage_v2/index/builder.h"

#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_id_set.h"
#include "storage_v2/snapshot/read_snapshot_walk.h"

namespace quor::storage::read_snapshot {
namespace {

using read_snapshot_detail::FlatIdSet;
using read_snapshot_detail::newest_first;
using read_snapshot_detail::PassedOverSegments;
using read_snapshot_detail::kPairPassesPerSeenSetRecord;
using read_snapshot_detail::shadow_list;

// A record's metadata text, parsed at most once and only when a test needs
// the JSON value.
class Metadata {
 public:
  explicit Metadata(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }

  // The parsed value; discarded when the text is empty or not JSON.
  const nlohmann::json& value() {
    if (!parsed_) {
      if (!text_.empty()) doc_ = common::parse_bounded_json(text_);
      parsed_ = true;
    }
    return doc_;
  }

 private:
  std::string_view text_;
  nlohmann::json doc_ = nlohmann::json::value_t::discarded;
  bool parsed_ = false;
};

const nlohmann::json* member(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// Only the top-level member counts: the same text inside a nested object or
// a string says nothing about the node, so a text match is not enough.
bool is_exported(Metadata& meta) {
  if (meta.text().find("__exported") == std::string_view::npos) return false;
  const nlohmann::json* m = member(meta.value(), "__exported");
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// A decimal floating-point text; one leading "+" is allowed, as in the
// number texts that clients write ("+10").
std::optional<double> parse_double(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A "key:min" or "key:max" bound on the number under key.
bool passes_bound(const nlohmann::json& doc, std::string_view key, std::string_view value, bool is_min) {
  const std::optional<double> bound = parse_double(value);
  if (!bound) return false;
  const nlohmann::json* m = member(doc, key.substr(0, key.size() - 4));
  if (m == nullptr || !m->is_number()) return false;
  const double v = m->get<double>();
  if (std::isnan(v) || std::isnan(*bound)) return false;
  return is_min ? !(v < *bound) : !(v > *bound);
}

bool passes_equality(const nlohmann::json& doc, std::string_view key, std::string_view value) {
  const nlohmann::json* m = member(doc, key);
  if (m == nullptr) return false;
  if (m->is_boolean()) return value == (m->get<bool>() ? "true" : "false");
  if (m->is_string()) return value == m->get_ref<const std::string&>();
  if (m->is_number()) return value == m->dump();
  return false;
}

// The typed columns of the metadata members the filters name, for one
// segment: entry f for filter f, null where the segment has none. A member
// read from a column is Unsure for strings (their text is needed) and for
// records the flat reader could not answer.
// The bounds of "k:min" and "k:max" filters are read once per query here
// rather than once per record.
class FilterColumns {
 public:
  FilterColumns() = default;
  // segment null: the bounds alone, every member read from its text.
  FilterColumns(const NodeSegment* segment, const NodeQuery& query) {
    for (const auto& [key, value] : query.metadata_filters) {
      const bool bound = ends_with(key, ":min") || ends_with(key, ":max");
      bounds_.push_back(bound ? parse_double(value) : std::nullopt);
      if (segment) {
        columns_.push_back(segment->metadata_column(bound ? std::string_view(key).substr(0, key.size() - 4) : key));
      }
    }
  }

  // The number of a "k:min" or "k:max" filter, or nothing when it is not
  // a number.
  std::optional<double> bound(size_t filter, std::string_view value) const {
    return filter < bounds_.size() ? bounds_[filter] : parse_double(value);
  }

  common::FlatMember member(size_t filter, uint64_t record) const {
    common::FlatMember m;
    if (filter >= columns_.size() || !columns_[filter]) return m;
    const MetadataColumn& c = *columns_[filter];
    using Kind = MetadataColumn::Kind;
    switch (c.kind_at(record)) {
      case Kind::Absent: m.kind = common::FlatMember::Kind::Absent; break;
      case Kind::Null: m.kind = common::FlatMember::Kind::Null; break;
      case Kind::Bool:
        m.kind = common::FlatMember::Kind::Bool;
        m.boolean = c.integer_at(record) != 0;
        break;
      case Kind::Int:
        m.kind = common::FlatMember::Kind::Int;
        m.integer = c.integer_at(record);
        break;
      case Kind::Float:
        m.kind = common::FlatMember::Kind::Float;
        m.floating = c.floating_at(record);
        break;
      case Kind::String:
      case Kind::Unsure: break;
    }
    return m;
  }

 private:
  std::vector<const MetadataColumn*> columns_;
  std::vector<std::optional<double>> bounds_;
};

// The filters over a flat object, read without building its document:
// true or false when every member the filters name could be read so,
// nothing when the text needs the full parse.
// Each member is read from its typed column (FilterColumns) where the column
// knows its value, else from the text.
std::optional<bool> flat_filters_pass(std::string_view text, const NodeQuery& query, const FilterColumns& columns,
                                      uint64_t record) {
  using Kind = common::FlatMember::Kind;
  for (size_t f = 0; f < query.metadata_filters.size(); ++f) {
    const auto& [key, value] = query.metadata_filters[f];
    const bool is_min = ends_with(key, ":min");
    const bool is_max = ends_with(key, ":max");
    const std::string_view name = is_min || is_max ? std::string_view(key).substr(0, key.size() - 4) : key;
    common::FlatMember m = columns.member(f, record);
    if (m.kind == Kind::Unsure) m = common::find_flat_member(text, name);
    if (m.kind == Kind::Unsure) return std::nullopt;
    bool ok = false;
    if (is_min || is_max) {
      const std::optional<double> bound = columns.bound(f, value);
      if (m.kind == Kind::Int || m.kind == Kind::Float) {
        const double v = m.kind == Kind::Int ? static_cast<double>(m.integer) : m.floating;
        ok = bound && !std::isnan(v) && !std::isnan(*bound) && (is_min ? !(v < *bound) : !(v > *bound));
      }
    } else if (m.kind == Kind::Bool) {
      ok = value == (m.boolean ? "true" : "false");
    } else if (m.kind == Kind::String) {
      ok = value == m.text;
    } else if (m.kind == Kind::Int || m.kind == Kind::Float) {
      return std::nullopt;  // equality with a number's text as the full parse writes it
    }
    if (!ok) return false;
  }
  return true;
}

bool passes_metadata_filters(Metadata& meta, const NodeQuery& query, const FilterColumns& columns, uint64_t record) {
  if (query.metadata_filters.empty()) return true;
  if (const std::optional<bool> flat = flat_filters_pass(meta.text(), query, columns, record)) return *flat;
  const nlohmann::json& doc = meta.value();
  if (doc.is_discarded()) return false;
  for (const auto& [key, value] : query.metadata_filters) {
    bool ok = false;
    if (ends_with(key, ":min")) {
      ok = passes_bound(doc, key, value, /*is_min=*/true);
    } else if (ends_with(key, ":max")) {
      ok = passes_bound(doc, key, value, /*is_min=*/false);
    } else {
      ok = passes_equality(doc, key, value);
    }
    if (!ok) return false;
  }
  return true;
}

bool text_matches(std::string_view value, const std::optional<std::string>& wanted, bool substring) {
  if (!wanted) return true;
  return substring ? value.find(*wanted) != std::string_view::npos : value == *wanted;
}

// Columns are read only for the tests the query asks for.
// type_known: the record came from the segment's index of q.node_type.
bool record_matches(const NodeSegment& s, uint64_t i, const NodeQuery& q, const FilterColumns& columns,
                    bool type_known) {
  if ((q.node_type && !type_known) || q.type_prefix) {
    const std::string_view type = s.node_type_at(i);
    if (q.node_type && type != *q.node_type) return false;
    if (q.type_prefix && !type.starts_with(*q.type_prefix)) return false;
  }
  if (q.file && !text_matches(s.file_at(i), q.file, q.substring)) return false;
  if (q.name && !text_matches(s.name_at(i), q.name, q.substring)) return false;
  if (q.semantic_id && s.semantic_id_at(i) != *q.semantic_id) return false;
  if (!q.exported && q.metadata_filters.empty()) return true;
  Metadata meta(s.metadata_at(i));
  if (q.exported && is_exported(meta) != *q.exported) return false;
  return passes_metadata_filters(meta, q, columns, i);
}

// Whether the descriptor rules out every record of its segment.
bool descriptor_excludes(const SegmentDescriptor& d, const NodeQuery& q) {
  if (q.node_type) {
    std::optional<std::string_view> file;
    if (q.file && !q.substring) file = *q.file;
    if (!d.may_contain(*q.node_type, file)) return true;
  } else if (q.file && !q.substring && !d.may_contain(std::nullopt, *q.file)) {
    return true;
  }
  if (q.type_prefix && !d.node_types.empty()) {
    const bool any = std::any_of(d.node_types.begin(), d.node_types.end(),
                                 [&](const std::string& t) { return t.starts_with(*q.type_prefix); });
    if (!any) return true;
  }
  return false;
}

// The chunk buffer between the scan and the sink.
class Chunker {
 public:
  Chunker(const NodeIdSink& sink, uint64_t chunk_size) : sink_(sink), chunk_size_(chunk_size) {
    ids_.reserve(static_cast<size_t>(std::min<uint64_t>(chunk_size, 65536)));
  }

  // Adds an id and hands a full chunk on; false once the sink has said stop.
  bool add(u128 id) {
    ids_.push_back(id);
    if (ids_.size() < chunk_size_) return true;
    return send();
  }

  void finish() {
    if (!stopped_ && !ids_.empty()) send();
  }

  bool stopped() const { return stopped_; }

 private:
  bool send() {
    stopped_ = !sink_(std::span<const u128>(ids_));
    ids_.clear();
    return !stopped_;
  }

  const NodeIdSink& sink_;
  uint64_t chunk_size_;
  std::vector<u128> ids_;
  bool stopped_ = false;
};

// The matching live records in the order query_nodes delivers their ids:
// on_match(segment, record number, id) answers whether to go on.
template <class OnMatch>
GraphStatus scan_matching(const SegmentSource& source, const ReadSnapshot& snapshot, const NodeQuery& query,
                          OnMatch&& on_match) {
  const auto order = newest_first(snapshot.node_segments, snapshot.l1_node_segments);
  // The ids of the segments read go into the seen set, except those of
  // large segments: a matching record of an older segment is looked up in
  // those instead. A query that matches few of a large level 1's records
  // then costs a pass over its ids rather than a set of all of them.
  const uint64_t probe_from = query.probe_segments_from;
  uint64_t to_read = 0;
  for (const SegmentDescriptor* d : order) {
    if (!descriptor_excludes(*d, query) && d->record_count < probe_from) to_read += d->record_count;
  }
  // Over segments that each hold an id at most once, a record is live when
  // no newer segment holds its id, and the shadow list of each pair of
  // segments (kept in the older one's memo) names those records: the scan
  // then looks no id up in other segments. Used when the lists are known or
  // cost less to make than a seen set of every record would, and when every
  // segment to be read can be resolved (else the scan fails only if it gets
  // that far). A segment that its descriptor rules out is resolved only
  // once an older segment is read, which it may hide records of.
  std::vector<NodeSegmentHandle> resolved(order.size());
  std::vector<bool> excluded(order.size());
  bool by_shadows = order.size() > 1;
  uint64_t all_records = 0;
  for (size_t k = 0; k < order.size() && by_shadows; ++k) {
    all_records += order[k]->record_count;
    excluded[k] = descriptor_excludes(*order[k], query);
    if (excluded[k]) continue;
    GraphResult<NodeSegmentHandle> got = resolve_node_segment(source, *order[k]);
    if (!got.ok() || !got.value()) {
      by_shadows = false;
      break;
    }
    resolved[k] = std::move(got).value();
    if (!KeyColumnLookup::has_index(resolved[k]->record_count()) || resolved[k]->duplicate_ids()) by_shadows = false;
  }
  if (by_shadows) {
    uint64_t unknown_pair_records = 0;
    for (size_t j = 0; j < order.size(); ++j) {
      if (excluded[j]) continue;
      for (size_t i = 0; i < j; ++i) {
        if (!resolved[i] || !resolved[j]->memo().shadowed_by(resolved[i].get()))
          unknown_pair_records += order[i]->record_count + order[j]->record_count;
      }
    }
    by_shadows = unknown_pair_records <= kPairPassesPerSeenSetRecord * all_records;
  }
  if (by_shadows) to_read = 0;
  FlatIdSet seen(to_read);
  std::vector<NodeSegmentHandle> probed;
  const auto in_probed = [&](u128 id) {
    return std::any_of(probed.begin(), probed.end(), [&](const NodeSegmentHandle& newer) {
      return newer->bloom().may_contain(id) && newer->find_id(id).has_value();
    });
  };
  PassedOverSegments passed_over(source);
  const TombstoneView& tombstones = *snapshot.tombstones;
  bool stopped = false;
  for (size_t position = 0; position < order.size(); ++position) {
    const SegmentDescriptor* d = order[position];
    if (stopped) break;
    if (descriptor_excludes(*d, query)) {
      if (!by_shadows) passed_over.add(*d, nullptr);
      continue;
    }
    NodeSegmentHandle segment;
    if (by_shadows) {
      segment = resolved[position];
    } else {
      TRY_ASSIGN(segment, resolve_node_segment(source, *d));
    }
    if (!segment) continue;
    const uint64_t count = segment->record_count();
    // The records of this segment that a newer one hides, ascending, and
    // the first of them not below the record read last (records are read
    // in ascending order).
    RecordList hidden;
    size_t next_hidden = 0;
    if (by_shadows) {
      bool merged = false;
      for (size_t newer = 0; newer < position; ++newer) {
        if (!resolved[newer]) {
          TRY_ASSIGN(resolved[newer], resolve_node_segment(source, *order[newer]));
          if (!resolved[newer]) continue;  // a segment that holds nothing
        }
        const auto list = shadow_list(resolved[newer], *segment);
        if (list->empty()) continue;
        merged = merged || !hidden.empty();
        hidden.insert(hidden.end(), list->begin(), list->end());
      }
      if (merged) {
        std::sort(hidden.begin(), hidden.end());
        hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
      }
    }
    // A segment holding an id twice is remembered: only its first record
    // of the id counts, which the seen set keeps track of.
    const bool remember =
        !by_shadows && (count < probe_from || !KeyColumnLookup::has_index(count) || segment->duplicate_ids());
    FilterColumns columns;
    bool type_known = false;
    const auto visit = [&](uint64_t i) -> GraphStatus {
      const u128 id = segment->id_at(i);
      if (by_shadows) {
        while (next_hidden < hidden.size() && hidden[next_hidden] < i) ++next_hidden;
        if (next_hidden < hidden.size() && hidden[next_hidden] == i) return {};
        if (tombstones.has_node(id)) return {};
        if (!record_matches(*segment, i, query, columns, type_known)) return {};
        stopped = !on_match(segment, i, id);
        return {};
      }
      if (remember ? !seen.insert(id) : seen.contains(id)) return {};
      if (tombstones.has_node(id)) return {};
      if (!record_matches(*segment, i, query, columns, type_known)) return {};
      if (in_probed(id)) return {};
      TRY_ASSIGN(const bool hidden, passed_over.hold(id));
      if (!hidden) stopped = !on_match(segment, i, id);
      return {};
    };
    // A segment whose ids need not all enter the seen set is read at the
    // records its name index lists for an exact name, or else its type index
    // for an exact type, in record order. An index made for another segment
    // numbers other records: the segment is then read as if it had none.
    const auto own = [&](const L1Index* given) {
      return given != nullptr && given->segment_id() == d->segment_id ? given : nullptr;
    };
    const L1Index* index = nullptr;
    std::string_view key;
    // The indexes leave out empty names and keys too long for their images.
    if (!remember && query.name && !query.substring && query.name_index && !query.name->empty() &&
        query.name->size() <= kMaxIndexKeyBytes) {
      index = own(query.name_index(d->segment_id));
      key = *query.name;
    }
    if (index == nullptr && !remember && query.node_type && query.type_index &&
        query.node_type->size() <= kMaxIndexKeyBytes) {
      index = own(query.type_index(d->segment_id));
      key = *query.node_type;
      type_known = index != nullptr;
    }
    // The metadata filters read typed columns on scans of many records: a
    // query for an exact name reads a few records' texts rather than make one.
    const bool exact_name = query.name && !query.substring;
    if (!query.metadata_filters.empty()) columns = FilterColumns(exact_name ? nullptr : segment.get(), query);
    // A query for an exact file, with no name index to read, reads the
    // records the segment's file index lists.
    const RecordList* file_records = nullptr;
    if (index == nullptr && !remember && query.file && !query.substring && count >= kMinFileIndexRecords) {
      static const RecordList kNoRecords;
      const NodeFileRecords& files = file_records_of(*segment);
      const auto it = files.by_file.find(*query.file);
      file_records = it == files.by_file.end() ? &kNoRecords : &it->second;
    }
    if (file_records != nullptr) {
      for (size_t k = 0; k < file_records->size() && !stopped; ++k) TRY(visit((*file_records)[k]));
    } else if (index != nullptr) {
      std::vector<uint64_t> records;
      for (const uint32_t record : index->find(key)) {
        if (record < count) records.push_back(record);
      }
      std::sort(records.begin(), records.end());
      records.erase(std::unique(records.begin(), records.end()), records.end());
      for (size_t k = 0; k < records.size() && !stopped; ++k) TRY(visit(records[k]));
    } else {
      for (uint64_t i = 0; i < count && !stopped; ++i) TRY(visit(i));
    }
    if (!remember && !by_shadows) probed.push_back(segment);
  }
  return {};
}

}  // namespace

// Every record's file, once. Records of one file share its string-table
// entry, so each distinct text is hashed once.
const NodeFileRecords& file_records_of(const NodeSegment& segment) {
  return segment.memo().file_records([&] {
    NodeFileRecords index;
    std::unordered_map<const char*, RecordList*> by_text;
    for (uint64_t i = 0; i < segment.record_count(); ++i) {
      const std::string_view file = segment.file_at(i);
      const auto [seen, fresh] = by_text.try_emplace(file.data(), nullptr);
      if (fresh) seen->second = &index.by_file[std::string(file)];
      seen->second->push_back(i);
    }
    for (auto& [file, records] : index.by_file) records.shrink_to_fit();
    return index;
  });
}

GraphStatus query_nodes(const SegmentSource& source, const ReadSnapshot& snapshot, const NodeQuery& query,
                        const NodeIdSink& sink) {
  Chunker chunks(sink, query.chunk_size);
  TRY(scan_matching(source, snapshot, query,
                    [&](const NodeSegmentHandle&, uint64_t, u128 id) { return chunks.add(id); }));
  chunks.finish();
  return {};
}

GraphStatus query_node_records(const SegmentSource& source, const ReadSnapshot& snapshot, const NodeQuery& query,
                               const NodeRecordSink& sink) {
  return scan_matching(source, snapshot, query,
                       [&](const NodeSegmentHandle& segment, uint64_t i, u128) { return sink(segment, i); });
}

}  // namespace quor::storage::read_snapshot
