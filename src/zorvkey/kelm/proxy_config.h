// Proxy settings from the local assistant service, and the HTTP transport
// that follows them.
//
// One process-wide decision (direct, the environment's proxy, or a custom
// proxy) is published as an immutable record and replaced whole. It comes
// from the stored settings at start, then from the service, fetched in
// background threads that this module starts and StopBackgroundTasks joins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "http/client.h"
#include "zorvkey/kelm/proxy_types.h"
#include "zorvkey/store/database.h"

namespace zorv::kelm {

// Starts a background refresh of the proxy settings when they are stale;
// returns at once.
void MaybeRefreshProxyAsync();

// Loads the stored settings and starts the start-up fetch when the local
// assistant is installed. Only the first call of a process does this; a
// later one only lets background work run again after StopBackgroundTasks.
void InitKELMProxy(std::shared_ptr<store::Database> db);

// Stops and joins the background tasks; none starts again until the
// database is open again (or InitKELMProxy is called), so nothing runs
// against a closed database and no thread is left in module code.
void StopBackgroundTasks();

// Sends each request by the published decision (through the proxy it
// names, or directly) over the proxy transport and, where allowed, retries
// once over the direct one.
std::shared_ptr<http::Client> NewProxyFallbackTransport(std::shared_ptr<http::Client> proxy,
                                                        std::shared_ptr<http::Client> direct);

// --- What the above are made of, for the transport and for tests -------

// A custom proxy. The credentials are handed to the HTTP client apart from
// the URL and never appear in a log line.
struct ProxyURL {
  std::string scheme;  // "http", "https" or "socks5"
  std::string host;    // "server:port" ("[v6]:port" for an IPv6 address)
  bool has_user = false;
  std::string username;
  std::string password;
};

// One published decision; never changed once published.
struct cachedProxy {
  bool useSystem = false;
  std::optional<ProxyURL> proxyURL;
};

// The decision in force; nullptr until the first one (direct).
std::shared_ptr<const cachedProxy> CurrentProxy();

// Turns settings (or nullptr) into a decision and publishes it.
void updateCachedProxy(const ProxyConfig* config);

// "direct (no proxy)", "system proxy", "http://host:port (authenticated)".
std::string proxyDescription(const cachedProxy* proxy);

// The decision's proxy for one request (the environment's when it is the
// system proxy); nullopt for a direct connection.
Result<std::optional<http::Proxy>> ProxyFor(const cachedProxy* proxy, const http::Request& request);

struct Staleness {
  bool stale = false;
  std::chrono::nanoseconds age{0};
  std::string lastUpdated;  // RFC 3339, or "never"
  bool known = false;
};
Staleness checkProxyConfigStaleness();

// One fetch from the service; ErrKELMNotRunning when it does not answer.
Status fetchProxyConfig();
// One fetch with its outcome logged.
void RefreshProxyConfig();
void loadCacheFromDB();
void startBackgroundProxyFetch();

// Waits in background tasks go through this instead of sleeping (tests);
// an empty function restores the interruptible wait. Tasks still end
// when a stop was asked meanwhile.
void SetSleepForTesting(std::function<void(std::chrono::nanoseconds)> sleep);
// Returns once no background task is running.
void WaitForBackgroundTasksForTesting();

}  // namespace zorv::kelm
