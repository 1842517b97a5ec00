#include "common/clock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace zorv {
namespace {

std::mutex g_mu;
std::shared_ptr<std::function<SystemTime()>> g_clock;
std::atomic<bool> g_overridden{false};

}  // namespace

SystemTime Now() {
  if (!g_overridden.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  std::shared_ptr<std::function<SystemTime()>> c;
  {
    std::lock_guard lock(g_mu);
    c = g_clock;
  }
  return c ? (*c)() : std::chrono::system_clock::now();
}

void SetClockForTesting(std::function<SystemTime()> clock) {
  std::lock_guard lock(g_mu);
  if (clock) {
    g_clock = std::make_shared<std::function<SystemTime()>>(std::move(clock));
    g_overridden.store(true, std::memory_order_release);
  } else {
    g_clock.reset();
    g_overridden.store(false, std::memory_order_release);
  }
}

}  // namespace zorv

namespace zorv {
namespace {

class ProcessClockImpl final : public Clock {
 public:
  SystemTime WallNow() const override { return Now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& ProcessClock() {
  // Never destroyed: threads that outlive main (the queues of the leaked
  // shared loggers) still read it while the process exits.
  static const ProcessClockImpl* const clock = new ProcessClockImpl;
  return *clock;
}

}  // namespace zorv
