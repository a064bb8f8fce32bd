// The access mode a connection asks for when it opens a database.
#pragma once

#include <string_view>

#include "error/graph_error.h"

namespace quor::graph {

// Whether the "mode" text of openDatabase opens the database for writing:
// false for "read-only", "readonly" and "ro", true for "rw", "read-write" and
// "readwrite" (whole text, case-sensitive). Any other text is refused with
// InvalidFormat "Unknown open mode: ..." rather than quietly granting writes.
GraphResult<bool> open_mode_is_writable(std::string_view mode);

}  // namespace quor::graph
