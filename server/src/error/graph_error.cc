/*
 * Builds GraphError values and renders them as a message for people and a short code for programs.
 * Each factory sets the kind and just the fields that kind needs. The general-purpose fields for
 * ids, numbers and text change meaning with the kind, and message() reads them back by switching
 * on it, so a factory and its message branch have to change together. code() maps the same kind to
 * a fixed string without looking at the other fields. The quoting helpers escape the file names
 * listed in a commit conflict.
 */
#include "error/graph_error.h"

#include <fmt/format.h>

#include <cstring>

namespace quor {

std::string quoted(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Iterating as unsigned char matters: with a signed char, bytes from 0x80 up would be negative,
  // pass the `< 0x20` test and be escaped. This way UTF-8 sequences are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Items a.cc and b.cc give ["a.cc", "b.cc"]; an empty list gives []. Because quotes inside an item
// are escaped, a name that contains a quote or comma cannot be mistaken for two items.
std::string render_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

// Defines the factory of a kind whose only payload is a text. The text is copied, so the caller's
// view need not outlive the error. The macro is undefined after its last use to keep it out of the
// rest of the code.
#define QUOR_TEXT_KIND(fn, KIND)                  \
  GraphError GraphError::fn(std::string_view t) { \
    GraphError e(ErrorKind::KIND);                \
    e.text_ = std::string(t);                     \
    return e;                                     \
  }

// Shares the Io kind with io_errno but leaves os_error_ at its default; message() uses that field
// to choose the wording.
QUOR_TEXT_KIND(io_message, Io)
QUOR_TEXT_KIND(serialization, Serialization)
QUOR_TEXT_KIND(index, Index)
QUOR_TEXT_KIND(invalid_format, InvalidFormat)
QUOR_TEXT_KIND(malformed_binding_blob, MalformedBindingBlob)
QUOR_TEXT_KIND(compaction, Compaction)
QUOR_TEXT_KIND(database_exists, DatabaseExists)
QUOR_TEXT_KIND(database_not_found, DatabaseNotFound)
QUOR_TEXT_KIND(database_in_use, DatabaseInUse)
QUOR_TEXT_KIND(invalid_database_name, InvalidDatabaseName)
QUOR_TEXT_KIND(database_locked, DatabaseLocked)
QUOR_TEXT_KIND(query_timeout, QueryTimeout)
QUOR_TEXT_KIND(query_limit_exceeded, QueryLimitExceeded)
QUOR_TEXT_KIND(embedding, Embedding)
#undef QUOR_TEXT_KIND

GraphError GraphError::node_not_found(u128 id) {
  GraphError e(ErrorKind::NodeNotFound);
  e.id_a_ = id;
  return e;
}

// The source goes into id_a_ and the destination into id_b_; message() prints them in that order
// around the arrow.
GraphError GraphError::edge_not_found(u128 src, u128 dst) {
  GraphError e(ErrorKind::EdgeNotFound);
  e.id_a_ = src;
  e.id_b_ = dst;
  return e;
}

// The error number is a parameter and errno is not read here, so the caller can save it before
// another call overwrites it. The context may be empty, in which case message() prints the system
// text alone.
GraphError GraphError::io_errno(int errnum, std::string_view context) {
  GraphError e(ErrorKind::Io);
  e.os_error_ = errnum;
  e.text_ = std::string(context);
  return e;
}

// The position is optional, and message() prints it only when both line and column are present.
GraphError GraphError::json(std::string_view text, std::optional<uint64_t> line,
                            std::optional<uint64_t> column) {
  GraphError e(ErrorKind::Json);
  e.text_ = std::string(text);
  e.line_ = line;
  e.column_ = column;
  return e;
}

GraphError GraphError::unknown_semiring_id(uint16_t id) {
  GraphError e(ErrorKind::UnknownSemiringId);
  e.num_a_ = id;
  return e;
}

GraphError GraphError::mixed_semiring_id(uint16_t a, uint16_t b) {
  GraphError e(ErrorKind::MixedSemiringId);
  e.num_a_ = a;
  e.num_b_ = b;
  return e;
}

GraphError GraphError::malformed_tag(uint16_t semiring_id, std::string_view detail) {
  GraphError e(ErrorKind::MalformedTag);
  e.num_a_ = semiring_id;
  e.text_ = std::string(detail);
  return e;
}

// The limit is stored, not the actual count, which is why the message reads "(>N entries)".
GraphError GraphError::delta_log_overflow(uint64_t limit) {
  GraphError e(ErrorKind::DeltaLogOverflow);
  e.num_a_ = limit;
  return e;
}

GraphError GraphError::no_database_selected() { return GraphError(ErrorKind::NoDatabaseSelected); }
GraphError GraphError::read_only_mode() { return GraphError(ErrorKind::ReadOnlyMode); }
GraphError GraphError::query_cancelled() { return GraphError(ErrorKind::QueryCancelled); }

// num_a_ holds the version the commit started from and num_b_ the one it collided with. Swapping
// them would turn the "<" in the message around.
GraphError GraphError::conflicted_commit(std::vector<std::string> files,
                                         uint64_t snapshot_version,
                                         uint64_t conflicting_version) {
  GraphError e(ErrorKind::ConflictedCommit);
  e.files_ = std::move(files);
  e.num_a_ = snapshot_version;
  e.num_b_ = conflicting_version;
  return e;
}

// The switch has no default, so a compiler that checks enum switches can point out a kind without
// a branch. The return after it covers values outside the enumeration.
std::string GraphError::message() const {
  using common::u128_to_decimal;
  switch (kind_) {
    case ErrorKind::NodeNotFound:
      return "Node not found: " + u128_to_decimal(id_a_);
    case ErrorKind::EdgeNotFound:
      return "Edge not found: " + u128_to_decimal(id_a_) + " -> " + u128_to_decimal(id_b_);
    case ErrorKind::Io: {
      // Zero means that no system error is attached, so only the text is shown.
      if (os_error_ == 0) return "IO error: " + text_;
      // The result of strerror is formatted into a string at once, since a later call may
      // overwrite its buffer. On Linux, error 2 with the context "open x" ends up as "IO error:
      // open x: No such file or directory (os error 2)".
      const std::string sys = fmt::format("{} (os error {})", std::strerror(os_error_), os_error_);
      return text_.empty() ? "IO error: " + sys : "IO error: " + text_ + ": " + sys;
    }
    case ErrorKind::Serialization:
      return "Serialization error: " + text_;
    case ErrorKind::Json:
      if (line_ && column_)
        return fmt::format("JSON error: {} at line {} column {}", text_, *line_, *column_);
      return "JSON error: " + text_;
    case ErrorKind::Index:
      return "Index error: " + text_;
    case ErrorKind::InvalidFormat:
      return "Invalid file format: " + text_;
    case ErrorKind::UnknownSemiringId:
      // The E-FMT codes are written out here and again in code(); the two have to stay the same.
      return fmt::format("E-FMT-001: unknown semiring_id {} in segment tag block", num_a_);
    case ErrorKind::MixedSemiringId:
      return fmt::format("E-FMT-002: cannot \u2295-fold mixed semiring_ids {} and {} for one fact key",
                         num_a_, num_b_);
    case ErrorKind::MalformedTag:
      return fmt::format("E-FMT-003: malformed tag payload for semiring_id {}: {}", num_a_, text_);
    case ErrorKind::MalformedBindingBlob:
      return "E-FMT-004: malformed derive binding-table blob: " + text_;
    case ErrorKind::Compaction:
      return "Compaction error: " + text_;
    case ErrorKind::DeltaLogOverflow:
      return fmt::format("Delta log overflow (>{} entries)", num_a_);
    case ErrorKind::DatabaseExists:
      return "Database '" + text_ + "' already exists";
    case ErrorKind::DatabaseNotFound:
      return "Database '" + text_ + "' not found";
    case ErrorKind::DatabaseInUse:
      return "Database '" + text_ + "' is in use and cannot be dropped";
    case ErrorKind::NoDatabaseSelected:
      return "No database selected";
    case ErrorKind::ReadOnlyMode:
      return "Operation not allowed in read-only mode";
    case ErrorKind::InvalidDatabaseName:
      return "Invalid database name: " + text_;
    case ErrorKind::DatabaseLocked:
      // The lock is held by a live process; removing the LOCK file would let
      // two servers write one store, so the message does not suggest it.
      return "Database already in use. Lock file: " + text_ +
             ". Another process holds the database open.";
    case ErrorKind::QueryTimeout:
      return "Query timeout: " + text_;
    case ErrorKind::QueryCancelled:
      return "Query cancelled";
    case ErrorKind::QueryLimitExceeded:
      return "Query limit exceeded: " + text_;
    case ErrorKind::Embedding:
      return "Embedding error: " + text_;
    case ErrorKind::ConflictedCommit:
      // For example: Commit conflict on file(s) ["a.cc"]: snapshot v3 < last-committed v5.
      return fmt::format("Commit conflict on file(s) {}: snapshot v{} < last-committed v{}",
                         render_quoted_list(files_), num_a_, num_b_);
  }
  return "Unknown error";
}

// Kinds without an entry of their own, such as Io, Json or NodeNotFound, share INTERNAL_ERROR.
// Because of the default branch, a newly added kind gets that code too until it is listed here.
// The views point to string literals, so they stay valid after the error is gone.
std::string_view GraphError::code() const {
  switch (kind_) {
    case ErrorKind::UnknownSemiringId: return "E-FMT-001";
    case ErrorKind::MixedSemiringId: return "E-FMT-002";
    case ErrorKind::MalformedTag: return "E-FMT-003";
    case ErrorKind::MalformedBindingBlob: return "E-FMT-004";
    case ErrorKind::DatabaseExists: return "DATABASE_EXISTS";
    case ErrorKind::DatabaseNotFound: return "DATABASE_NOT_FOUND";
    case ErrorKind::DatabaseInUse: return "DATABASE_IN_USE";
    case ErrorKind::NoDatabaseSelected: return "NO_DATABASE_SELECTED";
    case ErrorKind::ReadOnlyMode: return "READ_ONLY_MODE";
    case ErrorKind::InvalidDatabaseName: return "INVALID_DATABASE_NAME";
    case ErrorKind::DatabaseLocked: return "DATABASE_LOCKED";
    case ErrorKind::QueryTimeout: return "QUERY_TIMEOUT";
    case ErrorKind::QueryCancelled: return "QUERY_CANCELLED";
    case ErrorKind::QueryLimitExceeded: return "QUERY_LIMIT_EXCEEDED";
    case ErrorKind::ConflictedCommit: return "COMMIT_CONFLICT";
    default: return "INTERNAL_ERROR";
  }
}

}  // namespace quor
