// ConnectionState and CancelFlag: what one client connection keeps between
// its requests.
//
// The session that owns a connection owns its ConnectionState and lends it to
// the dispatcher for one request at a time; it is never shared between
// threads at once. The database handle is opaque here: the dispatcher
// attaches and releases it (RequestDispatcher).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace quor::graph {
class Database;
}

namespace quor::runtime {

// A shared atomic boolean read by the cancellable handlers. On the socket one
// per connection, raised by the disconnect watcher and never cleared; on the
// WebSocket a fresh one per running request.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct ConnectionState {
  std::optional<std::string> batch_id;  // set by beginBatch
  uint64_t client_number = 0;           // from the accept loop
  std::shared_ptr<graph::Database> database;  // attached database, if any
  uint32_t protocol_version = 1;  // announced in hello; 2 when hello names none
  bool writable = true;
  // The database whose bulk load this connection began and has not ended;
  // the bulk load ends when the connection goes away (release_database).
  std::shared_ptr<graph::Database> bulk_load_database;

  // Opens a batch marker "batch-{client}-{unix ms}". Fails with the refusal
  // text "Batch already in progress: {id}" when one is open.
  common::Result<std::string, std::string> start_batch();
};

}  // namespace quor::runtime
