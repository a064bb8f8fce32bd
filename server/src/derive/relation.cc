#include "derive/relation.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <iterator>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "sched/request_threads.h"

namespace quor::derive {

namespace {

uint64_t heap_text_bytes(std::span<const Value> t) {
  uint64_t n = 0;
  // Texts longer than a value holds in place live in a block of their own
  // (shared by the value's copies; counted for each here).
  for (const Value& v : t) n += v.heap_bytes();
  return n;
}

bool same(std::span<const Value> a, std::span<const Value> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

namespace {

std::atomic<uint64_t> next_generation{1};

uint64_t fresh_generation() { return next_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

TupleSet::TupleSet(uint32_t arity) : arity_(arity), generation_(fresh_generation()) { rehash(16); }

TupleSet::TupleSet(const TupleSet& other)
    : arity_(other.arity_),
      cells_(other.cells_),
      hashes_(other.hashes_),
      slots_(other.slots_),
      mask_(other.mask_),
      generation_(fresh_generation()),
      text_bytes_(other.text_bytes_) {}

TupleSet& TupleSet::operator=(const TupleSet& other) {
  if (this != &other) {
    TupleSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TupleSet::TupleSet(TupleSet&& other) noexcept
    : arity_(other.arity_),
      cells_(std::move(other.cells_)),
      hashes_(std::move(other.hashes_)),
      slots_(std::move(other.slots_)),
      mask_(other.mask_),
      generation_(other.generation_),
      text_bytes_(other.text_bytes_) {
  other.reset_after_move();
}

TupleSet& TupleSet::operator=(TupleSet&& other) noexcept {
  if (this != &other) {
    arity_ = other.arity_;
    cells_ = std::move(other.cells_);
    hashes_ = std::move(other.hashes_);
    slots_ = std::move(other.slots_);
    mask_ = other.mask_;
    generation_ = other.generation_;
    text_bytes_ = other.text_bytes_;
    other.reset_after_move();
  }
  return *this;
}

void TupleSet::reset_after_move() {
  cells_.clear();
  hashes_.clear();
  text_bytes_ = 0;
  generation_ = fresh_generation();
  rehash(16);
}

void TupleSet::rehash(size_t capacity) {
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (size_t n = 0; n < hashes_.size(); ++n) {
    size_t i = hashes_[n] & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = static_cast<uint32_t>(n + 1);
  }
}

bool TupleSet::insert(std::span<const Value> t, uint64_t hash) {
  assert(t.size() == arity_);
  if (2 * (hashes_.size() + 1) > slots_.size()) rehash(slots_.size() * 2);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint32_t s = slots_[i];
    if (s == 0) {
      cells_.append(t);
      hashes_.push_back(hash);
      slots_[i] = static_cast<uint32_t>(hashes_.size());
      text_bytes_ += heap_text_bytes(t);
      return true;
    }
    if (hashes_[s - 1] == hash && same(at(s - 1), t)) return false;
  }
}

bool TupleSet::contains(std::span<const Value> t, uint64_t hash) const {
  if (t.size() != arity_) return false;
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint32_t s = slots_[i];
    if (s == 0) return false;
    if (hashes_[s - 1] == hash && same(at(s - 1), t)) return true;
  }
}

void TupleSet::clear() {
  cells_.clear();
  hashes_.clear();
  text_bytes_ = 0;
  rehash(16);
  generation_ = fresh_generation();
}

void TupleSet::reserve(size_t n) {
  if (n <= hashes_.capacity()) return;
  // Grows at least geometrically, so that reserving round after round stays
  // linear in the final size.
  n = std::max(n, 2 * hashes_.capacity());
  cells_.reserve(n * arity_);
  hashes_.reserve(n);
  size_t capacity = slots_.size();
  while (2 * n > capacity) capacity *= 2;
  if (capacity != slots_.size()) rehash(capacity);
}

void TupleSet::set_room(size_t n) {
  n = std::max(n, size());
  // Resized where they lie (see ReallocArray), not copied beside themselves.
  cells_.set_capacity(n * arity_);
  hashes_.set_capacity(n);
  size_t capacity = 16;
  while (2 * n > capacity) capacity *= 2;
  if (capacity != slots_.size()) rehash(capacity);
}

void TupleSet::erase_all(const TupleSet& removed) {
  if (removed.empty()) return;
  // The kept tuples move forward in place (their order stays), so that the
  // set is never held twice; only the hash table is built again.
  Value* cells = cells_.data();
  uint64_t* hashes = hashes_.data();
  size_t kept = 0;
  for (size_t i = 0; i < size(); ++i) {
    if (removed.contains(at(i), hash_at(i))) {
      text_bytes_ -= heap_text_bytes(at(i));
      continue;
    }
    if (kept != i) {
      std::move(cells + i * arity_, cells + (i + 1) * arity_, cells + kept * arity_);
      hashes[kept] = hashes[i];
    }
    ++kept;
  }
  if (kept == size()) return;
  cells_.truncate(kept * arity_);
  hashes_.truncate(kept);
  generation_ = fresh_generation();
  // The room stays for the facts a maintenance derives again, unless most
  // of it now stands empty.
  if (2 * kept < hashes_.capacity()) set_room(kept + kept / 4 + 16);
  // The table still names the old places (set_room builds it again only
  // when its size changes).
  rehash(slots_.size());
}

uint64_t TupleSet::bytes() const {
  return cells_.capacity() * sizeof(Value) + hashes_.capacity() * sizeof(uint64_t) +
         slots_.size() * sizeof(uint32_t) + text_bytes_;
}

std::vector<Tuple> TupleSet::tuples() const {
  std::vector<Tuple> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    auto t = at(i);
    out.emplace_back(t.begin(), t.end());
  }
  return out;
}

void ProbeIndex::rebuild_heads(size_t buckets) {
  heads_.assign(buckets, 0);
  mask_ = buckets - 1;
  for (size_t t = 0; t < hashes_.size(); ++t) {
    uint32_t& head = heads_[hashes_[t] & mask_];
    next_[t] = head;
    head = static_cast<uint32_t>(t + 1);
  }
}

void ProbeIndex::update(const TupleSet& set) {
  if (set.generation() != generation_ || hashes_.size() > set.size()) {
    generation_ = set.generation();
    hashes_.clear();
    next_.clear();
    heads_.clear();
  }
  std::vector<Value> key(positions_.size(), Value::integer(0));
  const size_t from = hashes_.size();
  for (size_t t = from; t < set.size(); ++t) {
    auto tuple = set.at(t);
    for (size_t k = 0; k < positions_.size(); ++k) key[k] = tuple[positions_[k]];
    hashes_.push_back(hash_values(key));
    next_.push_back(0);
  }
  if (heads_.empty() || hashes_.size() > 2 * heads_.size()) {
    size_t buckets = 16;
    while (buckets < hashes_.size()) buckets *= 2;
    rebuild_heads(buckets);
    return;
  }
  for (size_t t = from; t < hashes_.size(); ++t) {
    uint32_t& head = heads_[hashes_[t] & mask_];
    next_[t] = head;
    head = static_cast<uint32_t>(t + 1);
  }
}

void sort_relations(DerivedRelations& relations) {
  for (auto& [name, list] : relations) std::sort(list.begin(), list.end(), tuple_less);
}

namespace {

// A sort key of a tuple whose cells are all ids: its first two ids and its
// place in the set.
struct IdSortKey {
  u128 first;
  u128 second;
  uint32_t at;
};

// Below this many tuples a relation is sorted and copied out on the calling
// thread; from it on, on the data-parallel pool.
constexpr size_t kPoolSortTuples = size_t{1} << 15;

// Sorts by less, on the pool for long ranges. less is a strict total order
// on the elements present (no two compare equal), so the result does not
// depend on how the work was split.
template <class T, class Less>
void sort_in_pool(std::vector<T>& items, Less less) {
  if (items.size() < kPoolSortTuples) {
    std::sort(items.begin(), items.end(), less);
  } else {
    const sched::EveryProcessor every;  // the pool's workers take the caller's processors
    tbb::parallel_sort(items.begin(), items.end(), less);
  }
}

// fn(i) for every i below n, on the pool for large n.
template <class Fn>
void fill_in_pool(size_t n, Fn fn) {
  if (n < kPoolSortTuples) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  const sched::EveryProcessor every;  // the pool's workers take the caller's processors
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

// The set's tuples copied out in value order. Positions are sorted instead of
// tuple vectors, so the sort moves no heap data; when every cell is an id
// (node ids are most of what rules derive) the first two ids sit in the key
// and compare as numbers, and a tuple of one or two ids is rebuilt from its
// key without reading the set again.
std::vector<Tuple> sorted_tuples(const TupleSet& set) {
  const size_t n = set.size();
  const uint32_t arity = set.arity();
  std::vector<Tuple> out(n);
  bool all_ids = arity > 0;
  for (size_t i = 0; i < n && all_ids; ++i) {
    for (const Value& v : set.at(i)) all_ids = all_ids && v.kind() == Value::Kind::Id;
  }
  if (!all_ids) {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    sort_in_pool(order, [&](uint32_t a, uint32_t b) { return compare_tuples(set.at(a), set.at(b)) < 0; });
    fill_in_pool(n, [&](size_t i) {
      const auto t = set.at(order[i]);
      out[i].assign(t.begin(), t.end());
    });
    return out;
  }
  std::vector<IdSortKey> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const auto t = set.at(i);
    keys[i] = IdSortKey{t[0].as_id(), arity > 1 ? t[1].as_id() : u128{0}, static_cast<uint32_t>(i)};
  }
  sort_in_pool(keys, [&](const IdSortKey& a, const IdSortKey& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second != b.second) return a.second < b.second;
    return arity > 2 && compare_tuples(set.at(a.at).subspan(2), set.at(b.at).subspan(2)) < 0;
  });
  fill_in_pool(n, [&](size_t i) {
    const IdSortKey& k = keys[i];
    if (arity == 1) {
      out[i] = Tuple{Value::id(k.first)};
    } else if (arity == 2) {
      out[i] = Tuple{Value::id(k.first), Value::id(k.second)};
    } else {
      const auto t = set.at(k.at);
      out[i].assign(t.begin(), t.end());
    }
  });
  return out;
}

}  // namespace

namespace {

// Below this many tuples in all, the relations are sorted one after the
// other: the pool's start costs more than the sorts.
constexpr size_t kPoolListTuples = 4096;

// The relations' sorted lists, made side by side on the pool when there are
// several and enough tuples in all (a program's relations are mostly too
// small for a sort of their own on the pool, and one after the other they
// took a sixth of a rule pack's evaluation). From a map it may change, each
// set is emptied once its list is made, as a list made one at a time frees
// its set.
template <class Map>
DerivedRelations sorted_lists(Map& relations) {
  using Set = std::conditional_t<std::is_const_v<Map>, const TupleSet, TupleSet>;
  std::vector<std::pair<const std::string*, Set*>> sets;
  sets.reserve(relations.size());
  size_t tuples = 0;
  for (auto& [name, rel] : relations) {
    sets.emplace_back(&name, &rel.full);
    tuples += rel.full.size();
  }
  std::vector<std::vector<Tuple>> lists(sets.size());
  auto make = [&](size_t i) {
    lists[i] = sorted_tuples(*sets[i].second);
    if constexpr (!std::is_const_v<Map>) *sets[i].second = TupleSet(sets[i].second->arity());
  };
  if (sets.size() < 2 || tuples < kPoolListTuples) {
    for (size_t i = 0; i < sets.size(); ++i) make(i);
  } else {
    const sched::EveryProcessor every;  // the pool's workers take the caller's processors
    tbb::parallel_for(tbb::blocked_range<size_t>(0, sets.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) make(i);
    });
  }
  DerivedRelations out;
  for (size_t i = 0; i < sets.size(); ++i) out.emplace(*sets[i].first, std::move(lists[i]));
  return out;
}

}  // namespace

DerivedRelations to_derived(const RelationMap& relations) { return sorted_lists(relations); }

DerivedRelations to_derived(RelationMap&& relations) {
  DerivedRelations out = sorted_lists(relations);
  relations.clear();
  return out;
}

namespace exec {

std::optional<RelationMap> index_relations(const DerivedRelations& relations, const Strata& strata,
                                           const Arities& arities) {
  RelationMap out;
  for (const auto& [name, list] : relations) {
    bool known = false;
    for (const Stratum& s : strata) {
      if (std::binary_search(s.predicates.begin(), s.predicates.end(), name)) known = true;
    }
    const auto arity = arities.find(name);
    if (!known || arity == arities.end()) return std::nullopt;
    Relation rel(arity->second);
    for (const Tuple& t : list) {
      if (t.size() != arity->second) return std::nullopt;
      rel.full.insert(t);
    }
    out.emplace(name, std::move(rel));
  }
  return out;
}

std::optional<BindingRow> extend_binding(const std::vector<datalog::Term>& terms, std::span<const Value> tuple,
                                         const BindingRow& row) {
  if (terms.size() != tuple.size()) return std::nullopt;
  BindingRow out = row;
  for (size_t i = 0; i < terms.size(); ++i) {
    const datalog::Term& t = terms[i];
    const Value& v = tuple[i];
    switch (t.kind) {
      case datalog::Term::Kind::Var: {
        auto [it, fresh] = out.try_emplace(t.text, v);
        if (!fresh && !(it->second == v)) return std::nullopt;
        break;
      }
      case datalog::Term::Kind::Const:
        if (!(const_value(t.text) == v)) return std::nullopt;
        break;
      case datalog::Term::Kind::Lit:
        if (!(t.value == v)) return std::nullopt;
        break;
      case datalog::Term::Kind::Wildcard: break;
    }
  }
  return out;
}

std::optional<BindingRow> match_atom_tuple(const std::vector<datalog::Term>& terms, std::span<const Value> tuple) {
  return extend_binding(terms, tuple, BindingRow{});
}

std::optional<Tuple> ground_terms(const std::vector<datalog::Term>& terms, const BindingRow& row) {
  Tuple out;
  out.reserve(terms.size());
  for (const datalog::Term& t : terms) {
    switch (t.kind) {
      case datalog::Term::Kind::Var: {
        auto it = row.find(t.text);
        if (it == row.end()) return std::nullopt;
        out.push_back(it->second);
        break;
      }
      case datalog::Term::Kind::Const: out.push_back(const_value(t.text)); break;
      case datalog::Term::Kind::Lit: out.push_back(t.value); break;
      case datalog::Term::Kind::Wildcard: return std::nullopt;
    }
  }
  return out;
}

}  // namespace exec
}  // namespace quor::derive
