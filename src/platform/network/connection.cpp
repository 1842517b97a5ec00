/*
 * Drives one non-blocking TCP socket from the shared event loop and reports results as blocks on
 * the caller's serial queue. start() must come first: it sets the queue and registers the socket.
 * After that, receive waits for readiness while send writes at once and waits just for what the
 * socket does not take. One mutex guards the state, and user callbacks are posted instead of
 * called, so they run without it and may start the next operation.
 */
#include "platform/network/connection.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/network/event_loop.h"

namespace zorv::platform::network {

NWError NWError::fromErrno(int code) { return NWError{code, std::strerror(code)}; }

std::string Endpoint::host() const {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

std::uint16_t Endpoint::port() const { return ntohs(address.sin_port); }

class Connection::Impl final : public Watcher, public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(int fd) : fd_(fd) {}
  ~Impl() override {
    // No lock is taken, as the last owner is gone. After cancel() the descriptor is already -1.
    if (fd_ >= 0) closeLocked();
  }

  void setStateHandler(StateHandler h) {
    std::lock_guard l(mu_);
    if (!cancelled_) stateHandler_ = std::move(h);
  }

  void start(dispatch::SerialQueue& queue) {
    std::lock_guard l(mu_);
    if (cancelled_ || queue_ != nullptr) return;
    queue_ = &queue;
    // Registered with no events, since interest is added by rearmLocked() once an operation is
    // pending. The loop gets a weak reference, so registration does not keep this object alive;
    // weak_from_this() needs the shared ownership that adopt() sets up.
    id_ = EventLoop::shared().add(fd_, 0, weak_from_this());
    registered_ = true;
    postState(State::ready, std::nullopt);
  }

  void receive(std::size_t min, std::size_t max, ReceiveCompletion completion) {
    std::lock_guard l(mu_);
    if (cancelled_ || queue_ == nullptr || receiving_) return;
    receiving_ = true;
    // Keeps 1 <= min_ <= max_: (0, 0) becomes (1, 1) and (10, 4) becomes (10, 10). A zero-length
    // recv would return 0 and be taken for the end of the stream.
    min_ = min == 0 ? 1 : min;
    max_ = max < min_ ? min_ : max;
    received_.clear();
    receiveCompletion_ = std::move(completion);
    rearmLocked();
  }

  void send(Bytes content, SendCompletion completion, bool finalMessage) {
    std::lock_guard l(mu_);
    if (cancelled_ || queue_ == nullptr || sending_) {
      // Also the answer to a second send while one is in progress, which carries on undisturbed.
      // Before start() there is no queue to post to, so the completion is not called.
      post([completion = std::move(completion)] { completion(NWError::fromErrno(ECANCELED)); });
      return;
    }
    sending_ = true;
    finalMessage_ = finalMessage;
    outgoing_ = std::move(content);
    written_ = 0;
    sendCompletion_ = std::move(completion);
    writeLocked();
    // Still sending means the socket buffer is full; the rest goes out from onEvents().
    if (sending_) rearmLocked();
  }

  void cancel() {
    std::lock_guard l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    receiving_ = sending_ = false;
    receiveCompletion_ = nullptr;
    sendCompletion_ = nullptr;
    if (fd_ >= 0) closeLocked();
    // Must precede clearing the handler, because the posted block takes its own copy. Completions
    // posted before the cancel still run.
    if (queue_ != nullptr) postState(State::cancelled, std::nullopt);
    stateHandler_ = nullptr;
  }

  bool isCancelled() const {
    std::lock_guard l(mu_);
    return cancelled_;
  }

  void onEvents(std::uint32_t events) override {
    std::lock_guard l(mu_);
    if (cancelled_ || fd_ < 0) return;
    // Hang-ups and errors also lead to a read or write, so that recv or send reports the actual
    // end or error code.
    if (receiving_ && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readLocked();
    if (sending_ && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) writeLocked();
    // With nothing pending this asks for no events, and unread data waits in the kernel until the
    // next receive.
    rearmLocked();
  }

 private:
  void post(std::function<void()> block) {
    if (queue_ != nullptr) queue_->async(std::move(block));
  }

  void postState(State state, std::optional<NWError> error) {
    if (!stateHandler_) return;
    post([h = stateHandler_, state, error = std::move(error)] { h(state, error); });
  }

  void closeLocked() {
    // Unregister before closing: once closed, the descriptor number can be reused by another
    // socket, and removal would then name the wrong one.
    if (registered_) EventLoop::shared().remove(fd_, id_);
    registered_ = false;
    ::close(fd_);
    fd_ = -1;
  }

  void rearmLocked() {
    if (!registered_ || fd_ < 0) return;
    std::uint32_t events = 0;
    if (receiving_) events |= EPOLLIN | EPOLLRDHUP;
    if (sending_) events |= EPOLLOUT;
    EventLoop::shared().rearm(fd_, id_, events);
  }

  void finishReceive(std::optional<Bytes> data, bool complete, std::optional<NWError> error) {
    receiving_ = false;
    auto completion = std::move(receiveCompletion_);
    receiveCompletion_ = nullptr;
    post([completion = std::move(completion), data = std::move(data), complete, error = std::move(error)]() mutable {
      completion(std::move(data), complete, error);
    });
  }

  void readLocked() {
    for (;;) {
      std::size_t have = received_.size();
      // Grows the buffer to max_, reads behind what is already there, then trims to the real size.
      // With min 4 and max 10, a read of 3 bytes loops and a further 2 complete the receive with
      // 5. The space passed to recv is not zero, because reaching max_ also satisfies min_.
      received_.resize(max_);
      ssize_t n = ::recv(fd_, received_.data() + have, max_ - have, 0);
      if (n > 0) {
        received_.resize(have + static_cast<std::size_t>(n));
        if (received_.size() >= min_) {
          finishReceive(std::move(received_), false, std::nullopt);
          received_ = {};
          return;
        }
        continue;
      }
      received_.resize(have);
      if (n == 0) {
        std::optional<Bytes> data;
        // The stream may end before min_ bytes came; the shorter rest is still delivered, together
        // with the complete flag.
        if (!received_.empty()) data = std::move(received_);
        received_ = {};
        finishReceive(std::move(data), true, std::nullopt);
        return;
      }
      if (errno == EINTR) continue;
      // Bytes gathered so far stay in received_ and count towards min_ at the next event.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Saved first, since freeing the buffer may change errno.
      int code = errno;
      received_ = {};
      finishReceive(std::nullopt, false, NWError::fromErrno(code));
      return;
    }
  }

  void writeLocked() {
    while (written_ < outgoing_.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which would by default end the process.
      ssize_t n = ::send(fd_, outgoing_.data() + written_, outgoing_.size() - written_, MSG_NOSIGNAL);
      if (n >= 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      finishSend(NWError::fromErrno(errno));
      return;
    }
    // Shut down just after the last byte is accepted. Empty content skips the loop, so an empty
    // final message simply ends the stream.
    if (finalMessage_) ::shutdown(fd_, SHUT_WR);
    finishSend(std::nullopt);
  }

  void finishSend(std::optional<NWError> error) {
    sending_ = false;
    outgoing_ = {};
    // Moved out before posting, so the member is free for a send started by the completion.
    auto completion = std::move(sendCompletion_);
    sendCompletion_ = nullptr;
    post([completion = std::move(completion), error = std::move(error)] { completion(error); });
  }

  // Guards the members below. The methods named Locked, as well as post, postState and the finish
  // methods, expect it to be held.
  mutable std::mutex mu_;
  int fd_;
  bool registered_ = false;
  std::uint64_t id_ = 0;
  bool cancelled_ = false;
  dispatch::SerialQueue* queue_ = nullptr;
  StateHandler stateHandler_;

  bool receiving_ = false;
  std::size_t min_ = 1;
  std::size_t max_ = 1;
  Bytes received_;
  ReceiveCompletion receiveCompletion_;

  bool sending_ = false;
  bool finalMessage_ = false;
  Bytes outgoing_;
  std::size_t written_ = 0;
  SendCompletion sendCompletion_;
};

std::shared_ptr<Connection> Connection::adopt(int fd, Endpoint local, Endpoint remote) {
  return std::shared_ptr<Connection>(new Connection(std::make_shared<Impl>(fd), local, remote));
}

Connection::Connection(std::shared_ptr<Impl> impl, Endpoint local, Endpoint remote)
    : impl_(std::move(impl)), local_(local), remote_(remote) {}

Connection::~Connection() { impl_->cancel(); }

void Connection::setStateUpdateHandler(StateHandler handler) { impl_->setStateHandler(std::move(handler)); }
void Connection::start(dispatch::SerialQueue& queue) { impl_->start(queue); }
void Connection::receive(std::size_t min, std::size_t max, ReceiveCompletion completion) {
  impl_->receive(min, max, std::move(completion));
}
void Connection::send(Bytes content, SendCompletion completion, bool finalMessage) {
  impl_->send(std::move(content), std::move(completion), finalMessage);
}
void Connection::cancel() { impl_->cancel(); }
bool Connection::isCancelled() const { return impl_->isCancelled(); }

}  // namespace zorv::platform::network
