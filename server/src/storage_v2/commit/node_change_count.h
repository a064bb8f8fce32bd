// The node counts of a commit against the old records of its changed files,
// which the serial and the concurrent commit both report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage_v2/snapshot/read_snapshot_id_set.h"

namespace quor::storage {

struct NodeChangeCount {
  uint64_t added = 0;
  uint64_t modified = 0;
};

// Over the commit's n node records (id_of(i), aux_of(i)), each id once, by
// its last record: added when `old` (a map by id to the old NodeRecord) has
// no record of it, modified when both records carry a content stamp (aux)
// and the two differ. Walked from the end, so the first sight of an id is
// its latest; the ids seen are kept in one flat table, since a commit sends
// thousands of nodes, each an allocation in a node-based map.
template <class Old, class IdOf, class AuxOf>
NodeChangeCount count_node_changes(const Old& old, size_t n, IdOf id_of, AuxOf aux_of) {
  NodeChangeCount count;
  read_snapshot_detail::FlatIdSet seen(n);
  for (size_t i = n; i-- > 0;) {
    if (!seen.insert(id_of(i))) continue;
    const auto it = old.find(id_of(i));
    if (it == old.end()) {
      ++count.added;
    } else if (aux_of(i) != 0 && it->second.aux != 0 && aux_of(i) != it->second.aux) {
      ++count.modified;
    }
  }
  return count;
}

}  // namespace quor::storage
