// HTTP requests and their answers, and the interface of a client that sends
// them. The libcurl implementation is in curl_client.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// Attached (as a hidden cause) to a transport error when a response had
// begun, its status line read, before the transfer failed; Code() is that
// status and Text() libcurl's description.
inline constexpr ErrorKind kResponseCut{"response cut off"};

// Header names in canonical form ("Content-Type"); a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A cancellation shared by requests and their callers. Cancelling wakes
// the transfers waiting on it at once, rather than at their next periodic
// check.
class CancelFlag {
 public:
  bool load() const noexcept { return canceled_.load(); }
  // Storing true cancels and wakes every waiting transfer; false only
  // clears the flag.
  void store(bool canceled);

  // Runs `wake` (on the cancelling thread) when the flag is set, until the
  // watch ends; a transfer registers one for the length of its wait and
  // checks the flag after registering.
  class Watch {
   public:
    Watch(CancelFlag& flag, std::function<void()> wake);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    CancelFlag& flag_;
    std::uint64_t id_;
  };

 private:
  std::atomic<bool> canceled_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers_;
};

// Cancellation and deadline of one request, shared with its caller.
struct RequestContext {
  std::shared_ptr<CancelFlag> canceled = std::make_shared<CancelFlag>();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool Done() const;
  // The context's own error once it is done.
  std::optional<Error> Err() const;
};

// A proxy for one request. The credentials travel as separate options,
// never inside the URL.
struct Proxy {
  std::string url;  // "http://host:port", "https://…", "socks5://…"
  std::string username;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // absent: no body at all
  // Whether the request may reach the server twice. libcurl silently sends
  // a body again when a reused connection dies before the reply, and the
  // server may have acted on the first copy (a one-time password sent, a
  // signature spent). Unless this is set, such a request fails instead.
  bool idempotent = false;
  RequestContext context;
  // This request's own time limit; a request that runs out of it fails as
  // a transport error. 0: only the client's and the context's limits.
  std::chrono::milliseconds timeout{0};
  // Where the request goes: through this proxy, or (absent) directly,
  // whatever the process environment names.
  std::optional<Proxy> proxy;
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

// A transport error of a request: "<Method> \"<url>\": <detail>", with the
// URL as its payload.
Error TransportError(const Request& request, std::string_view detail, std::int64_t code = 0);

// "Content-Type" from "content-type", the form header names are kept in; a
// name with characters that no header name has is left as it came.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace zorv::http
