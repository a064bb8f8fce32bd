// CrossShardKeys: which keys may have records in more than one shard.
//
// A node lives in the shard of its file and an edge in the shard of its
// source node (or of its "__file_context"), so a key has records in two
// shards only once a node moved to another file's shard or edges of one
// source were placed by different contexts. Compaction must drop such an
// older record when another shard holds a newer one, and testing every
// record against every segment of every other shard made a merge's cost
// grow with the number of segments in the store. The writers of the serial
// side note here each key they place in a shard while another shard holds
// (or may hold) a record of it; a merge then tests only the noted keys.
//
// What cannot be known is said with `unknown`: a store opened from disk and
// a store the concurrent commit path wrote into test every record, as if
// every key were noted. A merge that leaves no level-0 segment and no
// buffered record in any shard, and left out no shard holding a level 1 (a
// shard left out keeps the older records there), has removed every
// duplicate, after which nothing is noted again.
//
// Not thread-safe: owned by MultiShardStore and changed under its exclusive
// access (or the group commit's leader hold), like the placement maps.
#pragma once

#include <cstdint>
#include <optional>

#include "common/u128.h"
#include "storage_v2/shard/shard.h"

namespace quor::storage {

struct CrossShardKeys {
  bool unknown = false;     // every key counts as noted
  NodeIdSet node_ids;       // nodes placed in a shard while another held a record of them
  NodeIdSet edge_sources;   // sources whose edges may lie in more than one shard

  bool may_span_node(u128 id) const { return unknown || node_ids.contains(id); }
  bool may_span_edge(u128 src) const { return unknown || edge_sources.contains(src); }

  // A node placed in shard s; before is the shard of its latest record, when
  // known; other_edge_shard whether a file-context edge of it lies in a
  // shard other than s. A node that changes shard takes its later edges
  // with it, so its source is noted too.
  void note_node(u128 id, uint16_t s, std::optional<uint16_t> before, bool other_edge_shard) {
    if (before && *before != s) {
      node_ids.insert(id);
      edge_sources.insert(id);
    } else if (other_edge_shard) {
      edge_sources.insert(id);
    }
  }

  // An edge of src placed in shard s; node_shard is the shard of the
  // source's latest node record, when known. Noted unless that shard is s
  // and no file-context edge of src lies elsewhere.
  void note_edge(u128 src, uint16_t s, std::optional<uint16_t> node_shard, bool other_edge_shard) {
    if (!node_shard || *node_shard != s || other_edge_shard) edge_sources.insert(src);
  }

  // Nothing noted and everything known (after a merge of every record).
  void reset() { *this = CrossShardKeys{}; }
};

}  // namespace quor::storage
