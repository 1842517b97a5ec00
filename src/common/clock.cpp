#include "common/clock.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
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

std::string FormatRFC3339Local(std::int64_t unix_seconds, std::int64_t nanos) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

}  // namespace zorv
