// Who owns a local TCP socket, from the kernel's socket tables: the check a
// loopback client and a loopback server make of the program at the other
// end of their connection (TCP has no SO_PEERCRED). Both look up the socket
// whose local end is the peer's address and whose remote end is their own.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace zorv::platform::sockowner {

// The server's question, of a connection it has accepted.
struct SocketOwner {
  uid_t uid = 0;
  // 0 once no process holds the socket any more (closed, in FIN-WAIT or
  // TIME-WAIT).
  std::uint64_t inode = 0;
};

// The IPv4 socket whose own address is `local` and whose peer is `remote`;
// nullopt when the kernel knows no such socket. Looked up with
// NETLINK_SOCK_DIAG, and in /proc/net/tcp when netlink is unavailable.
Result<std::optional<SocketOwner>> TcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote);

// The two ways, for tests.
Result<std::optional<SocketOwner>> TcpSocketOwnerByNetlink(const sockaddr_in& local, const sockaddr_in& remote);
Result<std::optional<SocketOwner>> TcpSocketOwnerByProcNet(const sockaddr_in& local, const sockaddr_in& remote);

// The client's question, asked before it sends anything private.
//
// A connection the peer's program has not accepted yet has no owner of its
// own: it waits in the queue of the listener on the peer's port, and the
// listener's owner answers for it. Every listener that could have taken the
// connection (the address itself or a wildcard, IPv4 or IPv6) must have the
// same owner, else the lookup fails.
struct Endpoint {
  std::string address;  // dotted IPv4 ("127.0.0.1")
  std::uint16_t port = 0;
};

// The owner of the socket whose local end is peer and whose remote end is
// self, IPv4 or IPv4-mapped IPv6. Fails when the connection is not found,
// when its owner cannot be told, and when netlink fails.
Result<uid_t> PeerOwner(const Endpoint& self, const Endpoint& peer);

// The one owner of every TCP listener that accepts connections to
// address:port. Fails when there is none, or when they differ.
Result<uid_t> ListenerOwner(const Endpoint& listener);

}  // namespace zorv::platform::sockowner
