/*
 * Adapts the assistant session core to this client's string interface, and builds the identifiers,
 * URLs and JSON envelopes that carry its commands. A session has its nonce from construction;
 * handshakeRequest must come next, then exchangeKey with the service's reply, and only then can
 * encrypt and decrypt give text. A failed step of the core comes back as an empty string, so
 * callers test for emptiness or ask keyed().
 */
#include "ovra/apiprotocol.h"

#include <mutex>
#include <random>

#include "assistant/session.h"
#include "common/json.h"

namespace QV {
namespace {

zorv::assistant::SessionOptions OlderClientOptions() {
  using Options = zorv::assistant::SessionOptions;
  Options o;
  // This client binds requests to the nonce text and feeds the whole
  // 32-byte x-coordinate to HKDF; the service accepts both forms.
  o.request_aad = Options::RequestAad::kNonceText;
  o.shared_secret = Options::SharedSecret::kFixed32;
  o.message = Options::Message::kSortedLocalMillis;
  return o;
}

}  // namespace

APISession::APISession() : core_(std::make_unique<zorv::assistant::Session>(OlderClientOptions())) {
  core_->nonce = Misc::generateRandomBase64(64);
}

APISession::~APISession() = default;

std::string APISession::handshakeRequest() {
  auto payload = core_->HandshakeRequest();
  return payload.ok() ? *payload : std::string();
}

std::string APISession::exchangeKey(const std::string& reply) {
  // The core changes nothing unless every step succeeds.
  (void)core_->ExchangeKey(reply);
  // A failed first exchange must leave no id behind, as an empty id means no session. A core that
  // already holds keys keeps them and its id when a later reply fails.
  if (!core_->Initialized()) core_->id.clear();
  return {};
}

std::string APISession::encrypt(const std::string& nonce, const std::string& plaintext) {
  auto payload = core_->Encrypt(nonce, plaintext);
  return payload.ok() ? *payload : std::string();
}

std::string APISession::decrypt(const std::string& nonce, const std::string& payload) {
  auto plain = core_->Decrypt(nonce, payload);
  return plain.ok() ? Base64::encode(Misc::s2v(*plain)) : std::string();
}

const std::string& APISession::clientNonce() const { return core_->nonce; }
const std::string& APISession::sessionId() const { return core_->id; }
bool APISession::keyed() const { return core_->Initialized(); }

std::string newEnvelopeId() {
  // An identifier, not a secret: one generator per process, seeded once.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> hex(0, 15);
  std::uniform_int_distribution<int> variant(8, 11);
  // std::mt19937 is not thread-safe and all callers share this one, so the lock covers every draw
  // of an identifier.
  std::lock_guard lock(mu);
  std::string out;
  auto digits = [&](int n) {
    for (int i = 0; i < n; ++i) out.push_back(kHex[hex(gen)]);
  };
  digits(8);
  out += "-";
  digits(4);
  // The fixed version digit is the first of the third group, so only three random ones follow.
  out += "-4";
  digits(3);
  out += "-";
  out.push_back(kHex[variant(gen)]);
  digits(3);
  out += "-";
  digits(12);
  return out;
}

APIRequest APIRequest::create(const std::string& host, const std::string& port, const std::string& method,
                              const std::string& scheme, const std::string& path) {
  APIRequest r;
  r.host = host;
  r.port = port;
  r.method = method;
  r.scheme = scheme;
  r.path = path;
  r.created = Misc::now();
  return r;
}

std::string APIRequest::url() const { return scheme + "://" + host + ":" + port + path; }

std::string APIRequestEnvelope::toJSON() const {
  // The ordered type keeps insertion order, so these assignments fix the key order of the text.
  zorv::json::OrderedJson j;
  j["algorithm"] = algorithm;
  j["id"] = id;
  j["nonce"] = nonce;
  j["payload"] = payload;
  return zorv::json::Dump(j);
}

}  // namespace QV
