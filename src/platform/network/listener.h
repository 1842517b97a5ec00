// A TCP listener on 127.0.0.1. The socket is bound and listening when
// make() returns, so an occupied port is known at once; start() begins
// accepting and reports ready on the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/network/connection.h"
#include "platform/network/network.h"

namespace zorv::platform::network {

class Listener {
 public:
  enum class State { setup, waiting, ready, failed, cancelled };
  using StateHandler = std::function<void(State, const std::optional<NWError>&)>;
  using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

  // Port 0 lets the system choose. The error's code is the errno of the
  // failed call (EADDRINUSE for an occupied port).
  static Result<std::shared_ptr<Listener>> make(const Parameters& parameters, std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Set before start.
  void setStateUpdateHandler(StateHandler handler);
  void setNewConnectionHandler(NewConnectionHandler handler);
  // The queue must outlive the listener's activity: cancel before it goes.
  void start(dispatch::SerialQueue& queue);
  // Closes the socket; the state handler hears cancelled once.
  void cancel();
  // The bound port.
  std::optional<std::uint16_t> port() const;

  class Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// State names for log lines.
const char* toString(Listener::State state);

}  // namespace zorv::platform::network
