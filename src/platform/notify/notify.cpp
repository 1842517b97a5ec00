/*
 * Posts and receives named notices as signals on the user's D-Bus session bus. Both directions
 * take their connection from one cached GDBus connection, which Connection() makes or replaces
 * under a lock. Post() emits and flushes on the calling thread. An Observer runs a thread with its
 * own main context, where OnSignal() filters the signals and calls the callback; its destructor
 * marks it stopped, wakes that context and waits for the thread, unless it is running on that
 * thread itself.
 */
#include "platform/notify/notify.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <thread>

namespace zorv::platform::notify {

// Held by the Observer and by its thread, each through a shared_ptr, because the thread still has
// to unsubscribe when the Observer is destroyed from inside its own callback.
struct Observer::State {
  std::string name;
  Callback callback;
  GMainContext* context = nullptr;
  std::atomic<bool> quit{false};
  GDBusConnection* connection = nullptr;
  guint subscription = 0;
  std::mutex mu;
  // Read and set under mu. Once it is true, OnSignal() drops the signals the context still
  // dispatches, including those of the final drain.
  bool stopped = false;
  std::thread thread;

  // By now the thread must have been joined or detached, as ~Observer() does, since destroying a
  // joinable std::thread ends the process.
  ~State() {
    if (context != nullptr) g_main_context_unref(context);
    if (connection != nullptr) g_object_unref(connection);
  }
};

namespace {

// GDBus wants NUL-terminated strings, which a string_view does not promise, so the header's
// constants are copied.
const std::string kPath(kObjectPath);
const std::string kIface(kInterface);
const std::string kMember(kSignal);

void LogOnce(const std::string& line) {
  static std::atomic<bool> logged{false};
  // exchange() returns the old value, so one caller writes even when several threads fail at once.
  // The flag is shared by all messages: after a line about a missing bus, a later failure to
  // connect is not logged.
  if (logged.exchange(true)) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  ::syslog(LOG_USER | LOG_WARNING, "%s", line.c_str());
}

// Guards the two variables below. g_conn_address is the address g_conn was made with, and shows
// when the environment has come to name another bus.
std::mutex g_conn_mu;
GDBusConnection* g_conn = nullptr;
std::string g_conn_address;

// The process's connection to the session bus, made on first use and made
// again when the bus has closed it or the environment names another one.
// A new reference for the caller.
Result<GDBusConnection*> Connection() {
  // Held while connecting, so two threads that both find no connection do not open two.
  std::lock_guard lock(g_conn_mu);
  auto address = SessionBusAddress();
  if (g_conn != nullptr && (g_dbus_connection_is_closed(g_conn) || !address || *address != g_conn_address)) {
    // Drops only the cached reference. An Observer that holds its own keeps using the old
    // connection.
    g_object_unref(g_conn);
    g_conn = nullptr;
  }
  if (g_conn == nullptr) {
    if (!address) {
      std::string line =
          "notify: no session bus (DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not exist): "
          "notifications are neither posted nor received";
      LogOnce(line);
      return Error(line);
    }
    GError* err = nullptr;
    // Not g_bus_get: its connection ends the whole process when the bus
    // goes away.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (c == nullptr) {
      std::string line = fmt::format("notify: cannot connect to the session bus at {}: {}", *address,
                                     err != nullptr ? err->message : "unknown error");
      if (err != nullptr) g_error_free(err);
      LogOnce(line);
      return Error(line);
    }
    g_dbus_connection_set_exit_on_close(c, FALSE);
    g_conn = c;
    g_conn_address = *address;
  }
  // Post() drops this reference after its flush, an Observer in ~State().
  return static_cast<GDBusConnection*>(g_object_ref(g_conn));
}

Status CheckText(std::string_view what, std::string_view text) {
  // Post() later passes the text through c_str(), which would cut it at a NUL, and D-Bus strings
  // must be UTF-8.
  if (text.find('\0') != std::string_view::npos || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return Error(fmt::format("notify: the notice's {} is not UTF-8 text without NUL", what));
  }
  return Ok();
}

// Runs on the observer's thread. The arguments come from other processes, so their number and
// types are checked before they are read: ("a") calls back without a payload, ("a", "b") with the
// payload "b", and a second argument that is not a string counts as no payload.
void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              gpointer data) {
  auto* state = static_cast<Observer::State*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(params) < 1) return;
  GVariant* first = g_variant_get_child_value(params, 0);
  // The string still belongs to first, so it is compared before the unref.
  bool ours = g_variant_is_of_type(first, G_VARIANT_TYPE_STRING) && state->name == g_variant_get_string(first, nullptr);
  g_variant_unref(first);
  if (!ours) return;
  std::optional<std::string> payload;
  if (g_variant_n_children(params) >= 2) {
    GVariant* second = g_variant_get_child_value(params, 1);
    if (g_variant_is_of_type(second, G_VARIANT_TYPE_STRING)) payload = g_variant_get_string(second, nullptr);
    g_variant_unref(second);
  }
  // The callback is copied and then called without mu, so it may destroy its own Observer, whose
  // destructor locks mu.
  Observer::Callback callback;
  {
    std::lock_guard lock(state->mu);
    if (state->stopped) return;
    callback = state->callback;
  }
  callback(std::move(payload));
}

}  // namespace

std::optional<std::string> SessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return std::string(a);
  // Only an absolute directory counts, and the path must be a socket; a plain file named bus gives
  // nullopt.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir == '/') {
    std::string path = std::string(dir) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

Status Post(std::string_view name, std::optional<std::string_view> payload) {
  if (Status s = CheckText("name", name); !s.ok()) return s;
  if (payload) {
    if (Status s = CheckText("payload", *payload); !s.ok()) return s;
  }
  auto conn = Connection();
  if (!conn.ok()) return conn.error();
  std::string n(name);
  // g_variant_new() returns a floating reference, which the emit call takes over, so params is not
  // released here.
  GVariant* params = payload ? g_variant_new("(ss)", n.c_str(), std::string(*payload).c_str())
                             : g_variant_new("(s)", n.c_str());
  GError* err = nullptr;
  gboolean sent = g_dbus_connection_emit_signal(*conn, nullptr, kPath.c_str(), kIface.c_str(), kMember.c_str(),
                                                params, &err);
  // Emitting only queues the message. The flush waits until it is written out, so a process that
  // exits right after Post() does not lose it.
  if (sent) sent = g_dbus_connection_flush_sync(*conn, nullptr, &err);
  g_object_unref(*conn);
  if (!sent) {
    std::string msg = fmt::format("notify: cannot post {}: {}", n, err != nullptr ? err->message : "unknown error");
    if (err != nullptr) g_error_free(err);
    return Error(msg);
  }
  return Ok();
}

Result<std::unique_ptr<Observer>> Observer::Start(std::string name, Callback callback) {
  if (Status s = CheckText("name", name); !s.ok()) return s.error();
  auto conn = Connection();
  if (!conn.ok()) return conn.error();
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->callback = std::move(callback);
  // Takes over the reference that Connection() returned.
  state->connection = *conn;
  state->context = g_main_context_new();

  std::promise<void> subscribed;
  auto ready = subscribed.get_future();
  // The promise is captured by reference, which holds because Start() waits for its future before
  // it goes on. The state is captured by value, which gives the thread its own share.
  state->thread = std::thread([state, &subscribed] {
    g_main_context_push_thread_default(state->context);
    // Callbacks run in the thread-default context of the subscription.
    state->subscription = g_dbus_connection_signal_subscribe(
        state->connection, nullptr, kIface.c_str(), kMember.c_str(), kPath.c_str(), state->name.c_str(),
        G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, state.get(), nullptr);
    subscribed.set_value();
    while (!state->quit.load()) g_main_context_iteration(state->context, TRUE);
    // OnSignal() was given a raw pointer to the state; the thread's own shared_ptr keeps it valid
    // until the drain below has ended.
    g_dbus_connection_signal_unsubscribe(state->connection, state->subscription);
    // Let GDBus drop what it still holds for the subscription.
    while (g_main_context_iteration(state->context, FALSE)) {
    }
    g_main_context_pop_thread_default(state->context);
  });
  ready.wait();

  // The bus handles messages in order: once it has answered this call, it
  // has also taken the match rule sent before it.
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  // Only the arrival of the answer matters, so the bus id in it is released unread.
  if (reply != nullptr) g_variant_unref(reply);
  if (err != nullptr) g_error_free(err);
  return std::unique_ptr<Observer>(new Observer(std::move(state)));
}

Observer::~Observer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  // Set before the wakeup, so the thread sees it when g_main_context_iteration() returns. A wakeup
  // sent while the thread is not blocked makes its next iteration return at once, so it is not
  // lost.
  state_->quit.store(true);
  g_main_context_wakeup(state_->context);
  // True when the callback destroys its own Observer. A thread cannot join itself, so it is
  // detached and finishes its cleanup alone.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

}  // namespace zorv::platform::notify
