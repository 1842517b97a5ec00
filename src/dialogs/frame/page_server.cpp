/*
 * Runs an httplib server on a background thread and does its own routing: the catch-all handlers
 * lead to Core::Dispatch, which applies the guard and then picks a route. Callers register routes,
 * guard and limits, then call Listen, Start and finally Stop. A stopped flag and a count of
 * running requests, both under one mutex, let Stop refuse new requests and wait for those already
 * inside a handler.
 */
#include "dialogs/frame/page_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace zorv::dialogs {

// Held by the PageServer and its serving thread, and weakly by the request handlers, so it can
// outlive the PageServer. The mutex covers stopped and in_flight; routes and guard are read
// without it and must be set before Start.
struct PageServer::Core {
  httplib::Server server;
  std::map<std::string, Handler> routes;
  std::function<bool(const Request&, Response&)> guard;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  int in_flight = 0;

  std::thread thread;
  std::future<void> finished;

  const Handler* Route(const std::string& path) const {
    auto exact = routes.find(path);
    // A pattern ending in "/" is left to the prefix search below, even when it equals the path.
    if (exact != routes.end() && exact->first.back() != '/') return &exact->second;
    const Handler* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [pattern, handler] : routes) {
      if (pattern.empty() || pattern.back() != '/') continue;
      // With "/" and "/static/" registered, "/static/app.js" matches at lengths 1 and 8, and the
      // longer one wins.
      if (path.compare(0, pattern.size(), pattern) == 0 && pattern.size() > best_len) {
        best = &handler;
        best_len = pattern.size();
      }
    }
    return best;
  }

  void Dispatch(const Request& req, Response& res) {
    {
      // Checking the flag and counting under one lock means that either Stop sees this request in
      // the count or the request sees the flag.
      std::lock_guard lock(mu);
      if (stopped) {
        PlainError(res, 503, "Service unavailable");
        return;
      }
      ++in_flight;
    }
    if (!guard || !guard(req, res)) {
      const Handler* handler = Route(req.path);
      if (handler != nullptr) {
        (*handler)(req, res);
      } else {
        PlainError(res, 404, "404 page not found");
      }
    }
    std::lock_guard lock(mu);
    // The library sends the answer after this returns, so the count covers the handler but not the
    // sending.
    if (--in_flight == 0) cv.notify_all();
  }
};

PageServer::PageServer() : core_(std::make_shared<Core>()) {
  // The handlers hold the core, not this object: a connection that lingers
  // in the library after Stop finds it still there, marked stopped.
  std::weak_ptr<Core> weak = core_;
  // Weak, because the handler is stored in the core's own server, where a strong pointer would
  // keep the core alive for good.
  auto dispatch = [weak](const Request& req, Response& res) {
    if (auto core = weak.lock()) {
      core->Dispatch(req, res);
    } else {
      PlainError(res, 503, "Service unavailable");
    }
  };
  auto& s = core_->server;
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Patch(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Options(".*", dispatch);
  // Only SO_REUSEADDR (for connections of an earlier run still in
  // TIME_WAIT); the library's default adds SO_REUSEPORT, which would let
  // two programs listen on one fixed port at once.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

PageServer::~PageServer() { Stop(); }

void PageServer::Handle(std::string pattern, Handler handler) { core_->routes[std::move(pattern)] = std::move(handler); }

void PageServer::Guard(std::function<bool(const Request&, Response&)> guard) { core_->guard = std::move(guard); }

void PageServer::SetLimits(const ServerLimits& limits) {
  auto& s = core_->server;
  if (limits.read) s.set_read_timeout(static_cast<time_t>(limits.read->count()), 0);
  if (limits.write) s.set_write_timeout(static_cast<time_t>(limits.write->count()), 0);
  if (limits.idle) s.set_keep_alive_timeout(static_cast<time_t>(limits.idle->count()));
}

Result<int> PageServer::Listen(const std::string& host, int port) {
  // Cleared first, so that a value left by an earlier call is not reported as the reason.
  errno = 0;
  // bind_to_port answers just yes or no, so the wanted port stands for success and -1 for failure,
  // to fit the check below.
  int bound = port == 0 ? core_->server.bind_to_any_port(host) : (core_->server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    int err = errno;
    std::string reason = err == 0 ? "cannot bind" : std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Error(fmt::format("listen tcp {}:{}: bind: {}", host, port, reason));
  }
  core_->port = bound;
  return bound;
}

void PageServer::Start(std::function<void(const std::string&)> on_error) {
  // The thread's own reference keeps the core alive if Stop has to detach it.
  auto core = core_;
  std::promise<void> done;
  core->finished = done.get_future();
  core->thread = std::thread([core, on_error = std::move(on_error), done = std::move(done)]() mutable {
    bool ok = core->server.listen_after_bind();
    bool stopped;
    {
      std::lock_guard lock(core->mu);
      stopped = core->stopped;
    }
    if (!ok && !stopped && on_error) on_error("accept failed");
    done.set_value();
  });
  // A stop before the library marks itself running would be lost.
  for (int i = 0; i < 2000 && !core->server.is_running(); ++i) {
    // Each round waits up to 1 ms, so the loop gives up after about two seconds, or at once if
    // serving has already ended.
    if (core->finished.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
  }
}

// A second call returns at once, so the destructor may follow an explicit Stop. A handler must not
// call this, since it would wait for itself to finish.
void PageServer::Stop() {
  auto& core = *core_;
  {
    std::unique_lock lock(core.mu);
    if (core.stopped) return;
    core.stopped = true;
  }
  core.server.stop();
  {
    std::unique_lock lock(core.mu);
    core.cv.wait(lock, [&] { return core.in_flight == 0; });
  }
  // Without a Start, as after a failed Listen, there is no thread to wait for.
  if (!core.thread.joinable()) return;
  // The library lets an idle kept-alive connection hold its worker until
  // the connection's own time-out; the program does not wait for that.
  if (core.finished.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) {
    core.thread.join();
  } else {
    core.thread.detach();
  }
}

int PageServer::port() const { return core_->port; }

void SetNoCacheHeaders(Response& res) {
  res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  res.set_header("Pragma", "no-cache");
  res.set_header("Expires", "0");
}

void PlainError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

Handler StaticFiles(EmbeddedFiles files) {
  return [files](const Request& req, Response& res) {
    // "/static/app.js" becomes "static/app.js". The path must begin with "/static/", because
    // substr throws on a path shorter than those 8 characters.
    std::string name = "static/" + req.path.substr(std::string_view("/static/").size());
    SetNoCacheHeaders(res);
    const EmbeddedFile* file = FindFile(files, name);
    if (file == nullptr) {
      PlainError(res, 404, "404 page not found");
      return;
    }
    res.status = 200;
    res.set_content(std::string(file->data), std::string(ContentTypeFor(file->path)));
  };
}

}  // namespace zorv::dialogs
