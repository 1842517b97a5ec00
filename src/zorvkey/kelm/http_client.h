// The local-assistant client's HTTP client, over the shared one: loopback
// only, so it never uses a proxy, whatever the environment says.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "http/curl_client.h"
#include "zorvkey/kelm/config.h"

namespace zorv::kelm {

struct Response {
  int StatusCode = 0;  // 0: no response; 500: the body could not be read
  std::string Body;
  std::map<std::string, std::string> Headers;  // canonical names, first values
  std::string Error;                           // transport or read error
  std::string URL;
  SystemTime Created;
};

// The product token sent as User-Agent.
inline constexpr std::string_view kUserAgent = "kelm-sdk-cpp/1.0.0";
static_assert(kUserAgent.ends_with(kClientVersion));

class HTTPClient {
 public:
  HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Transport failures come back as a Response (status 0, or 500 for an
  // unreadable body); only a request that cannot be made is an error.
  Result<Response> Get(const std::string& url, std::chrono::milliseconds timeout);
  Result<Response> Post(const std::string& url, const std::string& body, const std::string& session_id,
                        std::chrono::milliseconds timeout);

 private:
  Result<Response> Do(bool post, const std::string& url, const std::string* body, const std::string& session_id,
                      std::chrono::milliseconds timeout);

  // Keeps the live connections and the cookies of this client.
  http::CurlClient curl_;
};

std::unique_ptr<HTTPClient> NewHTTPClient();

// Ends every request under way and every later one, until AllowRequests:
// the module's finalisation does not wait out the service's time limits.
void CancelRequests();
void AllowRequests();

}  // namespace zorv::kelm
