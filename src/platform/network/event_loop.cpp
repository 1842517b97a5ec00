/*
 * Runs one detached epoll thread that turns kernel readiness into watcher calls. Each registration
 * maps an id to a weak pointer; the kernel hands the id back with an event, and run() looks it up
 * under the mutex. Registrations are one-shot, so a descriptor stays silent after an event until
 * rearm() is called for it.
 */
#include "platform/network/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zorv::platform::network {

EventLoop& EventLoop::shared() {
  // Leaked on purpose: connections may still be cancelled by objects that
  // die after static destruction has begun.
  static EventLoop* loop = new EventLoop();
  return *loop;
}

EventLoop::EventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) std::abort();
  thread_ = std::thread([this] { run(); });
  thread_.detach();
}

std::uint64_t EventLoop::add(int fd, std::uint32_t events, std::weak_ptr<Watcher> watcher) {
  std::lock_guard l(mu_);
  std::uint64_t id = next_++;
  // Stored before the descriptor is armed, so an event that fires at once finds its watcher.
  watchers_[id] = std::move(watcher);
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void EventLoop::rearm(int fd, std::uint64_t id, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::remove(int fd, std::uint64_t id) {
  std::lock_guard l(mu_);
  watchers_.erase(id);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::run() {
  std::array<epoll_event, 64> events{};
  for (;;) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // The watchers are called with mu_ released: Listener::Impl::cancel() holds its own lock while
    // remove() takes mu_, and calling under mu_ would invert that order. The strong references
    // keep the watchers alive meanwhile.
    std::vector<std::pair<std::shared_ptr<Watcher>, std::uint32_t>> ready;
    {
      std::lock_guard l(mu_);
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<std::size_t>(i)];
        std::uint32_t mask = ev.events;
        auto it = watchers_.find(ev.data.u64);
        if (it == watchers_.end()) continue;
        if (auto w = it->second.lock()) ready.emplace_back(std::move(w), mask);
      }
    }
    for (auto& [watcher, mask] : ready) watcher->onEvents(mask);
  }
}

}  // namespace zorv::platform::network
