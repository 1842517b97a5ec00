// The one epoll thread of the process behind listeners and connections.
// It only finds out which descriptor is ready and calls its watcher; the
// watcher does the non-blocking system call and queues the outcome on its
// owner's serial queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zorv::platform::network {

class Watcher {
 public:
  virtual ~Watcher() = default;
  // On the loop thread; must not block.
  virtual void onEvents(std::uint32_t events) = 0;
};

class EventLoop {
 public:
  // Started on first use and never destroyed, like the system scheduler.
  static EventLoop& shared();

  // Watches fd for events (always one-shot: re-arm with rearm). The id
  // names the registration; a descriptor number may come back for another
  // socket, an id never does.
  std::uint64_t add(int fd, std::uint32_t events, std::weak_ptr<Watcher> watcher);
  void rearm(int fd, std::uint64_t id, std::uint32_t events);
  // Before the owner closes fd. A call of the watcher that has already
  // begun may still be running; the watcher's own lock orders the two.
  void remove(int fd, std::uint64_t id);

 private:
  EventLoop();
  void run();

  int epoll_ = -1;
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::weak_ptr<Watcher>> watchers_;
  std::thread thread_;
};

}  // namespace zorv::platform::network
