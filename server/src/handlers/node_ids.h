// Node ids as the socket protocol writes them.
//
// Every id on the wire is a text: a decimal number is the id itself, and any
// other text names a node by its semantic id, whose id is derived from the
// text's BLAKE3 digest. Pure functions; none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/u128.h"
#include "graph/engine_v2.h"

namespace quor::handlers {

using common::u128;

// The first 16 bytes, read little-endian, of the BLAKE3 digest of text
// (the engine's rule for semantic ids).
using graph::node_id_from_semantic_id;

// The text as an unsigned decimal id: an optional single leading "+", then
// one or more ASCII digits (leading zeros allowed), value within 128 bits.
// Anything else gives nothing.
std::optional<u128> parse_decimal_id(std::string_view text);

// A decimal id when the text is one, else the id derived from the whole text.
u128 resolve_node_id(std::string_view text);

// Each id as its decimal digits, in list order.
std::vector<std::string> id_list_to_texts(const std::vector<u128>& ids);

}  // namespace quor::handlers
