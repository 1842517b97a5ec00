// The routes /ready and /sign, with its checks, limits
// and the signature through the bridge.
#include <string>

#include "common/encoding.h"
#include "ferrule/data_hash_extension.h"
#include "ferrule/hash_algorithm_mapping.h"
#include "platform/sockowner/socket_owner.h"
#include "zorvagent/server/request.h"
#include "zorvagent/server/signing_http_server.h"

namespace zorv::zorvagent {

namespace network = platform::network;
namespace sockowner = platform::sockowner;

namespace {

// Builds the plain error body; the 429 answers carry more fields and so write out their own
// object.
nlohmann::json failure(std::string_view error) { return {{"error", error}, {"success", false}}; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: for an s shorter than the suffix, the unsigned subtraction
  // would wrap round and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Only ASCII letters change, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The digest length each algorithm's hash gives.
std::size_t digestLength(ferrule::HashAlgorithm a) {
  using H = ferrule::HashAlgorithm;
  switch (a) {
    case H::sha1:
    case H::ecdsaSha1:
      return 20;
    case H::sha256:
    case H::rsaPssSha256:
    case H::ecdsaSha256:
      return 32;
    case H::sha384:
    case H::rsaPssSha384:
    case H::ecdsaSha384:
      return 48;
    case H::sha512:
    case H::rsaPssSha512:
    case H::ecdsaSha512:
      return 64;
  }
  // Reached only by a value without a case above; handleSignRequest then refuses every digest that
  // is not empty.
  return 0;
}

// The data of a "-message" name, hashed with the first of sha512, sha384,
// sha256, sha1 that the name mentions (sha256 when none).
ferrule::Bytes hashDataForAlgorithm(const ferrule::Bytes& data, std::string_view name, std::string* kind) {
  // The search ignores case and position: "ECDSA-SHA384" becomes "ecdsa-sha384", matches at the
  // second try and gives a 48-byte hash.
  std::string l = lowered(name);
  for (const char* k : {"sha512", "sha384", "sha256", "sha1"}) {
    if (l.find(k) != std::string::npos) {
      *kind = k;
      break;
    }
  }
  // The caller must pass kind in empty, since text left in it would keep this default from being
  // set.
  if (kind->empty()) *kind = "sha256";
  if (*kind == "sha512") return ferrule::sha512(data);
  if (*kind == "sha384") return ferrule::sha384(data);
  if (*kind == "sha1") return ferrule::sha1(data);
  return ferrule::sha256(data);
}

}  // namespace

void SigningHTTPServer::handleReadyRequest(const std::shared_ptr<Request>& request) {
  // Off the server's queue: the bridge's flags wait for a running
  // signature, and nothing else of the server should.
  readyQueue_.async([this, request] {
    // During shutdown the request gets no answer from here.
    if (shuttingDown_) return;
    bool ready = bridge_.isLibraryLoaded() && bridge_.isInitialized();
    // Both outcomes carry status 200, so a client has to read the "ready" field. This route only
    // reports; it does not load or initialize the library.
    answer(request, 200,
           ready ? nlohmann::json{{"ready", true}, {"message", nullptr}}
                 : nlohmann::json{{"ready", false}, {"message", "PKCS#11 not initialized"}});
  });
}

// Runs the checks from cheap to costly, and the first that fails sends its answer and returns.
// Only a request that passes them all takes an admission slot and moves to signingQueue_, so this
// method never touches the bridge itself.
void SigningHTTPServer::handleSignRequest(const std::string& text, const std::shared_ptr<Request>& request) {
  logInfo("HTTP sign request received", true);
  auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) {
    answer(request, 400, failure("No body"));
    return;
  }
  // The 4 skips the blank line's "\r\n\r\n". With exceptions turned off, bad JSON comes back as a
  // discarded value, which the next test catches; an empty body ends there too.
  auto body = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(blank + 4), text.end(), nullptr,
                                    false);
  if (body.is_discarded() || !body.is_object()) {
    answer(request, 400, failure("Invalid JSON body"));
    return;
  }
  std::optional<ferrule::Bytes> digest;
  // A missing member and one that is not a string both leave digest empty, so they share one 400
  // answer below.
  if (auto it = body.find("digest"); it != body.end() && it->is_string()) {
    digest = Base64Decode(it->get_ref<const std::string&>());
  }
  if (!digest) {
    answer(request, 400, failure("Missing or invalid 'digest' (base64)"));
    return;
  }
  auto cred = body.find("credentialID");
  if (cred == body.end() || !cred->is_string()) {
    answer(request, 400, failure("Missing 'credentialID'"));
    return;
  }
  const std::string credentialID = cred->get<std::string>();
  // Placed after the body checks, so a malformed request costs no token. The token is spent from
  // here on, even if the algorithm, the digest length or the admission wait then ends the request.
  if (!rateLimiter_.shouldAllowRequest(credentialID)) {
    logWarning("Rate limit exceeded for credential: " + credentialID, true);
    answer(request, 429,
           {{"error", "Rate limit exceeded for credential: too many requests"},
            {"success", false},
            {"rate_limited", true},
            {"retry_after", 10}});
    return;
  }
  auto alg = body.find("algorithm");
  if (alg == body.end() || !alg->is_string()) {
    answer(request, 400, failure("Missing 'algorithm'"));
    return;
  }
  std::string name = alg->get<std::string>();
  logDebug("  Raw data: " + std::to_string(digest->size()) + " bytes");
  logDebug("  Credential: " + credentialID);
  logDebug("  Algorithm: " + name);
  // The "-message" suffix means that the "digest" member holds raw data still to be hashed here.
  // Its 8 characters are cut off, so "x-sha256-message" goes on as "x-sha256" with a 32-byte
  // digest.
  if (endsWith(name, "-message")) {
    std::string base = name.substr(0, name.size() - 8);
    logDebug("  Message variant detected, hashing " + std::to_string(digest->size()) + " bytes raw data");
    // Must start empty, as hashDataForAlgorithm relies on it to choose its default.
    std::string kind;
    *digest = hashDataForAlgorithm(*digest, base, &kind);
    logDebug("  Hashing with " + kind + " for algorithm " + base);
    logDebug("  Hashed to " + std::to_string(digest->size()) + " bytes");
    name = base;
  }
  // Looks up the name without its suffix, so both variants of an algorithm meet in the same entry.
  // The hash above was picked from the name's text alone; the length check below compares it with
  // what this lookup found.
  auto algorithm = ferrule::hashAlgorithmFromOID(name);
  if (!algorithm) {
    answer(request, 400, failure("Unsupported algorithm: " + name));
    return;
  }
  // A digest of another length would go out inside a malformed DigestInfo
  // or as a truncated ECDSA input.
  if (digest->size() != digestLength(*algorithm)) {
    // For a SHA-256 algorithm, a 20-byte digest ends here with "20 bytes, expected 32".
    answer(request, 400,
           failure("Invalid digest length for " + name + ": " + std::to_string(digest->size()) + " bytes, expected " +
                   std::to_string(digestLength(*algorithm))));
    return;
  }
  logDebug("  Final digest: " + std::to_string(digest->size()) + " bytes");

  // Blocks this queue, as the admission wait is meant to.
  if (!semaphore_.acquire(settings_.admissionWait)) {
    // No slot was taken on this path, so none may be released. The hit is counted apart from the
    // per-credential ones.
    rateLimiter_.countConcurrencyLimitHit();
    logWarning("Concurrent request limit exceeded - too many signing operations in progress", true);
    answer(request, 429,
           {{"error", "Too many concurrent requests - server capacity exceeded"},
            {"success", false},
            {"rate_limited", true},
            {"retry_after", 10}});
    return;
  }
  // The slot taken above now belongs to this task, and performSigning gives it back. The task owns
  // copies of its inputs and shares the request, because this method returns before the signing
  // runs.
  signingQueue_.async([this, request, digest = std::move(*digest), credentialID, a = *algorithm] {
    performSigning(request, digest, credentialID, a);
  });
}

// Tells whether the client has left, first from the connection's own flag and then by looking up
// the process that owns the client's end of the socket.
bool SigningHTTPServer::peerGone(const ConnectionPtr& connection) {
  if (connection->isCancelled()) return true;
  // The addresses go in as the client sees them: its own end, our remote endpoint, comes first. A
  // failed lookup counts as "still there", so a lookup error does not drop a live request.
  auto owner = sockowner::TcpSocketOwner(connection->remoteEndpoint().address, connection->localEndpoint().address);
  // No process holds the client's socket any more: it closed while it
  // waited. A socket that only finished sending still has its owner.
  return owner.ok() && (!owner->has_value() || (*owner)->inode == 0);
}

void SigningHTTPServer::performSigning(const std::shared_ptr<Request>& request, const ferrule::Bytes& digest,
                                       const std::string& credentialID, ferrule::HashAlgorithm algorithm) {
  // Returns the admission slot on every way out, early returns and exceptions included. It is
  // declared before the first check for that reason; a missed release would shrink the server's
  // capacity for good.
  struct SlotRelease {
    AdmissionSlots& slots;
    ~SlotRelease() { slots.release(); }
  } release{semaphore_};

  // The request may have waited in the queue long enough to be answered elsewhere; signing it now
  // would be wasted work.
  if (shuttingDown_ || request->answered.load()) return;
  if (peerGone(request->connection)) {
    // Never sign for nobody: the user would be asked for a signature
    // whose result no one reads.
    if (!request->answered.exchange(true)) {
      // Reached only by whoever turned answered from false to true, so the request is finished
      // once. The connection is closed on serverQueue_, not on this one.
      request->deadline.cancel();
      logWarning("Client went away before signing, request dropped", true);
      auto connection = request->connection;
      serverQueue_.async([this, connection] { closeConnection(connection); });
    }
    return;
  }
  try {
    // Inside the try, so a missing library path or a failed load also becomes a 500 answer with
    // its message.
    ensureLibraryReady();
    auto signature = bridge_.sign(digest, credentialID, algorithm);
    logInfo("  ✓ Signing successful: " + std::to_string(signature.size()) + " bytes", true);
    // answer returns false if the request was answered while the bridge was signing; the signature
    // is then discarded.
    if (!answer(request, 200, {{"signature", Base64Encode(signature)}, {"success", true}})) {
      logWarning("Signature made after the request had been answered; dropped");
    }
  } catch (const std::exception& e) {
    logError(std::string("  ✗ Signing failed: ") + e.what(), true);
    if (!answer(request, 500, failure(e.what()))) {
      logWarning("Signing failure after the request had been answered; dropped");
    }
  }
}

// Brings the bridge up on demand: load first, then initialize. Each step is skipped if its flag is
// already set, so a call after a failed initialization tries only that step again.
void SigningHTTPServer::ensureLibraryReady() {
  if (!bridge_.isLibraryLoaded()) {
    auto path = dylibPath();
    if (!path) throw SigningError::libraryNotConfigured();
    logDebug("  Loading PKCS#11 library: " + *path);
    bridge_.loadLibrary(*path);
  }
  if (!bridge_.isInitialized()) {
    logDebug("  Initializing PKCS#11...");
    bridge_.initialize();
  }
}

}  // namespace zorv::zorvagent
