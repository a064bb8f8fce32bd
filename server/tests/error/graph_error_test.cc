/*
 * Pins what users of GraphError can observe: the message text, the string code and the numeric
 * kind. A table of factory calls covers messages and codes together, and separate tests hold
 * selected kind numbers and the escaping of file names. Expected texts are written out in full
 * instead of being built from the inputs, so a change in wording, spacing or punctuation fails
 * here.
 */
#include "error/graph_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quor {
namespace {

using common::kU128Max;

// One row: an error as its factory built it, with the exact message and code it must report.
struct MessageCase {
  GraphError error;
  std::string message;
  std::string code;
};

// Several kinds share INTERNAL_ERROR, whereas the E-FMT kinds carry their own code and repeat it
// at the start of the message. The kU128Max row checks that a 128-bit id prints in full decimal,
// and the ENOENT rows depend on the platform's error text and its number 2. In the conflict rows
// an empty file list must still print as [].
TEST(GraphError, MessagesAndCodes) {
  const MessageCase cases[] = {
      {GraphError::node_not_found(42), "Node not found: 42", "INTERNAL_ERROR"},
      {GraphError::edge_not_found(1, kU128Max),
       "Edge not found: 1 -> 340282366920938463463374607431768211455", "INTERNAL_ERROR"},
      {GraphError::io_errno(ENOENT), "IO error: No such file or directory (os error 2)",
       "INTERNAL_ERROR"},
      {GraphError::io_errno(ENOENT, "open /db/current.json"),
       "IO error: open /db/current.json: No such file or directory (os error 2)",
       "INTERNAL_ERROR"},
      {GraphError::io_message("Database already exists at path"),
       "IO error: Database already exists at path", "INTERNAL_ERROR"},
      {GraphError::serialization("bad"), "Serialization error: bad", "INTERNAL_ERROR"},
      {GraphError::json("expected value", 3, 7), "JSON error: expected value at line 3 column 7",
       "INTERNAL_ERROR"},
      {GraphError::json("eof"), "JSON error: eof", "INTERNAL_ERROR"},
      {GraphError::index("x"), "Index error: x", "INTERNAL_ERROR"},
      {GraphError::invalid_format("File too small for v2 segment"),
       "Invalid file format: File too small for v2 segment", "INTERNAL_ERROR"},
      {GraphError::unknown_semiring_id(9), "E-FMT-001: unknown semiring_id 9 in segment tag block",
       "E-FMT-001"},
      {GraphError::mixed_semiring_id(1, 2),
       "E-FMT-002: cannot \u2295-fold mixed semiring_ids 1 and 2 for one fact key", "E-FMT-002"},
      {GraphError::malformed_tag(3, "short"), "E-FMT-003: malformed tag payload for semiring_id 3: short",
       "E-FMT-003"},
      {GraphError::malformed_binding_blob("len"), "E-FMT-004: malformed derive binding-table blob: len",
       "E-FMT-004"},
      {GraphError::compaction("m"), "Compaction error: m", "INTERNAL_ERROR"},
      {GraphError::delta_log_overflow(1000), "Delta log overflow (>1000 entries)", "INTERNAL_ERROR"},
      {GraphError::database_exists("a"), "Database 'a' already exists", "DATABASE_EXISTS"},
      {GraphError::database_not_found("a (timed out waiting for background load)"),
       "Database 'a (timed out waiting for background load)' not found", "DATABASE_NOT_FOUND"},
      {GraphError::database_in_use("a"), "Database 'a' is in use and cannot be dropped",
       "DATABASE_IN_USE"},
      {GraphError::no_database_selected(), "No database selected", "NO_DATABASE_SELECTED"},
      {GraphError::read_only_mode(), "Operation not allowed in read-only mode", "READ_ONLY_MODE"},
      {GraphError::invalid_database_name("Name must be 1-128 characters"),
       "Invalid database name: Name must be 1-128 characters", "INVALID_DATABASE_NAME"},
      {GraphError::database_locked("/db/LOCK"),
       "Database already in use. Lock file: /db/LOCK. Another process holds the database open.",
       "DATABASE_LOCKED"},
      {GraphError::query_timeout("5s"), "Query timeout: 5s", "QUERY_TIMEOUT"},
      {GraphError::query_cancelled(), "Query cancelled", "QUERY_CANCELLED"},
      {GraphError::query_limit_exceeded("rows"), "Query limit exceeded: rows", "QUERY_LIMIT_EXCEEDED"},
      {GraphError::embedding("e"), "Embedding error: e", "INTERNAL_ERROR"},
      {GraphError::conflicted_commit({"a.rs", "b\"c\\d.rs"}, 3, 5),
       "Commit conflict on file(s) [\"a.rs\", \"b\\\"c\\\\d.rs\"]: snapshot v3 < last-committed v5",
       "COMMIT_CONFLICT"},
      {GraphError::conflicted_commit({}, 0, 0),
       "Commit conflict on file(s) []: snapshot v0 < last-committed v0", "COMMIT_CONFLICT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // The message is added to the failure output because rows sharing a code could not be told
    // apart by the code alone.
    EXPECT_EQ(c.error.code(), c.code) << c.message;
  }
}

// Spot checks spread over the range catch a shift in numbering: an enumerator slipped in between
// the kinds numbered 6 and 19 would turn 19 into 20 and fail. The arguments are irrelevant, as
// only the kind is read.
TEST(GraphError, KindNumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(GraphError::node_not_found(0).kind()), 0);
  EXPECT_EQ(static_cast<int>(GraphError::invalid_format("").kind()), 6);
  EXPECT_EQ(static_cast<int>(GraphError::database_locked("").kind()), 19);
  EXPECT_EQ(static_cast<int>(GraphError::conflicted_commit({}, 0, 0).kind()), 24);
}

// Calls the list renderer directly. The doubled backslashes in the expected text mean that a
// newline comes out as two characters, a backslash and an n, which keeps the rendered list on one
// line.
TEST(GraphError, ControlCharactersInConflictFilesAreEscaped) {
  EXPECT_EQ(render_quoted_list({"a\nb", "t\tx"}), "[\"a\\nb\", \"t\\tx\"]");
}

}  // namespace
}  // namespace quor
