// The loopback listener and its connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/dispatch/serial_queue.h"
#include "platform/network/listener.h"
#include "platform/network/network.h"

namespace zorv::platform::network {
namespace {

using namespace std::chrono_literals;

// Gives the remote end of the connection when peer is true, otherwise the local one. The length
// must hold the buffer's size on entry, because the kernel uses it as the limit for what it
// writes.
Endpoint endpointOf(int fd, bool peer) {
  Endpoint e;
  socklen_t len = sizeof e.address;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&e.address), &len);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&e.address), &len);
  }
  return e;
}

TEST(Listener, AcceptsOnLoopbackAndReportsItsStatesOnTheQueue) {
  dispatch::SerialQueue queue("listener-test");
  // Asking for port 0 avoids clashes with ports in use; the client below connects to whatever
  // port() reports after the start.
  auto made = Listener::make({}, 0);
  ASSERT_TRUE(made.ok());
  auto listener = *made;
  // The handlers change these on the queue while the test thread reads them, hence atomics.
  std::atomic<int> ready{0}, cancelled{0};
  std::shared_ptr<Connection> accepted;
  std::atomic<bool> got{false};
  listener->setStateUpdateHandler([&](Listener::State s, const std::optional<NWError>&) {
    EXPECT_TRUE(queue.isCurrent());
    if (s == Listener::State::ready) ++ready;
    if (s == Listener::State::cancelled) ++cancelled;
  });
  listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) {
    // The pointer is stored before got is set, so a thread that sees got as true may read
    // accepted.
    accepted = std::move(c);
    got = true;
  });
  listener->start(queue);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*listener->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Waits at most 200 times 5 ms, about one second.
  for (int i = 0; i < 200 && !got; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(got);
  // The port the server sees as remote must be the port the client's own socket is bound to.
  queue.sync([&] {
    EXPECT_EQ(accepted->remoteEndpoint().port(), endpointOf(client, false).port());
  });

  // receive gives the bytes, then the end of the stream; send after cancel
  // fails without writing.
  std::atomic<int> step{0};
  std::string received;
  accepted->start(queue);
  // Each receive delivers one result, so the handler asks again until the stream is complete. The
  // function captures itself by reference and must stay alive until step becomes 1.
  std::function<void()> next = [&] {
    accepted->receive(1, 64, [&](std::optional<Connection::Bytes> data, bool complete, const std::optional<NWError>& e) {
      EXPECT_FALSE(e);
      if (data) received.append(data->begin(), data->end());
      if (complete) {
        step = 1;
        return;
      }
      next();
    });
  };
  queue.async(next);
  // The shutdown that follows ends the sending direction only: the server gets "hello" and then
  // the end of the stream, while the client can still read.
  ASSERT_EQ(::send(client, "hello", 5, 0), 5);
  ::shutdown(client, SHUT_WR);
  for (int i = 0; i < 200 && step == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(step.load(), 1);
  queue.sync([&] { EXPECT_EQ(received, "hello"); });
  accepted->cancel();
  std::atomic<bool> sendFailed{false};
  accepted->send({'x'}, [&](const std::optional<NWError>& e) { sendFailed = e.has_value(); });
  listener->cancel();
  // The first empty sync waits for the blocks queued so far, the second for blocks that those have
  // queued in their turn.
  queue.sync([] {});
  queue.sync([] {});
  EXPECT_TRUE(sendFailed);
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(cancelled.load(), 1);
  char c;
  // A result of 0 is an orderly close with no data before it; had the 'x' been written, recv would
  // return 1.
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // closed by cancel, nothing written
  ::close(client);
  // The test's reference is dropped on the queue, where the connection's handlers run.
  queue.sync([&] { accepted.reset(); });
}

}  // namespace
}  // namespace zorv::platform::network
