// RequestDispatcher: the seam between the client sessions and the command
// handlers.
//
// The sessions (socket and WebSocket) own the connections, the framing, the
// per-connection state, cancellation, metrics and the shutdown sequence; the
// dispatcher owns everything that reaches a database. An implementation must
// be safe to call from many session threads at once (each with its own
// ConnectionState) and must answer every request with a reply rather than
// fail: no exception may leave any of its calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/u128.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"
#include "protocol/wire_records.h"
#include "runtime/connection_state.h"

namespace quor::runtime {

// Converts node ids into wire nodes under the lock the scan holds; ids
// without a live node are skipped.
class NodeResolver {
 public:
  virtual ~NodeResolver() = default;
  virtual std::vector<protocol::WireNode> resolve(std::span<const common::u128> ids) const = 0;
};

// The session's side of a streamed queryNodes scan.
class NodeSliceReceiver {
 public:
  virtual ~NodeSliceReceiver() = default;
  // One slice of matching ids, of any length; false stops the scan.
  virtual bool on_slice(std::span<const common::u128> ids, const NodeResolver& resolver) = 0;
  // Called once after the scan, still under its lock: the one reply of a
  // small result, or none when the answer went out as chunks (or was given
  // up after a failed write).
  virtual std::optional<protocol::Response> finish(const NodeResolver& resolver) = 0;
};

class RequestDispatcher {
 public:
  virtual ~RequestDispatcher() = default;

  // Attaches the database "default" to a new socket session, waiting for its
  // background open as the manager does; on failure the state stays without
  // a database and nothing is reported.
  virtual void attach_default_database(ConnectionState& state) = 0;

  // Answers one request (every command but the streamed queryNodes), updating
  // the state in place. `cancel` is handed to the cancellable handlers.
  virtual protocol::Response handle_request(ConnectionState& state, protocol::Request request,
                                            const CancelFlag& cancel) = 0;

  // Runs a streamed queryNodes: with a database attached, takes its lock
  // shared for the whole scan, hands each slice of matching ids to
  // `receiver` (slices of up to `slice_size`) and returns receiver.finish().
  // Without a database returns the NO_DATABASE_SELECTED coded error.
  virtual std::optional<protocol::Response> stream_query_nodes(ConnectionState& state,
                                                               const protocol::WireAttrQuery& query,
                                                               size_t slice_size,
                                                               NodeSliceReceiver& receiver) = 0;

  // Detaches the attached database, if any (lowers its connection count and
  // lets the manager drop an unused ephemeral database); leaves the state
  // without database, writable and without batch.
  virtual void release_database(ConnectionState& state) = 0;

  // Work on a request that needs the request alone, done while the request
  // before it is answered, on another thread than the session's: the request
  // keeps what it made for its own turn. Touches no database and no session
  // state. By default nothing.
  virtual void prepare_ahead(protocol::Request& /*request*/) const {}
};

}  // namespace quor::runtime
