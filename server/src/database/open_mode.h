// The access mode a connection asks for when it opens a database.
#pragma once

#include <string_view>

namespace quor::graph {

// Whether the "mode" text of openDatabase opens the database for writing:
// false exactly for "read-only", "readonly" and "ro" (whole text,
// case-sensitive), true for any other text. The reply to openDatabase names
// the mode granted ("rw" or "ro"), so a client that misspelt a read-only
// mode sees that it got a writable connection.
bool open_mode_is_writable(std::string_view mode);

}  // namespace quor::graph
