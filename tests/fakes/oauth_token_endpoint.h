// A loopback OAuth 2.0 token endpoint (RFC 6749 section 6, refresh-token
// grant) for tests: counts the requests, keeps what they carried, and
// answers with a configurable status and body after an optional delay.
//
// Without a configured answer it grants a new access token and a new
// refresh token per request ("access-N", "refresh-N") for 3600 s.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv::fakes {

class OAuthTokenEndpoint {
 public:
  struct Received {
    std::string content_type;
    std::string accept;
    std::string body;                           // as sent
    std::map<std::string, std::string> params;  // the decoded form
    std::vector<std::pair<std::string, std::string>> headers;
  };

  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  OAuthTokenEndpoint() {
    server_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~OAuthTokenEndpoint() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  OAuthTokenEndpoint(const OAuthTokenEndpoint&) = delete;
  OAuthTokenEndpoint& operator=(const OAuthTokenEndpoint&) = delete;

  std::string TokenURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }
  int port() const { return port_; }

  // Every later request gets this answer; nullopt restores the default grant.
  void SetAnswer(std::optional<Answer> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Holds each answer back this long (the request counts at once).
  void SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }

  int Requests() {
    std::lock_guard lock(mu_);
    return static_cast<int>(received_.size());
  }
  std::vector<Received> ReceivedRequests() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    Received r;
    r.content_type = req.get_header_value("Content-Type");
    r.accept = req.get_header_value("Accept");
    r.body = req.body;
    for (const auto& [k, v] : req.params) r.params[k] = v;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    received_.push_back(std::move(r));
    int n = static_cast<int>(received_.size());
    std::optional<Answer> answer = answer_;
    auto delay = delay_;
    if (delay.count() > 0) cv_.wait_for(lock, delay, [this] { return stopping_; });
    lock.unlock();

    if (!answer) {
      answer = Answer{};
      answer->body = "{\"access_token\":\"access-" + std::to_string(n) + "\",\"token_type\":\"Bearer\"," +
                     "\"refresh_token\":\"refresh-" + std::to_string(n) + "\",\"expires_in\":3600}";
    }
    res.status = answer->status;
    res.set_content(answer->body, answer->content_type.c_str());
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<Answer> answer_;
  std::chrono::milliseconds delay_{0};
  std::vector<Received> received_;
};

}  // namespace zorv::fakes
