/*
 * Merges the shards' ranked candidates into one list, testing tombstones and repeats before the
 * type, since only the type test needs a node lookup that may read segments.
 */
#include "storage_v2/snapshot/name_search.h"

namespace quor::storage {
namespace {

// Whether the live record of id in the snapshot has the wanted type.
GraphResult<bool> has_type(const SegmentSource& source, const ReadSnapshot& snapshot, u128 id,
                           std::string_view type) {
  TRY_ASSIGN(const auto record, read_snapshot::node_by_id(source, snapshot, id));
  // An id without a live record is a plain mismatch, not an error.
  return record.has_value() && record->node_type == type;
}

}  // namespace

GraphResult<std::vector<NameMatch>> search_names(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                 std::string_view query,
                                                 std::optional<std::string_view> node_type) {
  std::vector<NameMatch> out;
  NodeIdSet seen;
  for (const Shard& shard : source.shards) {
    if (!shard.l1_token_index) continue;
    for (NameMatch& match : shard.l1_token_index->best_matches(query)) {
      if (snapshot.tombstones->has_node(match.id)) continue;
      // Marked before the type test: the type depends on the id alone, so a repeat would get the
      // same answer from a second lookup.
      if (!seen.insert(match.id).second) continue;
      if (node_type) {
        TRY_ASSIGN(const bool wanted, has_type(source, snapshot, match.id, *node_type));
        if (!wanted) continue;
      }
      out.push_back(std::move(match));
    }
  }
  return out;
}

}  // namespace quor::storage
