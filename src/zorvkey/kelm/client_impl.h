// The implementation of Client, shared by the session and command sources.
#pragma once

#include <memory>
#include <string>

#include "assistant/session.h"
#include "zorvkey/kelm/client.h"
#include "zorvkey/kelm/config.h"
#include "zorvkey/kelm/http_client.h"

namespace zorv::kelm {

inline constexpr std::string_view kHelloPath = "/api/v1/hello";
inline constexpr std::string_view kHandshakePath = "/api/v1/handshake";
inline constexpr std::string_view kRequestPath = "/api/v1/request";

struct Request {
  std::string Method;
  std::string Path;
  std::string Body;
};

class clientImpl final : public Client {
 public:
  // Both pointers move in and belong to this object alone, so the session and the HTTP client live
  // as long as this object does.
  clientImpl(Config cfg, std::unique_ptr<assistant::Session> s, std::unique_ptr<HTTPClient> http)
      : config(std::move(cfg)), session(std::move(s)), httpClient(std::move(http)) {}

  Status Close() override { return Ok(); }
  Result<ProxyConfig> GetProxyConfig(Timeout timeout) override;
  // The null test comes first, so a client built without a session answers false instead of
  // dereferencing a null pointer. GetProxyConfig relies on this and returns an error while it is
  // false.
  bool IsInitialized() const override { return session && session->Initialized(); }
  Result<std::string> Send(std::string_view payload, Timeout timeout) override;

  Status handshake(Timeout timeout);
  Result<Response> execute(const Request* request, Timeout timeout);
  Result<std::string> decodeAPIResponse(std::string_view body);

 private:
  Config config;
  std::unique_ptr<assistant::Session> session;
  std::unique_ptr<HTTPClient> httpClient;
};

}  // namespace zorv::kelm
