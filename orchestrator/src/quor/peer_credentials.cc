/*
 * Asks the kernel which user is behind a connected Unix socket and accepts the peer only if that
 * is this process's effective user or root. A failed query is an error too, so success means the
 * credentials were read and matched.
 */
#include "quor/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessary::quor {

bool peer_is_trusted(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid || peer_uid == 0; }

common::Result<void, std::string> check_socket_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // errno is read right after the failure, before another call can overwrite it.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return common::fail(fmt::format("cannot read the socket peer's credentials: {}",
                                    std::strerror(errno)));
  }
  const uid_t own = ::geteuid();
  if (!peer_is_trusted(cred.uid, own)) {
    return common::fail(fmt::format(
        "refusing a server run by another user (peer uid {}, pid {}); only uid {} or root is "
        "trusted",
        cred.uid, cred.pid, own));
  }
  return {};
}

}  // namespace tessary::quor
