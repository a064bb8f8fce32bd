// What the handler tests read out of a response: its error text and its id
// list.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "protocol/reply_shapes.h"

namespace quor::handlers::testing {

// The error text of an error reply, plain or coded; empty for any other reply.
inline std::string error_of(const protocol::Response& r) {
  if (const auto* e = std::get_if<protocol::Error>(&r)) return e->error;
  if (const auto* c = std::get_if<protocol::CodedError>(&r)) return c->error;
  return {};
}

// The ids of an id-list reply; any other reply fails the test.
inline std::vector<std::string> ids_of(const protocol::Response& r) {
  const auto* list = std::get_if<protocol::IdList>(&r);
  EXPECT_NE(list, nullptr) << error_of(r);
  return list ? list->ids : std::vector<std::string>{};
}

}  // namespace quor::handlers::testing
