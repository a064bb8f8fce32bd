// The stored-fact delta between two snapshots of one engine, found from the
// keys written between them instead of by comparing every stored fact.
//
// A key (node id or edge key) whose live record differs between an earlier
// snapshot and a later one has a record in a segment that the later one
// holds and the earlier one does not, or its tombstone came or went. Those
// keys are the candidates; each is looked up in both snapshots and compared.
//
// A compaction rewrites every record into new level-1 segments, which would
// make every key a candidate. Across a compaction the keys come from a
// bridge instead: the keys written between the oldest remembered snapshot
// and the compacted version, gathered before compaction while their
// segments could still be read (MaterializeCache keeps them).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "derive/errors.h"
#include "derive/exec.h"
#include "derive/program.h"
#include "graph/engine_v2.h"

namespace quor::derive {

// The keys whose live records may differ between two snapshots.
struct CandidateKeys {
  std::vector<u128> nodes;
  std::vector<storage::EdgeKey> edges;

  size_t size() const { return nodes.size() + edges.size(); }
  void sort_unique();
};

// The edge keys written between two snapshots, as candidate_keys finds
// them, each with the "_source" stamp of its live record in `after` where
// that record is one written in between whose text begins with a plain
// stamp (sources[i] indexes stamps); kUnknown where the record must be
// looked up: a key a tombstone difference gives, one deleted in `after`,
// one a bridge gives without a stamp, or a record of another form. Nothing
// when candidate_keys would give nothing.
struct WrittenEdges {
  static constexpr uint32_t kUnknown = UINT32_MAX;
  std::vector<storage::EdgeKey> keys;
  std::vector<uint32_t> sources;
  std::vector<std::string> stamps;
  // The level-0 segment each key's live record was read from (0 where it
  // was not read from one).
  std::vector<uint64_t> segments;
};
// The keys written between a compaction's oldest remembered snapshot (base)
// and the version it compacted, and the level-1 segments it wrote.
struct CompactionBridge {
  uint64_t base_version = 0;
  uint64_t compacted_version = 0;
  std::unordered_set<uint64_t> outputs;
  CandidateKeys keys;
  // The parsed segments of the remembered snapshots, by segment id, taken
  // from the store's cache before the compaction let the ones it merged go:
  // the next delta looks keys up in those snapshots, which would otherwise
  // open and parse each merged segment again.
  std::unordered_map<uint64_t, storage::NodeSegmentHandle> node_segments;
  std::unordered_map<uint64_t, storage::EdgeSegmentHandle> edge_segments;
  // The edge keys with the stamps of their live records in the compacted
  // version (written_edges from base), when they could be told.
  std::optional<WrittenEdges> edges;
  // The keys written between a later remembered snapshot and the compacted
  // version, by that snapshot's version (ascending, each above
  // base_version): a delta from such a snapshot looks only at these instead
  // of at every key written since the oldest one.
  std::vector<std::pair<uint64_t, CandidateKeys>> later_keys;

  // The narrowest key set that covers a delta from a snapshot of `version`
  // (at least base_version): the one of the latest snapshot not after it.
  const CandidateKeys& keys_since(uint64_t version) const;
};

// The candidates from before to after: the keys of after's segments that
// before does not hold and of the tombstones that only one of them holds. A
// level-1 segment that a bridge wrote contributes that bridge's keys (the
// bridge must reach back to `before`); one that no bridge covers makes the
// answer nothing, and so does a read failure (the caller then compares
// every fact).
std::optional<CandidateKeys> candidate_keys(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& before,
                                            const graph::SnapshotGuard& after,
                                            const std::vector<CompactionBridge>& bridges = {});

// The delta of the candidates, with its metadata lists: each key's live
// record in before and after, compared. Edges of a type outside
// `edge_types` (when given) are left out unread. Errors: a segment that
// cannot be read (DeriveError::Store).
// Segments are taken from the bridges' kept ones where they hold them.
DeriveResult<BaseFactDelta> delta_of_candidates(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& before,
                                              const graph::SnapshotGuard& after, CandidateKeys candidates,
                                              const std::optional<std::set<std::string>>& edge_types = std::nullopt,
                                              const std::vector<CompactionBridge>& bridges = {});

// With `wanted`, a key whose live record carries another stamp is left out
// (a key may then be given with the stamp of an older record of it, or
// kUnknown: more keys, never fewer, need a look).
std::optional<WrittenEdges> written_edges(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& before,
                                          const graph::SnapshotGuard& after,
                                          const std::vector<CompactionBridge>& bridges = {},
                                          const std::set<std::string>* wanted = nullptr);

// What may differ between two snapshots as a write-back reads them: the
// types of the edges in segments only one of them holds or with a
// tombstone only one of them holds (nothing: some segment does not tell its
// types), and whether any node record or node tombstone is among them.
// The node side is kept in enough detail for a program that makes nodes to
// tell whether any of it concerns the nodes it reads back: the node segments
// only the later snapshot holds (new writes, and compactions' outputs, with
// whether each is of level 1) and the ids tombstoned in only one of them. A
// segment only the earlier one holds needs no look: a compaction keeps every
// live record of its inputs in its outputs.
struct WrittenKinds {
  std::optional<std::set<std::string>> edge_types;
  bool nodes = false;
  std::vector<std::pair<storage::SegmentDescriptor, bool>> new_node_segments;
  std::vector<u128> node_tombstones;
};
WrittenKinds written_kinds(const graph::SnapshotGuard& before, const graph::SnapshotGuard& after);

// The metadata of each key's live record in snapshot, as a scan of its edge
// type finds it (nothing where the edge is not live). Keys must be sorted.
// Errors: a segment that cannot be read (DeriveError::Store).
DeriveResult<std::vector<std::optional<std::string>>> live_edge_metadata(const graph::GraphEngineV2& engine,
                                                                         const graph::SnapshotGuard& snapshot,
                                                                         std::span<const storage::EdgeKey> keys);

// The edge types the program's rules can read (edge, incoming and
// edge_attr literals with a constant type), or nothing when one of them
// names no constant type.
std::optional<std::set<std::string>> read_edge_types(const std::vector<DeriveRule>& rules);

}  // namespace quor::derive
