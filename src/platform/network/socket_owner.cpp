/*
 * Finds the user id and inode of a local IPv4 TCP socket from its two endpoints. tcpSocketOwner()
 * asks the kernel over netlink first and reads /proc/net/tcp only when that attempt returns an
 * error; the answer that no such socket exists is a result and ends the search. No state is kept
 * between calls: each lookup opens and closes its own descriptor.
 */
#include "platform/network/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/error.h"

namespace zorv::platform::network {
namespace {

Error errnoError(const char* what, int code) {
  return Error(std::string(what) + ": " + NWError::fromErrno(code).description, kPlainError, code);
}

// Closes its descriptor on every return path. Copying is deleted because two copies would close
// the same number twice.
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

}  // namespace

Result<std::optional<SocketOwner>> tcpSocketOwnerByNetlink(const Endpoint& local, const Endpoint& remote) {
  Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return errnoError("netlink socket", errno);
  // Bounds the recv() below to one second, so a missing answer becomes an error and
  // tcpSocketOwner() can go on to /proc.
  timeval tv{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // Ports and addresses are copied without conversion: sock_diag takes them in network byte order,
  // as sockaddr_in holds them.
  message.request.id.idiag_sport = local.address.sin_port;
  message.request.id.idiag_dport = remote.address.sin_port;
  message.request.id.idiag_src[0] = local.address.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.address.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errnoError("netlink send", errno);
  }
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
  if (n < 0) return errnoError("netlink receive", errno);
  auto* h = reinterpret_cast<nlmsghdr*>(buffer.data());
  auto left = static_cast<unsigned int>(n);
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT is the kernel's answer that no socket matches, hence an empty result. Netlink
      // carries errors as negative errno values, so the sign is turned for the others.
      if (e->error == -ENOENT) return std::optional<SocketOwner>{};
      return errnoError("sock_diag", -e->error);
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      return std::optional<SocketOwner>(SocketOwner{static_cast<uid_t>(d->idiag_uid), d->idiag_inode});
    }
  }
  return Error("sock_diag: no answer");
}

Result<std::optional<SocketOwner>> tcpSocketOwnerByProcNet(const Endpoint& local, const Endpoint& remote) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return errnoError("/proc/net/tcp", errno);
  // Addresses are the raw 32-bit value in the machine's order, ports in
  // host order: "0100007F:4D27".
  auto text = [](const Endpoint& e) {
    char out[16];
    std::snprintf(out, sizeof out, "%08X:%04X", e.address.sin_addr.s_addr, e.port());
    return std::string(out);
  };
  const std::string want_local = text(local);
  const std::string want_remote = text(remote);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, inode;
    // The ten words reach as far as the inode; later columns are left unread, and a line with
    // fewer words is skipped.
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (l != want_local || r != want_remote) continue;
    // std::stoul and std::stoull throw when the text is not a number or is out of range.
    try {
      return std::optional<SocketOwner>(
          SocketOwner{static_cast<uid_t>(std::stoul(uid)), static_cast<std::uint64_t>(std::stoull(inode))});
    } catch (const std::exception&) {
      return Error("/proc/net/tcp: unreadable line");
    }
  }
  return std::optional<SocketOwner>{};
}

Result<std::optional<SocketOwner>> tcpSocketOwner(const Endpoint& local, const Endpoint& remote) {
  auto viaNetlink = tcpSocketOwnerByNetlink(local, remote);
  if (viaNetlink.ok()) return viaNetlink;
  return tcpSocketOwnerByProcNet(local, remote);
}

}  // namespace zorv::platform::network
