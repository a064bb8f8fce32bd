// Write-back of derived relations as stamped edges and nodes.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/bounded_json.h"
#include "derive/context.h"
#include "derive/materialize.h"
#include "sched/request_threads.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::derive {

// The edges of one materialized type in a snapshot, numbered by their
// endpoints (the first record of a key counts), with each key's metadata
// text. The texts lie one after another in one block rather than in a
// record each: a scan of a large project's call edges is kept through its
// write-back's commits (and for the next write-back at the same snapshot),
// and as records it took more than twice the memory.
struct ExistingEdges {
  PairNumbering keys;
  std::string texts;
  std::vector<uint64_t> text_ends;  // key number -> end of its metadata in texts

  size_t size() const { return text_ends.size(); }
  std::string_view metadata(size_t n) const {
    const uint64_t from = n == 0 ? 0 : text_ends[n - 1];
    return std::string_view(texts).substr(from, text_ends[n] - from);
  }
};

}  // namespace quor::derive

namespace quor::derive::materialize {

namespace {

using common::fail;
using storage::EdgeKey;
using storage::EdgeKeyHash;
namespace rs = storage::read_snapshot;

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// An endpoint column: an Id, or the decimal text of one.
std::optional<u128> endpoint(const Value& v) {
  if (v.kind() == Value::Kind::Id) return v.as_id();
  if (v.kind() == Value::Kind::Str) return datalog::parse_node_id_text(v.as_str());
  return std::nullopt;
}

DeriveError store_error(const GraphError& e) {
  return DeriveError::materialize("E-MAT-005", fmt::format("incremental @materialize write-back flush failed: {}",
                                                           e.message()));
}

// The "_source" member of a metadata object, when it is a string.
std::optional<std::string> source_of(std::string_view metadata) {
  const auto doc = common::parse_bounded_json(metadata);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("_source");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The metadata object without its "_generation" member (nothing when the
// text is no JSON object).
std::optional<nlohmann::json> without_generation(std::string_view metadata) {
  auto doc = common::parse_bounded_json(metadata);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  doc.erase("_generation");
  return doc;
}

// Whether two metadata texts are equal but for the digits of their first
// "_generation" member: then they are equal objects once that member is
// removed (both texts are alike up to it, so it sits at the same place in
// both; a text whose generation is not a plain number differs here and is
// compared as JSON by the caller).
bool same_but_generation(std::string_view a, std::string_view b) {
  constexpr std::string_view kKey = "\"_generation\":";
  const size_t at = b.find(kKey);
  if (at == std::string_view::npos || a.substr(0, at + kKey.size()) != b.substr(0, at + kKey.size())) return false;
  const size_t from = at + kKey.size();
  // The end of a JSON number of plain digits (no leading zero) from `from`.
  auto digits_end = [&](std::string_view t) -> std::optional<size_t> {
    size_t i = from;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == from || (i - from > 1 && t[from] == '0')) return std::nullopt;
    return i;
  };
  const auto ea = digits_end(a), eb = digits_end(b);
  return ea && eb && a.substr(*ea) == b.substr(*eb);
}

struct DerivedEdge {
  storage::EdgeRecord record;
  const MaterializeSpec* spec = nullptr;
};

// fn(i) for every i below n: on the data-parallel pool from a few thousand
// on (a large project's pack derives a record per call), else in order.
template <class Fn>
void for_each_index(size_t n, Fn&& fn) {
  constexpr size_t kParallelFrom = 4096;
  if (n < kParallelFrom) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  const sched::EveryProcessor every;  // the pool's workers take the caller's processors
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) fn(i);
  });
}

// The edge records of the specs' relations: one per key, from the first
// tuple (in spec and then value order) that names it. The endpoints and
// the metadata texts are made on the pool; the check of the tuples and the
// choice of each key's tuple go in order, so that the error and the records
// are those of a pass over the tuples one by one.
DeriveResult<std::vector<DerivedEdge>> collect_edges(const DerivedRelations& relations,
                                                     const std::vector<MaterializeSpec>& specs, uint64_t generation) {
  std::vector<DerivedEdge> out;
  std::map<std::string, PairNumbering> keys;  // by edge type
  for (const MaterializeSpec& spec : specs) {
    const size_t arity = 2 + spec.meta.size();
    auto it = relations.find(spec.predicate);
    if (it == relations.end()) continue;
    const std::vector<Tuple>& tuples = it->second;
    std::vector<std::optional<std::pair<u128, u128>>> ends(tuples.size());
    for_each_index(tuples.size(), [&](size_t i) {
      const Tuple& t = tuples[i];
      if (t.size() != arity) return;
      const auto src = endpoint(t[0]);
      const auto dst = endpoint(t[1]);
      if (src && dst) ends[i].emplace(*src, *dst);
    });
    PairNumbering& taken = keys[spec.type];
    std::vector<size_t> kept;
    for (size_t i = 0; i < tuples.size(); ++i) {
      if (!ends[i]) {
        const Tuple& t = tuples[i];
        if (t.size() != arity) {
          return fail(DeriveError::materialize(
              "E-MAT-002",
              fmt::format("@materialize(edge_type=\"{}\") requires head arity {} for {} (2 endpoint columns + {} meta "
                          "column(s)); got arity {}",
                          spec.type, arity, spec.predicate, spec.meta.size(), t.size())));
        }
        const Value& bad = endpoint(t[0]) ? t[1] : t[0];
        return fail(DeriveError::materialize("E-MAT-003", fmt::format("@materialize predicate '{}' {} column is not a node id: {}",
                                                                      spec.predicate, &bad == &t[0] ? "src" : "dst",
                                                                      datalog::debug_text(bad))));
      }
      const size_t before = taken.size();
      if (taken.number(*ends[i]) == before) kept.push_back(i);
    }
    const size_t first = out.size();
    out.resize(first + kept.size());
    for_each_index(kept.size(), [&](size_t k) {
      const auto& [src, dst] = *ends[kept[k]];
      out[first + k] =
          DerivedEdge{storage::EdgeRecord{src, dst, spec.type, provenance_metadata(spec, generation, tuples[kept[k]], 2)},
                      &spec};
    });
  }
  return out;
}

DeriveResult<std::vector<storage::NodeRecord>> collect_nodes(const DerivedRelations& relations,
                                                             const std::vector<MaterializeSpec>& specs,
                                                             uint64_t generation) {
  std::vector<storage::NodeRecord> out;
  std::unordered_set<u128, common::U128Hash> taken;
  for (const MaterializeSpec& spec : specs) {
    const size_t arity = 3 + spec.meta.size();
    auto it = relations.find(spec.predicate);
    if (it == relations.end()) continue;
    for (const Tuple& t : it->second) {
      if (t.size() != arity) {
        return fail(DeriveError::materialize(
            "E-MAT-009",
            fmt::format("@materialize_node(node_type=\"{}\") requires head arity {} for {} (semantic_id, name, file "
                        "+ {} meta column(s)); got arity {}",
                        spec.type, arity, spec.predicate, spec.meta.size(), t.size())));
      }
      if (t[0].kind() != Value::Kind::Str || t[0].as_str().empty()) {
        return fail(DeriveError::materialize(
            "E-MAT-010", fmt::format("@materialize_node predicate '{}' semantic-id column (head column 0) must be a "
                                     "non-empty string; got {}",
                                     spec.predicate, datalog::debug_text(t[0]))));
      }
      const u128 id = graph::node_id_from_semantic_id(t[0].as_str());
      if (!taken.insert(id).second) continue;
      out.push_back(storage::NodeRecord{id, std::string(t[0].as_str()), spec.type, text_form(t[1]), text_form(t[2]),
                                        provenance_metadata(spec, generation, t, 3), 0});
    }
  }
  return out;
}

// The engine's scan tables as they were before the write-back's store
// operations (which empty the engine's slot).
std::shared_ptr<DeriveFactCache> take_fact_cache(graph::GraphEngineV2& engine) {
  std::lock_guard lock(engine.derive_fact_mutex());
  return engine.derive_fact_cache();
}

// The attribute table with the nodes of `added` (none of them in it) after
// its own. A table no one else holds any more (no evaluation runs beside a
// write-back) is extended where it is instead of copied: over a large
// project it is every node's texts.
std::shared_ptr<const NodeAttrTable> with_added_nodes(std::shared_ptr<const NodeAttrTable> table,
                                                      const std::vector<storage::NodeRecord>& added) {
  std::shared_ptr<NodeAttrTable> out;
  if (table.use_count() == 1) {
    // The count is read relaxed: the fence orders this thread's writes after
    // the reads of whoever let go of the table last.
    std::atomic_thread_fence(std::memory_order_acquire);
    // Every kept table is made by make_shared<NodeAttrTable>: not a const
    // object, so it may be changed through this pointer.
    out = std::const_pointer_cast<NodeAttrTable>(std::move(table));
  } else {
    out = std::make_shared<NodeAttrTable>(*table);
  }
  size_t name_bytes = 0;
  for (const storage::NodeRecord& n : added) name_bytes += n.name.size();
  out->reserve(added.size(), name_bytes);
  for (const storage::NodeRecord& n : added) out->add(n.id, n.node_type, n.name, n.file);
  return out;
}

// Puts back the tables of `kept` (built at start_version) that the write left
// valid, stamped with the post-write version: the store operations of the
// write-back changed only edges of the materialized types, and nodes when
// nodes_changed, so every other table still describes the new version. A
// cache built at another version is dropped.
//
// When the write only added nodes (`added`, none of them stored at
// start_version), the attribute table of every node goes on with them
// appended, and the type lists and sets of the other types stay: the next
// packs read what a fresh table would hold (in another order, which no
// evaluation depends on: relations are sets) instead of reading every node
// again.
void trim_fact_cache(graph::GraphEngineV2& engine, const std::shared_ptr<DeriveFactCache>& kept,
                     uint64_t start_version, uint64_t new_version, const std::set<std::string>& edge_types,
                     bool nodes_deleted, bool nodes_changed, const std::vector<storage::NodeRecord>* added) {
  std::lock_guard lock(engine.derive_fact_mutex());
  auto& cache = engine.derive_fact_cache();
  if (!kept || !kept->present || kept->version != start_version) {
    cache.reset();
    return;
  }
  // The kept object may still be shared with a context's loaded copy; the
  // trimmed tables go into a new one.
  cache = std::make_shared<DeriveFactCache>(*kept);
  ScanCaches& t = cache->tables;
  // What was read key by key is not told apart by type: none of it is kept.
  t.lookups.reset();
  auto drop_edge_negations = [&](bool only_materialized) {
    std::erase_if(t.negation_sets, [&](const auto& e) {
      const auto& [type, pred, flags] = e.first;
      return pred != "node" && (!only_materialized || edge_types.contains(type));
    });
  };
  if (nodes_deleted) {
    t.edge_indexes.clear();
    t.edge_pair_lists.clear();
    t.edge_attr_indexes.clear();
    drop_edge_negations(false);
  } else {
    std::erase_if(t.edge_indexes, [&](const auto& e) { return edge_types.contains(std::get<0>(e.first)); });
    std::erase_if(t.edge_pair_lists, [&](const auto& e) { return edge_types.contains(e.first.first); });
    std::erase_if(t.edge_attr_indexes, [&](const auto& e) { return edge_types.contains(e.first.first); });
    drop_edge_negations(true);
  }
  if (nodes_changed) {
    if (added != nullptr && !nodes_deleted) {
      std::set<std::string, std::less<>> added_types;
      for (const storage::NodeRecord& n : *added) added_types.insert(n.node_type);
      std::erase_if(t.node_type_sets, [&](const auto& e) { return added_types.contains(e.first); });
      std::erase_if(t.node_id_lists, [&](const auto& e) { return added_types.contains(e.first); });
      // The old tables' hold on it goes first: nothing reads them again.
      std::shared_ptr<const NodeAttrTable> table = std::move(t.node_attr_table);
      kept->tables.node_attr_table.reset();
      if (table) t.node_attr_table = with_added_nodes(std::move(table), *added);
    } else {
      t.node_type_sets.clear();
      t.node_id_lists.clear();
      t.node_attr_table.reset();
    }
    t.attr_value_indexes.clear();
    t.node_members.reset();
    std::erase_if(t.negation_sets, [](const auto& e) { return std::get<1>(e.first) == "node"; });
  }
  cache->present = true;
  cache->version = new_version;
}

DeriveResult<MaterializeCounts> apply_writes(graph::GraphEngineV2& engine, const graph::SnapshotGuard& start,
                                             const std::map<std::string, std::set<std::string>>& stamps,
                                             std::vector<u128> stale_nodes, std::vector<EdgeKey> stale_edges,
                                             std::vector<storage::EdgeRecord> write_edges,
                                             std::vector<storage::NodeRecord> write_nodes, bool nodes_new = false);

// The edges of one type in the start snapshot, from the engine's
// materialize cache when an earlier write-back scanned them at this
// snapshot (and kept there for the next one).
DeriveResult<std::shared_ptr<const ExistingEdges>> existing_edges(graph::GraphEngineV2& engine,
                                                                  const graph::SnapshotGuard& start,
                                                                  const std::string& type) {
  MaterializeCache::EdgeScans* scans = nullptr;
  if (auto& slot = engine.materialize_cache()) {
    scans = &static_cast<MaterializeCache&>(*slot).edge_scans_at(start);
    if (auto it = scans->by_type.find(type); it != scans->by_type.end()) return it->second;
  }
  auto edges = rs::edges_by_type(engine.store().segment_source(), start.view(), type);
  if (!edges.ok()) return fail(DeriveError::store(edges.error().message()));
  std::vector<storage::EdgeRecord> records = std::move(edges).value();
  auto made = std::make_shared<ExistingEdges>();
  made->keys = PairNumbering(records.size());
  size_t text_bytes = 0;
  for (const storage::EdgeRecord& e : records) text_bytes += e.metadata.size();
  made->texts.reserve(text_bytes);
  made->text_ends.reserve(records.size());
  for (const storage::EdgeRecord& e : records) {
    if (made->keys.number({e.src, e.dst}) != made->text_ends.size()) continue;
    made->texts += e.metadata;
    made->text_ends.push_back(made->texts.size());
  }
  made->text_ends.shrink_to_fit();
  if (scans != nullptr) scans->by_type[type] = made;
  return std::shared_ptr<const ExistingEdges>(std::move(made));
}

// Whether a derived edge supersedes the stored record of its key that
// another derive program wrote: the derived record holds every member of the
// stored one (apart from the provenance) and more, so it tells all the other
// did about the edge and some (say, a call resolved by name, then through the
// receiver's type). Records of other producers are never superseded.
bool supersedes(std::string_view stored, const std::string& derived) {
  // Most stored records of a shared type are written by analyzers: a text
  // without a rule's stamp in front is not parsed.
  constexpr std::string_view kHead = "{\"_source\":\"";
  if (!stored.starts_with(kHead) || stored.size() < kHead.size() + 64 ||
      !is_rule_stamp(stored.substr(kHead.size(), 64))) {
    return false;
  }
  auto theirs = common::parse_bounded_json(stored);
  auto ours = common::parse_bounded_json(derived);
  if (!theirs.is_object() || !ours.is_object()) return false;
  const auto src = theirs.find("_source");
  if (src == theirs.end() || !src->is_string() || !is_rule_stamp(src->get<std::string>())) return false;
  for (auto* doc : {&theirs, &ours}) {
    doc->erase("_source");
    doc->erase("_generation");
  }
  if (ours.size() <= theirs.size()) return false;
  for (const auto& [key, value] : theirs.items()) {
    if (!ours.contains(key)) return false;
  }
  return true;
}

// This program's stamps per edge type: the hashes of its rules that
// materialize the type.
std::map<std::string, std::set<std::string>> stamps_of(const std::vector<MaterializeSpec>& edge_specs) {
  std::map<std::string, std::set<std::string>> stamps;
  for (const MaterializeSpec& s : edge_specs) stamps[s.type].insert(s.source);
  return stamps;
}

// Whether a metadata text can name a rule's stamp: it holds 64 hexadecimal
// digits in a row, or an escape (which may spell them). Most records of other
// producers do neither, and are not parsed.
bool may_hold_rule_stamp(std::string_view metadata) {
  size_t run = 0;
  for (const char c : metadata) {
    if (c == '\\') return true;
    run = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ? run + 1 : 0;
    if (run == 64) return true;
  }
  return false;
}

// Whether metadata carries one of the stamps as its "_source".
bool stamped_with(const std::set<std::string>& ours, std::string_view metadata) {
  // Most edges of a type come from other producers: a text that names none
  // of the hashes is not parsed.
  if (std::none_of(ours.begin(), ours.end(), [&](const std::string& h) { return metadata.find(h) != std::string::npos; })) {
    return false;
  }
  const auto src = source_of(metadata);
  return src && ours.contains(*src);
}

}  // namespace

std::string provenance_metadata(const MaterializeSpec& spec, uint64_t generation, std::span<const Value> tuple,
                                size_t first_meta) {
  std::string out = "{\"_source\":\"" + spec.source + "\",\"_generation\":" + std::to_string(generation);
  for (size_t i = 0; i < spec.meta.size() && first_meta + i < tuple.size(); ++i) {
    out += ',';
    append_json_string(out, spec.meta[i]);
    out += ':';
    append_json_string(out, text_form(tuple[first_meta + i]));
  }
  return out + "}";
}

bool is_rule_stamp(std::string_view source) {
  return source.size() == 64 &&
         std::all_of(source.begin(), source.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::set<std::string> owned_types(const std::vector<MaterializeSpec>& specs) {
  std::set<std::string> additive, owned;
  for (const MaterializeSpec& s : specs) {
    if (s.additive) additive.insert(s.type);
  }
  for (const MaterializeSpec& s : specs) {
    if (!additive.contains(s.type)) owned.insert(s.type);
  }
  return owned;
}

bool nodes_unchanged_since(const graph::GraphEngineV2& engine, const DerivedRelations& relations,
                           const std::vector<MaterializeSpec>& node_specs, const graph::SnapshotGuard& start,
                           const WrittenKinds& since) {
  if (node_specs.empty() || !since.nodes) return true;
  std::set<std::string> types;
  for (const MaterializeSpec& spec : node_specs) types.insert(spec.type);
  std::unordered_set<u128, common::U128Hash> derived;
  for (const MaterializeSpec& spec : node_specs) {
    auto it = relations.find(spec.predicate);
    if (it == relations.end()) continue;
    for (const Tuple& t : it->second) {
      if (t.empty() || t[0].kind() != Value::Kind::Str) return false;
      derived.insert(graph::node_id_from_semantic_id(t[0].as_str()));
    }
  }
  // A derived node deleted (or brought back) is added (or seen) anew.
  if (std::any_of(since.node_tombstones.begin(), since.node_tombstones.end(),
                  [&](const u128 id) { return derived.contains(id); })) {
    return false;
  }
  // Of the new records, those of another type change nothing: every derived
  // node existed after the earlier write-back, and a node of another type
  // under its id is left as it is. One of these types matters when it is a
  // derived node's (rewritten by another producer) or carries a rule's stamp
  // (a stale candidate); the diagnostics' many issue nodes are neither. Each
  // segment is read on its own, so that no record of it is hidden by another
  // new one: each new segment's records are looked at, also those a newer
  // segment hides.
  const storage::SegmentSource source = engine.store().segment_source();
  for (const auto& [segment, level1] : since.new_node_segments) {
    storage::ReadSnapshot one;
    (level1 ? one.l1_node_segments : one.node_segments) = storage::make_segment_list({segment});
    one.version = start.version();
    for (const std::string& type : types) {
      auto nodes = rs::nodes_by_type_file(source, one, type, std::nullopt);
      if (!nodes.ok()) return false;
      for (const storage::NodeRecord& n : nodes.value()) {
        if (derived.contains(n.id)) return false;
        if (!may_hold_rule_stamp(n.metadata)) continue;
        const auto stamp = source_of(n.metadata);
        if (stamp && is_rule_stamp(*stamp)) return false;
      }
    }
  }
  return true;
}

DeriveResult<MaterializeCounts> write_back(graph::GraphEngineV2& engine, const DerivedRelations& relations,
                                           const std::vector<MaterializeSpec>& edge_specs,
                                           const std::vector<MaterializeSpec>& node_specs,
                                           const graph::SnapshotGuard& start, uint64_t generation) {
  TRY_ASSIGN(std::vector<DerivedEdge> derived_edges, collect_edges(relations, edge_specs, generation));
  TRY_ASSIGN(std::vector<storage::NodeRecord> derived_nodes, collect_nodes(relations, node_specs, generation));
  const storage::SegmentSource source = engine.store().segment_source();

  const std::map<std::string, std::set<std::string>> stamps = stamps_of(edge_specs);
  const std::set<std::string> owned = owned_types(edge_specs);
  // The stored edges of a type the run may replace or remove: every edge of
  // an owned type; of a type an additive spec names, the program's own.
  auto ours = [&](const std::string& type, std::string_view metadata) {
    return owned.contains(type) || stamped_with(stamps.at(type), metadata);
  };

  // The edges of each materialized type in the snapshot, with a mark per
  // key that the run derives it. The scans are taken from the engine's
  // materialize cache when an earlier write-back made them at this snapshot.
  struct Existing {
    std::shared_ptr<const ExistingEdges> edges;
    std::vector<uint8_t> derived;  // key number -> derived by this run
  };
  std::map<std::string, Existing> existing;
  for (const auto& [type, hashes] : stamps) {
    Existing& x = existing[type];
    TRY_ASSIGN(x.edges, existing_edges(engine, start, type));
    x.derived.assign(x.edges->size(), 0);
  }
  std::vector<storage::EdgeRecord> write_edges;
  Existing* of_type = nullptr;
  const std::string* of_type_name = nullptr;
  for (DerivedEdge& d : derived_edges) {
    if (of_type == nullptr || d.record.edge_type != *of_type_name) {
      of_type = &existing.at(d.record.edge_type);
      of_type_name = &d.spec->type;
    }
    const ExistingEdges& stored_edges = *of_type->edges;
    const auto n = stored_edges.keys.find({d.record.src, d.record.dst});
    if (!n) {
      write_edges.push_back(std::move(d.record));
      continue;
    }
    of_type->derived[*n] = 1;
    // An edge of this program's is rewritten when what it derives for it
    // changed (meta columns, or the deriving rule); the generation alone is
    // no change. Other producers' edges of an additive type are left as they
    // are.
    const std::string_view stored = stored_edges.metadata(*n);
    if (same_but_generation(stored, d.record.metadata)) continue;
    if (!ours(d.record.edge_type, stored)) {
      if (supersedes(stored, d.record.metadata)) write_edges.push_back(std::move(d.record));
      continue;
    }
    if (without_generation(stored) != without_generation(d.record.metadata)) {
      write_edges.push_back(std::move(d.record));
    }
  }
  std::vector<EdgeKey> stale_edges;
  for (const auto& [type, x] : existing) {
    for (size_t n = 0; n < x.edges->size(); ++n) {
      if (x.derived[n] || !ours(type, x.edges->metadata(n))) continue;
      const auto& [src, dst] = x.edges->keys.key(static_cast<uint32_t>(n));
      stale_edges.push_back(EdgeKey{src, dst, type});
    }
  }
  std::sort(stale_edges.begin(), stale_edges.end());

  std::unordered_set<u128, common::U128Hash> derived_ids;
  for (const auto& n : derived_nodes) derived_ids.insert(n.id);
  // The stored nodes of the node types the exclusive specs name (each type
  // read once): the candidates for removal, and the stored form of derived
  // nodes of an owned type.
  const std::set<std::string> owned_nodes = owned_types(node_specs);
  std::map<std::string, std::vector<storage::NodeRecord>> stored_nodes;
  for (const MaterializeSpec& spec : node_specs) {
    if (spec.additive || stored_nodes.contains(spec.type)) continue;
    auto nodes = rs::nodes_by_type_file(source, start.view(), spec.type, std::nullopt);
    if (!nodes.ok()) return fail(DeriveError::store(nodes.error().message()));
    stored_nodes.emplace(spec.type, std::move(nodes).value());
  }
  // Derived nodes of an owned type stored by a derive program: by id.
  std::unordered_map<u128, const storage::NodeRecord*, common::U128Hash> stored_derived;
  for (const auto& [type, nodes] : stored_nodes) {
    if (!owned_nodes.contains(type)) continue;
    for (const auto& n : nodes) {
      if (derived_ids.contains(n.id)) stored_derived.emplace(n.id, &n);
    }
  }
  std::vector<storage::NodeRecord> write_nodes;
  bool nodes_new = true;  // every node written is one the start does not hold
  for (auto& n : derived_nodes) {
    auto exists = engine.probe_node(start, n.id);
    if (!exists.ok()) return fail(DeriveError::store(exists.error().message()));
    if (!*exists) {
      write_nodes.push_back(std::move(n));
      continue;
    }
    // A node a derive program wrote (this text or an earlier one) is brought
    // to what the program derives for it now; the generation alone is no
    // change. Nodes of other producers stay as they are.
    const auto it = stored_derived.find(n.id);
    if (it == stored_derived.end()) continue;
    const storage::NodeRecord& stored = *it->second;
    const auto stored_source = source_of(stored.metadata);
    if (!stored_source || !is_rule_stamp(*stored_source)) continue;
    if (stored.node_type != n.node_type || stored.name != n.name || stored.file != n.file ||
        stored.semantic_id != n.semantic_id || without_generation(stored.metadata) != without_generation(n.metadata)) {
      write_nodes.push_back(std::move(n));
      nodes_new = false;
    }
  }
  std::vector<u128> stale_nodes;
  for (const MaterializeSpec& spec : node_specs) {
    if (spec.additive) continue;
    const bool owns = owned_nodes.contains(spec.type);
    for (const auto& n : stored_nodes.at(spec.type)) {
      if (derived_ids.contains(n.id) || std::find(stale_nodes.begin(), stale_nodes.end(), n.id) != stale_nodes.end()) {
        continue;
      }
      // Of an owned type every node a derive program wrote and this run does
      // not derive is stale, also one an earlier text of this program wrote;
      // of a type an additive spec names too, only this rule's own.
      const auto stamp = source_of(n.metadata);
      if (stamp && (*stamp == spec.source || (owns && is_rule_stamp(*stamp)))) stale_nodes.push_back(n.id);
    }
  }

  return apply_writes(engine, start, stamps, std::move(stale_nodes), std::move(stale_edges), std::move(write_edges),
                      std::move(write_nodes), nodes_new);
}

DeriveResult<std::optional<MaterializeCounts>> write_back_keys(graph::GraphEngineV2& engine,
                                                               const DerivedRelations& relations,
                                                               const std::vector<MaterializeSpec>& edge_specs,
                                                               const graph::SnapshotGuard& start, uint64_t generation,
                                                               std::vector<EdgeKey> keys) {
  using Out = std::optional<MaterializeCounts>;
  static const std::vector<Tuple> kNone;
  // Each spec's tuples, found by their endpoints: every tuple must have the
  // spec's arity and two ids in front (a text endpoint or a bad tuple is
  // left to the whole write-back, which reads it or reports it).
  std::vector<const std::vector<Tuple>*> lists;
  for (const MaterializeSpec& spec : edge_specs) {
    auto it = relations.find(spec.predicate);
    const std::vector<Tuple>& list = it == relations.end() ? kNone : it->second;
    for (const Tuple& t : list) {
      if (t.size() != 2 + spec.meta.size() || t[0].kind() != Value::Kind::Id || t[1].kind() != Value::Kind::Id) {
        return Out{};
      }
    }
    lists.push_back(&list);
  }
  const std::map<std::string, std::set<std::string>> stamps = stamps_of(edge_specs);
  const std::set<std::string> owned = owned_types(edge_specs);
  std::erase_if(keys, [&](const EdgeKey& k) { return !stamps.contains(k.edge_type); });
  // Another derive program's record may be superseded only by a spec of its
  // type with meta columns (a record holds at least the provenance).
  std::set<std::string> with_meta;
  for (const MaterializeSpec& spec : edge_specs) {
    if (!spec.meta.empty()) with_meta.insert(spec.type);
  }
  auto may_supersede = [&](const std::string& type, const std::string& stored) {
    return with_meta.contains(type) && std::string_view(stored).starts_with("{\"_source\":\"");
  };
  std::sort(keys.begin(), keys.end(), [](const EdgeKey& a, const EdgeKey& b) {
    return std::tie(a.src, a.dst, a.edge_type) < std::tie(b.src, b.dst, b.edge_type);
  });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Many keys are looked up in the scan of their type (which the write-backs
  // at this snapshot share), a few each in the store.
  constexpr size_t kScanFrom = 4096;
  std::vector<std::optional<std::string>> stored;
  if (keys.size() < kScanFrom) {
    TRY_ASSIGN(stored, live_edge_metadata(engine, start, keys));
  } else {
    std::map<std::string, std::shared_ptr<const ExistingEdges>> scanned;
    for (const auto& [type, hashes] : stamps) {
      TRY_ASSIGN(scanned[type], existing_edges(engine, start, type));
    }
    stored.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const ExistingEdges& x = *scanned.at(keys[i].edge_type);
      if (const auto n = x.keys.find({keys[i].src, keys[i].dst})) stored[i] = std::string(x.metadata(*n));
    }
  }

  // The first tuple naming (src, dst) in a list sorted in value order.
  auto first_of = [](const std::vector<Tuple>& list, u128 src, u128 dst) -> const Tuple* {
    const Value a = Value::id(src), b = Value::id(dst);
    auto it = std::lower_bound(list.begin(), list.end(), 0, [&](const Tuple& t, int) {
      const int c = compare_values(t[0], a);
      return c < 0 || (c == 0 && compare_values(t[1], b) < 0);
    });
    if (it == list.end() || !(it->at(0) == a) || !(it->at(1) == b)) return nullptr;
    return &*it;
  };
  std::vector<EdgeKey> stale_edges;
  std::vector<storage::EdgeRecord> write_edges;
  for (size_t i = 0; i < keys.size(); ++i) {
    const EdgeKey& k = keys[i];
    // A record of another producer of an additive type is neither replaced
    // nor removed, whatever this run derives: most keys written since by
    // other programs end here, before their derived edge is looked up and its
    // metadata built. An owned type's records are all the program's.
    const bool theirs =
        stored[i] && !owned.contains(k.edge_type) && !stamped_with(stamps.at(k.edge_type), *stored[i]);
    if (theirs && !may_supersede(k.edge_type, *stored[i])) continue;
    // The key's derived edge: the first spec of its type, in list order,
    // that derives it, with its first tuple.
    std::optional<storage::EdgeRecord> derived;
    for (size_t n = 0; n < edge_specs.size() && !derived; ++n) {
      if (edge_specs[n].type != k.edge_type) continue;
      if (const Tuple* t = first_of(*lists[n], k.src, k.dst)) {
        derived = storage::EdgeRecord{k.src, k.dst, k.edge_type, provenance_metadata(edge_specs[n], generation, *t, 2)};
      }
    }
    if (theirs) {
      if (derived && supersedes(*stored[i], derived->metadata)) write_edges.push_back(std::move(*derived));
      continue;
    }
    if (!derived) {
      if (stored[i]) stale_edges.push_back(k);
      continue;
    }
    if (!stored[i]) {
      write_edges.push_back(std::move(*derived));
      continue;
    }
    if (same_but_generation(*stored[i], derived->metadata)) continue;
    if (without_generation(*stored[i]) != without_generation(derived->metadata)) {
      write_edges.push_back(std::move(*derived));
    }
  }
  std::sort(stale_edges.begin(), stale_edges.end());
  TRY_ASSIGN(MaterializeCounts counts,
             apply_writes(engine, start, stamps, {}, std::move(stale_edges), std::move(write_edges), {}));
  return Out{counts};
}

namespace {

// Phase three and four of a write-back: the deletions and writes found,
// the flush and the scan tables' upkeep.
DeriveResult<MaterializeCounts> apply_writes(graph::GraphEngineV2& engine, const graph::SnapshotGuard& start,
                                             const std::map<std::string, std::set<std::string>>& stamps,
                                             std::vector<u128> stale_nodes, std::vector<EdgeKey> stale_edges,
                                             std::vector<storage::EdgeRecord> write_edges,
                                             std::vector<storage::NodeRecord> write_nodes, bool nodes_new) {
  const MaterializeCounts counts{write_nodes.size() + write_edges.size(), stale_edges.size() + stale_nodes.size()};
  if (counts.added == 0 && counts.removed == 0) return counts;

  // Writes buffered by others before this call reach the store with this
  // flush too; the tables cannot say what they changed.
  const std::shared_ptr<DeriveFactCache> kept =
      engine.has_unflushed_writes() ? nullptr : take_fact_cache(engine);
  for (const u128 id : stale_nodes) {
    if (auto s = engine.delete_node(id); !s.ok()) return fail(store_error(s.error()));
  }
  for (const EdgeKey& k : stale_edges) {
    if (auto s = engine.delete_edge(k.src, k.dst, k.edge_type); !s.ok()) return fail(store_error(s.error()));
  }
  if (!write_edges.empty()) {
    if (auto s = engine.add_edges(graph::edges_from_views(std::move(write_edges)), true); !s.ok()) {
      return fail(store_error(s.error()));
    }
  }
  const bool nodes_written = !write_nodes.empty();
  if (nodes_written) {
    std::vector<graph::EngineNode> nodes;
    nodes.reserve(write_nodes.size());
    for (const auto& r : write_nodes) nodes.push_back(graph::node_from_record(r));
    if (auto s = engine.add_nodes(std::move(nodes)); !s.ok()) return fail(store_error(s.error()));
  }
  if (auto s = engine.flush(); !s.ok()) return fail(store_error(s.error()));

  const graph::SnapshotGuard after = engine.snapshot();
  std::set<std::string> types;
  for (const auto& [type, hashes] : stamps) types.insert(type);
  trim_fact_cache(engine, kept, start.version(), after.version(), types, !stale_nodes.empty(),
                  nodes_written || !stale_nodes.empty(), nodes_new && nodes_written ? &write_nodes : nullptr);
  return counts;
}

}  // namespace

}  // namespace quor::derive::materialize
