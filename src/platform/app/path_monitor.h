// Whether the machine has a usable network path.
//
// Satisfied when an interface other than loopback is up and running with
// an IPv4 address or an IPv6 address that is not link-local. The system
// monitor listens for route and address events on a netlink socket and
// looks again at every event (every 2 s when netlink is refused).
#pragma once

#include <functional>
#include <memory>

namespace zorv::platform::app {

enum class PathStatus { kSatisfied, kUnsatisfied };

class PathMonitor {
 public:
  using Handler = std::function<void(PathStatus)>;
  virtual ~PathMonitor() = default;
  // Calls handler on the monitor's own thread with the current status
  // right away, then whenever it changes. Call once.
  virtual void Start(Handler handler) = 0;
  // Stops the reports. It does not wait for a call in progress (whose
  // handler may be waiting for a lock the canceller holds), so one that
  // has begun may still run: handlers keep their own "done" flag. Safe
  // from inside the handler, where the monitor may also be destroyed;
  // destroying a monitor cancels it.
  virtual void Cancel() = 0;
};

struct MonitorCore;

// The system monitor, unless ZORV_NETWORK_PATH is "up" or "down": then a
// monitor that reports that status once (for tests of the callers).
std::unique_ptr<PathMonitor> MakePathMonitor();
std::unique_ptr<PathMonitor> MakeSystemPathMonitor();

// The status now, as the system monitor sees it.
PathStatus CurrentPathStatus();

// A monitor that tests drive: Set changes the status, which is reported
// on the monitor's thread like the system monitor's.
class ManualPathMonitor : public PathMonitor {
 public:
  explicit ManualPathMonitor(PathStatus initial);
  ~ManualPathMonitor() override;
  void Start(Handler handler) override;
  void Cancel() override;
  void Set(PathStatus status);

 private:
  std::shared_ptr<MonitorCore> core_;
};

}  // namespace zorv::platform::app
