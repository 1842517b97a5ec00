// Runs in a private network namespace (tests/support/in-netns).
#include "platform/sockowner/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zorv::platform::sockowner {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr uid_t kNobody = 65534;

// Owns one descriptor and closes it when destroyed. Copying is ruled out because two owners would
// close the same number twice, perhaps after it had been reused.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  // Takes over an existing descriptor. It may be the -1 of a failed accept, which the destructor
  // leaves alone and the tests check through fd().
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  // Static because the forked child also uses it for a plain descriptor of its own.
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, kLoopback, &a.sin_addr);
    return a;
  }
  void Listen(std::uint16_t port, const char* address = kLoopback) {
    // Several tests listen on the same port one after the other; without this option bind could
    // fail while an earlier connection is in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd_, 8), 0);
  }
  void Connect(std::uint16_t port) {
    sockaddr_in a = Loopback(port);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  Endpoint Local() const {
    sockaddr_in a = Name(false);
    // The address is fixed, which holds for clients made by Connect; only the port, chosen by the
    // kernel, has to be read and put into host byte order.
    return {kLoopback, ntohs(a.sin_port)};
  }
  sockaddr_in Name(bool peer) const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (peer) {
      ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    } else {
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    }
    return a;
  }

 private:
  int fd_;
};

// The server's question, by both of the kernel's tables, and what they say
// once the caller's process has closed its socket.
TEST(SocketOwner, BothTablesNameTheOwnerOfALiveSocketAndForgetAClosedOne) {
  Socket listener;
  listener.Listen(19849);
  // Held by pointer so that the test can close this end halfway through while the accepted end
  // stays open.
  auto client = std::make_unique<Socket>();
  client->Connect(19849);
  Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd(), 0);
  // Both addresses are taken while the socket is open, because the lookups after the close still
  // need them.
  const sockaddr_in client_side = client->Name(false);
  const sockaddr_in server_side = client->Name(true);

  using Lookup = Result<std::optional<SocketOwner>> (*)(const sockaddr_in&, const sockaddr_in&);
  // The three functions share one signature, so each source must pass the same checks. The order
  // of arguments selects the end: the socket that is local to client_side and connected to
  // server_side.
  for (Lookup lookup : {&TcpSocketOwnerByNetlink, &TcpSocketOwnerByProcNet, &TcpSocketOwner}) {
    auto owner = lookup(client_side, server_side);
    ASSERT_TRUE(owner.ok()) << owner.error().Message();
    ASSERT_TRUE(owner->has_value());
    EXPECT_EQ((*owner)->uid, ::geteuid());
    EXPECT_NE((*owner)->inode, 0u);
    // A port nobody uses names no socket.
    sockaddr_in nowhere = server_side;
    // No match is an ok result with an empty optional, which keeps "no such socket" apart from a
    // lookup that failed.
    nowhere.sin_port = htons(1);
    auto none = lookup(client_side, nowhere);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
  client.reset();
  // Gives the kernel a moment to take in the close before the tables are read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (Lookup lookup : {&TcpSocketOwnerByNetlink, &TcpSocketOwnerByProcNet}) {
    auto owner = lookup(client_side, server_side);
    ASSERT_TRUE(owner.ok());
    // The accepted end is still open, so the closed end may linger in the table as a half-closed
    // connection that no process holds. Such an entry has inode 0, and both outcomes are right.
    EXPECT_TRUE(!owner->has_value() || (*owner)->inode == 0u);
  }
}

// The client's question (who holds the server's end) and the server's (who
// holds the client's end), before and after the server accepts.
TEST(SocketOwner, BothEndsOfAnOwnConnectionAreThisUsers) {
  Socket listener;
  listener.Listen(19847);
  Socket client;
  client.Connect(19847);
  const Endpoint server{kLoopback, 19847};

  // The kernel completes the connection in the listener's backlog, so Connect has succeeded
  // although nobody has called accept. The owner must be known at this stage too.
  auto before = PeerOwner(client.Local(), server);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_EQ(*before, ::geteuid());

  Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd(), 0);
  auto after = PeerOwner(client.Local(), server);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(*after, ::geteuid());

  // The same connection with the ends swapped: PeerOwner reports on the end named second, here the
  // client's.
  auto caller = PeerOwner(server, client.Local());
  ASSERT_TRUE(caller.ok()) << caller.error().Message();
  EXPECT_EQ(*caller, ::geteuid());

  auto owner = ListenerOwner(server);
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, ::geteuid());
}

TEST(SocketOwner, AWildcardListenerAnswersForTheLoopbackAddress) {
  Socket listener;
  listener.Listen(19847, "0.0.0.0");
  auto owner = ListenerOwner({kLoopback, 19847});
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, ::geteuid());
}

TEST(SocketOwner, NoListenerOrConnectionIsAFailure) {
  Socket listener;
  listener.Listen(19848);
  // The only listener is on 19848, so asking for 19847 must fail and not fall back to another
  // port.
  EXPECT_FALSE(ListenerOwner({kLoopback, 19847}).ok());
  Socket client;
  client.Connect(19848);
  // A connection to another port than the one asked about.
  auto r = PeerOwner(client.Local(), {kLoopback, 19847});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("no TCP connection"), std::string::npos) << r.error().Message();
  // An address that cannot be parsed has to come back as an error result.
  EXPECT_FALSE(PeerOwner({"not an address", 1}, {kLoopback, 19848}).ok());
}

// Another user's program holding the port, before and after it accepts.
TEST(SocketOwner, AnotherUsersListenerIsTold) {
  // Only root can switch the child to another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The child writes one byte when it is listening, so the parent cannot connect too early and be
  // refused.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The group must change first, since the process loses the right to change it once it has
    // given up root.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Socket::Loopback(19847);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
    if (::write(ready[1], "x", 1) != 1) ::_exit(4);
    ::sleep(2);  // a connection waits unaccepted meanwhile
    // Accepts only after the 2 s pause; the sleep that follows keeps the connection open for the
    // parent's second question.
    int c = ::accept(fd, nullptr, nullptr);
    ::sleep(30);
    ::close(c);
    ::_exit(0);
  }
  ::close(ready[1]);
  char x = 0;
  // The parent has closed its own write end, so if the child exits early the read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::close(ready[0]);

  Socket client;
  client.Connect(19847);
  // Asked within the child's 2 s pause, while the connection is still in the backlog; the answer
  // must already be the other user's id.
  auto before = PeerOwner(client.Local(), {kLoopback, 19847});
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_EQ(*before, kNobody);
  // 2.5 s is longer than the child's pause of 2 s, so the connection has normally been accepted by
  // the second question.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto after = PeerOwner(client.Local(), {kLoopback, 19847});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(*after, kNobody);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace zorv::platform::sockowner
