// The client of the local assistant service: finds it, checks that it is
// installed and running, and sends it encrypted commands over a session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "zorvkey/kelm/proxy_types.h"
#include "zorvkey/types/product.h"

namespace zorv::kelm {

using Timeout = std::chrono::milliseconds;

// ErrKELMNotRunning() is of this kind; test errors against it with
// IsKind/Has.
inline constexpr ErrorKind kKELMNotRunning{"kelm not running"};
Error ErrKELMNotRunning();

// The URL scheme the service registers.
inline constexpr std::string_view kURLScheme = types::product::kAssistantURLScheme;

class Client {
 public:
  virtual ~Client() = default;
  // Nothing to release; callers still call it when done.
  virtual Status Close() = 0;
  // The proxy-settings command.
  virtual Result<ProxyConfig> GetProxyConfig(Timeout timeout) = 0;
  virtual bool IsInitialized() const = 0;
  // Sends one command (a JSON object as text) and returns the decrypted
  // result text.
  virtual Result<std::string> Send(std::string_view payload, Timeout timeout) = 0;
};

// A client whose handshake is done; `timeout` bounds each request of it.
Result<std::unique_ptr<Client>> NewClient(Timeout timeout);

// Whether the service answers its health check with 200 within `timeout`.
// A service that cannot be reached is not running; only a request that
// cannot be made is an error.
Result<bool> IsRunning(Timeout timeout);

// Whether the service's URL scheme is registered with the system.
Result<bool> IsInstalled(Timeout timeout);

}  // namespace zorv::kelm
