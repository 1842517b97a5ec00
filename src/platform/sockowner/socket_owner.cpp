/*
 * Tells which user owns a local TCP socket, mainly by asking the kernel's socket diagnostics over
 * netlink. Query() sends one request and collects the answer, either a single socket or a dump of
 * one address family. The TcpSocketOwner functions look up one exact IPv4 pair and turn to
 * /proc/net/tcp when netlink returns an error. PeerOwner() and ListenerOwner() scan dumps of both
 * families instead, so they also find IPv6 sockets that carry IPv4 traffic. No state is kept
 * between calls.
 */
#include "platform/sockowner/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace zorv::platform::sockowner {
namespace {

// The kernel's TCP states (include/net/tcp_states.h).
constexpr int kTcpListen = 10;
// One bit for each state number. kListenState is 1 << 10, or 0x400, so PeerOwner(), which leaves
// listeners out, asks for 0xFFF without it, or 0xBFF.
constexpr std::uint32_t kAllStates = 0xFFF;
constexpr std::uint32_t kListenState = 1U << kTcpListen;

using Address = std::array<std::uint8_t, 16>;  // IPv4 in the first four bytes

// One socket from a kernel answer. Addresses stay in network byte order, while ports are turned to
// host order so that they compare directly with the port of an Endpoint. PeerOwner() gives an
// inode of 0 a special meaning.
struct DiagSocket {
  int family = 0;
  Address src{};
  Address dst{};
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
  uid_t uid = 0;
  std::uint32_t inode = 0;
};

// Query() returns from many places, and this closes the netlink socket at each of them.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SysError(std::string_view what, int err) {
  return Error(fmt::format("socket diagnostics: {}: {}", what, std::strerror(err)));
}

// The TCP sockets of one family in the given states, as the kernel lists
// them for this network namespace; with `exact`, only the socket of those
// addresses and ports (none when the kernel knows no such socket).
Result<std::vector<DiagSocket>> Query(int family, std::uint32_t states, const inet_diag_sockid* exact) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return SysError("netlink socket", errno);
  // The kernel answers at once; a bound keeps a lost answer from holding
  // the caller.
  timeval tv{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // With NLM_F_DUMP the kernel lists every socket that matches the family and states, and ends
  // with NLMSG_DONE. Without it, the kernel looks up the one socket named in req.id.
  msg.nlh.nlmsg_flags = exact != nullptr ? NLM_F_REQUEST : NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  if (exact != nullptr) msg.req.id = *exact;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof(msg), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return SysError("send", errno);
  }

  std::vector<DiagSocket> out;
  alignas(nlmsghdr) std::array<char, 32768> buf{};
  // A dump can span several datagrams, so receiving goes on until the end marker or an error. The
  // time limit applies to each recv(), not to the whole dump.
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("receive", errno);
    }
    if (n == 0) return Error("socket diagnostics: the kernel closed the answer");
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // For an exact lookup ENOENT means that no such socket exists, which is an empty list and
        // not a failure.
        if (exact != nullptr && e->error == -ENOENT) return out;
        // Netlink carries errors as negative errno values, so -13 is reported as 13. A value of 0
        // or more names no error and is reported as EPROTO.
        return SysError(exact != nullptr ? "lookup" : "dump", e->error < 0 ? -e->error : EPROTO);
      }
      // Other message types are skipped, and so are messages too short for an inet_diag_msg, which
      // the reads below would overrun.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      DiagSocket s;
      s.family = m->idiag_family;
      // The kernel's field has room for an IPv6 address, so 16 bytes are copied for either family.
      // For IPv4 only the first four of them count.
      std::memcpy(s.src.data(), m->id.idiag_src, s.src.size());
      std::memcpy(s.dst.data(), m->id.idiag_dst, s.dst.size());
      s.sport = ntohs(m->id.idiag_sport);
      s.dport = ntohs(m->id.idiag_dport);
      s.uid = m->idiag_uid;
      s.inode = m->idiag_inode;
      out.push_back(s);
      // Waiting for NLMSG_DONE here would block until the receive times out.
      if (exact != nullptr) return out;  // one answer, with no end marker
    }
  }
}

Result<std::vector<DiagSocket>> Dump(int family, std::uint32_t states) { return Query(family, states, nullptr); }

Result<in_addr> ParseV4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return Error(fmt::format("not an IPv4 address: {:?}", text));
  return a;
}

// Whether a socket address of the given family is the IPv4 address a
// (IPv6 sockets see it mapped, ::ffff:a).
bool Is(int family, const Address& addr, const in_addr& a) {
  if (family == AF_INET) return std::memcmp(addr.data(), &a, 4) == 0;
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr.data(), kMapped.data(), kMapped.size()) == 0 && std::memcmp(addr.data() + 12, &a, 4) == 0;
}

bool IsWildcard(int family, const Address& addr) {
  std::size_t n = family == AF_INET ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (addr[i] != 0) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<SocketOwner>> TcpSocketOwnerByNetlink(const sockaddr_in& local, const sockaddr_in& remote) {
  // The id fields take network byte order, which sockaddr_in already holds, so nothing is
  // converted.
  inet_diag_sockid id{};
  id.idiag_sport = local.sin_port;
  id.idiag_dport = remote.sin_port;
  id.idiag_src[0] = local.sin_addr.s_addr;
  id.idiag_dst[0] = remote.sin_addr.s_addr;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto found = Query(AF_INET, ~0U, &id);
  if (!found.ok()) return found.error();
  // An empty optional is still a successful result, so TcpSocketOwner() does not go on to /proc.
  if (found->empty()) return std::optional<SocketOwner>{};
  return std::optional<SocketOwner>(SocketOwner{found->front().uid, found->front().inode});
}

Result<std::optional<SocketOwner>> TcpSocketOwnerByProcNet(const sockaddr_in& local, const sockaddr_in& remote) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return Error(fmt::format("/proc/net/tcp: {}", std::strerror(errno)));
  // Addresses are the raw 32-bit value in the machine's order, ports in
  // host order: "0100007F:4D27".
  auto text = [](const sockaddr_in& e) {
    char out[16];
    std::snprintf(out, sizeof out, "%08X:%04X", e.sin_addr.s_addr, ntohs(e.sin_port));
    return std::string(out);
  };
  const std::string want_local = text(local);
  const std::string want_remote = text(remote);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, inode;
    // The queue and timer columns each join two values with a colon and read as one word, so the
    // inode is the tenth word. Shorter lines are skipped.
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (l != want_local || r != want_remote) continue;
    // Text that is not a number, or is out of range, makes the conversions throw; that becomes an
    // error and not an empty result.
    try {
      return std::optional<SocketOwner>(
          SocketOwner{static_cast<uid_t>(std::stoul(uid)), static_cast<std::uint64_t>(std::stoull(inode))});
    } catch (const std::exception&) {
      return Error("/proc/net/tcp: unreadable line");
    }
  }
  return std::optional<SocketOwner>{};
}

Result<std::optional<SocketOwner>> TcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  auto via_netlink = TcpSocketOwnerByNetlink(local, remote);
  if (via_netlink.ok()) return via_netlink;
  return TcpSocketOwnerByProcNet(local, remote);
}

Result<uid_t> ListenerOwner(const Endpoint& listener) {
  auto addr = ParseV4(listener.address);
  if (!addr.ok()) return addr.error();
  // A set, so several listeners of one user count once: uids 1000 and 1000 give 1000, while 1000
  // and 0 make the lookup fail.
  std::set<uid_t> owners;
  // An IPv6 wildcard listener can also take IPv4 connections, so both families are searched before
  // the owners are judged.
  for (int family : {AF_INET, AF_INET6}) {
    auto sockets = Dump(family, kListenState);
    if (!sockets.ok()) return sockets.error();
    for (const auto& s : *sockets) {
      if (s.sport != listener.port) continue;
      if (Is(s.family, s.src, *addr) || IsWildcard(s.family, s.src)) owners.insert(s.uid);
    }
  }
  if (owners.empty()) return Error(fmt::format("nothing listens on {}:{}", listener.address, listener.port));
  if (owners.size() > 1) {
    return Error(fmt::format("listeners of more than one user hold {}:{}", listener.address, listener.port));
  }
  return *owners.begin();
}

Result<uid_t> PeerOwner(const Endpoint& self, const Endpoint& peer) {
  auto self_addr = ParseV4(self.address);
  if (!self_addr.ok()) return self_addr.error();
  auto peer_addr = ParseV4(peer.address);
  if (!peer_addr.ok()) return peer_addr.error();
  for (int family : {AF_INET, AF_INET6}) {
    auto sockets = Dump(family, kAllStates & ~kListenState);
    if (!sockets.ok()) return sockets.error();
    for (const auto& s : *sockets) {
      // The socket is seen from the peer's side. When a server on port 8080 asks about a client on
      // port 40000, it looks for source port 40000 and destination port 8080. On loopback its own
      // end is in the same dump with the two swapped, so the direction matters.
      if (s.sport != peer.port || s.dport != self.port) continue;
      if (!Is(s.family, s.src, *peer_addr) || !Is(s.family, s.dst, *self_addr)) continue;
      // Not accepted yet: the listener it waits on answers for it.
      if (s.inode == 0) return ListenerOwner(peer);
      return s.uid;
    }
  }
  return Error(fmt::format("no TCP connection from {}:{} to {}:{}", self.address, self.port, peer.address,
                           peer.port));
}

}  // namespace zorv::platform::sockowner
