// An in-process stand-in for the module's HTTP client: keeps every request
// and answers through a handler.
#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "http/client.h"
#include "log/log.h"

namespace zorv::remote::testing {

// A non-empty body brings the JSON Content-Type with it, even when its text is not JSON;
// Reply(204) has no headers.
inline http::Response Reply(int status, std::string body = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

class FakeHttp : public http::Client {
 public:
  using Handler = std::function<Result<http::Response>(const http::Request&)>;
  explicit FakeHttp(Handler handler = [](const http::Request&) { return Result<http::Response>(Reply(200, "{}")); })
      : handler_(std::move(handler)) {}

  // The request is stored before the handler runs, so it counts even when the handler returns an
  // error. The handler is copied under the lock and called after its release: it may then use
  // Requests() or SetHandler() on this same fake, which would otherwise deadlock on mu_.
  Result<http::Response> Do(const http::Request& request) override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      h = handler_;
    }
    return h(request);
  }

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Returns a copy, so the caller reads a snapshot that later calls do not change.
  std::vector<http::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  Handler handler_;
  std::vector<http::Request> requests_;
};

// Every value of the header, matched without regard to case.
inline std::vector<std::string> HeaderValues(const http::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    // The sizes are compared first because std::equal reads name for as long as k lasts; the casts
    // keep std::tolower defined for bytes above 127.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      out.push_back(v);
    }
  }
  return out;
}

// A request without a body reads as JSON null.
inline json::Json BodyJson(const http::Request& r) { return json::Json::parse(r.body.value_or("null")); }

// The log line as written: messages are quoted in it.
inline std::string Logged(const std::string& message) { return "msg=" + log::Quote(message); }

}  // namespace zorv::remote::testing
