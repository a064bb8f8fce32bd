// GraphError: the one error type of every subsystem of quor-server.
//
// A closed set of 25 kinds, each with a small owned payload and a fixed English
// message (message()). Request handlers put the message into error replies and
// derive the reply code from the kind (code()). Values are plain data: copyable,
// movable across threads, no references into other objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/u128.h"

namespace quor {

using common::u128;

// The kinds in their fixed order; the numbers are part of the contract.
enum class ErrorKind : uint8_t {
  NodeNotFound = 0,
  EdgeNotFound = 1,
  Io = 2,
  Serialization = 3,
  Json = 4,
  Index = 5,
  InvalidFormat = 6,
  UnknownSemiringId = 7,
  MixedSemiringId = 8,
  MalformedTag = 9,
  MalformedBindingBlob = 10,
  Compaction = 11,
  DeltaLogOverflow = 12,
  DatabaseExists = 13,
  DatabaseNotFound = 14,
  DatabaseInUse = 15,
  NoDatabaseSelected = 16,
  ReadOnlyMode = 17,
  InvalidDatabaseName = 18,
  DatabaseLocked = 19,
  QueryTimeout = 20,
  QueryCancelled = 21,
  QueryLimitExceeded = 22,
  Embedding = 23,
  ConflictedCommit = 24,
};

class GraphError {
 public:
  // --- constructors, one per kind -------------------------------------------
  static GraphError node_not_found(u128 id);
  static GraphError edge_not_found(u128 src, u128 dst);
  // An operating-system failure: errnum is the errno value. A non-empty
  // context (the step and subject, "open /db/current.json") is put in front of
  // the system's description.
  static GraphError io_errno(int errnum, std::string_view context = {});
  // An I/O failure that the server detected itself; renders as the bare text.
  static GraphError io_message(std::string_view text);
  static GraphError serialization(std::string_view text);
  // A JSON reader or writer failure, with the reader's position when known.
  static GraphError json(std::string_view text, std::optional<uint64_t> line = {},
                         std::optional<uint64_t> column = {});
  static GraphError index(std::string_view text);
  static GraphError invalid_format(std::string_view text);
  static GraphError unknown_semiring_id(uint16_t id);
  static GraphError mixed_semiring_id(uint16_t a, uint16_t b);
  static GraphError malformed_tag(uint16_t semiring_id, std::string_view detail);
  static GraphError malformed_binding_blob(std::string_view text);
  static GraphError compaction(std::string_view text);
  static GraphError delta_log_overflow(uint64_t limit);
  static GraphError database_exists(std::string_view name);
  static GraphError database_not_found(std::string_view name);
  static GraphError database_in_use(std::string_view name);
  static GraphError no_database_selected();
  static GraphError read_only_mode();
  static GraphError invalid_database_name(std::string_view rule);
  static GraphError database_locked(std::string_view lock_path);
  static GraphError query_timeout(std::string_view text);
  static GraphError query_cancelled();
  static GraphError query_limit_exceeded(std::string_view text);
  static GraphError embedding(std::string_view text);
  static GraphError conflicted_commit(std::vector<std::string> files, uint64_t snapshot_version,
                                      uint64_t conflicting_version);

  ErrorKind kind() const { return kind_; }

  // The fixed message of the kind with its payload filled in.
  std::string message() const;

  // The reply code: "E-FMT-00N" for the format kinds, an upper-case name for
  // the coded conditions and "INTERNAL_ERROR" for every other kind.
  std::string_view code() const;

  // --- payload accessors (meaningful for the kinds that carry them) ---------
  u128 node_id() const { return id_a_; }          // NodeNotFound
  u128 src() const { return id_a_; }              // EdgeNotFound
  u128 dst() const { return id_b_; }              // EdgeNotFound
  int os_error() const { return os_error_; }      // Io: errno, 0 when made up
  const std::string& text() const { return text_; }  // every text payload
  uint16_t semiring_a() const { return static_cast<uint16_t>(num_a_); }
  uint16_t semiring_b() const { return static_cast<uint16_t>(num_b_); }
  uint64_t limit() const { return num_a_; }                // DeltaLogOverflow
  uint64_t snapshot_version() const { return num_a_; }     // ConflictedCommit
  uint64_t conflicting_version() const { return num_b_; }  // ConflictedCommit
  const std::vector<std::string>& files() const { return files_; }

  bool operator==(const GraphError& other) const = default;

 private:
  explicit GraphError(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  u128 id_a_ = 0;
  u128 id_b_ = 0;
  uint64_t num_a_ = 0;
  uint64_t num_b_ = 0;
  int os_error_ = 0;
  std::optional<uint64_t> line_;
  std::optional<uint64_t> column_;
  std::string text_;
  std::string detail_;
  std::vector<std::string> files_;
};

// The result type of every fallible server operation.
template <class T>
using GraphResult = common::Result<T, GraphError>;
using GraphStatus = common::Result<void, GraphError>;

// Renders a text in double quotes with backslash escapes for quotation
// marks, backslashes and control characters (\n, \r, \t, \0, \u{1b}): the
// quoted form that error texts and log lines use for names and paths.
std::string quoted(std::string_view text);

// Renders a list of paths as a bracketed, quoted, comma-separated list with
// backslash escapes: ["a.rs", "b\"c.rs"].
std::string render_quoted_list(const std::vector<std::string>& items);

}  // namespace quor
