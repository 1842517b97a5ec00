// The module's HTTP client on libcurl: verified TLS, keep-alive connections
// shared by all threads, a per-request proxy choice and a whole-request
// time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "zorvkey/http/http_client.h"
#include "zorvkey/http/tls.h"

namespace zorv::http {

// A proxy for one request. The credentials travel as separate options,
// never inside the URL.
struct Proxy {
  std::string url;  // "http://host:port", "https://…", "socks5://…"
  std::string username;
  std::string password;
};

// Chooses the proxy of one request: a proxy, nullopt for a direct
// connection, or an error that fails the request.
using ProxyFunc = std::function<Result<std::optional<Proxy>>(const Request&)>;

// Answers of the platform and of the token endpoints are a few kilobytes; a
// body beyond this is refused instead of being held in memory (and parsed:
// a JSON document takes some 40 times its size once read). Error bodies of
// 2 MiB still pass, of which the signing-service client keeps 1 MiB.
inline constexpr std::size_t kMaxResponseBody = std::size_t{4} << 20;

struct TransportOptions {
  std::chrono::milliseconds timeout{0};          // whole request; 0 or less: none
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::seconds tcp_keepalive{0};         // probe interval; 0: off
  std::optional<CertPool> roots;                 // nullopt: the system's default roots
  std::shared_ptr<const ClientCertificate> client_certificate;
  // Absent: never a proxy, whatever the environment says.
  ProxyFunc proxy;
  std::size_t max_body = kMaxResponseBody;  // bytes of one response body
};

class CurlClient : public Client {
 public:
  explicit CurlClient(TransportOptions options);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> Do(const Request& request) override;

 private:
  void* Acquire();
  void Release(void* handle);

  TransportOptions options_;
  std::string roots_pem_;  // kept alive for libcurl, which borrows it
  std::mutex mu_;
  // Idle easy handles; each keeps its own live connections between requests.
  std::vector<void*> idle_;
};

// The two transports of the module: one that asks the proxy chooser for
// every request and one that always connects directly.
struct Transports {
  std::shared_ptr<CurlClient> proxy;
  std::shared_ptr<CurlClient> direct;
};

// Builds both from plain settings: trust store, client certificate and
// time-out. Nothing here fails; problems with the TLS material are logged.
Transports SetupTransports(const ClientSettings& settings, ProxyFunc proxy_func);

}  // namespace zorv::http
