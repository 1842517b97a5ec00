/*
 * Exchanges encrypted JSON messages with the KELM service over HTTP. A client is handed out only
 * after the handshake has exchanged a key, and the session object holding that key serves both
 * directions afterwards. Send encrypts a payload, wraps it in an envelope with a new id and nonce,
 * posts it through execute and passes the reply to decodeAPIResponse for decryption. The probes
 * for a running or installed service need no session.
 */
#include <fmt/format.h>

#include "assistant/crypto.h"
#include "assistant/envelope.h"
#include "assistant/wire.h"
#include "common/json.h"
#include "log/log.h"
#include "platform/launch_services.h"
#include "zorvkey/kelm/client_impl.h"
#include "zorvkey/kelm/logger.h"
#include "zorvkey/types/product.h"

namespace zorv::kelm {
namespace {

constexpr std::size_t kNonceBytes = 64;

Error NonPositiveTimeout() { return Error("timeout must be greater than zero"); }

}  // namespace

Error ErrKELMNotRunning() { return Error(std::string(types::product::kAssistantNotRunning), kKELMNotRunning); }

// A failed handshake destroys the client, so the caller gets either one that has completed the key
// exchange or an error.
Result<std::unique_ptr<Client>> NewClient(Timeout timeout) {
  if (timeout <= Timeout::zero()) return NonPositiveTimeout();
  auto client = std::make_unique<clientImpl>(NewConfig(), std::make_unique<assistant::Session>(), NewHTTPClient());
  Infof("KELM: handshake started");
  if (Status s = client->handshake(timeout); !s.ok()) return Error::Wrap("KELM handshake failed", s.error());
  return std::unique_ptr<Client>(std::move(client));
}

// Order matters: the nonce is stored in the session before the request is built and goes into the
// envelope too, and the key exchange reads the body only of a reply with status 200.
Status clientImpl::handshake(Timeout timeout) {
  if (timeout <= Timeout::zero()) return NonPositiveTimeout();
  if (!session) return Error("KELM session is nil");
  auto nonce = assistant::generateRandomBase64(kNonceBytes);
  if (!nonce.ok()) return Error::Wrap("generate nonce", nonce.error());
  session->nonce = *nonce;

  auto payload = session->HandshakeRequest();
  if (!payload.ok()) return payload.error();
  auto id = assistant::generateUUID();
  if (!id.ok()) return Error::Wrap("generate request id", id.error());
  auto envelope = assistant::WriteRequestEnvelope(*id, session->nonce, *payload);
  if (!envelope.ok()) return Error::Wrap("marshal handshake envelope", envelope.error());

  Request request{"POST", std::string(kHandshakePath), *envelope};
  auto response = execute(&request, timeout);
  if (!response.ok()) return Error::Wrap("execute handshake", response.error());
  if (response->StatusCode != 200) return Error(fmt::format("handshake status {}", response->StatusCode));
  if (Status s = session->ExchangeKey(response->Body); !s.ok()) return Error::Wrap("ExchangeKey", s.error());
  Infof("KELM: handshake completed");
  return Ok();
}

// Sends one request and leaves the status to the caller, so a 500 is still a successful result
// here.
Result<Response> clientImpl::execute(const Request* request, Timeout timeout) {
  if (!httpClient) return Error("KELM HTTP client is nil");
  if (request == nullptr) return Error("request is nil");
  if (timeout <= Timeout::zero()) return NonPositiveTimeout();
  // Empty during the handshake, when the session has no key yet; later requests carry the session
  // id.
  std::string authorization = session && session->Initialized() ? session->id : std::string();
  std::string url = URLFor(config, request->Path);
  if (request->Method == "GET") return httpClient->Get(url, timeout);
  if (request->Method == "POST") return httpClient->Post(url, request->Body, authorization, timeout);
  return Error(fmt::format("unsupported HTTP method: {}", request->Method));
}

// Sends one JSON object and returns the decrypted reply. It works only after the handshake.
Result<std::string> clientImpl::Send(std::string_view payload, Timeout timeout) {
  if (!session) return Error("KELM session is nil");
  if (timeout <= Timeout::zero()) return NonPositiveTimeout();
  if (!session->Initialized()) return Error("KELM session not initialized");

  auto parsed = assistant::wire::Parse(payload);
  // Valid JSON that is no object, such as [1,2], is turned into an error here so that it leaves by
  // the same path as a syntax error.
  if (parsed.ok() && !parsed->is_object()) parsed = Error("payload is not a JSON object");
  if (!parsed.ok()) return Error::Wrap("parse payload", parsed.error());
  std::string plaintext;
  try {
    // Compact, members in ascending order (nlohmann::json keeps them sorted).
    plaintext = parsed->dump();
  } catch (const json::Json::exception& e) {
    // dump throws on strings that are not valid UTF-8; the exception becomes an ordinary error.
    return Error::Wrap("re-marshal payload", Error(e.what()));
  }

  // New for each message. The same value goes into Encrypt and into the envelope, just as a reply
  // brings the nonce its own payload is decrypted with.
  auto nonce = assistant::generateRandomBase64(kNonceBytes);
  if (!nonce.ok()) return Error::Wrap("generate nonce", nonce.error());
  auto id = assistant::generateUUID();
  if (!id.ok()) return Error::Wrap("generate request id", id.error());
  auto encrypted = session->Encrypt(*nonce, plaintext);
  if (!encrypted.ok()) return Error::Wrap("encrypt payload", encrypted.error());
  auto envelope = assistant::WriteRequestEnvelope(*id, *nonce, *encrypted);
  if (!envelope.ok()) return Error::Wrap("marshal envelope", envelope.error());

  Request request{"POST", std::string(kRequestPath), *envelope};
  auto response = execute(&request, timeout);
  if (!response.ok()) return Error::Wrap("execute request", response.error());
  if (response->StatusCode != 200) {
    return Error(fmt::format("unexpected status {}: error={} body={}", response->StatusCode,
                             log::Quote(response->Error), log::Quote(log::Excerpt(response->Body))));
  }
  return decodeAPIResponse(response->Body);
}

// Opens a reply in layers: the outer record, its success flag, the envelope inside the payload
// string, and last the encrypted content.
Result<std::string> clientImpl::decodeAPIResponse(std::string_view body) {
  if (!session) return Error("KELM session is nil");
  if (body.empty()) return Error("empty API response");
  auto outer = assistant::wire::Parse(assistant::wire::Unwrap(body));
  if (outer.ok()) {
    if (Status s = assistant::wire::CheckRecord(*outer); !s.ok()) outer = s.error();
  }
  if (!outer.ok()) return Error::Wrap("parse outer response", outer.error());
  const json::Json& r = *outer;
  // Gives null for a missing member and also when the reply is not an object, so the tests below
  // need no separate case for that.
  auto member = [&](const char* key) -> const json::Json* {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    return it != r.end() ? &*it : nullptr;
  };

  const json::Json* success = member("success");
  // Only an explicit false is refused; a missing or non-boolean flag goes on to the payload check.
  // {"success":false,"error":"busy"} gives "KELM API error: busy", and without a string in error
  // the text after the colon is empty.
  if (success != nullptr && success->is_boolean() && !success->get<bool>()) {
    const json::Json* detail = member("error");
    return Error(fmt::format("KELM API error: {}",
                             detail != nullptr && detail->is_string() ? detail->get<std::string>() : std::string()));
  }
  const json::Json* payload = member("payload");
  if (payload == nullptr || !payload->is_string() || payload->get_ref<const std::string&>().empty()) {
    return Error("empty API response payload");
  }

  auto envelope = assistant::ReadResponseEnvelope(payload->get_ref<const std::string&>());
  if (!envelope.ok()) return Error::Wrap("parse response envelope", envelope.error());
  return session->Decrypt(envelope->nonce, envelope->payload);
}

// Tells two outcomes apart: an answer with a status other than 200 is false, while a request that
// fails is an error rather than false.
Result<bool> IsRunning(Timeout timeout) {
  Config config = NewConfig();
  auto http = NewHTTPClient();
  auto response = http->Get(URLFor(config, kHelloPath), timeout);
  if (!response.ok()) return response.error();
  return response->StatusCode == 200;
}

// Asks the platform whether the URL scheme is registered, so the service need not be running.
Result<bool> IsInstalled(Timeout timeout) { return platform::IsURLSchemeRegistered(kURLScheme, timeout); }

}  // namespace zorv::kelm
