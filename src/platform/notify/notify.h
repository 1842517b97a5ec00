// Distributed notifications: a notice with a name and an optional payload
// (the notice's user information as JSON text), delivered to every process
// of the user that observes that name.
//
// A notice is the D-Bus signal org.zorv.DistributedNotifications.Notification
// on the user's session bus, object path /org/zorv/DistributedNotifications,
// with the arguments (name, payload), or (name) alone when it has no
// payload. The session bus belongs to the user, so only the user's own
// processes post and see notices. From a shell (one command line):
//
//   gdbus emit --session --object-path /org/zorv/DistributedNotifications
//     --signal org.zorv.DistributedNotifications.Notification
//     "'com.velkor.zorv.syncStateChanged'" "'{\"status\":\"idle\"}'"
//
// GDBus serves every connection of a process from one thread of its own,
// which a child made by fork does not have: a child that is to post or
// observe execs first.
//
// Without a session bus nothing is posted or received: the calls fail with
// an error that says so, and the first such failure of a process also
// writes that line to standard error and the system log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zorv::platform::notify {

inline constexpr std::string_view kObjectPath = "/org/zorv/DistributedNotifications";
inline constexpr std::string_view kInterface = "org.zorv.DistributedNotifications";
inline constexpr std::string_view kSignal = "Notification";

// $DBUS_SESSION_BUS_ADDRESS when set and not empty, else
// "unix:path=$XDG_RUNTIME_DIR/bus" when that socket exists, else nullopt.
// Nothing is ever started to provide a bus.
std::optional<std::string> SessionBusAddress();

// Posts a notice and flushes it to the bus before returning. The name and
// payload must be UTF-8 without NUL.
Status Post(std::string_view name, std::optional<std::string_view> payload);

// Delivers the notices of one name to a callback, on the observer's own
// thread, one at a time, in the order the bus delivers them.
class Observer {
 public:
  using Callback = std::function<void(std::optional<std::string> payload)>;

  // Returns once the bus routes the name's notices to this process, so a
  // notice posted after Start returns is seen.
  static Result<std::unique_ptr<Observer>> Start(std::string name, Callback callback);

  // Stops delivery and waits for a running callback (from inside the
  // callback it only stops delivery). Do not destroy an observer while
  // holding a lock that its callback takes.
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  struct State;

 private:
  explicit Observer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorv::platform::notify
