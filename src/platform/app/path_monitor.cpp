/*
 * Reports whether the machine has a usable network path, first at the start and then when the
 * status changes, from a separate thread per monitor. The monitors differ in the evaluate function
 * and wake sources of a shared MonitorCore; Loop evaluates, compares with the last status, calls
 * the handler and sleeps in poll. Start launches the thread once, Cancel sets a flag and wakes it,
 * and destruction cancels and detaches. The thread holds its own shared_ptr, so the core and its
 * descriptors last until both the monitor and the loop are done.
 */
#include "platform/app/path_monitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace zorv::platform::app {

// The thread of one monitor: it waits on a wake-up descriptor (Set, Cancel)
// and, for the system monitor, on a netlink socket, and reports the status
// that evaluate gives when it differs from the last report.
struct MonitorCore {
  std::function<PathStatus()> evaluate;
  int wake_fd = -1;
  int netlink_fd = -1;
  int poll_ms = -1;  // -1: wait for events only
  std::mutex mu;
  PathMonitor::Handler handler;
  bool started = false;
  std::atomic<bool> cancelled{false};
  std::atomic<PathStatus> manual{PathStatus::kUnsatisfied};
  std::thread thread;

  ~MonitorCore() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (netlink_fd >= 0) ::close(netlink_fd);
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
};

namespace {

bool Usable(const ifaddrs* a) {
  // getifaddrs also lists interfaces that have no address, with a null pointer here.
  if (a->ifa_addr == nullptr) return false;
  unsigned flags = a->ifa_flags;
  if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) return false;
  if (a->ifa_addr->sa_family == AF_INET) return true;
  if (a->ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    // A link-local IPv6 address exists without any router, so it shows no way off the local link.
    return !IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

void Drain(int fd) {
  char buf[8192];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0 || errno == EINTR) {
  }
}

void Report(const std::shared_ptr<MonitorCore>& core, PathStatus status) {
  PathMonitor::Handler handler;
  {
    std::lock_guard lock(core->mu);
    if (core->cancelled.load()) return;
    // Copied under the lock and called without it, so a handler may itself cancel the monitor. A
    // copy taken just before Cancel can still run after Cancel has returned.
    handler = core->handler;
  }
  if (handler) handler(status);
}

void Loop(std::shared_ptr<MonitorCore> core) {
  std::optional<PathStatus> last;
  for (;;) {
    if (core->cancelled.load()) return;
    // Evaluated before waiting, so the first report needs no event. A change that arrives between
    // here and poll leaves its descriptor readable, and poll then returns at once.
    PathStatus now = core->evaluate();
    if (!last || *last != now) {
      last = now;
      Report(core, now);
    }
    pollfd fds[2] = {{core->wake_fd, POLLIN, 0}, {core->netlink_fd, POLLIN, 0}};
    int n = ::poll(fds, core->netlink_fd >= 0 ? 2 : 1, core->poll_ms);
    if (n < 0 && errno != EINTR) return;
    // Reading resets the counter to 0 and so merges pending wakes: Set(kSatisfied) and
    // Set(kUnsatisfied) before the thread wakes lead to one evaluation, and to no report if the
    // last one was kUnsatisfied.
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t v;
      (void)!::read(core->wake_fd, &v, sizeof v);
    }
    // The messages serve only as a signal and their content is thrown away; left unread, they
    // would keep poll from waiting.
    if (n > 0 && core->netlink_fd >= 0 && (fds[1].revents & POLLIN) != 0) Drain(core->netlink_fd);
  }
}

std::shared_ptr<MonitorCore> NewCore(std::function<PathStatus()> evaluate) {
  auto core = std::make_shared<MonitorCore>();
  core->evaluate = std::move(evaluate);
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return core;
}

void StartCore(const std::shared_ptr<MonitorCore>& core, PathMonitor::Handler handler) {
  std::lock_guard lock(core->mu);
  // A second Start is ignored, its handler included. When Start follows Cancel, the new thread
  // sees the flag at its first check and ends without a report.
  if (core->started) return;
  core->started = true;
  core->handler = std::move(handler);
  core->thread = std::thread(Loop, core);
}

// Never joins: the thread may be in a handler that waits for a lock of the
// caller. It sees the flag and ends on its own.
void StopCore(const std::shared_ptr<MonitorCore>& core) {
  {
    std::lock_guard lock(core->mu);
    core->cancelled.store(true);
    core->handler = nullptr;
  }
  core->Wake();
}

void ReleaseCore(const std::shared_ptr<MonitorCore>& core) {
  StopCore(core);
  std::lock_guard lock(core->mu);
  // Destroying a std::thread that is still joinable ends the process, hence the detach.
  if (core->thread.joinable()) core->thread.detach();
}

class SystemPathMonitor : public PathMonitor {
 public:
  SystemPathMonitor() : core_(NewCore(CurrentPathStatus)) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd >= 0) {
      sockaddr_nl addr{};
      addr.nl_family = AF_NETLINK;
      addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    core_->netlink_fd = fd;
    // Without netlink no event announces a change, so the loop evaluates again every 2 seconds.
    if (fd < 0) core_->poll_ms = 2000;
  }
  ~SystemPathMonitor() override { ReleaseCore(core_); }
  void Start(Handler handler) override { StartCore(core_, std::move(handler)); }
  void Cancel() override { StopCore(core_); }

 private:
  std::shared_ptr<MonitorCore> core_;
};

// ZORV_NETWORK_PATH=up|down: one report of that status.
class FixedPathMonitor : public PathMonitor {
 public:
  explicit FixedPathMonitor(PathStatus status) : core_(NewCore([status] { return status; })) {}
  ~FixedPathMonitor() override { ReleaseCore(core_); }
  void Start(Handler handler) override { StartCore(core_, std::move(handler)); }
  void Cancel() override { StopCore(core_); }

 private:
  std::shared_ptr<MonitorCore> core_;
};

}  // namespace

PathStatus CurrentPathStatus() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return PathStatus::kUnsatisfied;
  bool usable = false;
  for (const ifaddrs* a = list; a != nullptr && !usable; a = a->ifa_next) usable = Usable(a);
  ::freeifaddrs(list);
  return usable ? PathStatus::kSatisfied : PathStatus::kUnsatisfied;
}

std::unique_ptr<PathMonitor> MakeSystemPathMonitor() { return std::make_unique<SystemPathMonitor>(); }

std::unique_ptr<PathMonitor> MakePathMonitor() {
  if (const char* env = std::getenv("ZORV_NETWORK_PATH"); env != nullptr) {
    // Only the exact texts count; "UP" or an empty value gets the system monitor.
    std::string_view v(env);
    if (v == "up") return std::make_unique<FixedPathMonitor>(PathStatus::kSatisfied);
    if (v == "down") return std::make_unique<FixedPathMonitor>(PathStatus::kUnsatisfied);
  }
  return MakeSystemPathMonitor();
}

ManualPathMonitor::ManualPathMonitor(PathStatus initial) {
  core_ = NewCore(nullptr);
  core_->manual.store(initial);
  // A raw pointer, because a shared_ptr stored in the core's own evaluate would keep the core
  // alive for good. Loop calls evaluate while holding its own reference, so the pointer is valid
  // there.
  MonitorCore* raw = core_.get();
  core_->evaluate = [raw] { return raw->manual.load(); };
}

ManualPathMonitor::~ManualPathMonitor() { ReleaseCore(core_); }
void ManualPathMonitor::Start(Handler handler) { StartCore(core_, std::move(handler)); }
void ManualPathMonitor::Cancel() { StopCore(core_); }
void ManualPathMonitor::Set(PathStatus status) {
  core_->manual.store(status);
  core_->Wake();
}

}  // namespace zorv::platform::app
