// EvalContext: the state of one evaluation (its view, limits, options and
// the scan tables it builds), and DeriveFactCache, which carries scan tables
// from one evaluation to the next at an unchanged store version.
//
// A scan table is read from the view once per evaluation and key, never
// changed after it is stored, and shared read-only with the worker threads
// of a parallel join. Only the thread that runs the evaluation looks up or
// fills the scan caches, so they take no lock; the DeriveFactCache has a
// mutex of its own (held by the engine), taken only to copy entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datalog/query_limits.h"
#include "derive/flat_table.h"
#include "derive/relation.h"
#include "derive/store_view.h"

namespace quor::derive {

struct Step;

// The ids bound at the variable positions of a negated stored atom, for the
// membership test of negation by set.
struct NegationSet {
  uint8_t width = 0;  // 0, 1 or 2 variable positions
  bool any = false;   // some fact exists (the key of width 0)
  PairNumbering members;
};

// Hashes texts by their bytes, so that maps keyed by std::string are looked
// up with a string_view without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Nodes by the text of one attribute ("name", "file" or "type").
using AttrValueIndex = std::unordered_map<std::string, std::vector<u128>, TextHash, std::equal_to<>>;
using IdList = std::vector<u128>;
using PairList = std::vector<std::pair<u128, u128>>;

// Edges of one type by an endpoint: side 1 first endpoint -> second
// endpoints, side 2 second -> first (lists in edge order, one entry per
// edge), side 0 the number of edges per (first, second) pair.
struct EdgeIndex {
  uint8_t side = 1;
  IdNumbering keys;               // sides 1, 2
  std::vector<uint32_t> offsets;  // sides 1, 2: key number -> [offsets[k], offsets[k+1])
  std::vector<u128> targets;
  PairNumbering pairs;            // side 0
  std::vector<uint32_t> counts;   // side 0: pair number -> count

  std::span<const u128> targets_of(u128 key) const;
  uint32_t count_of(u128 first, u128 second) const;
};

struct IdSet {
  IdNumbering ids;
};

// One metadata key's scalar text by (src, dst) for one edge type.
using EdgeAttrIndex = std::unordered_map<std::pair<u128, u128>, std::string, U128PairHash>;

// One node's texts as a NodeAttrTable holds them: valid while the table
// lives and is not added to.
struct NodeAttrs {
  std::string_view node_type;
  std::string_view name;
  std::string_view file;
};

// The type, name and file of every node, by id number. It is kept across
// the rule packs of a version and holds a row per node of the project, so a
// row is small: types and files repeat across nodes (a few dozen types, a
// file per many nodes), each distinct text is kept once and a row holds its
// number; names are packed end to end in one buffer.
class NodeAttrTable {
 public:
  IdNumbering ids;

  NodeAttrTable() = default;
  // A copy numbers its texts over its own copies of them.
  NodeAttrTable(const NodeAttrTable& other);
  NodeAttrTable& operator=(const NodeAttrTable&) = delete;

  // Room for `rows` more rows whose names take `name_bytes` together.
  void reserve(size_t rows, size_t name_bytes);
  // Gives back the room reserved beyond the rows held, the id numbering's
  // included (it may have been sized for more nodes than got rows).
  void shrink_to_fit();
  // Adds a row for the node unless its id has one already.
  void add(u128 id, std::string_view node_type, std::string_view name, std::string_view file);

  size_t size() const { return types_.size(); }
  NodeAttrs row(uint32_t k) const {
    const uint64_t begin = k == 0 ? 0 : name_ends_[k - 1];
    return NodeAttrs{texts_[types_[k]], std::string_view(names_).substr(begin, name_ends_[k] - begin),
                     texts_[files_[k]]};
  }
  std::optional<NodeAttrs> find(u128 id) const {
    auto n = ids.find(id);
    return n ? std::optional<NodeAttrs>(row(*n)) : std::nullopt;
  }
  // Whether row k's node is of the type, without building its row.
  bool is_of_type(uint32_t k, std::string_view node_type) const { return texts_[types_[k]] == node_type; }
  // The distinct type and file texts, numbered below text_count(), and the
  // numbers of row k's type and file: the rows of one type or file are
  // found by number, without reading their texts.
  size_t text_count() const { return texts_.size(); }
  std::string_view text(uint32_t n) const { return texts_[n]; }
  uint32_t type_number(uint32_t k) const { return types_[k]; }
  uint32_t file_number(uint32_t k) const { return files_[k]; }

 private:
  uint32_t intern(std::string_view text);

  // The number of a text last interned from the same bytes, by where they
  // lie: a store pass hands the texts of a node segment's string table, in
  // which a type or file text lies once for all its nodes, so most texts
  // are found without hashing them. A slot is a hint, checked against the
  // text it names before it is taken (bytes at the same place may hold
  // another text by then).
  struct RecentText {
    const char* data = nullptr;
    size_t size = 0;
    uint32_t number = 0;
  };
  static constexpr size_t kRecentTexts = 4096;
  std::vector<RecentText> recent_;

  std::deque<std::string> texts_;  // stable: text_numbers_ holds views into them
  std::unordered_map<std::string_view, uint32_t> text_numbers_;
  std::vector<uint32_t> types_;  // by row: the number of its type's text
  std::vector<uint32_t> files_;
  std::vector<uint64_t> name_ends_;  // by row: where its name ends in names_
  std::string names_;
};

// The metadata members that node_attr lookups have read, by key and node
// id: the member's text, or nothing when the node has no metadata or no
// scalar member of that key. Unlike the other scan tables it is filled as
// lookups miss, so it takes a lock of its own; it is valid for one store
// version (its node metadata) like the tables beside it. It keeps at most
// kMaxBytes of keys and texts (counted with their entries' overhead), past
// which further answers are not kept.
class NodeMemberMemo {
 public:
  static constexpr size_t kMaxBytes = size_t{32} << 20;
  using Answer = std::optional<std::string>;

  // For ids[k], what the memo holds under key, into found[k] (left as it is
  // when the memo holds nothing for it); the number of ids answered.
  size_t find(std::string_view key, std::span<const u128> ids, std::vector<std::optional<Answer>>& found) const;
  // Keeps answers[k] for ids[k] under key while the bound allows.
  void record(std::string_view key, std::span<const u128> ids, std::span<const Answer> answers);
  size_t bytes() const;

 private:
  // A key's answers by node: the node's number in ids indexes answers (a
  // flat numbering takes no allocation per node, where the memo of a large
  // project's calls holds one per call).
  struct ById {
    IdNumbering ids;
    std::vector<Answer> answers;
  };
  mutable std::mutex mu_;
  std::map<std::string, ById, std::less<>> by_key_;
  size_t bytes_ = 0;
};

// What evaluations have read from the store key by key instead of through a
// scan table: the nodes of an attribute's text, and the other endpoints of
// the edges of a type at a node. Valid for one store version like the
// tables beside it, and filled as lookups miss, so it takes a lock of its
// own; a kept list never moves or changes (callers read it without the
// lock). It keeps at most kMaxBytes (counted with the entries' overhead),
// past which further answers are not kept.
class LookupMemo {
 public:
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  // The kept ids of the nodes whose attribute key has the text, or null.
  const std::vector<u128>* nodes(std::string_view key, std::string_view text) const;
  void record_nodes(std::string_view key, std::string_view text, std::vector<u128> ids);
  // The kept other endpoints of the edges of the type at id (a source when
  // by_source), ascending, or null.
  const std::vector<u128>* ends(std::string_view edge_type, bool by_source, u128 id) const;
  void record_ends(std::string_view edge_type, bool by_source, u128 id, std::vector<u128> ends);

 private:
  bool room(size_t bytes);  // under mu_

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<u128>, std::less<>> nodes_;
  std::map<std::pair<std::string, bool>, std::unordered_map<u128, std::vector<u128>, common::U128Hash>, std::less<>>
      ends_;
  size_t bytes_ = 0;
};

// The scan tables of an evaluation, by key.
struct ScanCaches {
  std::map<std::tuple<std::string, std::string, uint8_t>, std::shared_ptr<const NegationSet>> negation_sets;
  std::map<std::string, std::shared_ptr<const AttrValueIndex>> attr_value_indexes;
  std::map<std::string, std::shared_ptr<const IdList>> node_id_lists;
  std::map<std::pair<std::string, bool>, std::shared_ptr<const PairList>> edge_pair_lists;
  std::map<std::tuple<std::string, bool, uint8_t>, std::shared_ptr<const EdgeIndex>> edge_indexes;
  std::map<std::string, std::shared_ptr<const IdSet>> node_type_sets;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const EdgeAttrIndex>> edge_attr_indexes;
  std::shared_ptr<const NodeAttrTable> node_attr_table;
  std::shared_ptr<NodeMemberMemo> node_members;
  std::shared_ptr<LookupMemo> lookups;

  void clear() { *this = ScanCaches{}; }
};

// The engine's carried-over scan tables: valid only for `version`.
struct DeriveFactCache {
  bool present = false;
  uint64_t version = 0;
  ScanCaches tables;
};

// Where an engine keeps its DeriveFactCache: the slot and its mutex.
struct FactCacheSlot {
  std::mutex* mutex = nullptr;
  std::shared_ptr<DeriveFactCache>* cache = nullptr;  // null pointee: absent
};

struct EvalOptions {
  // Interactive requests refuse rules estimated above kMaxMaterializedFacts
  // and read the deadline once per fixpoint round. Materialization lifts the
  // refusal and reads its deadline after every rule evaluation as well. Both
  // are bounded by the memory guard below, not by a count of raw tuples.
  bool interactive_caps = true;
  // The most bytes the derived relations and one rule's working rows may
  // take (E-EXEC-001 beyond it).
  uint64_t memory_limit_bytes = UINT64_MAX;
  // Each relation's set gets room for a quarter more facts than it takes
  // when it is made, for results kept as hashed sets that a maintenance
  // later adds to without moving the whole set.
  bool room_to_grow = false;
  // When not empty, only these predicates and those their rules read are
  // derived: the relations of the others stay empty (EvalOutput::partial
  // tells when that left out a rule that might have derived something).
  std::vector<std::string> needed_for;
  // Where the relations are asked for as hashed sets too: whether they are
  // kept, told from the finished sets (absent: they are). When not, each set
  // is freed as soon as its list is made instead of being held beside all
  // the lists.
  std::function<bool(const RelationMap&)> keep_hashed_if;
};

// The memory guard of the server's evaluations: QUOR_DERIVE_MEMORY_MB
// mebibytes when set to a positive number, else an eighth of the machine's
// physical memory (4 GiB when unknown). It bounds every running evaluation
// together (EvalContext::tally), not each one.
uint64_t default_memory_limit_bytes();

// Derived relations whose facts an evaluation puts into their sets only
// when it first reads them: incremental maintenance leaves the earlier
// lists that no rule body reaches unhashed.
class LazyRelations {
 public:
  virtual ~LazyRelations() = default;
  // Fills the full set of the relation before a rule body reads it.
  virtual void load(const std::string& name) = 0;
  // Whether the relation as a rule body would read it holds no facts, told
  // without filling its set.
  virtual bool empty(const std::string& name) const = 0;
  // How many facts the relation as a rule body would read holds, told
  // without filling its set.
  virtual size_t size(const std::string& name) const = 0;
};

class EvalContext {
 public:
  static constexpr uint64_t kIterationCap = 10000;
  static constexpr uint64_t kIndexJoinThreshold = 64;

  // No seed source, no cache, empty scan caches, stratum 0. The view
  // outlives the context.
  EvalContext(const StoreView& view, datalog::QueryLimits limits, EvalOptions options = {})
      : view(view), limits(std::move(limits)), options(options) {}
  // Gives this evaluation's bytes back to the process-wide tally.
  ~EvalContext();
  EvalContext(const EvalContext&) = delete;
  EvalContext& operator=(const EvalContext&) = delete;

  // Records `bytes` as what this evaluation now holds in the tally of every
  // evaluation running in the process; true while that tally stays within
  // the memory limit, so that concurrent requests cannot multiply it.
  bool tally(uint64_t bytes) const;
  // What this evaluation last recorded.
  uint64_t tallied() const { return tallied_.load(std::memory_order_relaxed); }

  const StoreView* seed_source = nullptr;  // incremental maintenance only
  const StoreView& view;
  uint64_t iteration_cap = kIterationCap;
  uint64_t index_join_threshold = kIndexJoinThreshold;
  // Whether a test of the type or attributes of fewer distinct nodes than
  // an eighth of the store (always below 1024 for attributes) looks them up
  // by id instead of reading every node of the store: a maintenance's seeds
  // are few against the store, and its contexts read states that no other
  // evaluation reads.
  bool lookup_nodes = false;
  // Whether row loops apply the text tests that follow their literal.
  bool early_row_tests = true;
  // Whether a plain body evaluation may start from a node type far rarer
  // than the edge type its planned first literal scans (fewer_rows_first).
  bool fewer_rows_first = true;
  ScanCaches caches;
  // How many keys this evaluation has read edges of by key, instead of
  // building the edge index, per (type, incoming, side) of that index.
  std::map<std::tuple<std::string, bool, uint8_t>, uint64_t> edge_lookups;
  // How many texts of each attribute this evaluation has read the nodes of
  // by text, instead of building the attribute's table.
  std::map<std::string, uint64_t, std::less<>> attr_lookups;
  std::optional<FactCacheSlot> cache;
  uint64_t current_stratum = 0;
  datalog::QueryLimits limits;
  EvalOptions options;
  // Probe indexes over relation tables by (table, key positions), extended
  // as the tables grow.
  std::map<std::pair<const TupleSet*, std::vector<uint32_t>>, std::unique_ptr<ProbeIndex>> probe_indexes;

  // Text tests that the row loops of the literal being evaluated apply to
  // each row as they produce it (the tests that the plan places right after
  // that literal), so that rows they would drop are never collected. Set
  // and cleared around one literal by the rule-body evaluation.
  const std::vector<const Step*>* row_tests = nullptr;

  // Relations filled as they are read (null: every set is filled).
  LazyRelations* lazy = nullptr;

  // Set by a row loop whose output outgrew the memory limit; the loop stops
  // and the evaluation reports E-EXEC-001.
  mutable std::atomic<bool> memory_exceeded{false};

  bool cancelled() const { return limits.cancelled(); }

 private:
  mutable std::atomic<uint64_t> tallied_{0};
};

namespace exec {

// Copies the cache's entries into the context when the cache is present and
// built at the view's generation (a cache of an older generation is dropped
// then), and keeps the slot in the context.
void load_fact_cache(EvalContext& ctx, FactCacheSlot slot);

// Writes the context's scan tables back into its cache (resetting the cache
// first when it belongs to another generation).
void store_fact_cache(EvalContext& ctx);

}  // namespace exec
}  // namespace quor::derive
