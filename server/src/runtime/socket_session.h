// The socket client session: one client of the Unix-domain socket, served on
// its own thread for the life of its connection.
//
// Reads frames, decodes requests, has the dispatcher answer them, writes each
// reply as one frame, streams large queryNodes results to clients of
// protocol 3 and above, feeds the metrics and writes the trace lines. A
// disconnect watcher waits for the peer's hang-up and raises the
// connection's cancel flag when the peer goes away. A shutdown request, once
// its reply is written, runs the shutdown sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/connection_state.h"
#include "runtime/session_context.h"

namespace quor::runtime {

// Serves the connected socket `fd` (owned: closed when the session ends)
// until the client disconnects, a read or write fails, or a shutdown ends
// the process. Blocks the calling thread.
void serve_unix_client(int fd, uint64_t client_number, const SessionContext& context);

// Body of the watcher thread: waits on `fd` (owned, a duplicate of the
// session's socket; closed on exit) for the peer's hang-up, looking at `stop`
// every 200 ms until it is set; raises `cancel` when the peer has closed its
// side or the connection failed. Requests arriving do not wake it.
void disconnect_watcher(std::shared_ptr<std::atomic<bool>> stop, CancelFlag cancel,
                        uint64_t client_number, int fd);

}  // namespace quor::runtime
