// Materialization: a derive program's result written into the graph as
// stamped edges and nodes (write_back), and the driver behind
// materializeDatalog (materialize_program), which remembers each program's
// result in memory and in a durable pin and maintains it incrementally when
// the store changed little.
//
// Every written fact carries its provenance in its metadata: "_source" (the
// hash of the rule that derived it) and "_generation" (the store version the
// run started from, plus one). Facts of the materialized types that the
// program stamped earlier and no longer derives are removed; facts written
// by other producers are never touched.
//
// Callers hold the database's write lock for the whole call.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datalog/query_limits.h"
#include "derive/errors.h"
#include "derive/exec.h"
#include "derive/fact_delta.h"
#include "derive/materialize_spec.h"
#include "derive/pin.h"
#include "derive/snapshot_view.h"
#include "graph/engine_v2.h"

namespace quor::derive {

struct MaterializeCounts {
  uint64_t added = 0;    // derived nodes and edges written
  uint64_t removed = 0;  // stale edges and nodes deleted

  bool operator==(const MaterializeCounts&) const = default;
};

// The remembered results of materialized programs, by program key: the
// relations and the snapshot they were computed from. Bounded by entries
// and by the memory their relations take; the least recently used entry
// goes first. An entry's snapshot keeps its version pinned, and with it the
// segments it reads. On disk a compaction keeps the entries when the keys
// written since the oldest of them can be gathered first (a
// CompactionBridge), so that the next maintenance still finds its delta
// from the keys written since instead of comparing every fact.
// The edges of one materialized type that write-back found in a snapshot
// (defined with write-back).
struct ExistingEdges;

class MaterializeCache final : public graph::RememberedResults {
 public:
  struct Entry {
    graph::SnapshotGuard snapshot;
    DerivedRelations relations;
    uint64_t bytes = 0;
    // The store state once the relations were written back (the write-back
    // found nothing to do there), when the run wrote them back.
    std::optional<graph::SnapshotGuard> written;
    // Relations as the evaluation or maintenance that made them left them
    // hashed, each exactly the facts of its list (some may be missing), for
    // the next maintenance to take instead of hashing the lists again; in
    // `bytes` as hashed_bytes. Dropped first when the budget is short.
    RelationMap hashed;
    uint64_t hashed_bytes = 0;
    // The program as the last maintenance compiled it, with the node and
    // edge counts it was planned for: a later maintenance over a store of
    // about that size takes it instead of planning again (a plan decides
    // only the cost, never the result).
    std::shared_ptr<const Program> compiled;
    uint64_t compiled_nodes = 0;
    uint64_t compiled_edges = 0;
    // The pin writer's id of the save made from these relations (0: none),
    // for the save of the next result to build on.
    uint64_t pin_save = 0;
  };

  // max_hashed_bytes bounds the hashed relations of all entries together,
  // within max_bytes (absent: max_bytes alone bounds them).
  MaterializeCache(size_t max_entries, uint64_t max_bytes, std::optional<uint64_t> max_hashed_bytes = std::nullopt)
      : max_entries_(max_entries), max_bytes_(max_bytes), max_hashed_bytes_(max_hashed_bytes.value_or(max_bytes)) {}
  ~MaterializeCache() override;

  // The entry of key (now the most recently used), or null.
  Entry* find(uint64_t key);
  // Forgets the entry of key, if any (the bridges it kept go with the next
  // put).
  void erase(uint64_t key);
  // Replaces the entry of key; a result larger than the whole budget is not
  // kept (and any earlier entry of key is dropped). Room for its lists is
  // made by dropping the other entries' hashed relations first, then
  // entries, least recently used first; its own hashed relations (each
  // exactly the facts of its list in relations) are kept only in the room
  // left then, and only while all entries' hashed relations stay within
  // the hashed budget.
  // `bytes`, when given, is relations_bytes(relations).
  void put(uint64_t key, graph::SnapshotGuard snapshot, DerivedRelations relations,
           std::optional<graph::SnapshotGuard> written = std::nullopt, RelationMap hashed = {},
           std::optional<uint64_t> bytes = std::nullopt);
  // Whether put() would keep an entry of relations of these bytes
  // (relations_bytes).
  bool would_keep(uint64_t bytes) const { return max_entries_ != 0 && bytes <= max_bytes_; }
  // Whether put(key, ...) of lists of `bytes` would keep hashed relations
  // of `hashed_bytes` beside them, were it called now: the decision put()
  // itself takes, so that a caller can free hashed relations that would not
  // be kept before its own work instead of holding them through it.
  bool would_keep_hashed(uint64_t key, uint64_t bytes, uint64_t hashed_bytes) const;
  // Moves the hashed relations out of an entry of this cache.
  RelationMap take_hashed(Entry& entry);

  size_t size() const { return entries_.size(); }
  uint64_t bytes() const { return bytes_; }
  // The part of bytes() that the entries' hashed relations take.
  uint64_t hashed_bytes() const;

  bool before_compaction(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& compacted) override;
  void after_compaction(const graph::SnapshotGuard& result) override;
  // The bridges over the compactions since the oldest entry was taken.
  const std::vector<CompactionBridge>& bridges() const { return bridges_; }

  // The most keys a bridge holds; past it a compaction drops the cache.
  static constexpr size_t kMaxBridgeKeys = 4'000'000;
  // The most later remembered versions a bridge keeps key sets for (the
  // latest ones).
  static constexpr size_t kMaxLaterKeySets = 4;

  // The planning statistics of recent snapshots (the latest last), which
  // the driver brings forward to later snapshots over the facts changed
  // since (maintained_plan_stats).
  struct Stats {
    graph::SnapshotGuard snapshot;
    PlanStats stats;
  };
  std::vector<Stats>& stats() { return stats_; }
  // The most snapshots whose statistics are kept: one per program of a run.
  static constexpr size_t kKeptStats = 32;

  // The edges of one type in a snapshot as write-back reads them, kept for
  // the next write-back of that type at the same snapshot (packs in a row
  // that change nothing leave the version as it was).
  struct EdgeScans {
    uint64_t version = 0;
    std::shared_ptr<const storage::TombstoneView> tombstones;
    std::map<std::string, std::shared_ptr<const ExistingEdges>> by_type;
  };
  // The scans, emptied first when they were made at another snapshot than
  // `start`: they serve a write-back at their own version alone.
  EdgeScans& edge_scans_at(const graph::SnapshotGuard& start) {
    if (edge_scans_.version != start.version() || edge_scans_.tombstones != start.tombstones()) {
      edge_scans_ = EdgeScans{start.version(), start.tombstones(), {}};
    }
    return edge_scans_;
  }

  // Whether nodes have an edge of a type at one end, as the maintenance's
  // narrowing to what a program reads looked them up in one snapshot, kept
  // for the other programs that ask at that snapshot.
  struct EdgeEnds {
    uint64_t version = 0;
    std::shared_ptr<const storage::TombstoneView> tombstones;
    // For one edge type and end, the answers of the lookups made.
    std::map<std::pair<std::string, bool>, std::unordered_map<common::u128, bool, common::U128Hash>> by_type;
    // The most changed nodes a program's narrowing looks edges up for. A
    // lookup goes through the snapshot's resolved segments (well under a
    // microsecond when no segment holds the node at that end), so the
    // diagnostics' ~10,000 issues of a large project, written after the
    // packs of the run before, are looked up instead of walked through by
    // the maintenance of every pack that anchors a node by an edge. Past
    // this many the lookups would cost more than the maintenance they could
    // spare (a scan of a type's edges costs more still).
    static constexpr size_t kMostLookups = 32768;
  };
  // The answers at `at`, emptied first when they were found at another.
  EdgeEnds& edge_ends_at(const graph::SnapshotGuard& at) {
    if (edge_ends_.version != at.version() || edge_ends_.tombstones != at.tombstones()) {
      edge_ends_ = EdgeEnds{at.version(), at.tombstones(), {}};
    }
    return edge_ends_;
  }

  // The stored-fact deltas (every edge type) found between two snapshots,
  // kept while the later one is current: the programs of a run whose
  // remembered results share a snapshot share the delta (shared_delta).
  struct Delta {
    uint64_t before_version = 0, after_version = 0;
    std::shared_ptr<const storage::TombstoneView> before_tombstones, after_tombstones;
    std::shared_ptr<const BaseFactDelta> delta;
  };
  std::vector<Delta>& deltas() { return deltas_; }

  // The keys written between two snapshots and the node part of their
  // delta, kept while the later one is current: the programs of a run
  // whose remembered results share a snapshot each look up only the edges
  // of the types they read (program_delta).
  struct Keyed {
    uint64_t before_version = 0, after_version = 0;
    std::shared_ptr<const storage::TombstoneView> before_tombstones, after_tombstones;
    CandidateKeys keys;
    std::shared_ptr<const BaseFactDelta> nodes;
  };
  std::vector<Keyed>& keyed() { return keyed_; }

  // What was written between two snapshots (written_kinds), kept while the
  // later one is current, like the deltas.
  struct Written {
    uint64_t before_version = 0, after_version = 0;
    std::shared_ptr<const storage::TombstoneView> before_tombstones, after_tombstones;
    WrittenKinds kinds;
  };
  std::vector<Written>& written() { return written_; }

  // The parse of a program text (the same text parses the same) with its
  // rules apart and its checked @materialize specs, kept for the programs
  // of the last runs: up to kKeptParses texts, all forgotten when one more
  // comes (the built-in packs' parses are kept apart and never forgotten).
  // A failed parse or check is not kept.
  struct Parsed {
    DeriveProgram program;
    std::vector<datalog::Rule> rules;  // program.rules' rules, in order
    std::vector<MaterializeSpec> edge_specs;
    std::vector<MaterializeSpec> node_specs;
  };
  DeriveResult<std::shared_ptr<const Parsed>> parsed(std::string_view text);
  static constexpr size_t kKeptParses = 64;

  // The file endings the store's node segments hold (SnapshotView).
  FileEndingMemo& suffixes() { return suffixes_; }

  // The writer of this database's pins.
  pin::BackgroundWriter& pin_writer() { return pin_writer_; }
  void wait_for_writes() override { pin_writer_.wait(); }

  // The pin fingerprints of the deletion states the pins are saved at.
  pin::FingerprintCache& fingerprints() { return fingerprints_; }

  // Held by queries while they use the cache: they run side by side under
  // the database's read lock, materialize runs alone under its write lock.
  std::mutex& query_mutex() { return query_mutex_; }

 private:
  // What put(key, ...) of lists of `bytes` with hashed relations of
  // `hashed_bytes` would do, were it called now.
  struct PutPlan {
    bool keep = false;               // the lists are kept at all
    std::vector<uint64_t> stripped;  // other entries whose hashed relations go, in this order
    std::vector<uint64_t> evicted;   // other entries that go then, least recently used first
    bool keep_hashed = false;        // the hashed relations are kept beside the lists
  };
  PutPlan plan_put(uint64_t key, uint64_t bytes, uint64_t hashed_bytes) const;
  // Forgets the bridges that no entry's snapshot predates.
  void trim_bridges();

  size_t max_entries_;
  uint64_t max_bytes_;
  uint64_t max_hashed_bytes_;
  uint64_t bytes_ = 0;
  std::vector<CompactionBridge> bridges_;
  std::optional<CompactionBridge> pending_;  // between before_ and after_compaction
  std::vector<Stats> stats_;
  EdgeScans edge_scans_;
  EdgeEnds edge_ends_;
  std::vector<Delta> deltas_;
  std::vector<Keyed> keyed_;
  std::vector<Written> written_;
  pin::BackgroundWriter pin_writer_;
  pin::FingerprintCache fingerprints_;
  FileEndingMemo suffixes_;
  std::map<uint64_t, std::pair<std::string, std::shared_ptr<const Parsed>>> parses_;
  std::mutex query_mutex_;
  std::unordered_set<uint64_t> pending_inputs_;
  std::list<uint64_t> order_;  // most recent first
  std::map<uint64_t, std::pair<Entry, std::list<uint64_t>::iterator>> entries_;
};

struct MaterializeOptions {
  // The most memory one evaluation's derived facts may take; 0 picks
  // default_memory_limit_bytes().
  uint64_t memory_limit_bytes = 0;
  size_t cache_entries = 64;
  // Room for the lists of every built-in rule pack over a large project.
  uint64_t cache_bytes = 1024ULL << 20;
  // Of it, the hashed relations kept beside the lists. Each takes about
  // twice its list and saves the next maintenance only the hashing of that
  // list: over a 10,000-file project the packs kept 405 MiB of them beside
  // 176 MiB of lists, most of the server's memory after a run.
  uint64_t cache_hashed_bytes = 128ULL << 20;
};

// The key of a program text: SipHash-1-3 (zero key) of its bytes and 0xFF.
uint64_t program_key(std::string_view text);

// Parses the built-in rule packs (stdlib_packs) on a thread of their own, so
// that the first materialization of each in this process finds its parse
// (MaterializeCache::parsed) instead of parsing thousands of clauses on the
// request. Called once at server start; later calls do nothing.
void prepare_stdlib_parses();

// Rough memory use of relations (for the cache bound).
uint64_t relations_bytes(const DerivedRelations& relations);
uint64_t relations_bytes(const RelationMap& relations);
// relations_bytes of the lists that to_derived makes of the sets, told from
// the sets.
uint64_t listed_bytes(const RelationMap& relations);

namespace materialize {

// Whether what was written between a write-back of relations and `start`
// (`since`) leaves write_back's node decisions for the same relations as
// they were then, so that a repeat finds no node to add, rewrite or remove:
// no node it derives was written or deleted, and no node of a type it reads
// back that carries a rule's stamp was written (or moved by a compaction).
// False where that cannot be told (an unreadable segment, a derived semantic
// id that is no string).
bool nodes_unchanged_since(const graph::GraphEngineV2& engine, const DerivedRelations& relations,
                           const std::vector<MaterializeSpec>& node_specs, const graph::SnapshotGuard& start,
                           const WrittenKinds& since);

// Writes the derived facts of the specs' predicates into the engine and
// removes the stale ones, then flushes; which stored facts are the
// program's to rewrite or remove follows the specs' modes (owned_types).
// Besides, a derived edge replaces the record of its key that another derive
// program wrote when it holds every member of that record (apart from the
// provenance) and more: a program that tells more about an edge than the one
// that wrote it first (a call resolved through its receiver's type, after one
// resolved by name) writes its facts too, and neither program removes the
// record of the other. Counts (0, 0) mean no store operation happened. Errors: E-MAT-002/003/009/010 before any
// change; E-MAT-005 when a store operation or the flush fails.
DeriveResult<MaterializeCounts> write_back(graph::GraphEngineV2& engine, const DerivedRelations& relations,
                                           const std::vector<MaterializeSpec>& edge_specs,
                                           const std::vector<MaterializeSpec>& node_specs,
                                           const graph::SnapshotGuard& start, uint64_t generation);

// The write-back of an edge-only program over the given keys alone, for a
// result whose other keys need nothing: relations that were written back
// into an earlier state, with keys holding every key of a materialized
// type whose derived edge or stored record may differ since (the changed
// tuples' endpoints, the keys written to the store since). Counts and
// store changes as write_back's would be. Nothing when a tuple is not of
// its spec's arity or has an endpoint that is no id (write_back then reads
// or reports it).
DeriveResult<std::optional<MaterializeCounts>> write_back_keys(graph::GraphEngineV2& engine,
                                                               const DerivedRelations& relations,
                                                               const std::vector<MaterializeSpec>& edge_specs,
                                                               const graph::SnapshotGuard& start, uint64_t generation,
                                                               std::vector<storage::EdgeKey> keys);

// The types a program owns among those its specs (all edge specs, or all
// node specs) materialize: the types no additive spec names. Under mode
// "exclusive" the program's output is the whole of its type: write-back
// removes every stored edge of an owned type the run does not derive, and
// brings a stored edge it derives to what it derives now, whoever wrote it
// (an earlier text of the program among others); of an owned node type, the
// nodes any derive program wrote (a rule hash as their "_source"). Of a type
// an additive spec names it replaces and removes only its own rules' facts.
std::set<std::string> owned_types(const std::vector<MaterializeSpec>& specs);

// Whether a "_source" value is a rule's stamp: the 64 lowercase hexadecimal
// digits of a rule source hash, as derive programs write them (analyzers,
// plugins and the orchestrator stamp their facts with names).
bool is_rule_stamp(std::string_view source);


// The metadata text of a derived fact: {"_source":..,"_generation":..} and
// the meta columns (as JSON strings) of the tuple from column `first_meta`.
std::string provenance_metadata(const MaterializeSpec& spec, uint64_t generation, std::span<const Value> tuple,
                                size_t first_meta);

}  // namespace materialize

// The stored facts of a view: node facts (Id, Str type, Str name, Str file)
// and edge facts (Id src, Str type, Id dst), each once.
struct StoredFacts {
  TupleSet nodes{4};
  TupleSet edges{3};
};
StoredFacts stored_facts(const StoreView& view);

// The added and removed facts from before to after.
BaseFactDelta fact_delta(const StoredFacts& before, const StoredFacts& after);

// The program an evaluation compiled and the node and edge counts it was
// planned for.
struct CompiledFor {
  std::shared_ptr<const Program> program;
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

// A scratch evaluation of text over snapshot with the engine's fact cache,
// for materialization (no interactive caps; the memory guard of options).
// With `hashed`, the relations as hashed sets are moved there as well; with
// `partial`, whether options.needed_for left a relation out; with
// `compiled`, the program compiled for it.
DeriveResult<DerivedRelations> evaluate_from_scratch(graph::GraphEngineV2& engine, std::string_view text,
                                                     const graph::SnapshotGuard& snapshot, datalog::QueryLimits limits,
                                                     const EvalOptions& options,
                                                     RelationMap* hashed = nullptr, bool* partial = nullptr);
DeriveResult<DerivedRelations> evaluate_from_scratch(graph::GraphEngineV2& engine, const DeriveProgram& program,
                                                     const graph::SnapshotGuard& snapshot, datalog::QueryLimits limits,
                                                     const EvalOptions& options,
                                                     RelationMap* hashed = nullptr, bool* partial = nullptr,
                                                     CompiledFor* compiled = nullptr);

// The rules of `parsed` (the parse of text) that the materialized relations
// need over snapshot: those they read, directly or through other rules, that
// can derive something there (exec::rules_not_needed over
// exec::rules_deriving_nothing). Returns the key of the program then
// evaluated and remembered: program_key(text) when no rule is left out (and
// `narrowed` stays empty), else a key of the text and the rules left out,
// with the program of the rules kept in `narrowed`. When no rule of a
// materialized relation can derive anything there, every rule goes (the
// result is empty), under a key of its own.
DeriveResult<uint64_t> needed_program(const graph::GraphEngineV2& engine, MaterializeCache& cache,
                                      const graph::SnapshotGuard& snapshot, std::string_view text,
                                      const MaterializeCache::Parsed& parsed, std::optional<DeriveProgram>& narrowed);

// The planning statistics of snapshot (the counts the engine's derive view
// gives): the cache's statistics of an earlier snapshot brought forward over
// the facts changed since, when the changed keys can be told; otherwise
// counted. The cache then remembers them for snapshot. The earlier snapshot
// is `from` when the cache has its statistics (a program brings them
// forward over the delta its maintenance reads as well), else the latest.
DeriveResult<PlanStats> maintained_plan_stats(const graph::GraphEngineV2& engine, MaterializeCache& cache,
                                              const graph::SnapshotGuard& snapshot,
                                              const graph::SnapshotGuard* from = nullptr);

// The relations of a query program over the engine's current snapshot: its
// result remembered in the engine's materialize cache (when a run has made
// one) is reused at an unchanged store or maintained incrementally like a
// materialized program's; otherwise, or when the program is not
// maintainable, it is evaluated from scratch with the engine's scan tables.
// Results are remembered under a key of their own, apart from materialized
// programs of the same text.
DeriveResult<DerivedRelations> evaluate_query(const graph::GraphEngineV2& engine, std::string_view text,
                                              datalog::QueryLimits limits);

// The delta of the stored facts from before to after, every edge type in
// it: the cache's when a program of the same run asked for the same pair,
// else found from the keys written since (and kept); nothing when those
// cannot be told (a compaction no bridge covers, an unreadable segment) or
// are more than max_keys.
DeriveResult<std::shared_ptr<const BaseFactDelta>> shared_delta(const graph::GraphEngineV2& engine,
                                                                MaterializeCache& cache,
                                                                const graph::SnapshotGuard& before,
                                                                const graph::SnapshotGuard& after,
                                                                size_t max_keys = SIZE_MAX);

// The delta from before to after with only the edges of edge_types (every
// type when nothing): the shared delta's edges of those types when a
// program asked for the pair's whole delta, else found by looking up only
// the keys written since that have one of those types (the keys and the
// node part are kept for the other programs of the pair). Nothing when the
// keys cannot be told or are more than max_keys, as shared_delta.
DeriveResult<std::shared_ptr<const BaseFactDelta>> program_delta(const graph::GraphEngineV2& engine,
                                                                 MaterializeCache& cache,
                                                                 const graph::SnapshotGuard& before,
                                                                 const graph::SnapshotGuard& after,
                                                                 const std::optional<std::set<std::string>>& edge_types,
                                                                 size_t max_keys = SIZE_MAX);

// The delta with the edges of types outside edge_types left out (all kept
// when edge_types is nothing).
BaseFactDelta only_edge_types(const BaseFactDelta& delta, const std::optional<std::set<std::string>>& edge_types);

// The materializeDatalog driver: reuses the remembered result of the same
// program at an unchanged store, maintains it incrementally, or evaluates
// from scratch; writes back; saves or removes the durable pin (databases on
// disk only); remembers the result.
DeriveResult<MaterializeCounts> materialize_program(graph::GraphEngineV2& engine, std::string_view text,
                                                    datalog::QueryLimits limits,
                                                    const MaterializeOptions& options = {});

}  // namespace quor::derive
