// The materialize driver, its in-memory cache and the stored-fact delta.
#include <chrono>

#include <future>
#include <mutex>

#include <fmt/format.h>

#include "common/siphash.h"
#include "derive/fact_delta.h"
#include "derive/packs.h"
#include "derive/materialize.h"
#include "derive/parser_ext.h"
#include "derive/pin.h"
#include "derive/snapshot_view.h"
#include "log/log.h"

namespace quor::derive {

namespace {

using common::fail;

// An earlier result: a cache entry's relations are read in place (the cache
// is not touched again before the run's own entry replaces them, and a
// maintenance that takes their unchanged lists drops the entry); a pin's
// are owned.
struct Prior {
  graph::SnapshotGuard snapshot;
  DerivedRelations* relations = nullptr;
  std::optional<DerivedRelations> owned;
  // The store state the relations were last written back into (nothing to
  // do there), when known.
  std::optional<graph::SnapshotGuard> written;
  // The cache entry's hashed relations, taken out of it.
  RelationMap hashed;
  // The entry's compiled program and the counts it was planned for.
  std::shared_ptr<const Program> compiled;
  uint64_t compiled_nodes = 0;
  uint64_t compiled_edges = 0;
  // The entry's pin save (0 for a loaded pin).
  uint64_t pin_save = 0;
};

// Whether a plan made for a store of (nodes, edges) suits one of the
// counts in stats: within a factor of two of each.
bool plan_still_fits(uint64_t nodes, uint64_t edges, const PlanStats& stats) {
  auto near = [](uint64_t planned, uint64_t now) { return now <= 2 * planned + 64 && planned <= 2 * now + 64; };
  return near(nodes, stats.node_count) && near(edges, stats.edge_count);
}

// Whether the relations of the specs' predicates are the same in both (a
// predicate without an entry counts as one without tuples).
bool same_outputs(const DerivedRelations& a, const DerivedRelations& b, const std::vector<MaterializeSpec>& edge_specs,
                  const std::vector<MaterializeSpec>& node_specs) {
  static const std::vector<Tuple> kNone;
  auto of = [](const DerivedRelations& r, const std::string& p) -> const std::vector<Tuple>& {
    auto it = r.find(p);
    return it == r.end() ? kNone : it->second;
  };
  for (const auto* specs : {&edge_specs, &node_specs}) {
    for (const MaterializeSpec& s : *specs) {
      const std::vector<Tuple>& x = of(a, s.predicate);
      const std::vector<Tuple>& y = of(b, s.predicate);
      if (&x != &y && x != y) return false;
    }
  }
  return true;
}

// The cache's record of what was written from `written` to `start`.
MaterializeCache::Written& written_between(MaterializeCache& cache, const graph::SnapshotGuard& written,
                                           const graph::SnapshotGuard& start) {
  constexpr size_t kKept = 8;
  std::vector<MaterializeCache::Written>& kept = cache.written();
  std::erase_if(kept, [&](const MaterializeCache::Written& w) {
    return w.after_version != start.version() || w.after_tombstones != start.tombstones();
  });
  for (MaterializeCache::Written& w : kept) {
    if (w.before_version == written.version() && w.before_tombstones == written.tombstones()) return w;
  }
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.push_back(MaterializeCache::Written{written.version(), start.version(), written.tombstones(),
                                           start.tombstones(), written_kinds(written, start)});
  return kept.back();
}

// Whether a write-back of relations over `start` has nothing to do because
// they are what was written back into `written` and nothing that write-back
// reads was written since: no edge of a materialized type, and none of the
// nodes it reads back (nodes_unchanged_since).
bool nothing_to_write(const graph::GraphEngineV2& engine, const DerivedRelations& relations,
                      const graph::SnapshotGuard& start, const WrittenKinds& kinds,
                      const std::vector<MaterializeSpec>& edge_specs, const std::vector<MaterializeSpec>& node_specs) {
  if (!kinds.edge_types) return false;
  if (std::any_of(edge_specs.begin(), edge_specs.end(),
                  [&](const MaterializeSpec& s) { return kinds.edge_types->contains(s.type); })) {
    return false;
  }
  return materialize::nodes_unchanged_since(engine, relations, node_specs, start, kinds);
}

// The keys a write-back of a maintained edge-only result must look at: the
// endpoints of its changed tuples and the keys of its types written to the
// store since it was last written back. Nothing when they cannot be told.
std::optional<std::vector<storage::EdgeKey>> keys_to_write(const graph::GraphEngineV2& engine, MaterializeCache& cache,
                                                           const MaterializeCache::Written& since,
                                                           const graph::SnapshotGuard& written,
                                                           const graph::SnapshotGuard& start,
                                                           const std::map<std::string, std::vector<Tuple>>& changed,
                                                           const std::vector<MaterializeSpec>& edge_specs) {
  std::set<std::string> types;
  for (const MaterializeSpec& s : edge_specs) types.insert(s.type);
  std::vector<storage::EdgeKey> keys;
  for (const MaterializeSpec& s : edge_specs) {
    auto it = changed.find(s.predicate);
    if (it == changed.end()) continue;
    for (const Tuple& t : it->second) {
      if (t.size() < 2 || t[0].kind() != Value::Kind::Id || t[1].kind() != Value::Kind::Id) return std::nullopt;
      keys.push_back(storage::EdgeKey{t[0].as_id(), t[1].as_id(), s.type});
    }
  }
  const bool stored_changed =
      !since.kinds.edge_types || std::any_of(types.begin(), types.end(), [&](const std::string& t) {
        return since.kinds.edge_types->contains(t);
      });
  if (stored_changed) {
    // A key of an additive type whose live record a producer other than a
    // derive program wrote since needs nothing (write-back leaves their
    // edges of such a type as they are), whatever is derived for it: most
    // keys written since are analyzer edges of a shared type, and they are
    // left out as they are read. Every key of an owned type written since
    // counts, and, for a program with meta columns, those another derive
    // program wrote (its record may be superseded).
    std::set<std::string> ours;
    for (const MaterializeSpec& s : edge_specs) ours.insert(s.source);
    const std::set<std::string> owned = materialize::owned_types(edge_specs);
    const bool may_supersede =
        std::any_of(edge_specs.begin(), edge_specs.end(), [](const MaterializeSpec& s) { return !s.meta.empty(); });
    const std::optional<WrittenEdges> w = written_edges(engine, written, start, cache.bridges(),
                                                        owned.empty() && !may_supersede ? &ours : nullptr);
    if (!w) return std::nullopt;
    for (size_t i = 0; i < w->keys.size(); ++i) {
      if (!types.contains(w->keys[i].edge_type)) continue;
      if (owned.contains(w->keys[i].edge_type) || w->sources[i] == WrittenEdges::kUnknown ||
          ours.contains(w->stamps[w->sources[i]]) ||
          (may_supersede && materialize::is_rule_stamp(w->stamps[w->sources[i]]))) {
        keys.push_back(w->keys[i]);
      }
    }
  }
  return keys;
}

// Whether a node has an edge of a type at one end in `view` (the store at
// `at`): looked up once per snapshot for all the programs that ask.
exec::HasEdgeAt edges_at(MaterializeCache& cache, const graph::SnapshotGuard& at, const SnapshotView& view) {
  MaterializeCache::EdgeEnds& ends = cache.edge_ends_at(at);
  return [&ends, &view](u128 id, const std::string& type, bool at_dst) {
    auto& asked = ends.by_type[{type, at_dst}];
    if (const auto it = asked.find(id); it != asked.end()) return it->second;
    const bool has = view.has_edge_at(id, type, at_dst).value_or(false);
    // A failed read answers "none" to this asker, who then fails on the
    // view's read failure; it is not kept for the other askers, whose own
    // views would not see the failure.
    if (!view.read_failure()) asked.emplace(id, has);
    return has;
  };
}

void add_missing(const TupleSet& from, const TupleSet& other, std::vector<Tuple>& out) {
  for (size_t i = 0; i < from.size(); ++i) {
    if (!other.contains(from.at(i), from.hash_at(i))) {
      auto t = from.at(i);
      out.emplace_back(t.begin(), t.end());
    }
  }
}

}  // namespace

uint64_t program_key(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\xFF');
  return common::siphash13(bytes);
}

uint64_t relations_bytes(const DerivedRelations& relations) {
  uint64_t total = 0;
  for (const auto& [name, tuples] : relations) {
    total += name.size() + 64;
    for (const Tuple& t : tuples) {
      total += sizeof(Tuple) + t.size() * sizeof(Value);
      for (const Value& v : t) total += v.heap_bytes();
    }
  }
  return total;
}

uint64_t relations_bytes(const RelationMap& relations) {
  uint64_t total = 0;
  for (const auto& [name, rel] : relations) total += name.size() + 64 + rel.full.bytes() + rel.delta.bytes();
  return total;
}

uint64_t listed_bytes(const RelationMap& relations) {
  uint64_t total = 0;
  for (const auto& [name, rel] : relations) {
    const TupleSet& set = rel.full;
    total += name.size() + 64 + set.size() * (sizeof(Tuple) + set.arity() * sizeof(Value)) + set.text_bytes();
  }
  return total;
}

namespace {

// The parse of a program text with its rules and checked specs.
DeriveResult<std::shared_ptr<const MaterializeCache::Parsed>> parse_with_specs(std::string_view text) {
  TRY_ASSIGN(DeriveProgram program, parser_ext::parse_program(text));
  TRY_ASSIGN(std::vector<MaterializeSpec> edge_specs, check_materialize_edge(program.rules));
  TRY_ASSIGN(std::vector<MaterializeSpec> node_specs, check_materialize_node(program.rules));
  std::vector<datalog::Rule> rules;
  rules.reserve(program.rules.size());
  for (const DeriveRule& r : program.rules) rules.push_back(r.rule);
  return std::make_shared<const MaterializeCache::Parsed>(
      MaterializeCache::Parsed{std::move(program), std::move(rules), std::move(edge_specs), std::move(node_specs)});
}

// The built-in packs' parses by program key, made once by
// prepare_stdlib_parses (a pack whose parse failed has none).
// Each with the pack's text (the table's, which lasts as long as the process).
using StdlibParses = std::map<uint64_t, std::pair<std::string_view, std::shared_ptr<const MaterializeCache::Parsed>>>;

struct StdlibParsesSlot {
  std::mutex mutex;
  std::shared_future<StdlibParses> parses;  // invalid until prepared
};

StdlibParsesSlot& stdlib_parses_slot() {
  static StdlibParsesSlot slot;
  return slot;
}

// The prepared parse of text when it is a built-in pack's.
std::shared_ptr<const MaterializeCache::Parsed> stdlib_parse(std::string_view text, uint64_t key) {
  std::shared_future<StdlibParses> parses;
  {
    StdlibParsesSlot& slot = stdlib_parses_slot();
    std::lock_guard lock(slot.mutex);
    parses = slot.parses;
  }
  if (!parses.valid()) return nullptr;
  // Only a built-in pack's text waits for the parses in progress: a user's
  // program sent during start-up can never be among them.
  const auto& packs = stdlib_packs();
  if (std::none_of(packs.begin(), packs.end(), [&](const StdlibPack& pack) { return pack.text == text; })) {
    return nullptr;
  }
  const StdlibParses& made = parses.get();
  auto it = made.find(key);
  if (it == made.end() || it->second.first != text) return nullptr;
  return it->second.second;
}

}  // namespace

void prepare_stdlib_parses() {
  StdlibParsesSlot& slot = stdlib_parses_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.parses.valid()) return;
  // std::async's state waits for the thread when the process ends, so the
  // parse never outlives the pack table it reads.
  slot.parses = std::async(std::launch::async, [] {
                  StdlibParses out;
                  for (const StdlibPack& pack : stdlib_packs()) {
                    auto made = parse_with_specs(pack.text);
                    if (made.ok()) out.emplace(program_key(pack.text), std::make_pair(pack.text, std::move(made).value()));
                  }
                  return out;
                }).share();
}

DeriveResult<std::shared_ptr<const MaterializeCache::Parsed>> MaterializeCache::parsed(std::string_view text) {
  const uint64_t key = program_key(text);
  if (auto it = parses_.find(key); it != parses_.end() && it->second.first == text) return it->second.second;
  std::shared_ptr<const Parsed> made = stdlib_parse(text, key);
  if (!made) {
    TRY_ASSIGN(made, parse_with_specs(text));
  }
  if (parses_.size() >= kKeptParses) parses_.clear();
  parses_.insert_or_assign(key, std::make_pair(std::string(text), made));
  return made;
}

RelationMap MaterializeCache::take_hashed(Entry& entry) {
  bytes_ -= entry.hashed_bytes;
  entry.bytes -= entry.hashed_bytes;
  entry.hashed_bytes = 0;
  RelationMap out = std::move(entry.hashed);
  entry.hashed.clear();
  return out;
}

uint64_t MaterializeCache::hashed_bytes() const {
  uint64_t total = 0;
  for (const auto& [key, entry] : entries_) total += entry.first.hashed_bytes;
  return total;
}

MaterializeCache::Entry* MaterializeCache::find(uint64_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.second);
  return &it->second.first;
}

MaterializeCache::~MaterializeCache() {
  // Pins encoded in place read the entries.
  pin_writer_.wait_encoded();
}

void MaterializeCache::erase(uint64_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  pin_writer_.wait_encoded(&it->second.first.relations);
  bytes_ -= it->second.first.bytes;
  order_.erase(it->second.second);
  entries_.erase(it);
  // The bridges stay until the next put: the run that drops its entry
  // while it maintains the result still writes it back over the keys they
  // hold, and then puts its entry back.
}

bool MaterializeCache::before_compaction(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& compacted) {
  pending_.reset();
  // What the write-backs and deltas kept for the current version serves no
  // later one, and the compaction replaces it: it goes now rather than at the
  // next materialize (the existing edges of the types the last packs wrote
  // took about 80 MiB over a 10,000-file project, held through the
  // compaction that ends a full run).
  edge_scans_ = {};
  deltas_.clear();
  keyed_.clear();
  written_.clear();
  // An in-memory store keeps only the current version's segments: a pinned
  // older snapshot could not be read after the compaction.
  if (entries_.empty() || !engine.db_dir()) return false;
  const Entry* oldest = nullptr;
  for (const auto& [key, entry] : entries_) {
    if (oldest == nullptr || entry.first.snapshot.version() < oldest->snapshot.version()) oldest = &entry.first;
  }
  auto keys = candidate_keys(engine, oldest->snapshot, compacted, bridges_);
  if (!keys || keys->size() > kMaxBridgeKeys) {
    if (log::verbose()) {
      log::trace(fmt::format("materialize cache: {} results not carried over the compaction ({})", entries_.size(),
                             keys ? "too many keys written since" : "the keys written since cannot be told"));
    }
    return false;
  }
  pending_.emplace(CompactionBridge{oldest->snapshot.version(), compacted.version(), {}, std::move(*keys), {}, {},
                                    written_edges(engine, oldest->snapshot, compacted, bridges_), {}});
  // The entries of a run remember a few versions (a program that writes
  // moves the next ones to the state after it): each later version gets
  // the keys written since it, so that its next delta does not look again
  // at what the programs before it wrote.
  std::map<uint64_t, const graph::SnapshotGuard*> later;
  for (const auto& [key, entry] : entries_) {
    const uint64_t v = entry.first.snapshot.version();
    if (v > oldest->snapshot.version() && v < compacted.version()) later.emplace(v, &entry.first.snapshot);
  }
  while (later.size() > kMaxLaterKeySets) later.erase(later.begin());
  for (const auto& [version, snapshot] : later) {
    auto since = candidate_keys(engine, *snapshot, compacted, bridges_);
    if (!since || since->size() > kMaxBridgeKeys) continue;
    pending_->later_keys.emplace_back(version, std::move(*since));
  }
  // The segments the entries' snapshots read, as the store's cache holds
  // them now (one it does not hold is opened by the reader as before).
  const storage::SegmentCache& segments = engine.store().segment_source().cache;
  auto keep_kind = [](std::initializer_list<const storage::SegmentList*> lists, auto& into, auto cached) {
    for (const storage::SegmentList* list : lists) {
      for (const auto& d : **list) {
        if (into.contains(d.segment_id)) continue;
        if (auto handle = cached(d.segment_id)) into.emplace(d.segment_id, std::move(handle));
      }
    }
  };
  auto keep = [&](const graph::SnapshotGuard& snapshot) {
    const storage::ReadSnapshot& v = snapshot.view();
    keep_kind({&v.node_segments, &v.l1_node_segments}, pending_->node_segments,
              [&](uint64_t id) { return segments.cached_node_segment(id); });
    keep_kind({&v.edge_segments, &v.l1_edge_segments}, pending_->edge_segments,
              [&](uint64_t id) { return segments.cached_edge_segment(id); });
  };
  for (const auto& [key, entry] : entries_) keep(entry.first.snapshot);
  for (const Stats& k : stats_) keep(k.snapshot);
  pending_inputs_.clear();
  const storage::ReadSnapshot& v = compacted.view();
  for (const auto* list : {&v.node_segments, &v.edge_segments, &v.l1_node_segments, &v.l1_edge_segments}) {
    for (const auto& d : **list) pending_inputs_.insert(d.segment_id);
  }
  return true;
}

void MaterializeCache::after_compaction(const graph::SnapshotGuard& result) {
  if (!pending_) return;
  const storage::ReadSnapshot& v = result.view();
  for (const auto* list : {&v.l1_node_segments, &v.l1_edge_segments}) {
    for (const auto& d : **list) {
      if (!pending_inputs_.contains(d.segment_id)) pending_->outputs.insert(d.segment_id);
    }
  }
  bridges_.push_back(std::move(*pending_));
  pending_.reset();
  pending_inputs_.clear();
  trim_bridges();
}

void MaterializeCache::trim_bridges() {
  std::optional<uint64_t> oldest;
  for (const auto& [key, entry] : entries_) {
    const uint64_t v = entry.first.snapshot.version();
    if (!oldest || v < *oldest) oldest = v;
  }
  std::erase_if(bridges_, [&](const CompactionBridge& b) { return !oldest || b.compacted_version < *oldest; });
}

MaterializeCache::PutPlan MaterializeCache::plan_put(uint64_t key, uint64_t bytes, uint64_t hashed_bytes) const {
  PutPlan plan;
  plan.keep = would_keep(bytes);
  if (!plan.keep) return plan;
  // On the sizes alone: the entry of key goes, the other entries' hashed
  // relations make room for the lists (least recently used first), then
  // whole entries do.
  uint64_t total = bytes_;
  uint64_t all_hashed = this->hashed_bytes();
  size_t count = entries_.size();
  if (auto it = entries_.find(key); it != entries_.end()) {
    total -= it->second.first.bytes;
    all_hashed -= it->second.first.hashed_bytes;
    --count;
  }
  std::unordered_set<uint64_t> stripped;
  for (auto it = order_.rbegin(); it != order_.rend() && total + bytes > max_bytes_; ++it) {
    if (*it == key) continue;
    const Entry& e = entries_.at(*it).first;
    if (e.hashed_bytes == 0) continue;
    total -= e.hashed_bytes;
    all_hashed -= e.hashed_bytes;
    stripped.insert(*it);
    plan.stripped.push_back(*it);
  }
  for (auto it = order_.rbegin(); it != order_.rend() && (count >= max_entries_ || total + bytes > max_bytes_); ++it) {
    if (*it == key) continue;
    const Entry& e = entries_.at(*it).first;
    const uint64_t kept_hashed = stripped.contains(*it) ? 0 : e.hashed_bytes;
    total -= e.bytes - (e.hashed_bytes - kept_hashed);
    all_hashed -= kept_hashed;
    --count;
    plan.evicted.push_back(*it);
  }
  // The hashed relations only in the room left: the programs of a run come
  // back in the same order, and one that took another's room would take
  // it from the program that runs next.
  plan.keep_hashed = total + bytes + hashed_bytes <= max_bytes_ && all_hashed + hashed_bytes <= max_hashed_bytes_;
  return plan;
}

bool MaterializeCache::would_keep_hashed(uint64_t key, uint64_t bytes, uint64_t hashed_bytes) const {
  const PutPlan plan = plan_put(key, bytes, hashed_bytes);
  return plan.keep && plan.keep_hashed;
}

void MaterializeCache::put(uint64_t key, graph::SnapshotGuard snapshot, DerivedRelations relations,
                           std::optional<graph::SnapshotGuard> written, RelationMap hashed,
                           std::optional<uint64_t> known_bytes) {
  const uint64_t bytes = known_bytes ? *known_bytes : relations_bytes(relations);
  uint64_t hashed_bytes = would_keep(bytes) && !hashed.empty() ? relations_bytes(hashed) : 0;
  const PutPlan plan = plan_put(key, bytes, hashed_bytes);
  // An entry replaced or dropped here waits for the pins still encoded
  // from it; the others stay where they are (a node map), so their pins
  // go on being encoded by the writer's thread instead of on this request.
  if (auto it = entries_.find(key); it != entries_.end()) {
    pin_writer_.wait_encoded(&it->second.first.relations);
    bytes_ -= it->second.first.bytes;
    order_.erase(it->second.second);
    entries_.erase(it);
  }
  if (!plan.keep) return;
  for (uint64_t k : plan.stripped) take_hashed(entries_.at(k).first);
  for (uint64_t k : plan.evicted) {
    auto last = entries_.find(k);
    pin_writer_.wait_encoded(&last->second.first.relations);
    bytes_ -= last->second.first.bytes;
    order_.erase(last->second.second);
    entries_.erase(last);
  }
  if (!plan.keep_hashed) {
    hashed.clear();
    hashed_bytes = 0;
  }
  order_.push_front(key);
  entries_.emplace(key, std::make_pair(Entry{std::move(snapshot), std::move(relations), bytes + hashed_bytes,
                                             std::move(written), std::move(hashed), hashed_bytes},
                                       order_.begin()));
  bytes_ += bytes + hashed_bytes;
  trim_bridges();
}

DeriveResult<std::shared_ptr<const BaseFactDelta>> shared_delta(const graph::GraphEngineV2& engine,
                                                                MaterializeCache& cache,
                                                                const graph::SnapshotGuard& before,
                                                                const graph::SnapshotGuard& after, size_t max_keys) {
  // A few snapshots before are enough: the programs of one run remember
  // results of the few versions the previous run's write-backs made.
  constexpr size_t kKept = 8;
  std::vector<MaterializeCache::Delta>& kept = cache.deltas();
  std::erase_if(kept, [&](const MaterializeCache::Delta& d) {
    return d.after_version != after.version() || d.after_tombstones != after.tombstones();
  });
  for (const MaterializeCache::Delta& d : kept) {
    if (d.before_version == before.version() && d.before_tombstones == before.tombstones()) return d.delta;
  }
  std::optional<CandidateKeys> keys = candidate_keys(engine, before, after, cache.bridges());
  if (!keys || keys->size() > max_keys) return std::shared_ptr<const BaseFactDelta>{};
  TRY_ASSIGN(BaseFactDelta delta,
             delta_of_candidates(engine, before, after, std::move(*keys), std::nullopt, cache.bridges()));
  auto made = std::make_shared<const BaseFactDelta>(std::move(delta));
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.push_back(MaterializeCache::Delta{before.version(), after.version(), before.tombstones(), after.tombstones(), made});
  return made;
}

DeriveResult<std::shared_ptr<const BaseFactDelta>> program_delta(const graph::GraphEngineV2& engine,
                                                                 MaterializeCache& cache,
                                                                 const graph::SnapshotGuard& before,
                                                                 const graph::SnapshotGuard& after,
                                                                 const std::optional<std::set<std::string>>& edge_types,
                                                                 size_t max_keys) {
  auto same_pair = [&](const auto& d) {
    return d.before_version == before.version() && d.before_tombstones == before.tombstones() &&
           d.after_version == after.version() && d.after_tombstones == after.tombstones();
  };
  if (!edge_types || std::any_of(cache.deltas().begin(), cache.deltas().end(), same_pair)) {
    TRY_ASSIGN(const std::shared_ptr<const BaseFactDelta> whole,
               shared_delta(engine, cache, before, after, max_keys));
    if (!whole || !edge_types) return whole;
    return std::make_shared<const BaseFactDelta>(only_edge_types(*whole, edge_types));
  }
  // A few pairs are enough, as for the shared deltas.
  constexpr size_t kKept = 8;
  std::vector<MaterializeCache::Keyed>& kept = cache.keyed();
  std::erase_if(kept, [&](const MaterializeCache::Keyed& k) {
    return k.after_version != after.version() || k.after_tombstones != after.tombstones();
  });
  auto it = std::find_if(kept.begin(), kept.end(), same_pair);
  if (it == kept.end()) {
    std::optional<CandidateKeys> keys = candidate_keys(engine, before, after, cache.bridges());
    if (!keys || keys->size() > max_keys) return std::shared_ptr<const BaseFactDelta>{};
    CandidateKeys node_keys;
    node_keys.nodes = keys->nodes;
    TRY_ASSIGN(BaseFactDelta nodes,
               delta_of_candidates(engine, before, after, std::move(node_keys), std::nullopt, cache.bridges()));
    if (kept.size() >= kKept) kept.erase(kept.begin());
    kept.push_back(MaterializeCache::Keyed{before.version(), after.version(), before.tombstones(), after.tombstones(),
                                           std::move(*keys), std::make_shared<const BaseFactDelta>(std::move(nodes))});
    it = kept.end() - 1;
  }
  CandidateKeys edge_keys;
  for (const storage::EdgeKey& k : it->keys.edges) {
    if (edge_types->contains(k.edge_type)) edge_keys.edges.push_back(k);
  }
  TRY_ASSIGN(BaseFactDelta out,
             delta_of_candidates(engine, before, after, std::move(edge_keys), std::nullopt, cache.bridges()));
  const BaseFactDelta& nodes = *it->nodes;
  out.added_nodes = nodes.added_nodes;
  out.removed_nodes = nodes.removed_nodes;
  out.metadata_nodes = nodes.metadata_nodes;
  out.node_metadata = nodes.node_metadata;
  return std::make_shared<const BaseFactDelta>(std::move(out));
}

BaseFactDelta only_edge_types(const BaseFactDelta& delta, const std::optional<std::set<std::string>>& edge_types) {
  if (!edge_types) return delta;
  auto kept = [&](const Tuple& t) { return t.size() == 3 && edge_types->contains(std::string(t[1].as_str())); };
  BaseFactDelta out;
  out.added_nodes = delta.added_nodes;
  out.removed_nodes = delta.removed_nodes;
  out.metadata_nodes = delta.metadata_nodes;
  out.node_metadata = delta.node_metadata;
  std::copy_if(delta.added_edges.begin(), delta.added_edges.end(), std::back_inserter(out.added_edges), kept);
  std::copy_if(delta.removed_edges.begin(), delta.removed_edges.end(), std::back_inserter(out.removed_edges), kept);
  if (delta.metadata_edges) {
    out.metadata_edges.emplace();
    for (const auto& c : *delta.metadata_edges) {
      if (edge_types->contains(c.key.type)) out.metadata_edges->push_back(c);
    }
  }
  return out;
}

DeriveResult<PlanStats> maintained_plan_stats(const graph::GraphEngineV2& engine, MaterializeCache& cache,
                                              const graph::SnapshotGuard& snapshot, const graph::SnapshotGuard* from) {
  // Past this many changed keys a count is as cheap.
  constexpr size_t kMaxChangedKeys = 1'000'000;
  std::vector<MaterializeCache::Stats>& kept = cache.stats();
  auto same = [](const graph::SnapshotGuard& a, const graph::SnapshotGuard& b) {
    return a.version() == b.version() && a.tombstones() == b.tombstones();
  };
  for (const MaterializeCache::Stats& k : kept) {
    if (same(k.snapshot, snapshot)) return k.stats;
  }
  const MaterializeCache::Stats* base = kept.empty() ? nullptr : &kept.back();
  if (from != nullptr) {
    for (const MaterializeCache::Stats& k : kept) {
      if (same(k.snapshot, *from)) base = &k;
    }
    // A later snapshot not after this one has fewer keys written since it:
    // the program's own delta no longer needs every edge type of the pair.
    for (const MaterializeCache::Stats& k : kept) {
      if (k.snapshot.version() > base->snapshot.version() && k.snapshot.version() <= snapshot.version()) base = &k;
    }
  }
  std::optional<PlanStats> stats;
  if (base != nullptr) {
    TRY_ASSIGN(const std::shared_ptr<const BaseFactDelta> changed,
               shared_delta(engine, cache, base->snapshot, snapshot, kMaxChangedKeys));
    if (changed) {
      const BaseFactDelta& delta = *changed;
      stats = base->stats;
      auto& types = stats->node_type_counts;
      for (const Tuple& n : delta.removed_nodes) {
        auto it = types.find(std::string(n[1].as_str()));
        if (it != types.end() && --it->second == 0) types.erase(it);
      }
      for (const Tuple& n : delta.added_nodes) ++types[std::string(n[1].as_str())];
      stats->node_count = stats->node_count + delta.added_nodes.size() - delta.removed_nodes.size();
      stats->edge_count = stats->edge_count + delta.added_edges.size() - delta.removed_edges.size();
      // Exact counts: the engine's next count starts from them.
      engine.offer_derive_view(snapshot, graph::DeriveView{stats->node_type_counts, stats->node_count, stats->edge_count});
    }
  }
  if (!stats) {
    TRY_ASSIGN(PlanStats counted, plan_stats(engine, snapshot));
    stats = std::move(counted);
  }
  if (kept.size() >= MaterializeCache::kKeptStats) kept.erase(kept.begin());
  kept.push_back(MaterializeCache::Stats{snapshot.clone(), *stats});
  return *stats;
}

DeriveResult<DerivedRelations> evaluate_query(const graph::GraphEngineV2& engine, std::string_view text,
                                              datalog::QueryLimits limits) {
  EvalOptions eval;
  eval.memory_limit_bytes = default_memory_limit_bytes();
  const FactCacheSlot slot{&engine.derive_fact_mutex(), &engine.derive_fact_cache()};
  auto scratch = [&](const graph::SnapshotGuard& snapshot) -> DeriveResult<DerivedRelations> {
    TRY_ASSIGN(PlanStats stats, plan_stats(engine, snapshot));
    // A query runs under the database's shared lock, so its view may read
    // the shards' name indexes.
    SnapshotView view(engine, snapshot.clone());
    view.index_names();
    TRY_ASSIGN(EvalOutput out, exec::evaluate_source(view, text, stats, std::move(limits), slot, eval));
    return std::move(out.relations);
  };
  const std::shared_ptr<graph::RememberedResults> remembered = engine.remembered_results();
  if (!remembered) return scratch(engine.snapshot());
  MaterializeCache& cache = static_cast<MaterializeCache&>(*remembered);
  std::lock_guard lock(cache.query_mutex());
  const uint64_t key = program_key(std::string("\xFEquery\n").append(text));
  const graph::SnapshotGuard now = engine.snapshot();
  std::optional<DerivedRelations> relations;
  if (const MaterializeCache::Entry* prior = cache.find(key)) {
    if (prior->snapshot.version() == now.version() && prior->snapshot.tombstones() == now.tombstones()) {
      return prior->relations;
    }
    TRY_ASSIGN(DeriveProgram program, parser_ext::parse_program(text));
    TRY_ASSIGN(const std::shared_ptr<const BaseFactDelta> changed, shared_delta(engine, cache, prior->snapshot, now));
    if (changed) {
      TRY_ASSIGN(PlanStats stats, maintained_plan_stats(engine, cache, now, &prior->snapshot));
      TRY_ASSIGN(auto compiled, exec::compile_program(program, stats, PlanOptions{false}));
      BaseFactDelta delta = only_edge_types(*changed, read_edge_types(program.rules));
      SnapshotView before(engine, prior->snapshot.clone());
      SnapshotView after(engine, now.clone());
      before.index_names();
      after.index_names();
      // As a materialized program's: a change the query cannot read
      // leaves its result as it was.
      if (auto part = exec::readable_part(delta, *compiled, edges_at(cache, now, after),
                                          MaterializeCache::EdgeEnds::kMostLookups)) {
        delta = std::move(*part);
      }
      if (auto failure = after.read_failure()) return fail(DeriveError::store(*failure));
      if (exec::delta_is_empty(delta)) {
        relations = prior->relations;
      } else {
        TRY_ASSIGN(relations,
                   exec::maintain_incremental(prior->relations, before, after, delta, *compiled, limits, eval, slot));
      }
    }
  }
  if (!relations) {
    TRY_ASSIGN(DerivedRelations evaluated, scratch(now));
    relations = std::move(evaluated);
  }
  cache.put(key, now.clone(), *relations);
  return std::move(*relations);
}

StoredFacts stored_facts(const StoreView& view) {
  StoredFacts out;
  FactIter nodes = view.facts(false, kOrderNodes);
  while (auto f = nodes.next()) {
    if (auto* n = std::get_if<ViewNode>(&*f)) {
      const Value t[] = {Value::id(n->id), Value::str(std::move(n->node_type)), Value::str(std::move(n->name)),
                         Value::str(std::move(n->file))};
      out.nodes.insert(t);
    }
  }
  FactIter edges = view.facts(true, kOrderOut);
  while (auto f = edges.next()) {
    if (auto* e = std::get_if<ViewEdge>(&*f)) {
      const Value t[] = {Value::id(e->src), Value::str(std::move(e->edge_type)), Value::id(e->dst)};
      out.edges.insert(t);
    }
  }
  return out;
}

BaseFactDelta fact_delta(const StoredFacts& before, const StoredFacts& after) {
  BaseFactDelta d;
  add_missing(after.nodes, before.nodes, d.added_nodes.mutate());
  add_missing(before.nodes, after.nodes, d.removed_nodes.mutate());
  add_missing(after.edges, before.edges, d.added_edges);
  add_missing(before.edges, after.edges, d.removed_edges);
  return d;
}

DeriveResult<DerivedRelations> evaluate_from_scratch(graph::GraphEngineV2& engine, std::string_view text,
                                                     const graph::SnapshotGuard& snapshot, datalog::QueryLimits limits,
                                                     const EvalOptions& options, RelationMap* hashed, bool* partial) {
  TRY_ASSIGN(DeriveProgram program, parser_ext::parse_program(text));
  return evaluate_from_scratch(engine, program, snapshot, std::move(limits), options, hashed, partial);
}

DeriveResult<DerivedRelations> evaluate_from_scratch(graph::GraphEngineV2& engine, const DeriveProgram& program,
                                                     const graph::SnapshotGuard& snapshot, datalog::QueryLimits limits,
                                                     const EvalOptions& options, RelationMap* hashed, bool* partial,
                                                     CompiledFor* compiled) {
  TRY_ASSIGN(PlanStats stats, plan_stats(engine, snapshot));
  SnapshotView view(engine, snapshot.clone());
  if (const auto& remembered = engine.materialize_cache()) {
    view.share_suffixes(&static_cast<MaterializeCache&>(*remembered).suffixes());
  }
  const FactCacheSlot slot{&engine.derive_fact_mutex(), &engine.derive_fact_cache()};
  TRY_ASSIGN(EvalOutput out,
             exec::evaluate_program(view, program, stats, std::move(limits), slot, options, hashed != nullptr,
                                    compiled != nullptr));
  if (hashed != nullptr && out.hashed) *hashed = std::move(*out.hashed);
  if (compiled != nullptr) *compiled = CompiledFor{std::move(out.compiled), stats.node_count, stats.edge_count};
  if (partial != nullptr) *partial = out.partial;
  return std::move(out.relations);
}

DeriveResult<uint64_t> needed_program(const graph::GraphEngineV2& engine, MaterializeCache& cache,
                                      const graph::SnapshotGuard& snapshot, std::string_view text,
                                      const MaterializeCache::Parsed& parsed, std::optional<DeriveProgram>& narrowed) {
  const uint64_t whole = program_key(text);
  std::vector<std::string> needed;
  for (const auto* specs : {&parsed.edge_specs, &parsed.node_specs}) {
    for (const MaterializeSpec& s : *specs) needed.push_back(s.predicate);
  }
  if (needed.empty()) return whole;
  TRY_ASSIGN(const PlanStats stats, maintained_plan_stats(engine, cache, snapshot));
  SnapshotView view(engine, snapshot.clone());
  view.share_suffixes(&cache.suffixes());
  const std::vector<datalog::Rule>& rules = parsed.rules;
  const std::vector<bool> skipped = exec::rules_deriving_nothing(rules, stats, view);
  // When no rule of a materialized relation can derive anything here, the
  // result is empty whatever the other rules and facts hold (a JavaScript
  // pack's runtime-global catalogue in a project without JavaScript): the
  // program evaluated is the one without rules, under a key of its own, so
  // that nothing is compiled, evaluated or kept for it. Once a rule of a
  // materialized relation can derive again, the key is another and the
  // whole program is evaluated afresh.
  const std::set<std::string_view> materialized(needed.begin(), needed.end());
  bool derives = false;
  for (size_t i = 0; i < rules.size() && !derives; ++i) {
    derives = !skipped[i] && materialized.contains(rules[i].head.predicate);
  }
  if (!derives) {
    narrowed.emplace();
    narrowed->pragmas = parsed.program.pragmas;
    return program_key(fmt::format("{:016x}\xFEnothing", whole));
  }
  const std::vector<bool> unneeded = exec::rules_not_needed(rules, skipped, needed);
  if (std::none_of(unneeded.begin(), unneeded.end(), [](bool u) { return u; })) return whole;
  // The key of the smaller program: the whole text and which rules are
  // left out (another set of rules is another program).
  std::string bytes = fmt::format("{:016x}\xFEneeded", whole);
  for (const bool u : unneeded) bytes.push_back(u ? '1' : '0');
  narrowed.emplace();
  narrowed->pragmas = parsed.program.pragmas;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!unneeded[i]) narrowed->rules.push_back(parsed.program.rules[i]);
  }
  return program_key(bytes);
}

DeriveResult<MaterializeCounts> materialize_program(graph::GraphEngineV2& engine, std::string_view text,
                                                    datalog::QueryLimits limits, const MaterializeOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EvalOptions eval;
  eval.interactive_caps = false;
  eval.memory_limit_bytes = options.memory_limit_bytes != 0 ? options.memory_limit_bytes : default_memory_limit_bytes();

  const graph::SnapshotGuard start = engine.snapshot();
  auto& cache_slot = engine.materialize_cache();
  if (!cache_slot) {
    cache_slot =
        std::make_shared<MaterializeCache>(options.cache_entries, options.cache_bytes, options.cache_hashed_bytes);
  }
  // The engine's only kind of remembered results.
  MaterializeCache& cache = static_cast<MaterializeCache&>(*cache_slot);
  // The existing edges an earlier write-back kept serve a write-back at
  // their version alone: kept from another, they go before this evaluation
  // instead of at its write-back, so that they are not held beside its
  // working set.
  cache.edge_scans_at(start);

  TRY_ASSIGN(const std::shared_ptr<const MaterializeCache::Parsed> parsed, cache.parsed(text));
  const std::vector<MaterializeSpec>& edge_specs = parsed->edge_specs;
  const std::vector<MaterializeSpec>& node_specs = parsed->node_specs;

  // The program evaluated, remembered and maintained is the one of the
  // rules the materialized relations need over this store: a pack's rules
  // for inputs the store lacks (the JavaScript packs in a project without
  // JavaScript) cost nothing then, and what it derives is still a whole
  // result, of that smaller program, that later runs maintain while the
  // same rules are left out.
  std::optional<DeriveProgram> narrowed;
  TRY_ASSIGN(const uint64_t key, needed_program(engine, cache, start, text, *parsed, narrowed));
  const DeriveProgram& program = narrowed ? *narrowed : parsed->program;

  std::optional<Prior> prior;
  if (MaterializeCache::Entry* hit = cache.find(key)) {
    prior.emplace(Prior{hit->snapshot.clone(), &hit->relations, std::nullopt, std::nullopt, cache.take_hashed(*hit),
                        hit->compiled, hit->compiled_nodes, hit->compiled_edges, hit->pin_save});
    if (hit->written) prior->written = hit->written->clone();
  } else if (engine.db_dir()) {
    // Only a queued save or remove of this key changes what the load reads.
    cache.pin_writer().wait_for(key);
    if (auto pinned = pin::load(*engine.db_dir(), key)) {
      if (pinned->version == start.version() && pinned->fingerprint == pin::snapshot_fingerprint(start)) {
        log::line(fmt::format("[engine_v2] derive durable pin HIT for program {:016x} at version {} \u2014 "
                              "rehydrated prior evaluation, skipping scratch",
                              key, start.version()));
        // A pin is saved where a write-back of its relations has nothing
        // to do: at a run's start when it wrote nothing, else after it wrote.
        prior.emplace(Prior{start.clone(), nullptr, std::move(pinned->relations), start.clone(), {}, nullptr, 0, 0});
        prior->relations = &*prior->owned;
      }
    }
  }

  std::optional<DerivedRelations> relations;
  std::string_view path = "scratch";
  std::string detail;  // what the incremental attempt read and changed, for the trace
  // Whether the materialized relations are those of the prior result, and
  // the facts a maintenance changed.
  bool same_as_prior = false;
  bool partial = false;  // only the materialized relations were derived
  std::optional<std::map<std::string, std::vector<Tuple>>> changed_facts;
  // What the pin of the result builds on: the prior result's pin save, and
  // the facts each relation whose list is not the prior's own lost or gained.
  pin::Since pin_since;
  // The program a scratch evaluation compiled, kept with its result for the
  // maintenance of later runs (which would otherwise compile it again).
  CompiledFor scratch_compiled;
  // The relations as hashed sets, each exactly the facts of its list in
  // `relations`, kept with them in the cache.
  RelationMap hashed;
  if (prior && prior->snapshot.version() == start.version() && prior->snapshot.tombstones() == start.tombstones()) {
    relations = *prior->relations;
    hashed = std::move(prior->hashed);
    path = "reused";
    pin_since.save = prior->pin_save;
    same_as_prior = true;
  } else if (prior) {
    // Programs that materialize nodes are maintained like the others: their
    // write-back compares what they derive with the store either way.
    const graph::SnapshotGuard now = engine.snapshot();
    const SnapshotView before(engine, prior->snapshot.clone());
    const SnapshotView after(engine, now.clone());
    // The keys written since the prior snapshot, looked up in both; every
    // stored fact compared only when they cannot be told.
    TRY_ASSIGN(const std::shared_ptr<const BaseFactDelta> changed,
               program_delta(engine, cache, prior->snapshot, now, read_edge_types(program.rules)));
    // Of those, the changes the program can read: the rest (the nodes of
    // types it never reads, as the diagnostics' issues are to most packs)
    // would only be walked through by the maintenance to derive nothing.
    const exec::HasEdgeAt has_edge_after = edges_at(cache, now, after);
    const auto asked = Clock::now();
    std::optional<BaseFactDelta> readable;
    constexpr size_t kMostLookups = MaterializeCache::EdgeEnds::kMostLookups;
    if (changed && prior->compiled) {
      readable = exec::readable_part(*changed, *prior->compiled, has_edge_after, kMostLookups);
    }
    if (auto failure = after.read_failure()) return fail(DeriveError::store(*failure));
    const auto compared = Clock::now();
    const BaseFactDelta* seen = readable ? &*readable : changed.get();
    if (seen != nullptr && exec::delta_is_empty(*seen)) {
      // Nothing the program reads changed: its result is the prior one,
      // without planning or maintaining anything. The lists move out of
      // the entry as a maintenance's unchanged lists do.
      if (!prior->owned) cache.pin_writer().wait_encoded(prior->relations);
      relations = std::move(*prior->relations);
      prior->relations = nullptr;
      if (!prior->owned) cache.erase(key);
      hashed = std::move(prior->hashed);
      changed_facts.emplace();
      same_as_prior = true;
      path = "unchanged inputs";
      pin_since.save = prior->pin_save;
      if (log::verbose()) {
        detail = fmt::format(" (delta {} ms, read {} ms: nodes +{} -{}, edges +{} -{} changed, none it reads)",
                             ms(asked - began), ms(compared - asked),
                             changed->added_nodes.size(), changed->removed_nodes.size(), changed->added_edges.size(),
                             changed->removed_edges.size());
      }
    } else {
      TRY_ASSIGN(PlanStats stats, maintained_plan_stats(engine, cache, now, &prior->snapshot));
      if (!prior->compiled || !plan_still_fits(prior->compiled_nodes, prior->compiled_edges, stats)) {
        const bool narrowed_before = prior->compiled != nullptr;
        TRY_ASSIGN(std::unique_ptr<Program> made, exec::compile_program(program, stats, PlanOptions{false}));
        prior->compiled = std::move(made);
        prior->compiled_nodes = stats.node_count;
        prior->compiled_edges = stats.edge_count;
        if (changed && !narrowed_before) {
          readable = exec::readable_part(*changed, *prior->compiled, has_edge_after, kMostLookups);
        }
        if (auto failure = after.read_failure()) return fail(DeriveError::store(*failure));
      }
      const std::shared_ptr<const Program> compiled = prior->compiled;
      const auto planned = Clock::now();
      BaseFactDelta every_fact;
      if (!changed) {
        every_fact = fact_delta(stored_facts(before), stored_facts(after));
        if (auto failure = before.read_failure()) return fail(DeriveError::store(*failure));
        if (auto failure = after.read_failure()) return fail(DeriveError::store(*failure));
      }
      const BaseFactDelta& delta = readable ? *readable : changed ? *changed : every_fact;
      const auto diffed = Clock::now();
      const FactCacheSlot slot{&engine.derive_fact_mutex(), &engine.derive_fact_cache()};
      // The maintenance takes the lists out of the entry a pin may still be
      // encoded from.
      if (!prior->owned) cache.pin_writer().wait_encoded(prior->relations);
      TRY_ASSIGN(std::optional<exec::Maintained> maintained,
                 exec::maintain_incremental_taking(*prior->relations, before, after, delta, *compiled, limits, eval,
                                                   slot, &prior->hashed));
      if (maintained) {
        path = "incremental";
        // The remembered lists the result took are gone from the entry.
        prior->relations = nullptr;
        if (!prior->owned) cache.erase(key);
        same_as_prior = std::none_of(maintained->changed.begin(), maintained->changed.end(), [&](const auto& c) {
          const std::string& p = c.first;
          return std::any_of(edge_specs.begin(), edge_specs.end(), [&](const auto& s) { return s.predicate == p; }) ||
                 std::any_of(node_specs.begin(), node_specs.end(), [&](const auto& s) { return s.predicate == p; });
        });
        relations = std::move(maintained->relations);
        pin_since.save = prior->pin_save;
        // Past a few thousand changed facts most chunks change anyway: such a
        // relation is named without its facts, and encoded whole.
        for (const auto& [name, facts] : maintained->changed) {
          pin_since.changed.emplace(name, facts.size() <= 4096 ? facts : std::vector<Tuple>{});
        }
        changed_facts = std::move(maintained->changed);
        hashed = std::move(maintained->hashed);
      }
      if (log::verbose()) {
        detail = fmt::format(" (delta {} ms of {}: nodes +{} -{}, edges +{} -{}{}, read {} ms; plan {} ms, "
                             "maintain {} ms)",
                             ms(asked - began) + ms(diffed - planned),
                             changed ? "the keys written since" : "every fact", delta.added_nodes.size(),
                             delta.removed_nodes.size(), delta.added_edges.size(), delta.removed_edges.size(),
                             readable ? ", the part it reads" : "", ms(compared - asked), ms(planned - compared),
                             ms(Clock::now() - diffed));
      }
    }
  }
  if (!relations) {
    // Counted here (the evaluation's own count then finds it made), the
    // statistics are kept for the maintenance of later runs to bring forward.
    TRY(maintained_plan_stats(engine, cache, start));
    // Only the materialized relations and what they read are derived (a
    // pack's rules for files it finds none of then cost nothing); such a
    // result is written back but not remembered, since maintenance needs
    // every relation.
    EvalOptions scratch_options = eval;
    for (const auto* specs : {&edge_specs, &node_specs}) {
      for (const MaterializeSpec& s : *specs) scratch_options.needed_for.push_back(s.predicate);
    }
    // Hashed sets the cache would not keep are not kept past the lists.
    scratch_options.keep_hashed_if = [&cache, key](const RelationMap& sets) {
      return cache.would_keep_hashed(key, listed_bytes(sets), relations_bytes(sets));
    };
    TRY_ASSIGN(DerivedRelations scratch, evaluate_from_scratch(engine, program, start, limits, scratch_options,
                                                               &hashed, &partial, &scratch_compiled));
    relations = std::move(scratch);
    same_as_prior = prior && prior->relations != nullptr &&
                    same_outputs(*prior->relations, *relations, edge_specs, node_specs);
  }
  const auto evaluated = Clock::now();
  // Hashed relations that the cache will not keep go now rather than after
  // the write-back: over a large project they are the largest sets of the
  // evaluation (about twice its lists), and the write-back's reads and
  // commits would otherwise be held beside them.
  const uint64_t bytes = relations_bytes(*relations);
  if (!hashed.empty() && !cache.would_keep_hashed(key, bytes, relations_bytes(hashed))) {
    RelationMap().swap(hashed);
  }

  const uint64_t generation = start.version() + 1;
  const bool unflushed = engine.has_unflushed_writes();
  MaterializeCounts counts;
  std::string wrote;
  std::optional<MaterializeCounts> by_keys;
  if (prior && prior->written) {
    MaterializeCache::Written& since = written_between(cache, *prior->written, start);
    if (same_as_prior && nothing_to_write(engine, *relations, start, since.kinds, edge_specs, node_specs)) {
      by_keys = MaterializeCounts{};
      wrote = " (nothing written since)";
    } else if (changed_facts && node_specs.empty()) {
      // Only the keys whose derived edge or stored record may differ from
      // the state the prior result was written back into.
      if (auto keys = keys_to_write(engine, cache, since, *prior->written, start, *changed_facts, edge_specs)) {
        const size_t count = keys->size();
        TRY_ASSIGN(by_keys, materialize::write_back_keys(engine, *relations, edge_specs, start, generation,
                                                         std::move(*keys)));
        if (by_keys) wrote = fmt::format(" ({} keys)", count);
      }
    }
  }
  if (by_keys) {
    counts = *by_keys;
  } else {
    TRY_ASSIGN(counts, materialize::write_back(engine, *relations, edge_specs, node_specs, start, generation));
  }
  const auto written = Clock::now();
  if (partial) {
    // Nothing earlier stays remembered either: the store no longer holds
    // what it was written back into.
    cache.erase(key);
    if (const auto& dir = engine.db_dir()) cache.pin_writer().remove(*dir, key);
    if (log::verbose()) {
      log::trace(fmt::format("materialize {:016x}: {} (materialized relations only) in {} ms, write-back {} ms, +{} -{}",
                             key, path, ms(evaluated - began), ms(written - evaluated), counts.added, counts.removed));
    }
    return counts;
  }
  // The state the relations are now written back into; not known when the
  // flush also carried writes buffered by others.
  std::optional<graph::SnapshotGuard> settled;
  if (counts.added == 0 && counts.removed == 0) {
    settled = start.clone();
  } else if (!unflushed) {
    settled = engine.snapshot();
  }

  // Where the pin goes: at the start when the run wrote nothing, else
  // after it wrote, unless the result may not be reused from there.
  std::optional<std::pair<uint64_t, pin::Fingerprint>> pin_at;
  const auto& dir = engine.db_dir();
  if (dir) {
    // The fingerprint of one deletion state is the same for every program
    // pinned at it, and the next state's is found from its difference.
    auto fingerprint = [&](const graph::SnapshotGuard& at) { return cache.fingerprints().of(at.tombstones()); };
    if (counts.added == 0 && counts.removed == 0) {
      pin_at.emplace(start.version(), fingerprint(start));
    } else if (!node_specs.empty() || unflushed || pin::reads_materialized_edge_types(program.rules, edge_specs)) {
      cache.pin_writer().remove(*dir, key);
    } else {
      const graph::SnapshotGuard now = engine.snapshot();
      pin_at.emplace(now.version(), fingerprint(now));
    }
  }
  // A result the cache keeps is pinned from its entry, encoded off the
  // request (the cache waits for that before it changes the entry); one it
  // does not keep is encoded here.
  if (pin_at && !cache.would_keep(bytes)) {
    cache.pin_writer().save(*dir, key, pin_at->first, pin_at->second, *relations, std::move(pin_since));
    pin_at.reset();
  }
  cache.put(key, start.clone(), std::move(*relations), std::move(settled), std::move(hashed), bytes);
  if (prior && prior->compiled) {
    if (MaterializeCache::Entry* kept = cache.find(key)) {
      kept->compiled = prior->compiled;
      kept->compiled_nodes = prior->compiled_nodes;
      kept->compiled_edges = prior->compiled_edges;
    }
  } else if (scratch_compiled.program) {
    if (MaterializeCache::Entry* kept = cache.find(key)) {
      kept->compiled = std::move(scratch_compiled.program);
      kept->compiled_nodes = scratch_compiled.nodes;
      kept->compiled_edges = scratch_compiled.edges;
    }
  }
  if (pin_at) {
    MaterializeCache::Entry* entry = cache.find(key);
    entry->pin_save = cache.pin_writer().save_in_place(*dir, key, pin_at->first, pin_at->second, entry->relations,
                                                       std::move(pin_since));
  }
  if (log::verbose()) {
    const MaterializeCache::Entry* kept = cache.find(key);
    log::trace(fmt::format("materialize {:016x}: {} in {} ms{}, write-back {} ms{}, pin {} ms, +{} -{}; cache {} MiB, "
                           "{} MiB of it hashed relations kept with this result",
                           key, path, ms(evaluated - began), detail, ms(written - evaluated), wrote,
                           ms(Clock::now() - written), counts.added, counts.removed, cache.bytes() >> 20,
                           kept != nullptr ? kept->hashed_bytes >> 20 : 0));
  }
  return counts;
}

}  // namespace quor::derive
