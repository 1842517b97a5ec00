/*
 * Opens a TCP listening socket and turns epoll readiness into accepted connections and state
 * changes. make() binds and listens, start() registers the socket with the shared event loop, and
 * onEvents() then accepts until the backlog is empty and re-arms. Handlers are called only from
 * blocks queued on the serial queue given to start(). One mutex guards the mutable state, so
 * cancel() and a running onEvents() exclude each other.
 */
#include "platform/network/listener.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "platform/network/event_loop.h"

namespace zorv::platform::network {

class Listener::Impl final : public Watcher, public std::enable_shared_from_this<Impl> {
 public:
  Impl(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  // Takes no lock: the loop holds a strong reference during onEvents(), so no call can be running
  // once the last reference is gone.
  ~Impl() override {
    if (fd_ >= 0) closeLocked();
  }

  void setStateHandler(StateHandler h) {
    std::lock_guard l(mu_);
    stateHandler_ = std::move(h);
  }
  void setNewConnectionHandler(NewConnectionHandler h) {
    std::lock_guard l(mu_);
    newConnection_ = std::move(h);
  }

  void start(dispatch::SerialQueue& queue) {
    std::lock_guard l(mu_);
    // A second start() is ignored, and so is one after cancel(), which has already closed fd_.
    if (cancelled_ || queue_ != nullptr) return;
    queue_ = &queue;
    // The loop gets a weak pointer, so the registration does not keep this object alive. An event
    // may fire before add() returns, but onEvents() waits for mu_ and so finds id_ set and ready
    // already posted.
    id_ = EventLoop::shared().add(fd_, EPOLLIN, weak_from_this());
    registered_ = true;
    postState(State::ready, std::nullopt);
  }

  void cancel() {
    std::lock_guard l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (fd_ >= 0) closeLocked();
    // Comes before the handlers are cleared, because postState() copies the handler into the
    // queued block. Clearing them then releases whatever they captured.
    if (queue_ != nullptr) postState(State::cancelled, std::nullopt);
    stateHandler_ = nullptr;
    newConnection_ = nullptr;
  }

  std::uint16_t port() const { return port_; }

  void onEvents(std::uint32_t events) override {
    std::lock_guard l(mu_);
    // The event may have been collected before cancel() ran, so the state is checked again under
    // the lock.
    if (cancelled_ || failed_ || fd_ < 0) return;
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        sockaddr_in local{};
        socklen_t llen = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
        auto connection = Connection::adopt(fd, Endpoint{local}, Endpoint{peer});
        if (newConnection_) {
          queue_->async([h = newConnection_, connection] { h(connection); });
        }
        continue;
      }
      int code = errno;
      // These concern one connection or an interrupted call, not the listening socket, so the next
      // accept is tried.
      if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) break;
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors for now: try again shortly instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Leaving the loop leads to rearm(), which reports the connection still waiting in the
        // backlog again.
        break;
      }
      // The socket itself is gone (shut down under us, or worse).
      failed_ = true;
      postState(State::failed, NWError::fromErrno(code));
      // Returning without rearm() leaves the one-shot registration silent. The descriptor stays
      // open until cancel() or the destructor closes it.
      return;
    }
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
      failed_ = true;
      postState(State::failed, NWError::fromErrno(EPIPE));
      return;
    }
    EventLoop::shared().rearm(fd_, id_, EPOLLIN);
  }

 private:
  void postState(State state, std::optional<NWError> error) {
    if (!stateHandler_ || queue_ == nullptr) return;
    queue_->async([h = stateHandler_, state, error = std::move(error)] { h(state, error); });
  }
  // Needs mu_ held, except in the destructor. The registration is removed while fd_ still names
  // this socket, since the kernel may reuse the number after close(); the -1 keeps a later call
  // from closing it twice.
  void closeLocked() {
    if (registered_) EventLoop::shared().remove(fd_, id_);
    registered_ = false;
    ::close(fd_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  int fd_;
  std::uint16_t port_;
  bool registered_ = false;
  std::uint64_t id_ = 0;
  bool cancelled_ = false;
  bool failed_ = false;
  dispatch::SerialQueue* queue_ = nullptr;
  StateHandler stateHandler_;
  NewConnectionHandler newConnection_;
};

Result<std::shared_ptr<Listener>> Listener::make(const Parameters& parameters, std::uint16_t port) {
  auto fail = [](const char* what, int code) {
    return Error(std::string(what) + ": " + NWError::fromErrno(code).description, kPlainError, code);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  if (parameters.allowLocalEndpointReuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    // Saved first, because close() may change errno.
    int code = errno;
    ::close(fd);
    return fail("setsockopt", code);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = parameters.acceptLocalOnly ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int code = errno;
    ::close(fd);
    return fail("bind", code);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    ::close(fd);
    return fail("listen", code);
  }
  // With port 0 the kernel chooses the port during bind, so the real number is read back from the
  // socket.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return std::shared_ptr<Listener>(new Listener(std::make_shared<Impl>(fd, ntohs(bound.sin_port))));
}

// The loop thread may still hold a reference to the Impl, so the socket is closed here and not
// left to its destructor.
Listener::~Listener() { impl_->cancel(); }
void Listener::setStateUpdateHandler(StateHandler handler) { impl_->setStateHandler(std::move(handler)); }
void Listener::setNewConnectionHandler(NewConnectionHandler handler) {
  impl_->setNewConnectionHandler(std::move(handler));
}
void Listener::start(dispatch::SerialQueue& queue) { impl_->start(queue); }
void Listener::cancel() { impl_->cancel(); }
std::optional<std::uint16_t> Listener::port() const { return impl_->port(); }

const char* toString(Listener::State state) {
  switch (state) {
    case Listener::State::setup:
      return "setup";
    case Listener::State::waiting:
      return "waiting";
    case Listener::State::ready:
      return "ready";
    case Listener::State::failed:
      return "failed";
    case Listener::State::cancelled:
      return "cancelled";
  }
  return "unknown";
}

}  // namespace zorv::platform::network
