// Who owns the other end of a loopback TCP connection: the kernel's socket
// tables know the user id and the inode of every local socket, found by its
// addresses and ports. A server asks them about the peer of an accepted
// connection (TCP has no SO_PEERCRED).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "platform/network/network.h"

namespace zorv::platform::network {

struct SocketOwner {
  uid_t uid = 0;
  // 0 once no process holds the socket any more (closed, in FIN-WAIT or
  // TIME-WAIT).
  std::uint64_t inode = 0;
};

// The socket whose own address is `local` and whose peer is `remote`;
// nullopt when the kernel knows no such socket. Looked up with
// NETLINK_SOCK_DIAG, and in /proc/net/tcp when netlink is unavailable.
Result<std::optional<SocketOwner>> tcpSocketOwner(const Endpoint& local, const Endpoint& remote);

// The two ways, for tests.
Result<std::optional<SocketOwner>> tcpSocketOwnerByNetlink(const Endpoint& local, const Endpoint& remote);
Result<std::optional<SocketOwner>> tcpSocketOwnerByProcNet(const Endpoint& local, const Endpoint& remote);

}  // namespace zorv::platform::network
