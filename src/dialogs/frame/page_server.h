// The loopback page server of a dialog program, over cpp-httplib.
//
// Routing: a pattern that ends in "/" takes every path beginning with it
// (the longest such pattern wins), any other pattern takes exactly its own
// path, and "/" takes every path no other route takes. Every method reaches
// the route; routes check methods themselves.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "dialogs/frame/embedded.h"

namespace zorv::dialogs {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

struct ServerLimits {
  // Unset: the library's defaults.
  std::optional<std::chrono::seconds> read;   // each read of a request
  std::optional<std::chrono::seconds> write;  // each write of an answer
  std::optional<std::chrono::seconds> idle;   // a kept-alive connection between requests
};

class PageServer {
 public:
  PageServer();
  ~PageServer();  // stops
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void Handle(std::string pattern, Handler handler);
  // Runs before routing for every request; answering (returning true) ends
  // the request there.
  void Guard(std::function<bool(const Request&, Response&)> guard);
  void SetLimits(const ServerLimits& limits);

  // Binds host:port (0: a port the system chooses) without address-sharing
  // options other than SO_REUSEADDR, so that a second listener on the same
  // port is refused. Answers the bound port, or the bind failure as
  // "listen tcp HOST:PORT: bind: REASON".
  Result<int> Listen(const std::string& host, int port);
  // Serves on a background thread. on_error gets the server's final error
  // unless it ended because Stop was called.
  void Start(std::function<void(const std::string&)> on_error = {});
  // Closes the listener and waits for the handlers that are running; a
  // request that arrives later is answered 503 without reaching a route.
  void Stop();

  int port() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The three headers that keep a page and its files out of every cache.
void SetNoCacheHeaders(Response& res);
// A plain-text error answer: the text and a line feed.
void PlainError(Response& res, int status, std::string_view text);
// The route /static/: answers files under "static/" from the embedded set,
// with the no-cache headers; 404 for a name that is not there.
Handler StaticFiles(EmbeddedFiles files);

}  // namespace zorv::dialogs
