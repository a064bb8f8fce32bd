// The field decoders of the 47 record commands, one table per command.
//
// The envelope hands over the request map's entries other than "cmd", in map
// order, each as its key token and the bytes of its value. Keys are matched by
// exact name or, as unsigned 8/64-bit integers, by field position; unknown
// keys are skipped; a second occurrence is "duplicate field `{}`"; after the
// last entry the first missing required field, in field order, is "missing
// field `{}`". The nineteen unit commands ignore every entry. Stateless.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/command.h"
#include "protocol/msgpack_reader.h"

namespace quor::protocol {

// One buffered entry of the request map. The value bytes view the frame and
// were already checked for truncation and nesting.
struct RequestEntry {
  Token key;
  std::string_view value;
};

// The node and edge lists of a batch commit, read into views while the
// envelope walked the request map: the value of its first "nodes" entry (at
// `nodes_at`, the first byte of that entry's value) and of its first "edges"
// entry, each only when every record had the common form. The commitBatch
// decoder takes them in place of decoding those entries again; every other
// command ignores them.
struct BatchRecordsAhead {
  const char* nodes_at = nullptr;
  std::vector<WireNodeView> nodes;
  const char* edges_at = nullptr;
  std::vector<WireEdgeView> edges;
};

// Whether the decoded command numbered `index` views the bytes of its
// entries (CommitBatch) instead of copying them.
bool command_keeps_views(size_t index);

// Decodes the command numbered `index` (below kCommandCount) from its
// entries. A command that keeps views takes a share of `backing`, which must
// keep the entries' bytes alive.
// `ahead`, when given, holds lists read from the same entries' bytes.
DecodeResult<Request> decode_command(size_t index, std::span<const RequestEntry> entries,
                                     const std::shared_ptr<const void>& backing, BatchRecordsAhead* ahead = nullptr);

// The command number of commitBatch.
size_t commit_batch_number();

// The decoded command as JSON: {"cmd": wire name, "fields": {wire key: value}}
// with absent optional fields left out; used by trace lines and tests.
nlohmann::json command_json(const Request& request);

}  // namespace quor::protocol
