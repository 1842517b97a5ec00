// Transport: listener, connections, request assembly, routing, framing,
// time limits and the health check.
#include "zorvagent/server/signing_http_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ferrule/constants.h"
#include "ferrule/utf8.h"
#include "platform/sockowner/socket_owner.h"
#include "zorvagent/server/http_request.h"
#include "zorvagent/server/request.h"

namespace zorv::zorvagent {

namespace network = platform::network;
namespace sockowner = platform::sockowner;
using Seconds = ServerSettings::Seconds;

namespace {

constexpr std::size_t kReceiveMaximum = 65536;

platform::dispatch::Duration toDuration(Seconds s) {
  return std::chrono::duration_cast<platform::dispatch::Duration>(s);
}

// A status code without a case here goes out with the reason "Unknown", so a new code used in a
// reply needs its own case.
std::string statusMessage(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

// nlohmann::json makes an object of a brace list whose items are all pairs led by a string, so
// this yields {"error": "...", "success": false}.
nlohmann::json failure(std::string_view error) { return {{"error", error}, {"success", false}}; }

}  // namespace

// What one connection needs until its request is complete. The idle timer, the state handler and
// the pending receive share it, so the bytes gathered so far live as long as one of those
// callbacks may still run.
struct SigningHTTPServer::ConnectionState {
  ConnectionPtr connection;
  platform::dispatch::ScheduledBlock idleTimeout;
  RequestAssembler assembler;
  ConnectionState(ConnectionPtr c, const ServerSettings& s)
      : connection(std::move(c)), assembler(s.maxHeadBytes, s.maxBodyBytes) {}
};

SigningHTTPServer& SigningHTTPServer::shared() {
  // The initialiser of a function-local static runs once even when several threads make the first
  // call together.
  static SigningHTTPServer* server = [] {
    Options options;
    options.settings = ServerSettings::fromEnvironment();
    return new SigningHTTPServer(std::move(options));
  }();
  return *server;
}

// Members are initialised in the order the header declares them, not in the order of this list.
// rateLimiter_ reads settings_ and scheduler_, and the queues take scheduler_, so those two must
// stay declared above them.
SigningHTTPServer::SigningHTTPServer(Options options)
    : settings_(options.settings),
      bridge_(options.bridge != nullptr ? *options.bridge : ferrule::PKCS11Bridge::shared()),
      fileLogger_(options.logger ? options.logger : ferrule::Logger::shared()),
      logger_(std::string(ferrule::Constants::zorvagentBundleID), "http-server"),
      scheduler_(options.scheduler != nullptr ? *options.scheduler : platform::dispatch::systemScheduler()),
      allowedUid_(options.allowedUid.value_or(::geteuid())),
      rateLimiter_(settings_.rateLimitCapacity, settings_.rateLimitRefillRate, settings_.staleBucketAge,
                   scheduler_.clock()),
      semaphore_(settings_.maxConcurrentSigning),
      serverQueue_("com.velkor.zorv.httpserver", scheduler_),
      readyQueue_("com.velkor.zorv.httpserver.ready", scheduler_),
      signingQueue_("com.velkor.zorv.signing.serial", scheduler_) {}

SigningHTTPServer::~SigningHTTPServer() {
  // Set before the sync, so that blocks already waiting ahead of it on the server queue see the
  // flag and return early instead of starting new work.
  shuttingDown_ = true;
  serverQueue_.sync([this] {
    _stopRequested = true;
    healthCheckTimer_.cancel();
    restartBlock_.cancel();
    if (listener_) listener_->cancel();
    listener_.reset();
    // Cancels directly rather than through closeConnection(), which would erase from the set while
    // this loop walks it.
    for (const auto& c : connections_) c->cancel();
    connections_.clear();
  });
}

// --- logging -------------------------------------------------------------

void SigningHTTPServer::logDebug(const std::string& m, bool system) {
  // The file log takes each message; the system log gets only those the caller marks with system.
  fileLogger_->debug(m, logModule);
  if (system) logger_.debug(m);
}
void SigningHTTPServer::logInfo(const std::string& m, bool system) {
  fileLogger_->info(m, logModule);
  if (system) logger_.info(m);
}
void SigningHTTPServer::logWarning(const std::string& m, bool system) {
  fileLogger_->warning(m, logModule);
  if (system) logger_.notice(m);
}
void SigningHTTPServer::logError(const std::string& m, bool system) {
  fileLogger_->error(m, logModule);
  if (system) logger_.error(m);
}

// --- lifecycle -----------------------------------------------------------

void SigningHTTPServer::start() {
  // Runs synchronously, so the attempt to open the port is over when this returns, though the
  // listener may not be ready yet. A restart that is waiting is dropped and the back-off begins
  // again from its first step. If the port cannot be opened here, the failure is logged and no
  // retry is booked.
  serverQueue_.sync([this] {
    _stopRequested = false;
    if (_isRunning || listener_) {
      logInfo("HTTP server already running on port " + std::to_string(_activePort));
      return;
    }
    restartBlock_.cancel();
    restartPending_ = false;
    restartAttempts_ = 0;
    logInfo("Starting HTTP signing server on fixed port " + std::to_string(settings_.port), true);
    if (!tryStartOnPort(settings_.port)) {
      logError("Failed to start HTTP server: fixed port " + std::to_string(settings_.port) + " is occupied", true);
    }
  });
}

void SigningHTTPServer::stop() {
  serverQueue_.async([this] {
    // A restart that is waiting counts as up, so a stop during back-off takes the full path too.
    // _stopRequested is set in either case, since it is what keeps scheduleRestart() from booking
    // another attempt. Connections already accepted are not cancelled here.
    bool wasUp = _isRunning || listener_ || restartPending_;
    _stopRequested = true;
    restartBlock_.cancel();
    restartPending_ = false;
    if (!wasUp) return;
    logInfo("Stopping HTTP signing server on port " + std::to_string(_activePort), true);
    _isRunning = false;
    healthCheckTimer_.cancel();
    healthCheckActive_ = false;
    // A health check block that slips past the cancel carries the old generation and returns
    // without acting.
    ++healthGeneration_;
    consecutiveHealthCheckFailures = 0;
    if (listener_) listener_->cancel();
    // With listener_ empty, a late "cancelled" report from this listener no longer matches in
    // handleStateChange() and is ignored.
    listener_.reset();
    logInfo("✓ HTTP server stopped");
  });
}

bool SigningHTTPServer::isRunning() {
  // Waits its turn on the server queue, so a stop() queued earlier by the same thread has already
  // taken effect. Calling this from a block on that queue would make the queue wait for itself;
  // the same holds for activePort() and state().
  return serverQueue_.sync([this] { return _isRunning; });
}

std::uint16_t SigningHTTPServer::activePort() {
  return serverQueue_.sync([this] { return _activePort; });
}

// "starting" means that a listener exists but has not reported ready. While a restart waits out
// its back-off there is no listener, so the state reads "stopped".
SigningHTTPServer::State SigningHTTPServer::state() {
  return serverQueue_.sync([this] {
    if (_isRunning) return State::running;
    return listener_ ? State::starting : State::stopped;
  });
}

void SigningHTTPServer::setDylibPath(std::optional<std::string> path) {
  // The path has its own mutex instead of the server queue, so setting or reading it does not wait
  // behind network work.
  std::lock_guard l(dylibMutex_);
  dylibPath_ = std::move(path);
}

std::optional<std::string> SigningHTTPServer::dylibPath() const {
  std::lock_guard l(dylibMutex_);
  return dylibPath_;
}

// Returns true once a listener has been made and started, not once it is ready; readiness or
// failure arrives later through handleStateChange(). On false, listener_ is left as it was.
bool SigningHTTPServer::tryStartOnPort(std::uint16_t p) {
  network::Parameters parameters;
  parameters.acceptLocalOnly = true;
  parameters.allowLocalEndpointReuse = true;
  auto made = Listener::make(parameters, p);
  if (!made.ok()) {
    logDebug("Port " + std::to_string(p) + " unavailable: " + made.error().Message());
    return false;
  }
  listener_ = *made;
  // Serves only to compare identities and is not dereferenced. Capturing the shared_ptr instead
  // would let the listener keep itself alive through its own handler.
  const Listener* self = listener_.get();
  listener_->setStateUpdateHandler([this, self](Listener::State s, const std::optional<network::NWError>& e) {
    handleStateChange(self, s, e);
  });
  listener_->setNewConnectionHandler([this](ConnectionPtr c) { handleNewConnection(std::move(c)); });
  // Both handlers are set before the start, so no early state change or connection is missed.
  listener_->start(serverQueue_);
  logInfo("HTTP signing server starting on port " + std::to_string(p) + "...");
  logger_.info("HTTP server starting on port " + std::to_string(p));
  return true;
}

void SigningHTTPServer::handleStateChange(const Listener* from, Listener::State s,
                                          const std::optional<network::NWError>& error) {
  // A listener already dropped (stopped, failed, replaced) has no say.
  if (shuttingDown_ || from != listener_.get()) return;
  switch (s) {
    case Listener::State::ready:
      _isRunning = true;
      consecutiveHealthCheckFailures = 0;
      restartAttempts_ = 0;
      // The Host check in handleHTTPRequest() compares against _activePort, so it takes the port
      // the listener reports, not the configured one.
      if (auto p = listener_->port()) _activePort = *p;
      logInfo("✓ HTTP signing server ready on port " + std::to_string(_activePort), true);
      startHealthCheck();
      break;
    case Listener::State::failed:
      _isRunning = false;
      listener_->cancel();
      // Dropping the pointer before the restart is booked matters twice: later reports from this
      // listener are ignored, and the restart block, which gives up when listener_ is set, can go
      // ahead.
      listener_.reset();
      logError("HTTP server failed: " + (error ? error->description : std::string("unknown error")), true);
      // Not asked for: come back on our own, with back-off.
      scheduleRestart();
      break;
    case Listener::State::cancelled:
      _isRunning = false;
      listener_.reset();
      logInfo("HTTP server cancelled");
      scheduleRestart();
      break;
    case Listener::State::setup:
    case Listener::State::waiting:
      break;
  }
}

// Books at most one restart at a time; restartPending_ makes further calls return at once. With
// the default limit of 60 s the waits are 1, 2, 4, 8, 16 and 32 s, then 60, because the seventh
// step would be 64. A listener that becomes ready, or a call to start(), sets the count back to
// zero.
void SigningHTTPServer::scheduleRestart() {
  if (_stopRequested || shuttingDown_ || restartPending_) return;
  double delay = std::min(std::pow(2.0, restartAttempts_), settings_.restartBackoffLimit.count());
  // The count stops at 30, which bounds the exponent; 2^30 seconds is far beyond the default limit
  // anyway.
  if (restartAttempts_ < 30) ++restartAttempts_;
  restartPending_ = true;
  logInfo("HTTP server restart in " + secondsText(Seconds(delay)) + "s");
  restartBlock_ = serverQueue_.asyncAfter(toDuration(Seconds(delay)), [this] {
    // Cleared first, because otherwise the scheduleRestart() call below would find a restart still
    // pending and return, ending the retries after one failure.
    restartPending_ = false;
    if (_stopRequested || shuttingDown_ || listener_) return;
    logInfo("Starting HTTP signing server on fixed port " + std::to_string(settings_.port), true);
    if (!tryStartOnPort(settings_.port)) {
      logError("Health check: restart failed, server is down", true);
      scheduleRestart();
    }
  });
}

// --- health check --------------------------------------------------------

void SigningHTTPServer::startHealthCheck() {
  healthCheckTimer_.cancel();
  consecutiveHealthCheckFailures = 0;
  healthCheckActive_ = true;
  scheduleHealthCheck(++healthGeneration_);
  logDebug("Health check started (interval: " + secondsText(settings_.healthCheckInterval) + "s)");
}

void SigningHTTPServer::scheduleHealthCheck(std::uint64_t generation) {
  healthCheckTimer_ = serverQueue_.asyncAfter(toDuration(settings_.healthCheckInterval), [this, generation] {
    if (shuttingDown_ || generation != healthGeneration_) return;
    performHealthCheck();
    // The next check is booked only after this one has finished, so checks do not pile up, and
    // only if the generation still stands.
    if (generation == healthGeneration_) scheduleHealthCheck(generation);
  });
}

void SigningHTTPServer::stopHealthCheck() {
  healthCheckTimer_.cancel();
  healthCheckActive_ = false;
  ++healthGeneration_;
  consecutiveHealthCheckFailures = 0;
}

// Judges by the server's own state and sends no request to itself. It also does the periodic
// upkeep of the rate limiter, which therefore happens only while a listener is present.
void SigningHTTPServer::performHealthCheck() {
  if (!listener_) {
    logWarning("Health check: listener is nil, attempting restart");
    ++consecutiveHealthCheckFailures;
    handleHealthCheckFailure();
    return;
  }
  rateLimiter_.cleanupStaleBuckets();
  auto stats = rateLimiter_.stats();
  // Looks at the counts before taking them, so an interval without refusals writes no line.
  if (stats.rateLimitHits > 0 || stats.concurrencyLimitHits > 0) {
    stats = rateLimiter_.takeStats();
    logInfo("Rate limiter stats: " + std::to_string(stats.rateLimitHits) + " rate limit hits, " +
            std::to_string(stats.concurrencyLimitHits) + " concurrency hits, " + std::to_string(stats.buckets) +
            " active credentials");
  }
  if (_isRunning) {
    if (consecutiveHealthCheckFailures > 0) {
      logInfo("Health check: server recovered after " + std::to_string(consecutiveHealthCheckFailures) +
              " failures");
    }
    consecutiveHealthCheckFailures = 0;
  } else {
    logDebug("Health check: server state = setup");
  }
}

void SigningHTTPServer::handleHealthCheckFailure() {
  if (_stopRequested) {
    logDebug("Health check: stop was requested — skipping restart");
    return;
  }
  // Logged only when no restart is waiting, so long back-offs do not repeat the error on each
  // check. scheduleRestart() makes the same test itself, so the call below then does nothing.
  if (!restartPending_) {
    logError("Health check: " + std::to_string(consecutiveHealthCheckFailures) +
                 " consecutive failures, restarting server",
             true);
  }
  scheduleRestart();
}

// --- connections ---------------------------------------------------------

void SigningHTTPServer::closeConnection(const ConnectionPtr& connection) {
  connection->cancel();
  connections_.erase(connection);
}

void SigningHTTPServer::handleNewConnection(ConnectionPtr connection) {
  if (shuttingDown_) {
    connection->cancel();
    return;
  }
  logDebug("New HTTP connection");
  auto state = std::make_shared<ConnectionState>(connection, settings_);
  connections_.insert(connection);
  // Armed once and not extended by arriving data: with the default of 30 s, a peer that sends one
  // byte every ten seconds is still cut off at 30.
  state->idleTimeout = serverQueue_.asyncAfter(toDuration(settings_.idleTimeout), [this, state] {
    if (shuttingDown_ || state->connection->isCancelled()) return;
    logWarning("Connection idle timeout after " + secondsText(settings_.idleTimeout) + "s - no request received");
    closeConnection(state->connection);
  });
  connection->setStateUpdateHandler(
      [this, state](network::Connection::State s, const std::optional<network::NWError>& error) {
        switch (s) {
          case network::Connection::State::failed:
            state->idleTimeout.cancel();
            logError("Connection failed: " + (error ? error->description : std::string()));
            closeConnection(state->connection);
            break;
          case network::Connection::State::ready:
            receiveFullRequest(state);
            break;
          case network::Connection::State::cancelled:
            state->idleTimeout.cancel();
            break;
          default:
            break;
        }
      });
  // Started last, after the timer and the state handler are in place, since the "ready" report is
  // what begins the reading.
  connection->start(serverQueue_);
}

// Handles one chunk and issues the next receive only from the callback of the last, so the
// assembler sees the bytes in order and from one place at a time.
void SigningHTTPServer::receiveFullRequest(std::shared_ptr<ConnectionState> state) {
  state->connection->receive(
      1, kReceiveMaximum,
      [this, state](std::optional<network::Connection::Bytes> data, bool isComplete,
                    const std::optional<network::NWError>& error) {
        if (shuttingDown_) {
          state->idleTimeout.cancel();
          state->connection->cancel();
          return;
        }
        // Closed meanwhile, for instance by the idle timer, so there is nobody left to answer.
        if (state->connection->isCancelled()) return;
        if (error) {
          state->idleTimeout.cancel();
          logError("Receive error: " + error->description);
          closeConnection(state->connection);
          return;
        }
        if (data && !data->empty()) {
          switch (state->assembler.append(*data)) {
            case RequestAssembler::Status::complete:
              // The idle limit ends here; processRequestData() arms the request deadline in its
              // place.
              state->idleTimeout.cancel();
              processRequestData(state);
              return;
            case RequestAssembler::Status::headTooLarge:
              refuseOversized(state, "Request header too large");
              return;
            case RequestAssembler::Status::bodyTooLarge:
              refuseOversized(state, "Request body too large");
              return;
            case RequestAssembler::Status::needMore:
              break;
          }
          // When the peer has ended its side, control falls through to the block below instead of
          // waiting for bytes that will not come.
          if (!isComplete) {
            receiveFullRequest(state);
            return;
          }
        }
        if (isComplete) {
          state->idleTimeout.cancel();
          // A peer that closes without sending anything gets no reply. One that stops partway has
          // its text passed on as it stands, so the parsing code must cope with a missing end of
          // head or body.
          if (state->assembler.empty()) {
            closeConnection(state->connection);
          } else {
            processRequestData(state);
          }
        }
        // No data and not complete: the idle limit ends it.
      });
}

void SigningHTTPServer::refuseOversized(const std::shared_ptr<ConnectionState>& state, std::string_view error) {
  state->idleTimeout.cancel();
  logWarning(std::string(error) + " - connection refused");
  // The peer may still be sending: the reply ends our side of the stream
  // and what it sends meanwhile is read and dropped, so that closing does
  // not reset the connection before the reply is read.
  auto connection = state->connection;
  sendJSONResponse(connection, 400, failure(error), true, [this, connection] {
    // Bounds the draining to two seconds, so a peer that keeps sending cannot hold the connection
    // open. It is shared because each receive in the chain passes it on and the last one cancels
    // it.
    auto guard = std::make_shared<platform::dispatch::ScheduledBlock>(
        serverQueue_.asyncAfter(std::chrono::seconds(2), [this, connection] { closeConnection(connection); }));
    drainThenClose(connection, guard);
  });
}

void SigningHTTPServer::drainThenClose(const ConnectionPtr& connection,
                                       const std::shared_ptr<platform::dispatch::ScheduledBlock>& guard) {
  connection->receive(1, kReceiveMaximum,
                      [this, connection, guard](std::optional<network::Connection::Bytes>, bool complete,
                                                const std::optional<network::NWError>& error) {
                        // The guard has already closed the connection, which ends the chain of
                        // receives.
                        if (connection->isCancelled()) return;
                        if (complete || error || shuttingDown_) {
                          guard->cancel();
                          closeConnection(connection);
                          return;
                        }
                        drainThenClose(connection, guard);
                      });
}

// Refuses unless the owner is known and matches: a failed lookup, a socket without an owner and a
// different user id all give false. The reason goes to the logs, while the caller sees the same
// plain 403 in each case.
bool SigningHTTPServer::callerAllowed(const ConnectionPtr& connection) {
  // The peer's socket has our remote address as its own, and ours as its
  // peer.
  auto owner = sockowner::TcpSocketOwner(connection->remoteEndpoint().address, connection->localEndpoint().address);
  if (!owner.ok()) {
    logWarning("Forbidden: the caller's socket could not be looked up: " + owner.error().Message(), true);
    return false;
  }
  if (!owner->has_value()) {
    logWarning("Forbidden: the caller's socket is unknown", true);
    return false;
  }
  if ((*owner)->uid != allowedUid_) {
    logWarning("Forbidden: caller of user id " + std::to_string((*owner)->uid), true);
    return false;
  }
  return true;
}

void SigningHTTPServer::processRequestData(const std::shared_ptr<ConnectionState>& state) {
  auto request = std::make_shared<Request>();
  request->connection = state->connection;
  const Seconds limit = settings_.requestTimeout;
  // The request owns its deadline, so a strong reference in the deadline's block would tie the two
  // in a cycle. With a weak one, a request that is already gone simply leaves nothing to do.
  std::weak_ptr<Request> weak = request;
  request->deadline = serverQueue_.asyncAfter(toDuration(limit), [this, weak, limit] {
    auto r = weak.lock();
    if (!r || shuttingDown_) return;
    // Only avoids a misleading log line. A reply may still win from another queue just after this
    // test, so the exchange in sendTimeoutResponse() makes the real decision.
    if (r->answered.load()) return;
    logError("Request timeout after " + secondsText(limit) + "s - processing took too long");
    sendTimeoutResponse(r);
  });
  if (!callerAllowed(state->connection)) {
    answer(request, 403, failure("Forbidden"));
    return;
  }
  const auto& bytes = state->assembler.buffer();
  std::string text(bytes.begin(), bytes.end());
  if (!ferrule::isValidUtf8(text)) {
    answer(request, 400, failure("Invalid request encoding"));
    return;
  }
  handleHTTPRequest(text, request);
}

void SigningHTTPServer::handleHTTPRequest(const std::string& text, const std::shared_ptr<Request>& request) {
  auto lineEnd = text.find("\r\n");
  // Without a line break lineEnd is npos and substr takes the whole text, so a cut-off request is
  // still split and judged. The views point into text, which must outlive them.
  std::string_view line = std::string_view(text).substr(0, lineEnd);
  std::vector<std::string_view> parts;
  // Splits at each single space, so "GET /ready HTTP/1.1" gives three parts, of which only the
  // first two are used. Two spaces in a row leave an empty part: "GET  /ready" has an empty path
  // and ends in 404.
  for (;;) {
    auto sp = line.find(' ');
    parts.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (parts.size() < 2) {
    answer(request, 400, failure("Invalid request line"));
    return;
  }
  const std::string method(parts[0]);
  const std::string path(parts[1]);
  logDebug("HTTP " + method + " " + path);

  // Only the agent's own clients: they call 127.0.0.1 by number and are
  // no web page (a browser always sends Origin on a cross-site POST, and a
  // rebound name shows in Host).
  auto headEnd = text.find("\r\n\r\n");
  std::string_view head = std::string_view(text).substr(0, headEnd);
  auto hosts = headerValues(head, "Host");
  const std::string expectedHost = "127.0.0.1:" + std::to_string(_activePort);
  // Exactly one Host is required, since two would leave open which one counts. The match is
  // literal: "localhost:19847" is refused although it may lead to the same address.
  if (hosts.size() != 1 || hosts.front() != expectedHost) {
    logWarning("Forbidden: Host " + (hosts.empty() ? std::string("missing") : std::string(hosts.front())), true);
    answer(request, 403, failure("Forbidden"));
    return;
  }
  if (!headerValues(head, "Origin").empty()) {
    logWarning("Forbidden: request with an Origin header", true);
    answer(request, 403, failure("Forbidden"));
    return;
  }

  // Method and path must match exactly, so "/ready?x=1" and a POST to "/ready" both get 404. The
  // Host and Origin checks above apply to each route, including these two harmless-looking reads.
  if (method == "GET" && path == "/ready") {
    handleReadyRequest(request);
  } else if (method == "GET" && path == "/version") {
    answer(request, 200, {{"version", protocolVersion}});
  } else if (method == "POST" && path == "/sign") {
    handleSignRequest(text, request);
  } else {
    answer(request, 404, failure("Not found"));
  }
}

// --- replies -------------------------------------------------------------

bool SigningHTTPServer::answer(const std::shared_ptr<Request>& request, int statusCode, const nlohmann::json& body) {
  // exchange returns the previous value, so when several queues answer at once exactly one of them
  // sees false and goes on. The result tells the caller whether its reply was the one chosen.
  if (request->answered.exchange(true)) return false;
  request->deadline.cancel();
  sendJSONResponse(request->connection, statusCode, body);
  return true;
}

// Takes the same flag as answer() but has no deadline to cancel, because it is called from the
// deadline's own block. Work in progress is not interrupted here; its later answer() finds the
// flag set and is dropped.
void SigningHTTPServer::sendTimeoutResponse(const std::shared_ptr<Request>& request) {
  if (request->answered.exchange(true)) return;
  sendJSONResponse(request->connection, 408,
                   {{"error", "Request timeout - processing took longer than " +
                                  secondsText(settings_.requestTimeout) + "s"},
                    {"success", false},
                    {"timeout", true},
                    {"retry_after", 5}});
}

void SigningHTTPServer::sendJSONResponse(const ConnectionPtr& connection, int statusCode,
                                         const nlohmann::json& body, bool finalMessage,
                                         std::function<void()> afterSend) {
  std::string json;
  try {
    json = body.dump();
  } catch (const nlohmann::json::exception&) {
    statusCode = 500;
    json = failure("JSON serialization failed").dump();
  }
  // Content-Length counts bytes, which json.size() gives; a character such as "é" counts as two.
  std::string text = "HTTP/1.1 " + std::to_string(statusCode) + " " + statusMessage(statusCode) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                     "\r\nConnection: close\r\n\r\n" + json;
  connection->send(
      network::Connection::Bytes(text.begin(), text.end()),
      [this, connection, afterSend = std::move(afterSend)](const std::optional<network::NWError>& error) {
        if (error) {
          if (!connection->isCancelled()) logError("Send error: " + error->description);
        } else if (afterSend && !shuttingDown_) {
          afterSend();
          return;
        }
        closeConnection(connection);
      },
      finalMessage);
}

}  // namespace zorv::zorvagent
