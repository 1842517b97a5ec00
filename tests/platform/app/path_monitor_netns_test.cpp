// Runs in a private network namespace (unshare -n): only a loopback link
// to start with, and links of its own that the test adds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform/app/path_monitor.h"

namespace zorv::platform::app {
namespace {

using namespace std::chrono_literals;

void Ip(const std::string& args) { ASSERT_EQ(std::system(("ip " + args).c_str()), 0) << args; }

struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PathStatus> got;
  std::optional<PathStatus> Next(std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, within, [&] { return !got.empty(); })) return std::nullopt;
    PathStatus s = got.front();
    got.pop_front();
    return s;
  }
};

TEST(SystemPathMonitor, FollowsLinksAndAddressesAsTheyComeAndGo) {
  Ip("link set lo up");
  EXPECT_EQ(CurrentPathStatus(), PathStatus::kUnsatisfied);
  auto monitor = MakeSystemPathMonitor();
  Reports r;
  monitor->Start([&](PathStatus s) {
    std::lock_guard lock(r.mu);
    r.got.push_back(s);
    r.cv.notify_all();
  });
  EXPECT_EQ(r.Next(), PathStatus::kUnsatisfied);

  // Links that are up with only link-local IPv6 addresses: no path yet.
  Ip("link add zv0 type veth peer name zv1");
  Ip("link set zv0 up");
  Ip("link set zv1 up");
  EXPECT_EQ(r.Next(700ms), std::nullopt);

  Ip("addr add 10.77.0.1/24 dev zv0");
  EXPECT_EQ(r.Next(), PathStatus::kSatisfied);
  // The peer going down takes the carrier, so zv0 is no longer running.
  Ip("link set zv1 down");
  EXPECT_EQ(r.Next(), PathStatus::kUnsatisfied);
  Ip("link set zv1 up");
  EXPECT_EQ(r.Next(), PathStatus::kSatisfied);
  Ip("addr del 10.77.0.1/24 dev zv0");
  EXPECT_EQ(r.Next(), PathStatus::kUnsatisfied);

  monitor->Cancel();
  Ip("addr add 10.77.0.1/24 dev zv0");
  EXPECT_EQ(r.Next(500ms), std::nullopt);
  EXPECT_EQ(CurrentPathStatus(), PathStatus::kSatisfied);
}

}  // namespace
}  // namespace zorv::platform::app
