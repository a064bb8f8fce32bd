/*
 * Sets the memory bound of evaluations and keeps the lookup tables that one evaluation can hand to
 * the next. Each context adds its byte count to one process-wide tally and takes it out again when
 * destroyed. Loading the fact cache copies pointers to finished tables and memos into a context,
 * and storing puts the context's own back, both under the slot's mutex and only for an equal store
 * generation. Load has to run before store, since it is what gives the context its slot. The two
 * memos lock themselves because contexts can share them while they are still being filled.
 */
#include "derive/context.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace quor::derive {

namespace {

// The bytes that the running evaluations of the process hold, as each last
// recorded them.
std::atomic<uint64_t> g_tallied_bytes{0};

}  // namespace

uint64_t default_memory_limit_bytes() {
  if (const char* text = std::getenv("QUOR_DERIVE_MEMORY_MB")) {
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(text, &end, 10);
    // The whole text must be a number: "512" gives 536870912 bytes, while "512M", "0" or an empty
    // value falls through to the physical memory. The upper bound keeps the shift by 20 within 64
    // bits.
    if (end != text && *end == '\0' && mib > 0 && mib < (1ULL << 40)) return mib << 20;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 4ULL << 30;
  // What the accounting counts (rows and fact sets) is about half of what
  // the process then holds (indexes, the write-back's records): an eighth
  // keeps a runaway evaluation well below the machine's memory.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 8;
}

// Takes out exactly what this context last recorded, so the tally returns to the sum of the
// contexts still alive.
EvalContext::~EvalContext() { g_tallied_bytes.fetch_sub(tallied_.load(), std::memory_order_relaxed); }

bool EvalContext::tally(uint64_t bytes) const {
  const uint64_t before = tallied_.exchange(bytes, std::memory_order_relaxed);
  // The difference wraps when the count shrinks, which unsigned addition turns into a subtraction:
  // going from 100 to 40 lowers the total by 60. fetch_add returns the total before the change,
  // hence the second addition. The bytes stay recorded even when the result is false.
  const uint64_t total = g_tallied_bytes.fetch_add(bytes - before, std::memory_order_relaxed) + (bytes - before);
  return total <= options.memory_limit_bytes;
}

NodeAttrTable::NodeAttrTable(const NodeAttrTable& other)
    : ids(other.ids),
      texts_(other.texts_),
      types_(other.types_),
      files_(other.files_),
      name_ends_(other.name_ends_),
      names_(other.names_) {
  text_numbers_.reserve(texts_.size());
  // The keys are views, so they must point into this table's own strings; copying the other map
  // would leave them dangling once that table is gone. The recent slots are not copied and fill
  // again on use.
  for (size_t n = 0; n < texts_.size(); ++n) text_numbers_.emplace(texts_[n], static_cast<uint32_t>(n));
}

void NodeAttrTable::reserve(size_t rows, size_t name_bytes) {
  types_.reserve(types_.size() + rows);
  files_.reserve(files_.size() + rows);
  name_ends_.reserve(name_ends_.size() + rows);
  names_.reserve(names_.size() + name_bytes);
}

void NodeAttrTable::shrink_to_fit() {
  // Swapping with an empty vector frees the slots; a later intern allocates them again.
  std::vector<RecentText>().swap(recent_);
  ids.shrink_to_fit();
  types_.shrink_to_fit();
  files_.shrink_to_fit();
  name_ends_.shrink_to_fit();
  names_.shrink_to_fit();
}

uint32_t NodeAttrTable::intern(std::string_view text) {
  if (recent_.empty()) recent_.resize(kRecentTexts);
  const uint64_t at = reinterpret_cast<uintptr_t>(text.data()) * 0x9E3779B97F4A7C15ULL;
  RecentText& slot = recent_[(at >> 40) % kRecentTexts];
  if (slot.data == text.data() && slot.size == text.size() && texts_[slot.number] == text) return slot.number;
  uint32_t n = 0;
  if (auto it = text_numbers_.find(text); it != text_numbers_.end()) {
    n = it->second;
  } else {
    n = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(text);
    // The key views the stored string, not the caller's bytes, which may not outlive the call.
    // Appending to a deque leaves its earlier strings in place, so older keys stay valid.
    text_numbers_.emplace(texts_.back(), n);
  }
  slot = RecentText{text.data(), text.size(), n};
  return n;
}

void NodeAttrTable::add(u128 id, std::string_view node_type, std::string_view name, std::string_view file) {
  // A new id gets the next number, which equals the row count; a smaller number means the node
  // already has a row. This keeps id numbers and row numbers the same.
  if (ids.number(id) != types_.size()) return;
  types_.push_back(intern(node_type));
  files_.push_back(intern(file));
  names_.append(name);
  // Names "ab" and "cde" give the ends 2 and 5, so row 1 reads 3 bytes from position 2.
  name_ends_.push_back(names_.size());
}

std::span<const u128> EdgeIndex::targets_of(u128 key) const {
  const auto n = keys.find(key);
  if (!n) return {};
  // Offsets hold one entry more than there are keys: with 0, 2, 5, key number 1 has the three
  // targets from position 2.
  return {targets.data() + offsets[*n], offsets[*n + 1] - offsets[*n]};
}

uint32_t EdgeIndex::count_of(u128 first, u128 second) const {
  const auto n = pairs.find({first, second});
  return n ? counts[*n] : 0;
}

size_t NodeMemberMemo::find(std::string_view key, std::span<const u128> ids,
                            std::vector<std::optional<Answer>>& found) const {
  std::lock_guard lock(mu_);
  const auto of_key = by_key_.find(key);
  if (of_key == by_key_.end()) return 0;
  size_t answered = 0;
  const ById& by_id = of_key->second;
  for (size_t k = 0; k < ids.size(); ++k) {
    const std::optional<uint32_t> n = by_id.ids.find(ids[k]);
    if (!n) continue;
    // The outer optional now says the memo knows the node, even when the answer inside is empty
    // because the node has no such member.
    found[k] = by_id.answers[*n];
    ++answered;
  }
  return answered;
}

void NodeMemberMemo::record(std::string_view key, std::span<const u128> ids, std::span<const Answer> answers) {
  // An entry: its id and slots in the numbering, its answer, the text's own
  // bytes.
  constexpr size_t kEntryOverhead = 64;
  std::lock_guard lock(mu_);
  if (bytes_ >= kMaxBytes) return;
  auto of_key = by_key_.find(key);
  if (of_key == by_key_.end()) {
    of_key = by_key_.try_emplace(std::string(key)).first;
    bytes_ += key.size() + kEntryOverhead;
  }
  ById& by_id = of_key->second;
  for (size_t k = 0; k < ids.size() && bytes_ < kMaxBytes; ++k) {
    // Texts of up to 15 bytes count as lying inside the string object: 15 bytes cost 64 in all, 16
    // bytes cost 80.
    const size_t text = answers[k] && answers[k]->size() > 15 ? answers[k]->size() : 0;
    const size_t before = by_id.ids.size();
    // An id already numbered keeps its first answer. A new one must get its answer right away, as
    // its number is the index into answers.
    if (by_id.ids.number(ids[k]) != before) continue;
    by_id.answers.push_back(answers[k]);
    bytes_ += kEntryOverhead + text;
  }
}

size_t NodeMemberMemo::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

namespace {

// An entry of a map or hashed map: its node, key and list header.
constexpr size_t kLookupEntryOverhead = 96;

}  // namespace

bool LookupMemo::room(size_t bytes) {
  // Checked before anything is added, so the sum never passes the bound; after a large list is
  // refused, a smaller one may still fit.
  if (bytes_ + bytes > kMaxBytes) return false;
  bytes_ += bytes;
  return true;
}

const std::vector<u128>* LookupMemo::nodes(std::string_view key, std::string_view text) const {
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(std::pair<std::string, std::string>(key, text));
  // The pointer outlives the lock because map entries stay in place and are never erased or
  // overwritten here.
  return it == nodes_.end() ? nullptr : &it->second;
}

void LookupMemo::record_nodes(std::string_view key, std::string_view text, std::vector<u128> ids) {
  std::lock_guard lock(mu_);
  if (!room(kLookupEntryOverhead + key.size() + text.size() + ids.size() * sizeof(u128))) return;
  nodes_.try_emplace(std::pair<std::string, std::string>(key, text), std::move(ids));
}

const std::vector<u128>* LookupMemo::ends(std::string_view edge_type, bool by_source, u128 id) const {
  std::lock_guard lock(mu_);
  const auto of_type = ends_.find(std::pair<std::string, bool>(edge_type, by_source));
  if (of_type == ends_.end()) return nullptr;
  const auto it = of_type->second.find(id);
  // Rehashing an unordered_map moves its buckets but not its elements, so this pointer also
  // survives later insertions.
  return it == of_type->second.end() ? nullptr : &it->second;
}

void LookupMemo::record_ends(std::string_view edge_type, bool by_source, u128 id, std::vector<u128> ends) {
  std::lock_guard lock(mu_);
  if (!room(kLookupEntryOverhead + ends.size() * sizeof(u128))) return;
  // try_emplace leaves a list already kept for the id untouched, since a reader may be using it
  // without the lock.
  ends_[std::pair<std::string, bool>(edge_type, by_source)].try_emplace(id, std::move(ends));
}

namespace exec {

namespace {

// Copies shared pointers, not tables, so both sides then own the same table; entries found only in
// the target remain.
template <class Map>
void copy_entries(const Map& from, Map& to) {
  for (const auto& [key, table] : from) to.insert_or_assign(key, table);
}

void copy_tables(const ScanCaches& from, ScanCaches& to) {
  copy_entries(from.negation_sets, to.negation_sets);
  copy_entries(from.attr_value_indexes, to.attr_value_indexes);
  copy_entries(from.node_id_lists, to.node_id_lists);
  copy_entries(from.edge_pair_lists, to.edge_pair_lists);
  copy_entries(from.edge_indexes, to.edge_indexes);
  copy_entries(from.node_type_sets, to.node_type_sets);
  copy_entries(from.edge_attr_indexes, to.edge_attr_indexes);
}

}  // namespace

void load_fact_cache(EvalContext& ctx, FactCacheSlot slot) {
  const uint64_t generation = ctx.view.generation();
  {
    std::lock_guard lock(*slot.mutex);
    auto& cache = *slot.cache;
    // A cache of a newer generation matches neither branch, so it stays in place and this
    // evaluation starts without its tables.
    if (cache && cache->present && cache->version == generation) {
      copy_tables(cache->tables, ctx.caches);
      ctx.caches.node_attr_table = cache->tables.node_attr_table;
      ctx.caches.node_members = cache->tables.node_members;
      ctx.caches.lookups = cache->tables.lookups;
    } else if (cache && cache->present && cache->version < generation) {
      // An older version's tables serve no evaluation from here on: they go
      // now rather than when this evaluation stores its own, so that they are
      // not held beside the tables it builds.
      cache.reset();
    }
  }
  ctx.cache = slot;
}

void store_fact_cache(EvalContext& ctx) {
  if (!ctx.cache) return;
  const uint64_t generation = ctx.view.generation();
  std::lock_guard lock(*ctx.cache->mutex);
  auto& cache = *ctx.cache->cache;
  if (!cache || !cache->present || cache->version != generation) {
    cache = std::make_shared<DeriveFactCache>();
    cache->present = true;
    cache->version = generation;
  }
  copy_tables(ctx.caches, cache->tables);
  // A pointer this evaluation never set must not erase the one the cache holds for the same
  // generation, so only non-null ones are written.
  if (ctx.caches.node_attr_table) cache->tables.node_attr_table = ctx.caches.node_attr_table;
  if (ctx.caches.node_members) cache->tables.node_members = ctx.caches.node_members;
  if (ctx.caches.lookups) cache->tables.lookups = ctx.caches.lookups;
}

}  // namespace exec
}  // namespace quor::derive
