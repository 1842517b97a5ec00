// The module's HTTP client: every request to the signing platform and to
// the OAuth token endpoints goes through one instance.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace zorv::http {

inline constexpr ErrorKind kTransportError{"transport"};  // nothing usable came back
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
// Attached (as a hidden cause) to a transport error when the proxy could not
// be reached or refused the tunnel: nothing of the request reached the
// server, so sending it another way cannot repeat it.
inline constexpr ErrorKind kProxyUnreachable{"proxy unreachable"};

// Header names in canonical form ("Content-Type"); a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Cancellation and deadline of one request, shared with its caller.
struct RequestContext {
  std::shared_ptr<std::atomic<bool>> canceled = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool Done() const;
  // The context's own error once it is done.
  std::optional<Error> Err() const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // absent: no body at all
  RequestContext context;
};

struct Response {
  int status = 0;
  std::string reason;  // "Bad Request"
  Headers headers;
  std::string body;
  // First value of a header, matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

class Client {
 public:
  virtual ~Client() = default;
  // Any status is a response; only transport failures are errors.
  virtual Result<Response> Do(const Request& request) = 0;
};

// "200 OK", "400 Bad Request": the status with its reason phrase.
std::string StatusText(int status);

}  // namespace zorv::http
