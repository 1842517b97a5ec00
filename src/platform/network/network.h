// A stand-in for the desktop platform's network framework, reduced to what
// a local server needs: a TCP listener on the loopback address and its
// connections, driven by one epoll thread that hands every event to the
// serial queue the owner started them on.
//
// Every descriptor is close-on-exec and has exactly one owner (the
// listener or the connection that made it); cancel() closes it at once, so
// no later call can reach a descriptor number the kernel gave to someone
// else.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zorv::platform::network {

// An errno value and its text.
struct NWError {
  int code = 0;
  std::string description;
  static NWError fromErrno(int code);
};

struct Endpoint {
  sockaddr_in address{};
  std::string host() const;
  std::uint16_t port() const;
};

struct Parameters {
  // Bind 127.0.0.1 only.
  bool acceptLocalOnly = true;
  // SO_REUSEADDR: the port can be bound again at once after an earlier
  // listener closed (never SO_REUSEPORT, which would let a second process
  // share it).
  bool allowLocalEndpointReuse = true;
};

}  // namespace zorv::platform::network
