// Checks who runs the process at the other end of a connected Unix socket.
//
// The client sends a project's graph only to a server run by the same user
// or by root: a socket that another user planted at the expected path must
// not receive it. The kernel reports the peer's credentials (SO_PEERCRED)
// as they were when the peer listened, so the answer cannot be forged by
// the peer's later actions.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/result.h"

namespace tessary::quor {

// Whether a peer running as `peer_uid` may receive this user's data.
bool peer_is_trusted(uid_t peer_uid, uid_t own_uid);

// Reads the peer's user id of the connected socket `fd` and checks it
// against this process's effective user id. Returns the refusal text (or the
// operating-system error text) when the peer is not trusted.
common::Result<void, std::string> check_socket_peer(int fd);

}  // namespace tessary::quor
