/*
 * Shows a web page in a GTK window through WebKitGTK and lets the page call bound native
 * functions. A call leaves the page as a JSON string with an id, reaches OnMessage, goes through
 * InvokeBinding, and returns as a script that settles the promise kept under that id. Bindings and
 * startup scripts are injected when a document starts, so they must be added before Navigate to be
 * present in the page it loads. Run drives the main loop until Terminate or the close button ends
 * it, and Dispatch brings work onto that loop's thread.
 */
#include "platform/webview/gtk_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>

namespace zorv::platform::webview {
namespace {

// The bridge script and the detail of the script-message-received signal spell out the same name;
// all three must agree or no message arrives.
constexpr const char* kChannel = "zorvBridge";

// Turns window.<name>(...) into a message to the native side and settles
// the returned promise when the answer comes back. A rejection carries the
// error's text itself.
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__zorvBridge) return;
  const pending = new Map();
  let seq = 0;
  const channel = window.webkit.messageHandlers.zorvBridge;
  Object.defineProperty(window, "__zorvBridge", { value: Object.freeze({
    settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    bind(name) {
      window[name] = (...args) => new Promise((resolve, reject) => {
        const id = ++seq;
        pending.set(id, { resolve, reject });
        channel.postMessage(JSON.stringify({ id, name, args }));
      });
    },
  }) });
})();
)JS";

// scheme://host[:port] of a URL, or empty.
std::string OriginOf(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(const WindowOptions& options) : alive_(std::make_shared<bool>(true)) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    manager_ = webkit_user_content_manager_new();
    // An ephemeral context keeps the page's cache, storage and HSTS list in
    // memory: a dialog that takes a PIN leaves nothing of it in the user's
    // home.
    context_ = webkit_web_context_new_ephemeral();
    // Both properties can be set only while the view is being constructed, hence g_object_new with
    // the context and manager passed in.
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager_,
                                    nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_enable_developer_extras(settings, options.developer_tools ? TRUE : FALSE);
    // The pages' own copy and paste keys use the clipboard from script.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    // Connected before the channel is registered, so no message can arrive without a handler.
    g_signal_connect(manager_, "script-message-received::zorvBridge", G_CALLBACK(OnMessage), this);
    webkit_user_content_manager_register_script_message_handler(manager_, kChannel);
    // Must be the first user script: those added by Bind call window.__zorvBridge, which this one
    // defines, and scripts run in the order they were added.
    AddUserScript(kBridgeScript);
    g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    // The container takes over the view's floating reference, so destroying the window releases
    // the view and the destructor does not unref it.
    gtk_container_add(GTK_CONTAINER(window_), view_);
  }

  // The alive flag is cleared first, so dispatched tasks that come up while the pending events are
  // drained below are skipped.
  ~GtkWindowImpl() override {
    *alive_ = false;
    // The handlers hold this object as a raw pointer; they are disconnected before the teardown so
    // that no signal it raises reaches them.
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    // Let the window system see the window go before the program moves on.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_object_unref(manager_);
    g_object_unref(context_);
    g_main_loop_unref(loop_);
  }

  void SetTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

  void SetFixedSize(int width, int height) override {
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    // A window that cannot be resized takes its size from what its content requests, so the
    // default size alone would not hold.
    gtk_widget_set_size_request(view_, width, height);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  }

  void AddStartupScript(const std::string& script) override { AddUserScript(script.c_str()); }

  void Bind(const std::string& name, Binding binding) override {
    bindings_[name] = std::move(binding);
    // Dumping the name as JSON gives a quoted and escaped script literal, so save becomes
    // bind("save").
    json::Json quoted = name;
    AddUserScript(("window.__zorvBridge.bind(" + quoted.dump() + ");").c_str());
  }

  void Navigate(const std::string& url) override {
    // OnMessage compares the calling page with this origin. Until the first Navigate, or after a
    // URL without "://", it is empty and messages are ignored.
    origin_ = OriginOf(url);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
  }

  void Run() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    g_main_loop_run(loop_);
  }

  void Terminate() override { g_main_loop_quit(loop_); }

  void Dispatch(std::function<void()> fn) override {
    // The task shares ownership of the flag because it may outlive the window object.
    struct Task {
      std::function<void()> fn;
      std::shared_ptr<bool> alive;
    };
    // g_idle_add is safe from any thread; the task checks, on the window's
    // thread, that the window still exists.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* task = static_cast<Task*>(data);
          if (*task->alive) task->fn();
          // Runs once; removing the source also calls the destroy function, which frees the task
          // whether or not fn ran.
          return G_SOURCE_REMOVE;
        },
        new Task{std::move(fn), alive_}, [](gpointer data) { delete static_cast<Task*>(data); });
  }

 private:
  void AddUserScript(const char* source) {
    // Injected into the top frame only, so embedded frames do not get these scripts. The manager
    // keeps its own reference, which is why ours is released below.
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    // Keep the window until it is destroyed; the program answers first.
    g_main_loop_quit(static_cast<GtkWindowImpl*>(self)->loop_);
    // TRUE stops GTK's default handling, which would destroy the widget.
    return TRUE;
  }

  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Clipboard requests are granted for the pages' copy and paste keys; other kinds are refused
    // without asking the user.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    // Only the program's own page may call it.
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->view_));
    if (uri == nullptr || self->origin_.empty() || OriginOf(uri) != self->origin_) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    json::Json message = json::Json::parse(text, nullptr, false);
    g_free(text);
    // Indexing a missing key adds a null, so an absent id or name fails its type test. Such
    // messages get no reply.
    if (!message.is_object() || !message["id"].is_number_integer() || !message["name"].is_string()) return;
    std::int64_t id = message["id"].get<std::int64_t>();
    std::string name = message["name"].get<std::string>();
    std::string args = message.contains("args") ? message["args"].dump() : "[]";
    auto it = self->bindings_.find(name);
    Result<json::Json> outcome = it == self->bindings_.end() ? Result<json::Json>(Error(name + " is not bound"))
                                                             : InvokeBinding(it->second, args);
    json::Json payload = outcome.ok() ? *outcome : json::Json(outcome.error().Message());
    // An answer of 7 to call 3 becomes settle(3,true,7). Invalid UTF-8 in the payload is replaced,
    // since dump would otherwise throw inside a C callback.
    std::string reply = "window.__zorvBridge.settle(" + std::to_string(id) + "," + (outcome.ok() ? "true" : "false") +
                        "," + payload.dump(-1, ' ', false, json::Json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(self->view_), reply.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  std::shared_ptr<bool> alive_;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::map<std::string, Binding> bindings_;
  std::string origin_;
};

}  // namespace

Result<std::unique_ptr<Window>> GtkBackend::Create(const WindowOptions& options) {
  // Runs once per process: later calls reuse the first outcome, and the program name stays that of
  // the first backend used. The name is set before GTK starts because GTK reads it during
  // initialisation.
  static bool initialised = [this] {
    g_set_prgname(app_name_.c_str());
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  if (!initialised) return Error("cannot open a display");
  return std::unique_ptr<Window>(std::make_unique<GtkWindowImpl>(options));
}

}  // namespace zorv::platform::webview
