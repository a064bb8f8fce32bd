/*
 * Builds the batch marker from the client number and the wall clock; a set batch_id refuses a
 * second batch.
 */
#include "runtime/connection_state.h"

#include <chrono>

#include <fmt/format.h>

namespace quor::runtime {

common::Result<std::string, std::string> ConnectionState::start_batch() {
  if (batch_id) return common::fail(fmt::format("Batch already in progress: {}", *batch_id));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock before 1970 counts as 0, giving client 3 "batch-3-0".
  batch_id = fmt::format("batch-{}-{}", client_number, ms < 0 ? 0 : ms);
  return *batch_id;
}

}  // namespace quor::runtime
