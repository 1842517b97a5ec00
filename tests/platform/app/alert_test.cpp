// Runs under dbus-run-session, with a notification service of the test's
// own on that bus.
#include "platform/app/alert.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/app/process_info.h"

namespace zorv::platform::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// GIO checks each incoming call against this description before OnCall sees it. A method not
// listed here is refused, and so are arguments of other types, so OnCall may unpack the parameters
// of Notify with a fixed format. A method added to OnCall must be added here too.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

struct Shown {
  std::string app, summary, body;
  // Stays -1 when the call carried no urgency hint, which keeps that case apart from the levels 0,
  // 1 and 2.
  int urgency = -1;
};

// A desktop notification service that records what it is asked to show
// and answers Notify after `delay`.
class FakeNotificationService {
 public:
  // Returns once Run has either got the bus name or failed to connect, or after 10 seconds, so an
  // alert shown after a successful start finds a service to talk to. The thread starts in the
  // body, not in the initializer list, because Run uses members declared after thread_.
  explicit FakeNotificationService(std::chrono::milliseconds delay) : delay_(delay) {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return owned_ || failed_; });
  }
  ~FakeNotificationService() {
    // The order matters: the loop in Run blocks inside an iteration, and the wakeup makes it
    // return and look at quit_, which must be set by then.
    quit_ = true;
    if (context_ != nullptr) g_main_context_wakeup(context_);
    thread_.join();
  }
  bool Owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // Hands out the oldest recorded notification and removes it. The time limit turns a notification
  // that never comes into a failed assertion instead of a hang.
  std::optional<Shown> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !shown_.empty(); })) return std::nullopt;
    Shown s = shown_.front();
    shown_.erase(shown_.begin());
    return s;
  }

 private:
  // Called on the thread of Run, from inside its loop, so while this function runs no other call
  // is served.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    std::string m = method;
    if (m == "GetCapabilities") {
      // A null builder for "as" gives an empty array: the service claims no capabilities.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", nullptr));
      return;
    }
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "zorv", "1", "1.2"));
      return;
    }
    if (m != "Notify") {
      // Of the four methods described above only CloseNotification gets here; a null value is sent
      // as an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariant *actions, *hints;
    gint32 timeout;
    // The "&s" strings point into params and are not ours to free, while the "@" values are new
    // references that are released below. Shown copies the texts, so it may outlive the call.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    Shown s{app, summary, body, -1};
    guchar urgency;
    // The hint must be a byte: with another type the lookup fails and urgency keeps its -1.
    if (g_variant_lookup(hints, "urgency", "y", &urgency)) s.urgency = urgency;
    g_variant_unref(actions);
    g_variant_unref(hints);
    {
      // Recorded before the answer is even scheduled, so Next can return a notification whose
      // sender is still waiting for its reply.
      std::lock_guard lock(self->mu_);
      self->shown_.push_back(s);
      self->cv_.notify_all();
    }
    // A timer rather than a sleep, because a sleep would hold up the loop and with it the second
    // Notify. The source goes on context_, the only context this thread runs. The invocation is
    // kept until the timer fires, and returning the value then uses it up.
    GSource* later = g_timeout_source_new(static_cast<guint>(self->delay_.count()));
    g_source_set_callback(
        later,
        [](gpointer inv) -> gboolean {
          g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(inv), g_variant_new("(u)", 1u));
          return G_SOURCE_REMOVE;
        },
        invocation, nullptr);
    g_source_attach(later, self->context_);
    g_source_unref(later);
  }

  void Run() {
    context_ = g_main_context_new();
    // Must come before the object is registered and the name requested: GIO delivers their
    // callbacks to the context that is the thread's default at that moment.
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A connection of its own, not the one the process shares. Without an address conn stays null,
    // and failed_ then releases the constructor at once instead of after its 10 seconds.
    GDBusConnection* conn =
        address == nullptr ? nullptr
                           : g_dbus_connection_new_for_address_sync(
                                 address,
                                 static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, &err);
    if (conn == nullptr) {
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The name is requested after the object is registered, so whoever sees the name can already
    // call the object. If another service holds the name, this request is queued, owned_ stays
    // false and the test stops at its first assertion.
    g_bus_own_name_on_connection(
        conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<FakeNotificationService*>(data);
          std::lock_guard lock(self->mu_);
          self->owned_ = true;
          self->cv_.notify_all();
        },
        nullptr, this, nullptr);
    while (!quit_) g_main_context_iteration(context_, TRUE);
    g_dbus_node_info_unref(info);
    g_object_unref(conn);
    g_main_context_pop_thread_default(context_);
  }

  std::chrono::milliseconds delay_;
  std::thread thread_;
  // Atomic because the loop reads it without taking mu_.
  std::atomic<bool> quit_{false};
  GMainContext* context_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false, failed_ = false;
  std::vector<Shown> shown_;
};

TEST(CriticalAlert, ReachesTheDesktopAsACriticalNotificationWithoutWaitingForIt) {
  // A service that takes its time to answer: the alert does not wait.
  FakeNotificationService service(3s);
  ASSERT_TRUE(service.Owned()) << "run under dbus-run-session";
  SetMainBundle({"com.example.agent", "Example Agent", "1.0", "1"});
  const std::string message = "The library is required but not found.\n\nPlease set ZORV_P11_BASE_PATH.";
  auto start = Clock::now();
  EXPECT_TRUE(ShowCriticalAlert("Library Not Found", message));
  EXPECT_TRUE(ShowCriticalAlert("--version", "-h"));
  // One call that waited for its reply would already take 3 seconds, so a limit of 1 second tells
  // the two behaviours apart with room to spare.
  EXPECT_LT(Clock::now() - start, 1s);

  // Two notify-send processes: either may arrive first.
  std::map<std::string, Shown> shown;
  for (int i = 0; i < 2; ++i) {
    auto s = service.Next();
    ASSERT_TRUE(s.has_value());
    shown[s->summary] = *s;
  }
  ASSERT_EQ(shown.count("Library Not Found"), 1u);
  const Shown& first = shown["Library Not Found"];
  EXPECT_EQ(first.app, "Example Agent");
  EXPECT_EQ(first.body, message);
  // 2 is the critical level of the desktop notification specification.
  EXPECT_EQ(first.urgency, 2);
  // Texts that look like options stay texts.
  ASSERT_EQ(shown.count("--version"), 1u);
  EXPECT_EQ(shown["--version"].body, "-h");
}

// Both variables have to go, since a client without a bus address may still look for a socket in
// the runtime directory. The change lasts for the rest of the process. The expected line also
// shows how line breaks are folded: "at:\n/x/lib\n\ncould" becomes "at: /x/lib could", with one
// space even for two breaks.
TEST(CriticalAlert, WithoutASessionBusItIsOneLogLine) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  ::testing::internal::CaptureStderr();
  auto start = Clock::now();
  EXPECT_FALSE(ShowCriticalAlert("Library Verification Failed", "The library at:\n/x/lib\n\ncould not be verified."));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "CRITICAL: Library Verification Failed: The library at: /x/lib could not be verified.\n");
}

}  // namespace
}  // namespace zorv::platform::app
