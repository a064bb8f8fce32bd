// The error replies every handler group shares.
//
// Guards answer coded errors; any other failure of a handler is an Error
// reply holding a text (the GraphError's message, or a handler's own text
// around it). Pure functions.
#pragma once

#include <string>

#include "error/graph_error.h"
#include "protocol/reply_shapes.h"

namespace quor::handlers {

inline constexpr const char* kNoDatabaseText = "No database selected. Use openDatabase first.";
inline constexpr const char* kReadOnlyText = "Operation not allowed in read-only mode";

// CodedError "No database selected. Use openDatabase first." / NO_DATABASE_SELECTED.
inline protocol::Response no_database_reply() {
  return protocol::CodedError{kNoDatabaseText, "NO_DATABASE_SELECTED"};
}

// CodedError "Operation not allowed in read-only mode" / READ_ONLY_MODE.
inline protocol::Response read_only_reply() {
  return protocol::CodedError{kReadOnlyText, "READ_ONLY_MODE"};
}

// An uncoded Error reply.
inline protocol::Response error_reply(std::string text) { return protocol::Error{std::move(text)}; }

// The uncoded Error reply of a store failure: its message.
inline protocol::Response error_reply(const GraphError& error) { return protocol::Error{error.message()}; }

// The coded reply of a database-management failure: message and code.
inline protocol::Response coded_reply(const GraphError& error) {
  return protocol::CodedError{error.message(), std::string(error.code())};
}

}  // namespace quor::handlers
