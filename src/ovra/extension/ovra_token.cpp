/*
 * Signs and decrypts for the token host by handing each request to the local assistant service.
 * The driver makes a token, which fills its keychain from the configuration and hands out
 * sessions. A session turns the host's algorithm into the service's names, opens a client, finds
 * the certificate that belongs to the key and sends the data as Base64 with that certificate's
 * ids. What the client throws is caught here and becomes a token error, so the host deals with
 * results only.
 */
#include "ovra/extension/ovra_token.h"

#include <fmt/format.h>

#include <cctype>
#include <exception>

#include "ovra/apiclient.h"
#include "ovra/extension/ovra_util.h"
#include "ovra/log.h"

namespace QV {
namespace {

namespace ctk = zorv::platform::ctk;
using ctk::TokenError;
using ctk::TokenErrorCode;

TokenError Fail(TokenErrorCode code, const char* description) { return TokenError::Of(code, description); }

// The key's object id as text, lower-cased: the mids are lower case.
std::string Kid(const ctk::ObjectId& key) {
  // A text id is taken as it stands, and a byte id is read as characters, not written out as hex:
  // the bytes 0x41 0x42 end as "ab". Other kinds of id get the text that ObjectIdText gives them.
  std::string kid;
  if (const auto* text = std::get_if<std::string>(&key)) {
    kid = *text;
  } else if (const auto* bytes = std::get_if<zorv::Bytes>(&key)) {
    kid.assign(bytes->begin(), bytes->end());
  } else {
    kid = ctk::ObjectIdText(key);
  }
  // std::tolower is undefined for negative values other than EOF, so a char above 0x7f has to pass
  // through unsigned char first.
  for (char& c : kid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kid;
}

// The certificate for the key, or -6.
ctk::TokenResult<Certificate> FindCertificate(APIClient& client, const std::string& kid, const char* op) {
  // An empty list and a list without a match return the same error; only the log tells them apart.
  std::vector<Certificate> certificates = client.getCertificates();
  if (certificates.empty()) {
    Log().error(fmt::format("OvraTokenSession.{}(): There is no certificate", op));
    return Fail(TokenErrorCode::kObjectNotFound, "Not Found the object");
  }
  // The comparison is exact and the first match wins, so kid must already be in lower case, as Kid
  // leaves it.
  for (Certificate& c : certificates) {
    if (c.mid == kid) {
      Log().info(fmt::format("OvraTokenSession.{}(): certificate id={} tokenId={} mid={}", op, c.id, c.tokenId, c.mid));
      // c refers into the local list, which dies on return, so the certificate is moved out
      // instead of copied.
      return std::move(c);
    }
  }
  Log().error(fmt::format("OvraTokenSession.{}(): Could not find certificate", op));
  return Fail(TokenErrorCode::kObjectNotFound, "Not Found the object");
}

}  // namespace

ctk::TokenResult<std::unique_ptr<ctk::Token>> OvraTokenDriver::TokenForConfiguration(
    const ctk::TokenConfiguration& configuration) {
  return std::unique_ptr<ctk::Token>(new OvraToken(*this, configuration));
}

OvraToken::OvraToken(ctk::TokenDriver& driver, ctk::TokenConfiguration configuration)
    : Token(driver, std::move(configuration)) {
  // A failure here does not stop construction: the token then exists without the configured items,
  // and the log entry is the only sign of it.
  auto items = Configuration().KeychainItems();
  if (items.ok()) {
    Keychain().FillWithItems(std::move(*items));
  } else {
    Log().error("OvraToken: keychain items not readable: " + items.error().Message());
  }
}

ctk::TokenResult<std::unique_ptr<ctk::TokenSession>> OvraToken::CreateSession() {
  Log().info(fmt::format("OvraToken.createSession(): driver={} instance={}", Configuration().ClassId(), InstanceId()));
  // This loop only feeds the log; the session is created the same way whatever the items hold.
  for (const auto& item : Keychain().Items()) {
    std::string constraints;
    for (const auto& [op, c] : ctk::ItemConstraints(item)) {
      constraints += fmt::format(" {}={}", ctk::OperationName(op), ctk::ConstraintText(c));
    }
    Log().info(fmt::format("OvraToken.createSession(): item objectID={} label={} constraints:{}",
                           ctk::ObjectIdText(ctk::ItemObjectId(item)), ctk::ItemLabel(item).value_or(""),
                           constraints));
  }
  return std::unique_ptr<ctk::TokenSession>(new OvraTokenSession(*this));
}

ctk::TokenResult<std::unique_ptr<ctk::TokenAuthOperation>> OvraTokenSession::BeginAuth(ctk::TokenOperation,
                                                                                      const ctk::Constraint&) {
  Trace t("OvraTokenSession.beginAuthForOperation");
  return std::make_unique<ctk::TokenAuthOperation>();
}

bool OvraTokenSession::Supports(ctk::TokenOperation op, const ctk::ObjectId&, const ctk::KeyAlgorithm& algorithm) {
  Trace t("OvraTokenSession.supportsOperation");
  // Only signing depends on the algorithm. Decryption is accepted for any algorithm here, and
  // DecryptData refuses those that have no parameters. There is no default case, so a value
  // outside the listed operations reaches the error after the switch.
  switch (op) {
    case ctk::TokenOperation::kNone:
    case ctk::TokenOperation::kReadData:
    case ctk::TokenOperation::kDecryptData:
      return true;
    case ctk::TokenOperation::kSignData:
      return OvraUtil::isSupportedSignAlgo(OvraUtil::algo2str(algorithm));
    case ctk::TokenOperation::kPerformKeyExchange:
      // The token has no key exchange to offer.
      return false;
  }
  Log().error("OvraTokenSession.supportsOperation(): operation is unknown");
  return false;
}

ctk::TokenResult<zorv::Bytes> OvraTokenSession::SignData(std::span<const std::uint8_t> data, const ctk::ObjectId& key,
                                                         const ctk::KeyAlgorithm& algorithm) {
  Trace t("OvraTokenSession.signData");
  // An algorithm the token does not list comes back as "unknown", which the support check below
  // turns away before any client is made.
  const std::string name = OvraUtil::algo2str(algorithm);
  Log().info(fmt::format("OvraTokenSession.signData(): algorithm={} length={}", name, data.size()));
  if (data.empty()) {
    Log().error("OvraTokenSession.signData(): The data is empty");
    return Fail(TokenErrorCode::kBadParameter, "Algorithm is not available");
  }
  if (!OvraUtil::isSupportedSignAlgo(name)) {
    Log().error("OvraTokenSession.signData(): The algorithm does not support");
    return Fail(TokenErrorCode::kBadParameter, "Algorithm does not support");
  }
  // For example, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 gives sha256WithRSAEncryption
  // and RSASSA-PKCS1-V1_5.
  auto [sigAlgo, format] = OvraUtil::signparam(name);
  if (sigAlgo.empty()) return Fail(TokenErrorCode::kBadParameter, "Algorithm is not available");
  const bool digest = OvraUtil::isSignatureDigest(name);
  // A copy of its own, because a PKCS#1 v1.5 digest is replaced by its longer DigestInfo below.
  // Messages, and digests for PSS or ECDSA, are sent as the host gave them.
  ByteList payload(data.begin(), data.end());
  if (digest && format == "RSASSA-PKCS1-V1_5") {
    // A PKCS#1 v1.5 signature is over the DigestInfo, which the service is
    // told not to build (skiphash); a digest of the wrong length for its
    // hash would be signed as something else.
    auto info = OvraUtil::pkcs1DigestInfo(sigAlgo, payload);
    if (!info) {
      Log().error("OvraTokenSession.signData(): The digest does not fit the algorithm");
      return Fail(TokenErrorCode::kBadParameter, "Invalid parameter (digest length)");
    }
    payload = std::move(*info);
  }
  try {
    // A client that is not null does not prove that the service answered: it comes back unkeyed
    // when the liveness check or the handshake failed, and its encrypted commands are then not
    // sent. The limit of 1000 ms is for the liveness check, not for the signature.
    auto client = APIClient::create(kLivenessTimeoutMs);
    if (!client) {
      Log().error("OvraTokenSession.signData(): Failed to create APIClient");
      return Fail(TokenErrorCode::kCommunicationError, "Failed to communicate with KELM");
    }
    const std::string kid = Kid(key);
    Log().info("OvraTokenSession.signData(): kid=" + kid);
    auto cert = FindCertificate(*client, kid, "signData");
    // The command needs both tokenId and id of the certificate, so without a match nothing is sent
    // for signing and the lookup's own error goes to the host.
    if (!cert.ok()) return cert.error();
    const std::string datab64 = Base64::encode(payload);
    // With a digest algorithm the host has hashed already, and a second hash in the service would
    // sign the wrong value. With a message algorithm the service gets the whole message and must
    // hash it.
    const std::string options = digest ? R"({"skiphash":true})" : R"({"skiphash":false})";
    Log().info(fmt::format("OvraTokenSession.signData(): sigAlgo={} format={} options={} bytes={}", sigAlgo, format,
                           options, payload.size()));
    std::string signature = client->sign(cert->tokenId, cert->id, sigAlgo, format, datab64, options);
    // An empty reply, text that is not valid Base64 and a decoding to zero bytes are treated
    // alike: the host gets the cancelled error, never an empty signature.
    auto bytes = signature.empty() ? std::nullopt : Base64::decodeStrict(signature);
    if (!bytes || bytes->empty()) {
      Log().error("OvraTokenSession.signData(): Failed to create signature...");
      return Fail(TokenErrorCode::kCanceledByUser, "User cancelled");
    }
    return zorv::Bytes(bytes->begin(), bytes->end());
  } catch (const APIException& e) {
    // APIException does not derive from std::exception, so without this handler its message would
    // be lost in the catch-all. All three handlers fall through to the cancelled error after the
    // block.
    Log().error("OvraTokenSession.signData(): " + e.message());
  } catch (const std::exception& e) {
    Log().error(std::string("OvraTokenSession.signData(): ") + e.what());
  } catch (...) {
    Log().error("OvraTokenSession.signData(): caught some exception..");
  }
  return Fail(TokenErrorCode::kCanceledByUser, "User cancelled");
}

ctk::TokenResult<zorv::Bytes> OvraTokenSession::DecryptData(std::span<const std::uint8_t> ciphertext,
                                                            const ctk::ObjectId& key,
                                                            const ctk::KeyAlgorithm& algorithm) {
  Trace t("OvraTokenSession.decryptData");
  const std::string kid = Kid(key);
  Log().info("OvraTokenSession.decryptData(): kid=" + kid);
  try {
    auto client = APIClient::create(kLivenessTimeoutMs);
    if (!client) return Fail(TokenErrorCode::kCommunicationError, "Failed to communicate with KELM");
    // The certificate is looked up before the algorithm is checked, the reverse of SignData, so
    // when both are wrong the host is told that the object was not found.
    auto cert = FindCertificate(*client, kid, "decryptData");
    if (!cert.ok()) return cert.error();
    const std::string name = OvraUtil::algo2str(algorithm);
    auto [paddingType, hashAlgo] = OvraUtil::decryptparam(name);
    // Both names must be filled, so a table row with an empty hash would be refused here even for
    // a padding that uses none.
    if (paddingType.empty() || hashAlgo.empty()) {
      Log().error("OvraTokenSession.decryptData(): no parameters for " + name);
      return Fail(TokenErrorCode::kBadParameter, "Invalid parameter (algorithm)");
    }
    Log().info(fmt::format("OvraTokenSession.decryptData(): paddingType={} hashAlgo={}", paddingType, hashAlgo));
    std::string clear = client->decrypt(cert->tokenId, cert->id, paddingType, hashAlgo,
                                        Base64::encode(ciphertext.data(), ciphertext.size()));
    // As in SignData, an empty, undecodable or zero-length answer is reported as a cancellation; a
    // ciphertext of an empty text therefore ends here too.
    auto bytes = clear.empty() ? std::nullopt : Base64::decodeStrict(clear);
    if (!bytes || bytes->empty()) {
      Log().error("OvraTokenSession.decryptData(): no clear text");
      return Fail(TokenErrorCode::kCanceledByUser, "User cancelled");
    }
    // The clear text itself never reaches the log.
    Log().info(fmt::format("OvraTokenSession.decryptData(): clear text of {} bytes", bytes->size()));
    return zorv::Bytes(bytes->begin(), bytes->end());
  } catch (const APIException& e) {
    Log().error("OvraTokenSession.decryptData(): caught some exception.. " + e.message());
  } catch (const std::exception& e) {
    Log().error(std::string("OvraTokenSession.decryptData(): caught some exception.. ") + e.what());
  } catch (...) {
    Log().error("OvraTokenSession.decryptData(): caught some exception..");
  }
  return Fail(TokenErrorCode::kCanceledByUser, "User cancelled");
}

ctk::TokenResult<zorv::Bytes> OvraTokenSession::PerformKeyExchange(std::span<const std::uint8_t>,
                                                                   const ctk::ObjectId&, const ctk::KeyAlgorithm&,
                                                                   const ctk::KeyExchangeParameters&) {
  Trace t("OvraTokenSession.keyexchange");
  // Agrees with Supports, which answers false for key exchange; a host that calls anyway gets this
  // error whatever the arguments.
  return Fail(TokenErrorCode::kAuthenticationNeeded, "Authentication required!");
}

}  // namespace QV
