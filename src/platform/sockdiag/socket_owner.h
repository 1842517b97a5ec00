// The user id that owns the other end of a loopback TCP connection, read
// from the kernel's socket diagnostics (NETLINK_SOCK_DIAG).
//
// A client that is about to send something private over a loopback port
// checks that the program holding the port is its own user's; a server
// checks the same of the program that called it. Both look up the socket
// whose local end is the peer's address and whose remote end is their own.
//
// A connection the peer's program has not accepted yet has no owner of its
// own: it waits in the queue of the listener on the peer's port, and the
// listener's owner answers for it. Every listener that could have taken the
// connection (the address itself or a wildcard, IPv4 or IPv6) must have the
// same owner, else the lookup fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/result.h"

namespace zorv::platform::sockdiag {

struct Endpoint {
  std::string address;  // dotted IPv4 ("127.0.0.1")
  std::uint16_t port = 0;
};

// The owner of the socket whose local end is peer and whose remote end is
// self. Fails when the connection is not found, when its owner cannot be
// told, and when netlink fails.
Result<uid_t> PeerOwner(const Endpoint& self, const Endpoint& peer);

// The one owner of every TCP listener that accepts connections to
// address:port. Fails when there is none, or when they differ.
Result<uid_t> ListenerOwner(const Endpoint& listener);

}  // namespace zorv::platform::sockdiag
