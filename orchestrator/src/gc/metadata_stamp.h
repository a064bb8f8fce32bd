// Stamping of committed node and edge metadata with its producer and run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::gc {

// Replaces `metadata` by compact JSON text: an object (absent or unparsable
// metadata starts from an empty one) with "_generation" and "_source" set,
// keys in ascending byte order at every level; a JSON value that is not an
// object is rewritten compactly without the two keys. Never fails; the
// metadata is present afterwards.
void stamp_metadata(std::optional<std::string>& metadata, uint64_t generation, std::string_view source);

}  // namespace tessary::gc
