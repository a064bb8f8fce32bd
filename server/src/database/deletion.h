// The source tag of a record: which producer wrote a node or an edge.
//
// Producers put their name under the top-level metadata key "_source"; the
// commands that delete records by type and source compare it with the
// request's tag byte for byte. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::deletion {

// The text value of the top-level "_source" member of the metadata object
// (escapes decoded). Nothing when the metadata is not a JSON object, has no
// such member, or its value is not a string. Metadata that does not contain
// the quoted key at all is answered without parsing.
std::optional<std::string> extract_source_tag(std::string_view metadata);

}  // namespace quor::deletion
