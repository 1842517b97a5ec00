// The agent's local signing server: HTTP/1.1 on 127.0.0.1:19847, one
// request per connection, GET /ready, GET /version and POST /sign signed
// through the PKCS#11 bridge, with a token bucket per credential and a
// fixed number of admission slots.
//
// All network work runs on one serial queue; admitted signatures run one
// at a time on a second. Only the agent's own user may call: a peer socket
// of another user id, a Host other than 127.0.0.1:<port> and any Origin
// header are refused with 403, so neither other local users nor web pages
// in the user's browser get signatures.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ferrule/logger.h"
#include "ferrule/pkcs11_bridge.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/network/connection.h"
#include "platform/network/listener.h"
#include "platform/syslog/system_log.h"
#include "zorvagent/server/admission.h"
#include "zorvagent/server/server_settings.h"
#include "zorvagent/server/token_bucket.h"

namespace zorv::zorvagent {

// The agent's own signing failure.
class SigningError : public std::exception {
 public:
  enum class Kind { libraryNotConfigured };
  static SigningError libraryNotConfigured() { return SigningError(Kind::libraryNotConfigured); }
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return "PKCS#11 dylib path not configured"; }
  std::string description() const { return what(); }

 private:
  explicit SigningError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

class SigningHTTPServer {
 public:
  static constexpr std::uint16_t port = 19847;
  static constexpr std::string_view protocolVersion = "1.0.0";

  enum class State { stopped, starting, running };

  struct Options {
    ServerSettings settings;
    ferrule::PKCS11Bridge* bridge = nullptr;        // the shared bridge when null
    std::shared_ptr<ferrule::Logger> logger;         // the shared logger when null
    platform::dispatch::Scheduler* scheduler = nullptr;  // the system's when null; must outlive the server
    std::optional<uid_t> allowedUid;                 // the process's effective user id when absent
  };

  // The process's server: settings from the environment, the shared bridge
  // and logger. Made on first use, never destroyed.
  static SigningHTTPServer& shared();

  explicit SigningHTTPServer(Options options);
  // Cancels the listener and every open connection; queued signatures that
  // have not begun are dropped.
  ~SigningHTTPServer();
  SigningHTTPServer(const SigningHTTPServer&) = delete;
  SigningHTTPServer& operator=(const SigningHTTPServer&) = delete;

  // Starts listening unless the server is running or starting; returns
  // before the listener is ready. Not from the server's queue.
  void start();
  // Queues the stop and returns. A stopped server is never restarted by
  // its health check.
  void stop();
  bool isRunning();
  std::uint16_t activePort();
  State state();

  // The module to load when a signature finds the bridge without one.
  void setDylibPath(std::optional<std::string> path);
  std::optional<std::string> dylibPath() const;

  RateLimiter& rateLimiter() { return rateLimiter_; }
  const ServerSettings& settings() const { return settings_; }

 private:
  struct ConnectionState;
  struct Request;
  using ConnectionPtr = std::shared_ptr<platform::network::Connection>;
  using Listener = platform::network::Listener;

  // Transport (all on serverQueue).
  bool tryStartOnPort(std::uint16_t port);
  void handleStateChange(const Listener* from, Listener::State state,
                         const std::optional<platform::network::NWError>& error);
  void startHealthCheck();
  void scheduleHealthCheck(std::uint64_t generation);
  void stopHealthCheck();
  void performHealthCheck();
  void handleHealthCheckFailure();
  void scheduleRestart();
  void handleNewConnection(ConnectionPtr connection);
  void receiveFullRequest(std::shared_ptr<ConnectionState> state);
  void refuseOversized(const std::shared_ptr<ConnectionState>& state, std::string_view error);
  void drainThenClose(const ConnectionPtr& connection,
                      const std::shared_ptr<platform::dispatch::ScheduledBlock>& guard);
  void processRequestData(const std::shared_ptr<ConnectionState>& state);
  void handleHTTPRequest(const std::string& request, const std::shared_ptr<Request>& pending);
  bool callerAllowed(const ConnectionPtr& connection);
  void closeConnection(const ConnectionPtr& connection);

  // Replies: the first reply of a request wins, later ones are dropped.
  bool answer(const std::shared_ptr<Request>& request, int statusCode, const nlohmann::json& body);
  void sendTimeoutResponse(const std::shared_ptr<Request>& request);
  void sendJSONResponse(const ConnectionPtr& connection, int statusCode, const nlohmann::json& body,
                        bool finalMessage = false, std::function<void()> afterSend = {});

  // Routes.
  void handleReadyRequest(const std::shared_ptr<Request>& request);
  void handleSignRequest(const std::string& request, const std::shared_ptr<Request>& pending);
  void performSigning(const std::shared_ptr<Request>& request, const ferrule::Bytes& digest,
                      const std::string& credentialID, ferrule::HashAlgorithm algorithm);
  void ensureLibraryReady();
  bool peerGone(const ConnectionPtr& connection);

  // Both logs.
  void logDebug(const std::string& message, bool system = false);
  void logInfo(const std::string& message, bool system = false);
  void logWarning(const std::string& message, bool system = false);
  void logError(const std::string& message, bool system = false);

  const ServerSettings settings_;
  ferrule::PKCS11Bridge& bridge_;
  std::shared_ptr<ferrule::Logger> fileLogger_;
  platform::syslog::SystemLog logger_;
  static constexpr ferrule::Logger::Module logModule = ferrule::Logger::Module::zorvagent;
  platform::dispatch::Scheduler& scheduler_;
  const uid_t allowedUid_;
  RateLimiter rateLimiter_;
  AdmissionSlots semaphore_;

  mutable std::mutex dylibMutex_;
  std::optional<std::string> dylibPath_;

  // serverQueue only.
  std::shared_ptr<Listener> listener_;
  bool _isRunning = false;
  std::uint16_t _activePort = 0;
  bool _stopRequested = false;
  std::int64_t consecutiveHealthCheckFailures = 0;
  std::uint64_t healthGeneration_ = 0;
  platform::dispatch::ScheduledBlock healthCheckTimer_;
  bool healthCheckActive_ = false;
  bool restartPending_ = false;
  int restartAttempts_ = 0;
  platform::dispatch::ScheduledBlock restartBlock_;
  std::set<ConnectionPtr> connections_;
  std::atomic<bool> shuttingDown_{false};

  // Declared last, so destroyed first: their remaining blocks still find
  // everything above.
  platform::dispatch::SerialQueue serverQueue_;
  // Reads the bridge's state for /ready: the bridge answers only between
  // two module calls, and a signature may hold it for minutes of dialog.
  platform::dispatch::SerialQueue readyQueue_;
  platform::dispatch::SerialQueue signingQueue_;
};

}  // namespace zorv::zorvagent
