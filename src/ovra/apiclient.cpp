/*
 * Talks to a certificate service over HTTP, with JSON bodies, and has it list certificates, sign,
 * encrypt and decrypt. Creating a client first asks whether the service is up and, if so, shakes
 * hands, which gives session_ its keys. Later commands are built as JSON, encrypted by session_ in
 * transmit, posted to one fixed path, and their replies unwrapped and decrypted on the way back.
 * The hello and handshake requests skip that encryption and go through execute, which turns
 * exceptions into a response with status 0.
 */
#include "ovra/apiclient.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http/curl_client.h"
#include "ovra/log.h"
#include "platform/launch_services.h"

namespace QV {
namespace {

using nlohmann::json;

// Checks the form of the bytes, not the code points they stand for. The lead byte tells how many
// continuation bytes must follow: C3 A9 has a lead of the form 110xxxxx, so n is 1 and i moves on
// by 2.
bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if ((c >> 5) == 0x6) {
      n = 1;
    } else if ((c >> 4) == 0xE) {
      n = 2;
    } else if ((c >> 3) == 0x1E) {
      n = 3;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the end of
    // the text fails.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// Every byte outside ASCII, and each UTF-8 sequence as a whole, becomes "?".
std::string LossyAscii(const std::string& s) {
  // The result is at most as long as the input, so this one reservation is enough. The bytes C3 A9
  // 61 come out as "?a".
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('?');
    while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// Runs one request and reports failure in the result. A transport failure sets error and no
// status, while an HTTP status other than 200 is passed on with both body and error left empty.
HTTP::Response Exchange(zorv::http::Request request, unsigned timeout_ms) {
  HTTP::Response out;
  request.timeout = std::chrono::milliseconds(timeout_ms);
  zorv::http::TransportOptions options;
  options.timeout = std::chrono::milliseconds(timeout_ms);
  // A fresh connection for every exchange: a command is never sent twice
  // over a keep-alive connection the service has closed.
  zorv::http::CurlClient client(options);
  auto response = client.Do(request);
  if (!response.ok()) {
    out.error = response.error().Message();
    return out;
  }
  out.statusCode = response->status;
  // A body that is not UTF-8 is dropped though the status stays 200, so callers can meet a 200
  // with an empty body.
  if (out.statusCode == 200 && ValidUtf8(response->body)) out.body = response->body;
  return out;
}

}  // namespace

namespace HTTP {

// Sends no Authorization header, so it needs no session.
Response get(const std::string& url, unsigned timeout_ms) {
  zorv::http::Request r;
  r.method = "GET";
  r.url = url;
  r.headers = {{"User-Agent", "OvraExtension"}, {"Content-Type", "application/json"}};
  return Exchange(std::move(r), timeout_ms);
}

Response post(const std::string& url, const std::string& body, const std::string& sessionId, unsigned timeout_ms) {
  zorv::http::Request r;
  r.method = "POST";
  r.url = url;
  // transmit has encrypted the command before this point, so the replacement works on the envelope
  // and not on the command's own text.
  r.body = LossyAscii(body);
  // The service knows this client by this User-Agent, spelled so.
  r.headers = {{"User-Agent", "OvtaExtension"},
               {"Content-Type", "application/json"},
               {"Origin", "http://localhost:8900"}};
  // An empty sessionId leaves the header out, which lets a request go out before there is a
  // session.
  if (!sessionId.empty()) r.headers.emplace_back("Authorization", sessionId);
  return Exchange(std::move(r), timeout_ms);
}

}  // namespace HTTP

std::unique_ptr<APIClient> APIClient::create(unsigned timeout) { return APIClientImpl::create(timeout); }

APIClientImpl::APIClientImpl() = default;

// Returns a client even when the service is down or the handshake gives no session, so a non-null
// result does not mean that commands will work. The timeout applies to the hello request; the
// handshake has its own.
std::unique_ptr<APIClientImpl> APIClientImpl::create(unsigned timeout) {
  Trace t("APIClientImpl::create");
  auto client = std::make_unique<APIClientImpl>();
  if (client->isRunning(timeout)) client->handshake();
  return client;
}

// The service may send its JSON object directly or as text inside a JSON string; both come out as
// the plain object. "{\"status\":\"up\"}" in quotes becomes {"status":"up"}. One level is
// unwrapped, and text that does not parse throws json::exception.
std::string APIClientImpl::unwrapReply(const std::string& body) {
  json value = json::parse(body);
  if (value.is_string()) value = json::parse(value.get<std::string>());
  return value.dump();
}

// Asks the platform about a URL scheme and not the service itself, so the answer does not depend
// on the service running. A lookup that fails counts as not installed.
bool APIClientImpl::isInstalled(unsigned) {
  Trace t("APIClientImpl::isInstalled");
  auto found = zorv::platform::IsURLSchemeRegistered("qvhelmsway", std::chrono::milliseconds(5000));
  return found.ok() && *found;
}

// Needs both status 200 and a "status" of "up" in the reply; {"status":"starting"} gives false.
bool APIClientImpl::isRunning(unsigned timeout) {
  Trace t("APIClientImpl::isRunning");
  auto request = APIRequest::create(host_, port_, "GET", scheme_, "/api/v1/hello");
  APIResponse response = execute(request, timeout);
  Log().info(fmt::format("APIClientImpl::isRunning(): status {}", response.statusCode));
  if (response.statusCode != 200) {
    Log().error(fmt::format("APIClientImpl::isRunning(): {}", response.error));
    return false;
  }
  json hello = json::parse(unwrapReply(response.body));
  auto it = hello.find("status");
  // The type is tested before get, which would throw on a value that is not a string.
  return it != hello.end() && it->is_string() && it->get<std::string>() == "up";
}

// Sends the session's own client nonce and handshake payload, then gives the reply to session_ to
// take the key from. An empty result means a status other than 200 or a reply that is not JSON.
std::string APIClientImpl::handshake() {
  Trace t("APIClientImpl::handshake");
  auto request = APIRequest::create(host_, port_, "POST", scheme_, "/api/v1/handshake");
  APIRequestEnvelope envelope;
  envelope.nonce = session_.clientNonce();
  envelope.algorithm = "AES256-GCM";
  envelope.payload = session_.handshakeRequest();
  request.body = envelope.toJSON();
  APIResponse response = execute(request, kHandshakeTimeoutMs);
  Log().info(fmt::format("APIClientImpl::handshake(): status {}", response.statusCode));
  if (response.statusCode != 200) return {};
  json reply;
  try {
    // An empty body, as Exchange leaves for text that is not UTF-8, fails to parse and ends in the
    // catch below.
    reply = json::parse(unwrapReply(response.body));
  } catch (const json::exception& e) {
    Log().error(fmt::format("APIClientImpl::handshake(): reply is not JSON: {}", e.what()));
    return {};
  }
  // session_ gets the unwrapped object. Later posts take their id from session_.sessionId(), not
  // from the value returned here, which create ignores.
  session_.exchangeKey(reply.dump());
  return reply.at("sessionId").get<std::string>();
}

APIResponse APIClientImpl::execute(const APIRequest& request, unsigned timeout_ms) {
  try {
    if (request.method == "GET") return get(request, timeout_ms);
    if (request.method == "POST") return post(request, timeout_ms);
  } catch (const std::exception& e) {
    Log().error(fmt::format("APIClientImpl::execute(): {}", e.what()));
  }
  // Reached after an exception and for a method other than GET or POST. Callers can thus treat
  // both as a status that is not 200.
  APIResponse failed;
  failed.host = request.host;
  failed.port = request.port;
  failed.scheme = request.scheme;
  failed.path = request.path;
  failed.method = request.method;
  failed.statusCode = 0;
  return failed;
}

namespace {
// Fills either body or error, depending on the status. With a status such as 500 the error is
// empty too, because Exchange sets its text for transport failures alone.
APIResponse From(const APIRequest& request, const HTTP::Response& http) {
  APIResponse r;
  r.host = request.host;
  r.port = request.port;
  r.scheme = request.scheme;
  r.path = request.path;
  r.method = request.method;
  r.statusCode = http.statusCode;
  if (http.statusCode == 200) {
    r.body = http.body;
  } else {
    r.error = http.error;
  }
  return r;
}
}  // namespace

APIResponse APIClientImpl::get(const APIRequest& request, unsigned timeout_ms) {
  return From(request, HTTP::get(request.url(), timeout_ms));
}

// The session id is read at the time of each post, so a request made after the handshake carries
// the id that session_ holds by then.
APIResponse APIClientImpl::post(const APIRequest& request, unsigned timeout_ms) {
  return From(request, HTTP::post(request.url(), request.body, session_.sessionId(), timeout_ms));
}

// Sends a command through the encrypted channel and returns the response with the decrypted body.
// The caller's body must be the plain command JSON.
APIResponse APIClientImpl::transmit(const APIRequest& request) {
  Trace t("APIClientImpl::transmit");
  APIResponse result;
  if (request.method != "POST") return result;
  // The caller's path is replaced by the common one; the route that counts travels inside the
  // encrypted body as "command".
  APIRequest copy = APIRequest::create(request.host, request.port, request.method, request.scheme, "/api/v1/request");
  // A new nonce for every request, since AES-GCM loses its protection when a nonce repeats under
  // the same key. The envelope carries it as well, as the receiver needs it to decrypt.
  std::string nonce = Misc::generateRandomBase64(64);
  std::string payload = session_.encrypt(nonce, request.body);
  // No ciphertext means no request: the command does not go out in the clear.
  if (payload.empty()) {
    Log().error("APIClientImpl::transmit(): the session has no keys; nothing sent");
    return result;
  }
  APIRequestEnvelope envelope;
  envelope.nonce = nonce;
  envelope.algorithm = "AES256-GCM";
  envelope.payload = payload;
  copy.body = envelope.toJSON();
  APIResponse response = post(copy, kCommandTimeoutMs);
  Log().info(fmt::format("APIClientImpl::transmit(): status {}", response.statusCode));
  try {
    // The reply is nested: the outer object's "payload" is itself JSON text, holding the nonce and
    // the ciphertext. A failed exchange has an empty body, which does not parse, so it too ends in
    // the catch below.
    json outer = json::parse(unwrapReply(response.body));
    json inner = json::parse(outer.at("payload").get<std::string>());
    std::string plain = session_.decrypt(inner.at("nonce").get<std::string>(), inner.at("payload").get<std::string>());
    result = response;
    // What came over the wire is still encrypted, so it is cleared before the plain bytes go in.
    // If decryption or Base64 decoding yields nothing, the status stays and the body is empty.
    result.body.clear();
    if (!plain.empty()) {
      auto bytes = Base64::decodeStrict(plain);
      if (bytes) result.body.assign(bytes->begin(), bytes->end());
    }
  } catch (const json::exception& e) {
    Log().error(fmt::format("APIClientImpl::transmit(): reply not usable: {}", e.what()));
    // Missing keys and values of the wrong type arrive here as well. The caller gets a default
    // response, and the status the service sent is found just in the log.
    return APIResponse{};
  }
  return result;
}

// Builds the plain text that transmit encrypts, such as
// {"command":"/api/v1/sign","parameter":{...}}. The parameter is parsed so that it nests as an
// object and not as a quoted string; without one the key is left out and parameter_json is not
// read.
std::string APIClientImpl::command(const std::string& route, const std::string& parameter_json, bool has_parameter) {
  json body;
  body["command"] = route;
  if (has_parameter) body["parameter"] = json::parse(parameter_json);
  return body.dump();
}

// Gives an empty list both for no certificates and for a failed request; fetchCertificates keeps
// the two apart.
std::vector<Certificate> APIClientImpl::getCertificates() {
  Trace t("APIClientImpl::getCertificates");
  auto list = fetchCertificates();
  return list ? std::move(*list) : std::vector<Certificate>{};
}

std::optional<std::vector<Certificate>> APIClientImpl::fetchCertificates() {
  auto request = APIRequest::create(host_, port_, "POST", scheme_, "/api/v1/request");
  request.body = command("/api/v1/certificate", "", false);
  APIResponse response = transmit(request);
  // Nothing is returned when the exchange failed, whereas an answer without "certificates" is a
  // valid, empty list.
  if (response.statusCode != 200) return std::nullopt;
  std::vector<Certificate> out;
  json reply = json::parse(response.body);
  auto list = reply.find("certificates");
  if (list == reply.end()) return out;
  for (const json& e : *list) {
    // Tested before the other fields, so an entry from another key store needs no more than its
    // keyStoreId. For the entries kept, each field below must be present with the right type, or
    // json::exception goes to the caller.
    if (e.at("keyStoreId").get<std::string>() != kSoftwareKeyStore) continue;
    Certificate c;
    c.index = e.at("index").get<std::uint32_t>();
    c.id = e.at("id").get<std::string>();
    c.mid = e.at("mid").get<std::string>();
    c.tokenId = e.at("tokenId").get<std::string>();
    c.keyStoreId = e.at("keyStoreId").get<std::string>();
    c.keyStorePath = e.at("keyStorePath").get<std::string>();
    c.keyStoreFriendlyName = e.at("keyStoreFriendlyName").get<std::string>();
    c.keyStoreType = e.at("keyStoreType").get<std::string>();
    c.serial = e.at("serial").get<std::string>();
    c.notBefore = e.at("notBefore").get<std::string>();
    c.notAfter = e.at("notAfter").get<std::string>();
    c.signatureAlgorithm = e.at("signatureAlgorithm").get<std::string>();
    c.subjectPublicKeyInfo = e.at("subjectPublicKeyInfo").get<std::string>();
    c.pem = e.at("pem").get<std::string>();
    c.privateKey = e.at("privateKey").get<bool>();
    c.isCA = e.at("isCA").get<bool>();
    c.isSelfSigned = e.at("isSelfSigned").get<bool>();
    c.keyType = e.at("keyType").get<std::string>();
    // The number logged is the position among the certificates kept, which can differ from the
    // service's own index when entries were skipped.
    Log().info(fmt::format("APIClientImpl::getCertificates(): cert[{}]:{}", out.size(), c.mid));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> APIClientImpl::getTokens() {
  Trace t("APIClientImpl::getTokens");
  return {};
}

std::optional<std::string> APIClientImpl::getToken(const std::string&) {
  Trace t("APIClientImpl::getToken");
  return std::nullopt;
}

// Shared path of sign, decrypt and encrypt. A failed exchange and a refusal by the service both
// become an APIException, the latter with the service's error text; the result is returned as the
// Base64 text received.
std::string APIClientImpl::runCryptoCommand(const std::string& route, const std::string& parameter_json) {
  auto request = APIRequest::create(host_, port_, "POST", scheme_, "/api/v1/request");
  request.body = command(route, parameter_json, true);
  APIResponse response = transmit(request);
  if (response.statusCode != 200) throw APIException("Cound not connect");
  json reply = json::parse(response.body);
  if (!reply.at("success").get<bool>()) throw APIException("Error : " + reply.at("error").get<std::string>());
  return reply.at("datab64").get<std::string>();
}

std::string APIClientImpl::sign(const std::string& tokenId, const std::string& certId, const std::string& sigAlgo,
                                const std::string& format, const std::string& datab64, const std::string& options) {
  Trace t("APIClientImpl::sign");
  json p{{"certId", certId}, {"datab64", datab64}, {"format", format}, {"sigAlgo", sigAlgo}, {"tokenId", tokenId}};
  // options is JSON text and is nested as a value; when empty the key is left out, as parsing an
  // empty text would throw.
  if (!options.empty()) p["options"] = json::parse(options);
  return runCryptoCommand("/api/v1/sign", p.dump());
}

// The service does the decryption with the certificate named; session_.decrypt, by contrast, opens
// the replies of the channel.
std::string APIClientImpl::decrypt(const std::string& tokenId, const std::string& certId,
                                   const std::string& paddingType, const std::string& hashAlgo,
                                   const std::string& datab64) {
  Trace t("APIClientImpl::decrypt");
  json p{{"certId", certId}, {"datab64", datab64}, {"hashAlgo", hashAlgo}, {"paddingType", paddingType},
         {"tokenId", tokenId}};
  return runCryptoCommand("/api/v1/decrypt", p.dump());
}

// Takes the same parameters as decrypt and differs in the route alone. The data is encrypted by
// the service, and the request that carries it is encrypted separately in transmit.
std::string APIClientImpl::encrypt(const std::string& tokenId, const std::string& certId,
                                   const std::string& paddingType, const std::string& hashAlgo,
                                   const std::string& datab64) {
  Trace t("APIClientImpl::encrypt");
  json p{{"certId", certId}, {"datab64", datab64}, {"hashAlgo", hashAlgo}, {"paddingType", paddingType},
         {"tokenId", tokenId}};
  return runCryptoCommand("/api/v1/encrypt", p.dump());
}

}  // namespace QV
