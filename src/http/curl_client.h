// An HTTP client on libcurl: verified TLS, keep-alive connections shared by
// all threads, the proxy each request names and time limits per client and
// per request. Redirects are not followed unless asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/client.h"
#include "http/tls.h"

namespace zorv::http {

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
  std::size_t max_body = kMaxResponseBody;  // bytes of one response body; 0: no limit
  // Cookies a server sets are kept in memory and sent back, for the life of
  // the client.
  bool cookies = false;
  // Idle connections kept open between requests, and for how long; 0:
  // libcurl's defaults.
  long max_idle_connections = 0;
  std::chrono::seconds idle_connection_timeout{0};
  // Off by default: libcurl would send custom headers (an API key among
  // them) to whatever host a redirect names. Off, a redirect reaches the
  // caller as the response it is.
  bool follow_redirects = false;
};

class CurlClient : public Client {
 public:
  explicit CurlClient(TransportOptions options);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> Do(const Request& request) override;

 private:
  struct Shared;
  struct Handle;
  Handle* Acquire();
  void Release(Handle* handle);

  TransportOptions options_;
  std::string roots_pem_;  // kept alive for libcurl, which borrows it
  std::unique_ptr<Shared> shared_;
  std::mutex mu_;
  // Idle transfer handles; each keeps its own live connections between
  // requests.
  std::vector<Handle*> idle_;
};

// Whether the client can send to this URL (its host may be an IPv6 address
// without brackets); the error is libcurl's description of the fault.
Status CheckURL(const std::string& url);

// Transport options from plain settings: the trust store, the client
// certificate and the time-out. Nothing here fails; problems with the TLS
// material are logged.
TransportOptions TransportFromSettings(const ClientSettings& settings);

// Two clients on the same TLS material: one for requests sent through a
// proxy, which gives up connecting sooner, and one that connects directly.
struct Transports {
  std::shared_ptr<CurlClient> proxy;
  std::shared_ptr<CurlClient> direct;
};
Transports SetupTransports(const ClientSettings& settings);

}  // namespace zorv::http
