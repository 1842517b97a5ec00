// One accepted TCP connection. Handlers and completions run on the queue
// given to start(); send, receive and cancel may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/network/network.h"

namespace zorv::platform::network {

class Connection {
 public:
  enum class State { setup, preparing, ready, failed, cancelled };
  using Bytes = std::vector<std::uint8_t>;
  using StateHandler = std::function<void(State, const std::optional<NWError>&)>;
  // Data (absent when none came), whether the peer has finished sending,
  // and an error.
  using ReceiveCompletion =
      std::function<void(std::optional<Bytes> data, bool isComplete, const std::optional<NWError>& error)>;
  using SendCompletion = std::function<void(const std::optional<NWError>& error)>;

  // Takes ownership of an accepted, non-blocking, close-on-exec socket.
  static std::shared_ptr<Connection> adopt(int fd, Endpoint local, Endpoint remote);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void setStateUpdateHandler(StateHandler handler);
  // Reports ready on the queue, which must outlive the connection's
  // activity: cancel before the queue goes.
  void start(dispatch::SerialQueue& queue);
  // One receive at a time: at least min bytes unless the peer finishes or
  // an error comes, at most max.
  void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength, ReceiveCompletion completion);
  // The whole content, then the completion. After cancel the completion
  // reports ECANCELED and nothing is written. A final message ends the
  // sending side once written (the peer reads the end of the stream).
  void send(Bytes content, SendCompletion completion, bool finalMessage = false);
  // Closes the socket now. Pending completions are dropped; the state
  // handler hears cancelled once.
  void cancel();

  bool isCancelled() const;
  const Endpoint& localEndpoint() const { return local_; }
  const Endpoint& remoteEndpoint() const { return remote_; }

  class Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl, Endpoint local, Endpoint remote);
  std::shared_ptr<Impl> impl_;
  Endpoint local_;
  Endpoint remote_;
};

}  // namespace zorv::platform::network
