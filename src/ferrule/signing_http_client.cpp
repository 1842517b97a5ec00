/*
 * Talks HTTP to the signing agent to get a digest signed or to ask for its readiness or version.
 * The public calls go through perform(), which runs one libcurl transfer and returns an Exchange;
 * the callbacks share a TransferState that points into that Exchange. Before the request goes out,
 * onConnected() compares the owner of the other end with the effective user and lets sent become
 * true. signOnce() turns an Exchange into a signature or a SigningHTTPError, and sign() repeats it
 * with growing pauses while sent stays false. The two probes make one attempt and report failure
 * in their return value.
 */
#include "ferrule/signing_http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/encoding.h"
#include "ferrule/constants.h"
#include "ferrule/logger.h"
#include "platform/sockowner/socket_owner.h"

namespace zorv::ferrule {
namespace {

constexpr auto kModule = Logger::Module::tokenSession;
constexpr std::string_view kInvalidOrInactive =
    ". The credential is invalid or the application is not active. Please check the application logs for more "
    "details.";
// Replies of the agent are small; a body beyond this is not the agent's.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;

Logger& fileLog() { return *Logger::shared(); }

// Builds the text that what() returns. kInvalidOrInactive begins with a full stop, so it closes
// the sentence before it: a timeout reads "Request timed out. The credential is invalid or ...".
std::string describe(SigningHTTPError::Kind kind, const std::string& message, const std::optional<std::string>& code,
                     const std::optional<std::int64_t>& status) {
  using K = SigningHTTPError::Kind;
  switch (kind) {
    case K::connectionFailed:
      return "HTTP connection failed: " + message + std::string(kInvalidOrInactive);
    case K::serverNotAvailable:
      return "Server not available: " + message + ". Please ensure the ZORV Signing Agent is running.";
    // With message "no key", code "X" and status 500 this gives "Signing failed: no key (PKCS#11:
    // X) (HTTP 500)" and then the common ending; an absent code or status drops its own
    // parenthesis.
    case K::signingFailed: {
      std::string s = "Signing failed: " + message;
      if (code) s += " (PKCS#11: " + *code + ")";
      if (status) s += fmt::format(" (HTTP {})", *status);
      return s + std::string(kInvalidOrInactive);
    }
    case K::invalidURL:
      return "Invalid URL: " + message + ". Internal configuration error.";
    case K::timeout:
      return "Request timed out" + std::string(kInvalidOrInactive);
    case K::invalidResponse:
      return "Invalid server response" + std::string(kInvalidOrInactive);
  }
  return message;
}

}  // namespace

SigningHTTPError::SigningHTTPError(Kind kind, std::string message, std::optional<std::string> code,
                                   std::optional<std::int64_t> status)
    : kind_(kind), message_(std::move(message)), pkcs11Code_(std::move(code)), httpStatus_(status) {
  // Reads the members, not the parameters, whose contents have been moved away. Keeping the text
  // in the object lets what() return a pointer that lives as long as the exception.
  description_ = describe(kind_, message_, pkcs11Code_, httpStatus_);
}

SigningHTTPError SigningHTTPError::connectionFailed(std::string message) {
  return {Kind::connectionFailed, std::move(message), std::nullopt, std::nullopt};
}
SigningHTTPError SigningHTTPError::serverNotAvailable(std::string message) {
  return {Kind::serverNotAvailable, std::move(message), std::nullopt, std::nullopt};
}
SigningHTTPError SigningHTTPError::signingFailed(std::string message, std::optional<std::string> pkcs11Code,
                                                 std::optional<std::int64_t> httpStatus) {
  return {Kind::signingFailed, std::move(message), std::move(pkcs11Code), httpStatus};
}
SigningHTTPError SigningHTTPError::invalidURL(std::string url) {
  return {Kind::invalidURL, std::move(url), std::nullopt, std::nullopt};
}
SigningHTTPError SigningHTTPError::timeout() { return {Kind::timeout, {}, std::nullopt, std::nullopt}; }
SigningHTTPError SigningHTTPError::invalidResponse() {
  return {Kind::invalidResponse, {}, std::nullopt, std::nullopt};
}

// What one HTTP exchange came to.
struct SigningHTTPClient::Exchange {
  // Whether the connection was made, its other end found to be this user's,
  // and the request handed to the connection: from then on it may have
  // reached the agent.
  bool sent = false;
  // CURLE_OK means that a reply came back, whatever its HTTP status, because perform() does not
  // ask libcurl to fail on error statuses.
  CURLcode code = CURLE_OK;
  std::string errorText;  // the transport's description when code is not CURLE_OK
  std::string body;
  // Set by onWrite() when it stops an oversized reply, so that perform() can tell this from other
  // write failures.
  bool truncated = false;
};

// Parses without exceptions: malformed text gives a discarded value and, like an array or a bare
// number, leaves isObject false. signOnce() uses that flag to tell such a reply from an object
// that lacks a signature.
SignReply parseSignReply(std::string_view body) {
  SignReply out;
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return out;
  out.isObject = true;
  // An error text wins over a signature in the same object: {"error":"locked","signature":"AAAA"}
  // returns with signature unset. An "error" of null is passed over and the signature is read.
  if (auto it = reply.find("error"); it != reply.end() && it->is_string()) {
    out.error = it->get<std::string>();
    if (auto c = reply.find("pkcs11_code"); c != reply.end() && c->is_string()) out.pkcs11Code = c->get<std::string>();
    if (auto st = reply.find("status_code"); st != reply.end() && st->is_number_integer()) {
      out.statusCode = st->get<std::int64_t>();
    }
    return out;
  }
  if (auto it = reply.find("signature"); it != reply.end() && it->is_string()) {
    // Text that does not decode leaves signature unset, which signOnce() then reports as a missing
    // signature.
    if (auto signature = Base64Decode(it->get<std::string>())) {
      out.signature.emplace(signature->begin(), signature->end());
    }
  }
  return out;
}

ServerReadiness parseReadyReply(std::string_view body) {
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  // An empty body is not JSON either, so it ends here too.
  if (reply.is_discarded() || !reply.is_object()) return {false, "Invalid response"};
  ServerReadiness out;
  auto ready = reply.find("ready");
  // The type is tested before get<bool>(), which would throw on a string such as "true".
  out.ready = ready != reply.end() && ready->is_boolean() && ready->get<bool>();
  if (auto m = reply.find("message"); m != reply.end() && m->is_string()) out.message = m->get<std::string>();
  return out;
}

// Initialisation of a local static is thread-safe, so threads that make the first call together
// get the same instance.
SigningHTTPClient& SigningHTTPClient::shared() {
  // Never destroyed: signing threads may still use it while the process ends.
  static SigningHTTPClient* instance = new SigningHTTPClient();
  return *instance;
}

SigningHTTPClient::SigningHTTPClient() : logger_(std::string(Constants::tokenID), "http-client") {
  // A static, so libcurl's global setup runs once here, before perform() can create a handle.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
  fileLog().info("SigningHTTPClient initialized", kModule);
}

namespace {

// What the libcurl callbacks of one transfer work on. The pointers lead to the caller's body and
// to the Exchange in perform(), which must outlive curl_easy_perform(). body is null for a GET,
// for which onRead() is not installed.
struct TransferState {
  const std::string* body = nullptr;
  std::size_t offset = 0;
  std::string* received = nullptr;
  bool* truncated = nullptr;
  bool* sent = nullptr;
  // Why onConnected() aborted; empty when it did not. perform() prefers it to libcurl's general
  // text for an aborted transfer.
  std::string refusal;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::size_t len = size * n;
  // Tested before appending, so received never grows past the limit: a reply of exactly 1048576
  // bytes passes, one byte more does not.
  if (st->received->size() + len > kMaxBody) {
    *st->truncated = true;
    // Taking fewer bytes than offered makes libcurl end the transfer with a write error.
    return 0;
  }
  st->received->append(data, len);
  return len;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  // Hands out the body in pieces as large as libcurl's buffer allows: 100 bytes through a 64-byte
  // buffer go out as 64 and 36, and a further call returns 0, the end of the body.
  std::size_t len = std::min(size * n, st->body->size() - st->offset);
  std::copy_n(st->body->data() + st->offset, len, buffer);
  st->offset += len;
  return len;
}

// A body that was handed out once is never handed out again: libcurl would
// otherwise send the POST a second time on a fresh connection.
int onSeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// libcurl calls this once the connection stands but before it writes the request. Aborting here
// therefore keeps the digest and the credential id in this process, and sent stays false, so
// sign() may try again.
int onConnected(void* user, char* primaryIP, char* localIP, int primaryPort, int localPort) {
  auto* st = static_cast<TransferState*>(user);
  auto owner = platform::sockowner::PeerOwner({localIP, static_cast<std::uint16_t>(localPort)},
                                             {primaryIP, static_cast<std::uint16_t>(primaryPort)});
  if (!owner.ok()) {
    st->refusal = "cannot tell who holds " + std::string(primaryIP) + ":" + std::to_string(primaryPort) + ": " +
                  owner.error().Message();
    return CURL_PREREQFUNC_ABORT;
  }
  // The effective user is compared, so a process that runs under another effective id accepts that
  // user's agent.
  if (*owner != ::geteuid()) {
    st->refusal = fmt::format("the program on {}:{} belongs to user {}, not to this user ({})", primaryIP,
                              primaryPort, *owner, ::geteuid());
    return CURL_PREREQFUNC_ABORT;
  }
  *st->sent = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

// Runs one request and waits for it: a POST of body, or a GET when body is null. It reports
// failures in the Exchange and leaves it to the callers to choose an exception or a fallback
// value.
SigningHTTPClient::Exchange SigningHTTPClient::perform(const std::string& path, const std::string* body,
                                                       double timeoutSeconds) {
  Exchange ex;
  // A new handle for each call, so threads using the shared client at once do not share a
  // transfer.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ex.code = CURLE_FAILED_INIT;
    ex.errorText = "cannot start an HTTP transfer";
    return ex;
  }
  TransferState st;
  st.body = body;
  st.received = &ex.body;
  st.truncated = &ex.truncated;
  st.sent = &ex.sent;
  // libcurl keeps the pointer to this buffer, so it must stay in scope until the handle is cleaned
  // up.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url = Constants::HTTP::signingServerBaseURL() + path;
  curl_slist* headers = nullptr;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Ignores proxies named in the environment; with one, the owner check would look at the proxy's
  // end of the connection.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // Limits the whole transfer, connecting included, so a time-out can come before or after sent is
  // set. 2.5 seconds become 2500 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::llround(timeoutSeconds * 1000)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &st);
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // An empty "Expect:" stops libcurl from announcing the body with "Expect: 100-continue" and
    // waiting for an answer first.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // With the size known up front, libcurl sends a Content-Length rather than a chunked body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &st);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
  }
  ex.code = curl_easy_perform(curl);
  // The most specific reason comes first: a refusal or an oversized reply would otherwise show up
  // as a general callback or write error. errbuf can be empty, and then the text for the code is
  // used.
  if (ex.code != CURLE_OK) {
    if (!st.refusal.empty()) {
      ex.errorText = st.refusal;
    } else if (ex.truncated) {
      ex.errorText = "the reply is larger than any reply of the agent";
    } else {
      ex.errorText = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(ex.code));
    }
  }
  // libcurl does not copy the list, so it is freed only after the transfer. For a GET it is null,
  // which is allowed.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ex;
}

std::vector<std::uint8_t> SigningHTTPClient::sign(std::span<const std::uint8_t> digest,
                                                  const std::string& credentialID, const std::string& algorithmOID) {
  auto& log = fileLog();
  log.info(fmt::format("HTTP sign() - Starting (max retries: {})", Constants::HTTP::signingMaxRetries), kModule);
  log.debug(fmt::format("  Digest: {} bytes", digest.size()), kModule);
  log.debug("  Credential ID: " + credentialID, kModule);
  log.debug("  Algorithm: " + algorithmOID, kModule);

  // The first try is not a retry: a limit of 3 retries gives 4 attempts.
  const int attempts = Constants::HTTP::signingMaxRetries + 1;
  std::exception_ptr last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // Doubles from the base delay and stops at 10 seconds: a base of 1 second would give 1, 2,
      // 4, 8, 10, 10.
      double wait = std::min(std::pow(2.0, attempt - 1) * Constants::HTTP::signingRetryDelay, 10.0);
      log.info(fmt::format("  Retry attempt {}/{} after {:.1f}s exponential backoff", attempt,
                           Constants::HTTP::signingMaxRetries, wait),
               kModule);
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    // Starts false for each attempt, so an exception thrown before perform() returns is not taken
    // for a sent request.
    bool sent = false;
    try {
      return signOnce(digest, credentialID, algorithmOID, sent);
    } catch (const SigningHTTPError& e) {
      using K = SigningHTTPError::Kind;
      // A reply that was refused or unusable has already reached the agent, and a bad URL would
      // fail the same way again.
      if (e.kind() == K::signingFailed || e.kind() == K::invalidURL || e.kind() == K::invalidResponse) throw;
      // Covers time-outs and broken connections after the owner check: the agent may be working on
      // the request, so another POST could ask for a second signature.
      if (sent) {
        log.error(fmt::format("  ✗ Attempt {} failed after the request reached the agent, not sending it again: {}",
                              attempt + 1, e.description()),
                  kModule);
        throw;
      }
      log.warning(fmt::format("  ✗ Attempt {} failed: {}", attempt + 1, e.description()), kModule);
      last = std::current_exception();
    }
  }
  log.error("  ✗ All retry attempts exhausted", kModule);
  // The caller sees the failure of the last attempt, with its original type and text.
  std::rethrow_exception(last);
}

// Makes one attempt. sent is an output that sign() reads in its handler, so it has to be right
// even when this throws.
std::vector<std::uint8_t> SigningHTTPClient::signOnce(std::span<const std::uint8_t> digest,
                                                      const std::string& credentialID,
                                                      const std::string& algorithmOID, bool& sent) {
  auto& log = fileLog();
  logger_.info(fmt::format("🔐 HTTP sign: {} bytes, credentialID={}", digest.size(), credentialID));
  nlohmann::json request = {
      {"digest", Base64Encode(digest)}, {"credentialID", credentialID}, {"algorithm", algorithmOID}};
  // Texts that are not UTF-8 are replaced rather than refused: the agent
  // then answers that it knows no such credential or algorithm.
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  Exchange ex = perform("/sign", &body, Constants::HTTP::signingTimeout);
  // Copied before the checks below, all of which can throw.
  sent = ex.sent;
  if (ex.code == CURLE_OPERATION_TIMEDOUT) {
    log.error("  ✗ HTTP request timed out", kModule);
    logger_.error("❌ HTTP sign timed out");
    throw SigningHTTPError::timeout();
  }
  // Also where a refused owner and an oversized reply end up. The first left sent false and is
  // retried; the second did not.
  if (ex.code != CURLE_OK) {
    log.error("  ✗ HTTP error: " + ex.errorText, kModule);
    logger_.error("❌ HTTP error: " + ex.errorText);
    throw SigningHTTPError::connectionFailed(ex.errorText);
  }
  if (ex.body.empty()) {
    log.error("  ✗ No response data", kModule);
    throw SigningHTTPError::invalidResponse();
  }
  SignReply reply = parseSignReply(ex.body);
  if (!reply.isObject) {
    log.error("  ✗ Invalid JSON response", kModule);
    throw SigningHTTPError::invalidResponse();
  }
  if (reply.error) {
    log.error("  ✗ Server error: " + *reply.error, kModule);
    if (reply.pkcs11Code) log.error("     PKCS#11 code: " + *reply.pkcs11Code, kModule);
    logger_.error("❌ Server error: " + *reply.error);
    throw SigningHTTPError::signingFailed(*reply.error, reply.pkcs11Code, reply.statusCode);
  }
  if (reply.signature) {
    log.info(fmt::format("  ✓ HTTP sign successful: {} bytes", reply.signature->size()), kModule);
    logger_.info(fmt::format("✅ HTTP sign success: {} bytes", reply.signature->size()));
    return std::move(*reply.signature);
  }
  log.error("  ✗ Missing signature in response", kModule);
  throw SigningHTTPError::invalidResponse();
}

// Makes a single attempt, so a poller gets its answer within the time limit. A failed transfer
// gives a fixed message, and the transport's own text goes to the log.
ServerReadiness SigningHTTPClient::checkServerReady() {
  Exchange ex = perform("/ready", nullptr, Constants::Timing::healthCheckTimeout);
  if (ex.code == CURLE_OPERATION_TIMEDOUT) {
    fileLog().warning(fmt::format("checkServerReady() timed out after {}s", Constants::Timing::healthCheckTimeout),
                      kModule);
    return {false, "Server readiness check timed out"};
  }
  if (ex.code != CURLE_OK) {
    if (!ex.errorText.empty()) fileLog().debug("  checkServerReady(): " + ex.errorText, kModule);
    return {false, "Server not reachable"};
  }
  return parseReadyReply(ex.body);
}

std::optional<std::string> SigningHTTPClient::getServerVersion() {
  Exchange ex = perform("/version", nullptr, Constants::Timing::healthCheckTimeout);
  if (ex.code == CURLE_OPERATION_TIMEDOUT) {
    fileLog().warning(fmt::format("getServerVersion() timed out after {}s", Constants::Timing::healthCheckTimeout),
                      kModule);
    return std::nullopt;
  }
  // Unlike the readiness check, other transport failures are not logged here; the caller just gets
  // no version.
  if (ex.code != CURLE_OK) return std::nullopt;
  nlohmann::json reply = nlohmann::json::parse(ex.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  if (auto v = reply.find("version"); v != reply.end() && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace zorv::ferrule
