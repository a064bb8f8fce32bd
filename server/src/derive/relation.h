// Derived relations during an evaluation.
//
// A TupleSet holds the distinct tuples of one predicate in insertion order,
// flat in one value array with a hash index. Tuples that hash alike are told
// apart by comparing them, so no fact is ever dropped because of a hash
// collision. A Relation pairs the full set with the delta (the tuples new in
// the last round of its stratum). Owned by whoever runs the evaluation;
// read-only while rule bodies run, so parallel joins may read it freely.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "datalog/ast.h"
#include "derive/stratify.h"
#include "derive/values.h"

namespace quor::derive {

// A growable array kept in one block from the C allocator, so that growing
// or shrinking it is a realloc: a large block is remapped or cut where it
// lies instead of being copied into a second block while the first still
// lives (a set given its room after it is filled would otherwise hold its
// tuples twice for a moment). T must be relocatable by a byte copy: it holds
// no pointer into itself (true of Value and of plain numbers).
template <class T>
class ReallocArray {
 public:
  ReallocArray() = default;
  ReallocArray(const ReallocArray& other) {
    // Like a vector's copy: room for exactly the elements.
    set_capacity(other.size_);
    std::uninitialized_copy(other.begin(), other.end(), data_);
    size_ = other.size_;
  }
  ReallocArray& operator=(const ReallocArray& other) {
    if (this != &other) {
      ReallocArray copy(other);
      swap(copy);
    }
    return *this;
  }
  ReallocArray(ReallocArray&& other) noexcept { swap(other); }
  ReallocArray& operator=(ReallocArray&& other) noexcept {
    if (this != &other) {
      ReallocArray gone(std::move(other));
      swap(gone);
    }
    return *this;
  }
  ~ReallocArray() {
    clear();
    std::free(data_);
  }

  void swap(ReallocArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Appends copies of the elements, growing geometrically.
  // The elements may be some of this array's own.
  void append(std::span<const T> items) {
    const T* from = items.data();
    if (size_ + items.size() > capacity_) {
      const bool own = from >= data_ && from < data_ + size_;
      const size_t at = own ? static_cast<size_t>(from - data_) : 0;
      set_capacity(std::max(size_ + items.size(), 2 * capacity_));
      if (own) from = data_ + at;
    }
    std::uninitialized_copy(from, from + items.size(), data_ + size_);
    size_ += items.size();
  }
  void push_back(const T& item) { append(std::span<const T>(&item, 1)); }
  void clear() { truncate(0); }
  // Drops the elements from n on (none when n is not below the size).
  void truncate(size_t n) {
    if (n >= size_) return;
    std::destroy(data_ + n, data_ + size_);
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > capacity_) set_capacity(n);
  }
  // Room for exactly n elements (at least the ones held).
  void set_capacity(size_t n) {
    n = std::max(n, size_);
    if (n == capacity_) return;
    if (n == 0) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
    void* grown = std::realloc(static_cast<void*>(data_), n * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = n;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class TupleSet {
 public:
  explicit TupleSet(uint32_t arity = 0);
  // A copy is a set of its own: it gets a generation of its own.
  TupleSet(const TupleSet& other);
  TupleSet& operator=(const TupleSet& other);
  TupleSet(TupleSet&& other) noexcept;
  TupleSet& operator=(TupleSet&& other) noexcept;

  uint32_t arity() const { return arity_; }
  size_t size() const { return hashes_.size(); }
  bool empty() const { return hashes_.empty(); }
  std::span<const Value> at(size_t i) const { return {cells_.data() + i * arity_, arity_}; }
  uint64_t hash_at(size_t i) const { return hashes_[i]; }
  // Unique among all sets of the process and renewed whenever tuples are
  // removed or the set is copied, so that an index over the set knows when
  // it must start again (appends keep it).
  uint64_t generation() const { return generation_; }

  // Adds a copy of t (of the set's arity) unless an equal tuple is there.
  bool insert(std::span<const Value> t, uint64_t hash);
  bool insert(std::span<const Value> t) { return insert(t, hash_values(t)); }
  bool contains(std::span<const Value> t, uint64_t hash) const;
  bool contains(std::span<const Value> t) const { return contains(t, hash_values(t)); }

  void clear();
  // Makes room for at least n tuples in all (no effect on the content).
  void reserve(size_t n);
  // Makes the room exactly that of a set made with reserve(n) and filled
  // with these tuples (at least their number); tuples and order stay.
  void set_room(size_t n);
  // Removes every tuple that `removed` holds; the rest keep their order.
  void erase_all(const TupleSet& removed);

  // Rough memory use, for the materialize memory guard.
  uint64_t bytes() const;
  // The bytes of the texts its values hold out of place (each copy counted).
  uint64_t text_bytes() const { return text_bytes_; }

  // The tuples, copied, in insertion order.
  std::vector<Tuple> tuples() const;

 private:
  void rehash(size_t capacity);
  void reset_after_move();

  uint32_t arity_;
  ReallocArray<Value> cells_;
  ReallocArray<uint64_t> hashes_;
  std::vector<uint32_t> slots_;  // tuple index + 1; 0 free
  size_t mask_ = 0;
  uint64_t generation_ = 0;
  uint64_t text_bytes_ = 0;
};

// A hash index of a tuple set by the values at some positions, extended as
// the set grows. Matches come out in no particular order.
class ProbeIndex {
 public:
  explicit ProbeIndex(std::vector<uint32_t> positions) : positions_(std::move(positions)) {}

  const std::vector<uint32_t>& positions() const { return positions_; }
  // Indexes the tuples of set not indexed yet (all of them when the set's
  // generation changed).
  void update(const TupleSet& set);
  // Calls fn(tuple index) for every tuple whose values at the positions
  // equal key.
  template <class Fn>
  void for_each_match(const TupleSet& set, std::span<const Value> key, Fn&& fn) const {
    if (heads_.empty()) return;
    const uint64_t h = hash_values(key);
    for (uint32_t at = heads_[h & mask_]; at != 0; at = next_[at - 1]) {
      const uint32_t t = at - 1;
      if (hashes_[t] != h) continue;
      auto tuple = set.at(t);
      bool equal = true;
      for (size_t k = 0; k < positions_.size() && equal; ++k) equal = tuple[positions_[k]] == key[k];
      if (equal) fn(t);
    }
  }

 private:
  void rebuild_heads(size_t buckets);

  std::vector<uint32_t> positions_;
  std::vector<uint32_t> heads_;  // bucket -> first tuple + 1
  std::vector<uint32_t> next_;   // tuple -> next tuple of its bucket + 1
  std::vector<uint64_t> hashes_;
  size_t mask_ = 0;
  uint64_t generation_ = 0;
};

struct Relation {
  TupleSet full;
  TupleSet delta;

  explicit Relation(uint32_t arity = 0) : full(arity), delta(arity) {}
};

using RelationMap = std::unordered_map<std::string, Relation>;

// The sorted, duplicate-free lists of every relation (DerivedRelations).
DerivedRelations to_derived(const RelationMap& relations);
// The same, freeing each relation once its list is made (relations is left
// empty), so that the result is held once beside one set instead of beside
// all of them.
DerivedRelations to_derived(RelationMap&& relations);

// Sorts every list of relations by value order.
void sort_relations(DerivedRelations& relations);

// A head predicate's arity as the bind step fixed it.
using Arities = std::unordered_map<std::string, uint32_t>;

namespace exec {

// The relations of a finished result keyed again for evaluation: nothing
// when a predicate is not a predicate of the strata or a tuple's length is
// not its predicate's arity. An empty result gives an empty map.
std::optional<RelationMap> index_relations(const DerivedRelations& relations, const Strata& strata,
                                           const Arities& arities);

// The bindings that make the atom's arguments equal the tuple (repeated
// variables must agree, constants read as node ids where they are digits),
// or nothing.
std::optional<BindingRow> match_atom_tuple(const std::vector<datalog::Term>& terms, std::span<const Value> tuple);

// The terms as a tuple under row, or nothing when a variable is unbound or a
// term is the wildcard.
std::optional<Tuple> ground_terms(const std::vector<datalog::Term>& terms, const BindingRow& row);

// terms matched against tuple starting from row (not changed), or nothing.
std::optional<BindingRow> extend_binding(const std::vector<datalog::Term>& terms, std::span<const Value> tuple,
                                         const BindingRow& row);

}  // namespace exec
}  // namespace quor::derive
