#include "derive/fact_delta.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "storage_v2/segment/segment_cache.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"

namespace quor::derive {

namespace {

using storage::EdgeKey;
using storage::SegmentDescriptor;

// Calls visit(descriptor, level1) for every segment of the snapshot.
void for_each_descriptor(const storage::ReadSnapshot& s, auto&& visit) {
  for (const auto* list : {&s.node_segments, &s.edge_segments}) {
    for (const SegmentDescriptor& d : **list) visit(d, false);
  }
  for (const auto* list : {&s.l1_node_segments, &s.l1_edge_segments}) {
    for (const SegmentDescriptor& d : **list) visit(d, true);
  }
}

std::unordered_set<uint64_t> segment_ids(const storage::ReadSnapshot& s) {
  std::unordered_set<uint64_t> ids;
  for_each_descriptor(s, [&](const SegmentDescriptor& d, bool) { ids.insert(d.segment_id); });
  return ids;
}

// The keys that only one of the two tombstone views holds.
void tombstone_difference(const storage::TombstoneView& a, const storage::TombstoneView& b, CandidateKeys& out) {
  if (&a == &b) return;
  for (const u128 id : a.node_ids) {
    if (!b.has_node(id)) out.nodes.push_back(id);
  }
  for (const u128 id : b.node_ids) {
    if (!a.has_node(id)) out.nodes.push_back(id);
  }
  for (const EdgeKey& k : a.edge_keys) {
    if (!b.has_edge(k)) out.edges.push_back(k);
  }
  for (const EdgeKey& k : b.edge_keys) {
    if (!a.has_edge(k)) out.edges.push_back(k);
  }
}

// Point lookups of live records, in place, over the segments of one snapshot
// resolved once (storage::ResolvedSegments).
class LiveRecords {
 public:
  static DeriveResult<LiveRecords> open(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& snapshot,
                                        const std::vector<CompactionBridge>& bridges = {}) {
    LiveRecords out;
    if (bridges.empty()) {
      auto resolved = storage::ResolvedSegments::resolve(engine.store().segment_source(), snapshot.view());
      if (!resolved.ok()) return common::fail(DeriveError::store(resolved.error().message()));
      out.segments_ = std::move(resolved).value();
      return out;
    }
    // As ResolvedSegments::resolve does, but a segment a bridge kept is
    // taken from there.
    const auto source = engine.store().segment_source();
    const storage::ReadSnapshot& view = snapshot.view();
    std::vector<storage::NodeSegmentHandle> nodes;
    std::vector<storage::EdgeSegmentHandle> edges;
    auto kept = [&](auto member, uint64_t id) {
      for (const CompactionBridge& b : bridges) {
        const auto& map = b.*member;
        if (auto it = map.find(id); it != map.end()) return it->second;
      }
      return typename std::remove_cvref_t<decltype(bridges.front().*member)>::mapped_type{};
    };
    // The segments of one kind in visibility order, each kept or resolved.
    auto take = [&](const auto& level0, const auto& level1, auto member, auto resolve, auto& into) -> DeriveStatus {
      for (const SegmentDescriptor* d : storage::read_snapshot::visibility_order(level0, level1)) {
        auto segment = kept(member, d->segment_id);
        if (!segment) {
          auto resolved = resolve(source, *d);
          if (!resolved.ok()) return common::fail(DeriveError::store(resolved.error().message()));
          segment = std::move(resolved).value();
        }
        if (segment) into.push_back(std::move(segment));
      }
      return {};
    };
    TRY(take(view.node_segments, view.l1_node_segments, &CompactionBridge::node_segments,
             [](const auto& src, const SegmentDescriptor& d) { return storage::resolve_node_segment(src, d); },
             nodes));
    TRY(take(view.edge_segments, view.l1_edge_segments, &CompactionBridge::edge_segments,
             [](const auto& src, const SegmentDescriptor& d) { return storage::resolve_edge_segment(src, d); },
             edges));
    out.segments_ = storage::ResolvedSegments::of(view, std::move(nodes), std::move(edges));
    return out;
  }

  struct Node {
    std::string_view type, name, file, metadata;
  };
  // The live record of id: its first record in visibility order, unless
  // the id is tombstoned.
  std::optional<Node> node(u128 id) const {
    if (segments_->snapshot.tombstones->has_node(id)) return std::nullopt;
    for (const auto& s : segments_->nodes) {
      if (!s->bloom().may_contain(id)) continue;
      if (const auto at = s->find_id(id)) {
        return Node{s->node_type_at(*at), s->name_at(*at), s->file_at(*at), s->metadata_at(*at)};
      }
    }
    return std::nullopt;
  }

  // The metadata of the live record of key, or nothing when the edge is not live.
  std::optional<std::string_view> edge(const EdgeKey& key) const {
    if (segments_->snapshot.tombstones->has_edge(key)) return std::nullopt;
    for (const auto& s : segments_->edges) {
      if (!s->src_bloom().may_contain(key.src)) continue;
      std::optional<uint64_t> first;
      s->for_each_from(key.src, [&](uint64_t i) {
        if (!first && s->dst_at(i) == key.dst && s->edge_type_at(i) == key.edge_type) first = i;
      });
      if (first) return s->metadata_at(*first);
    }
    return std::nullopt;
  }

  // The metadata of the live records of keys, all from the source src, into
  // out (nothing where the edge is not live). Each segment's records from
  // src are walked once for all of them, so a node with many outgoing edges
  // costs one walk rather than one per key.
  void edges_from(u128 src, std::span<const EdgeKey> keys, std::vector<std::optional<std::string_view>>& out) const {
    out.assign(keys.size(), std::nullopt);
    if (keys.size() < kGroupedLookup) {
      for (size_t i = 0; i < keys.size(); ++i) out[i] = edge(keys[i]);
      return;
    }
    // The keys not found yet, by destination and type; a key leaves at its
    // first record in visibility order.
    std::unordered_map<std::pair<u128, std::string_view>, size_t, DstTypeHash> pending;
    pending.reserve(keys.size());
    const storage::TombstoneView& tombstones = *segments_->snapshot.tombstones;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!tombstones.has_edge(keys[i])) pending.emplace(std::pair{keys[i].dst, std::string_view(keys[i].edge_type)}, i);
    }
    std::vector<std::pair<size_t, uint64_t>> found;
    for (const auto& s : segments_->edges) {
      if (pending.empty()) return;
      if (!s->src_bloom().may_contain(src)) continue;
      found.clear();
      s->for_each_from(src, [&](uint64_t r) {
        auto it = pending.find(std::pair{s->dst_at(r), s->edge_type_at(r)});
        if (it == pending.end()) return;
        found.emplace_back(it->second, r);
        pending.erase(it);
      });
      for (const auto& [i, r] : found) out[i] = s->metadata_at(r);
    }
  }

 private:
  // Fewer keys of one source than this are looked up one by one.
  static constexpr size_t kGroupedLookup = 8;

  struct DstTypeHash {
    size_t operator()(const std::pair<u128, std::string_view>& k) const noexcept {
      return common::U128Hash{}(k.first) ^ (std::hash<std::string_view>{}(k.second) * 0x9E3779B97F4A7C15ull);
    }
  };

  std::shared_ptr<const storage::ResolvedSegments> segments_;
};

// The position just past `"_generation":` where that text is the key of a
// member of the top-level object, or npos. Strings are skipped with their
// escapes, so a key or value that merely contains the text does not count.
size_t generation_value_at(std::string_view t) {
  constexpr std::string_view kKey = "_generation";
  int depth = 0;
  bool in_string = false, escaped = false, expect_key = false, is_key = false;
  size_t string_start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (is_key && t.substr(string_start, i - string_start) == kKey && i + 1 < t.size() && t[i + 1] == ':') {
          return i + 2;
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_start = i + 1;
        is_key = depth == 1 && expect_key;
        if (depth == 1) expect_key = false;
        break;
      case '{':
      case '[':
        ++depth;
        if (depth == 1) expect_key = c == '{';
        break;
      case '}':
      case ']': --depth; break;
      case ',':
        if (depth == 1) expect_key = true;
        break;
      default: break;
    }
  }
  return std::string_view::npos;
}

// Whether two metadata texts are equal but for the digits of their
// top-level "_generation" member (each run stamps its generation on what it
// rewrites): the same text before the digits, and after them.
bool same_but_generation(std::string_view a, std::string_view b) {
  const size_t from = generation_value_at(a);
  if (from == std::string_view::npos || b.size() < from || a.substr(0, from) != b.substr(0, from)) return false;
  auto digits_end = [&](std::string_view t) {
    size_t i = from;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i;
  };
  const size_t ea = digits_end(a), eb = digits_end(b);
  return ea > from && eb > from && a.substr(ea) == b.substr(eb);
}

Tuple node_fact(u128 id, const LiveRecords::Node& n) {
  return Tuple{Value::id(id), Value::str(std::string(n.type)), Value::str(std::string(n.name)),
               Value::str(std::string(n.file))};
}

Tuple edge_fact(const EdgeKey& k) { return Tuple{Value::id(k.src), Value::str(k.edge_type), Value::id(k.dst)}; }

}  // namespace

void CandidateKeys::sort_unique() {
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
}

const CandidateKeys& CompactionBridge::keys_since(uint64_t version) const {
  const CandidateKeys* out = &keys;
  for (const auto& [from, later] : later_keys) {
    if (from <= version) out = &later;
  }
  return *out;
}

std::optional<CandidateKeys> candidate_keys(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& before,
                                            const graph::SnapshotGuard& after,
                                            const std::vector<CompactionBridge>& bridges) {
  const storage::ReadSnapshot& b = before.view();
  const storage::ReadSnapshot& a = after.view();
  const std::unordered_set<uint64_t> held = segment_ids(b);
  const auto& source = engine.store().segment_source();
  CandidateKeys out;
  std::vector<const CompactionBridge*> used;
  bool readable = true;
  bool covered = true;
  for_each_descriptor(a, [&](const SegmentDescriptor& d, bool level1) {
    if (!readable || !covered || held.contains(d.segment_id)) return;
    // A compaction wrote it: the keys changed up to that compaction are its
    // bridge's, when the bridge reaches back to `before`.
    if (level1) {
      auto bridge = std::find_if(bridges.begin(), bridges.end(), [&](const CompactionBridge& x) {
        return x.outputs.contains(d.segment_id) && x.base_version <= b.version;
      });
      if (bridge == bridges.end()) {
        covered = false;
      } else if (std::find(used.begin(), used.end(), &*bridge) == used.end()) {
        used.push_back(&*bridge);
      }
      return;
    }
    if (d.segment_type == storage::SegmentType::Nodes) {
      auto segment = storage::resolve_node_segment(source, d);
      if (!segment.ok()) {
        readable = false;
        return;
      }
      if (!*segment) return;
      const storage::NodeSegment& s = **segment;
      for (uint64_t i = 0; i < s.record_count(); ++i) out.nodes.push_back(s.id_at(i));
    } else {
      auto segment = storage::resolve_edge_segment(source, d);
      if (!segment.ok()) {
        readable = false;
        return;
      }
      if (!*segment) return;
      const storage::EdgeSegment& s = **segment;
      for (uint64_t i = 0; i < s.record_count(); ++i) {
        out.edges.push_back(EdgeKey{s.src_at(i), s.dst_at(i), std::string(s.edge_type_at(i))});
      }
    }
  });
  if (!readable || !covered) return std::nullopt;
  for (const CompactionBridge* bridge : used) {
    const CandidateKeys& keys = bridge->keys_since(b.version);
    out.nodes.insert(out.nodes.end(), keys.nodes.begin(), keys.nodes.end());
    out.edges.insert(out.edges.end(), keys.edges.begin(), keys.edges.end());
  }
  tombstone_difference(*b.tombstones, *a.tombstones, out);
  out.sort_unique();
  return out;
}

namespace {

// The stamp a metadata text begins with ({"_source":"<stamp>",...} as
// write-back writes it), when it names "_source" only there and the stamp
// has no escape.
std::optional<std::string_view> leading_stamp(std::string_view metadata) {
  constexpr std::string_view kHead = "{\"_source\":\"";
  if (!metadata.starts_with(kHead)) return std::nullopt;
  const size_t end = metadata.find('"', kHead.size());
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view stamp = metadata.substr(kHead.size(), end - kHead.size());
  if (stamp.find('\\') != std::string_view::npos) return std::nullopt;
  if (metadata.find("_source", end) != std::string_view::npos) return std::nullopt;
  return stamp;
}

}  // namespace

std::optional<WrittenEdges> written_edges(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& before,
                                          const graph::SnapshotGuard& after,
                                          const std::vector<CompactionBridge>& bridges,
                                          const std::set<std::string>* wanted) {
  // Whether a key whose live record carries the stamp is left out.
  auto unwanted = [&](std::string_view stamp) {
    return wanted != nullptr && std::none_of(wanted->begin(), wanted->end(), [&](const std::string& w) { return w == stamp; });
  };
  const storage::ReadSnapshot& b = before.view();
  const storage::ReadSnapshot& a = after.view();
  const std::unordered_set<uint64_t> held = segment_ids(b);
  const auto& source = engine.store().segment_source();
  WrittenEdges out;
  uint32_t last = WrittenEdges::kUnknown;  // the stamp found last
  std::unordered_map<EdgeKey, size_t, storage::EdgeKeyHash> at;  // key -> its position in out
  auto add = [&](const EdgeKey& k, uint32_t stamp, uint64_t segment) {
    if (at.emplace(k, out.keys.size()).second) {
      out.keys.push_back(k);
      out.sources.push_back(stamp);
      out.segments.push_back(segment);
    }
  };
  // The first record of a key in visibility order is its live one (unless
  // deleted): the segments written in between are walked in that order, and
  // one that comes below a segment both hold tells nothing for sure.
  bool below_held = false;
  std::vector<const CompactionBridge*> used;
  std::unordered_set<uint64_t> level1;
  for (const SegmentDescriptor& d : *a.l1_edge_segments) level1.insert(d.segment_id);
  for (const SegmentDescriptor* d : storage::read_snapshot::visibility_order(a.edge_segments, a.l1_edge_segments)) {
    if (held.contains(d->segment_id)) {
      below_held = true;
      continue;
    }
    if (level1.contains(d->segment_id)) {
      auto bridge = std::find_if(bridges.begin(), bridges.end(), [&](const CompactionBridge& x) {
        return x.outputs.contains(d->segment_id) && x.base_version <= b.version;
      });
      if (bridge == bridges.end()) return std::nullopt;
      if (std::find(used.begin(), used.end(), &*bridge) == used.end()) used.push_back(&*bridge);
      continue;
    }
    auto segment = storage::resolve_edge_segment(source, *d);
    if (!segment.ok()) return std::nullopt;
    if (!*segment) continue;
    const storage::EdgeSegment& s = **segment;
    for (uint64_t i = 0; i < s.record_count(); ++i) {
      uint32_t stamp = WrittenEdges::kUnknown;
      if (!below_held) {
        if (const auto text = leading_stamp(s.metadata_at(i))) {
          if (unwanted(*text)) continue;
          // Few programs write edges: their stamps are searched in place,
          // the last one found first.
          if (last >= out.stamps.size() || out.stamps[last] != *text) {
            last = static_cast<uint32_t>(std::find(out.stamps.begin(), out.stamps.end(), *text) - out.stamps.begin());
            if (last == out.stamps.size()) out.stamps.emplace_back(*text);
          }
          stamp = last;
        }
      }
      add(EdgeKey{s.src_at(i), s.dst_at(i), std::string(s.edge_type_at(i))}, stamp, d->segment_id);
    }
  }
  // A bridge's keys have, in the level-1 segments it wrote, the live
  // records of its compacted version, below every level-0 segment: the
  // newest bridge first, each key's stamp as that bridge found it.
  std::sort(used.begin(), used.end(), [](const CompactionBridge* x, const CompactionBridge* y) {
    return x->compacted_version > y->compacted_version;
  });
  for (const CompactionBridge* bridge : used) {
    if (!bridge->edges) {
      for (const EdgeKey& k : bridge->keys.edges) add(k, WrittenEdges::kUnknown, 0);
      continue;
    }
    // Its edges are the bridge's keys' edges, each with its stamp.
    const WrittenEdges& w = *bridge->edges;
    std::vector<uint32_t> number(w.stamps.size());
    std::vector<uint8_t> left_out(w.stamps.size());
    for (size_t i = 0; i < w.stamps.size(); ++i) {
      left_out[i] = unwanted(w.stamps[i]) ? 1 : 0;
      number[i] = static_cast<uint32_t>(std::find(out.stamps.begin(), out.stamps.end(), w.stamps[i]) - out.stamps.begin());
      if (number[i] == out.stamps.size()) out.stamps.push_back(w.stamps[i]);
    }
    for (size_t i = 0; i < w.keys.size(); ++i) {
      // A live record from a segment that `before` holds is the one it had
      // there: the key did not change in between.
      if (w.segments[i] != 0 && held.contains(w.segments[i])) continue;
      if (w.sources[i] == WrittenEdges::kUnknown) {
        add(w.keys[i], WrittenEdges::kUnknown, 0);
      } else if (left_out[w.sources[i]] == 0) {
        add(w.keys[i], number[w.sources[i]], 0);
      }
    }
  }
  // The tombstone differences' edges are looked up.
  CandidateKeys rest;
  tombstone_difference(*b.tombstones, *a.tombstones, rest);
  for (const EdgeKey& k : rest.edges) {
    auto [it, fresh] = at.emplace(k, out.keys.size());
    if (fresh) {
      out.keys.push_back(k);
      out.sources.push_back(WrittenEdges::kUnknown);
      out.segments.push_back(0);
    } else {
      out.sources[it->second] = WrittenEdges::kUnknown;
    }
  }
  const storage::TombstoneView& deleted = *a.tombstones;
  for (size_t i = 0; i < out.keys.size(); ++i) {
    if (out.sources[i] != WrittenEdges::kUnknown && deleted.has_edge(out.keys[i])) out.sources[i] = WrittenEdges::kUnknown;
  }
  return out;
}

WrittenKinds written_kinds(const graph::SnapshotGuard& before, const graph::SnapshotGuard& after) {
  const storage::ReadSnapshot& b = before.view();
  const storage::ReadSnapshot& a = after.view();
  WrittenKinds out;
  out.edge_types.emplace();
  bool known = true;
  // A segment either holds and the other does not: what it holds may
  // have changed (a compaction's inputs and outputs count alike).
  auto one_side = [&](const storage::ReadSnapshot& x, const storage::ReadSnapshot& y, bool later) {
    const std::unordered_set<uint64_t> held = segment_ids(y);
    for_each_descriptor(x, [&](const SegmentDescriptor& d, bool level1) {
      if (held.contains(d.segment_id)) return;
      if (d.segment_type == storage::SegmentType::Nodes) {
        out.nodes = true;
        if (later) out.new_node_segments.emplace_back(d, level1);
      } else if (d.edge_types.empty()) {
        known = d.record_count == 0 && known;
      } else {
        out.edge_types->insert(d.edge_types.begin(), d.edge_types.end());
      }
    });
  };
  one_side(a, b, true);
  one_side(b, a, false);
  if (b.tombstones != a.tombstones) {
    const storage::TombstoneView& x = *b.tombstones;
    const storage::TombstoneView& y = *a.tombstones;
    for (const u128 id : x.node_ids) {
      if (!y.has_node(id)) out.node_tombstones.push_back(id);
    }
    for (const u128 id : y.node_ids) {
      if (!x.has_node(id)) out.node_tombstones.push_back(id);
    }
    out.nodes = out.nodes || !out.node_tombstones.empty();
    for (const EdgeKey& k : x.edge_keys) {
      if (!y.has_edge(k)) out.edge_types->insert(k.edge_type);
    }
    for (const EdgeKey& k : y.edge_keys) {
      if (!x.has_edge(k)) out.edge_types->insert(k.edge_type);
    }
  }
  if (!known) out.edge_types.reset();
  return out;
}

DeriveResult<std::vector<std::optional<std::string>>> live_edge_metadata(const graph::GraphEngineV2& engine,
                                                                         const graph::SnapshotGuard& snapshot,
                                                                         std::span<const EdgeKey> keys) {
  TRY_ASSIGN(const LiveRecords live, LiveRecords::open(engine, snapshot));
  std::vector<std::optional<std::string>> out(keys.size());
  std::vector<std::optional<std::string_view>> found;
  for (size_t from = 0, to = 0; from < keys.size(); from = to) {
    while (to < keys.size() && keys[to].src == keys[from].src) ++to;
    live.edges_from(keys[from].src, keys.subspan(from, to - from), found);
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i]) out[from + i] = std::string(*found[i]);
    }
  }
  return out;
}

std::optional<std::set<std::string>> read_edge_types(const std::vector<DeriveRule>& rules) {
  std::set<std::string> types;
  for (const DeriveRule& rule : rules) {
    for (const datalog::Literal& lit : rule.rule.body) {
      const std::string& p = lit.atom.predicate;
      if (p != "edge" && p != "incoming" && p != "edge_attr") continue;
      if (lit.atom.args.size() < 3) return std::nullopt;
      const datalog::Term& t = lit.atom.args[2];
      if (t.is_const()) {
        types.insert(t.text);
      } else if (t.is_lit() && t.value.kind() == Value::Kind::Str) {
        types.insert(std::string(t.value.as_str()));
      } else {
        return std::nullopt;
      }
    }
  }
  return types;
}

DeriveResult<BaseFactDelta> delta_of_candidates(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& before,
                                              const graph::SnapshotGuard& after, CandidateKeys candidates,
                                              const std::optional<std::set<std::string>>& edge_types,
                                              const std::vector<CompactionBridge>& bridges) {
  if (edge_types) {
    std::erase_if(candidates.edges, [&](const EdgeKey& k) { return !edge_types->contains(k.edge_type); });
  }
  TRY_ASSIGN(const LiveRecords was, LiveRecords::open(engine, before, bridges));
  TRY_ASSIGN(const LiveRecords now, LiveRecords::open(engine, after, bridges));
  BaseFactDelta out;
  out.metadata_nodes.emplace();
  out.metadata_edges.emplace();
  auto texts = std::make_shared<BaseFactDelta::NodeMetadataTexts>();
  auto keep_texts = [&](u128 id, const auto& x, const auto& y) {
    if (x) texts->before.emplace(id, std::string(x->metadata));
    if (y) texts->after.emplace(id, std::string(y->metadata));
  };
  for (const u128 id : candidates.nodes) {
    const auto x = was.node(id);
    const auto y = now.node(id);
    if (!x && !y) continue;
    const bool same_fact = x && y && x->type == y->type && x->name == y->name && x->file == y->file;
    if (same_fact) {
      if (x->metadata != y->metadata) {
        out.metadata_nodes->push_back(
            BaseFactDelta::NodeMetadataChange{id, std::string(y->type), same_but_generation(x->metadata, y->metadata)});
        keep_texts(id, x, y);
      }
      continue;
    }
    if (x) out.removed_nodes.push_back(node_fact(id, *x));
    if (y) out.added_nodes.push_back(node_fact(id, *y));
    keep_texts(id, x, y);
  }
  out.node_metadata = std::move(texts);
  // The keys of one source are looked up together (candidates are sorted,
  // so they sit side by side).
  const std::span<const EdgeKey> keys(candidates.edges);
  std::vector<std::optional<std::string_view>> xs, ys;
  for (size_t from = 0, to = 0; from < keys.size(); from = to) {
    while (to < keys.size() && keys[to].src == keys[from].src) ++to;
    const std::span<const EdgeKey> group = keys.subspan(from, to - from);
    was.edges_from(group[0].src, group, xs);
    now.edges_from(group[0].src, group, ys);
    for (size_t i = 0; i < group.size(); ++i) {
      const EdgeKey& k = group[i];
      const auto& x = xs[i];
      const auto& y = ys[i];
      if (x && y) {
        if (*x != *y) {
          out.metadata_edges->push_back(
              BaseFactDelta::EdgeMetadataChange{EdgeFactKey{k.src, k.edge_type, k.dst}, same_but_generation(*x, *y)});
        }
      } else if (x) {
        out.removed_edges.push_back(edge_fact(k));
      } else if (y) {
        out.added_edges.push_back(edge_fact(k));
      }
    }
  }
  std::sort(out.metadata_edges->begin(), out.metadata_edges->end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

}  // namespace quor::derive
