#include "zorvkey/kelm/http_client.h"

#include <fmt/format.h>

#include <mutex>

namespace zorv::kelm {
namespace {

// Every request of this client watches the flag current when it starts.
// Both are never destroyed: a host may call C_Finalize from its own exit
// handlers (OpenSSL's clean-up ends its providers' modules), after this
// file's static objects would be gone.
std::mutex& cancelMu = *new std::mutex;
std::shared_ptr<http::CancelFlag>& cancelFlag =
    *new std::shared_ptr<http::CancelFlag>(std::make_shared<http::CancelFlag>());

std::shared_ptr<http::CancelFlag> CurrentCancelFlag() {
  std::lock_guard lock(cancelMu);
  return cancelFlag;
}

http::TransportOptions Options() {
  http::TransportOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_connections = 10;
  o.idle_connection_timeout = std::chrono::seconds(30);
  o.cookies = true;
  // The service's answers are taken whole, as they come.
  o.max_body = 0;
  return o;
}

}  // namespace

void CancelRequests() {
  std::lock_guard lock(cancelMu);
  cancelFlag->store(true);
}

void AllowRequests() {
  std::lock_guard lock(cancelMu);
  if (cancelFlag->load()) cancelFlag = std::make_shared<http::CancelFlag>();
}

HTTPClient::HTTPClient() : curl_(Options()) {}

Result<Response> HTTPClient::Get(const std::string& url, std::chrono::milliseconds timeout) {
  return Do(false, url, nullptr, {}, timeout);
}

Result<Response> HTTPClient::Post(const std::string& url, const std::string& body, const std::string& session_id,
                                  std::chrono::milliseconds timeout) {
  return Do(true, url, &body, session_id, timeout);
}

Result<Response> HTTPClient::Do(bool post, const std::string& url, const std::string* body,
                                const std::string& session_id, std::chrono::milliseconds timeout) {
  const char* method = post ? "Post" : "Get";
  const char* create_error = post ? "create POST request" : "create GET request";
  if (Status s = http::CheckURL(url); !s.ok()) return Error::Wrap(create_error, s.error());

  Response r;
  r.URL = url;
  if (timeout <= std::chrono::milliseconds::zero()) {
    // The time limit has passed before the request could start.
    r.Error = fmt::format("{} \"{}\": context deadline exceeded", method, url);
    r.Created = Now();
    return r;
  }

  http::Request request;
  request.method = post ? "POST" : "GET";
  request.url = url;
  request.timeout = timeout;
  request.context.canceled = CurrentCancelFlag();
  request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/json"}};
  if (post) {
    request.headers.emplace_back("Origin", "localhost");
    request.headers.emplace_back("Content-Type", "application/json");
    if (!session_id.empty()) request.headers.emplace_back("Authorization", session_id);
    request.body = *body;
  }

  auto reply = curl_.Do(request);
  r.Created = Now();
  if (!reply.ok()) {
    const Error& err = reply.error();
    if (const Error* cut = err.Find(http::kResponseCut)) {
      r.StatusCode = 500;
      r.Error = "read body: " + cut->Text();
    } else {
      r.Error = err.Message();
    }
    return r;
  }
  r.StatusCode = reply->status;
  r.Body = std::move(reply->body);
  for (auto& [name, value] : reply->headers) r.Headers.emplace(name, std::move(value));
  return r;
}

std::unique_ptr<HTTPClient> NewHTTPClient() { return std::make_unique<HTTPClient>(); }

}  // namespace zorv::kelm
