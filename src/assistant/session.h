// One encrypted session with the local assistant service: the handshake
// with its pre-shared keys, ECDH on P-256, the HKDF-SHA256 key schedule and
// AES-256-GCM payloads.
#pragma once

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/ossl.h"
#include "common/result.h"

namespace zorv::assistant {

inline constexpr std::string_view kStatusUninitialized = "UNINITIALIZED";
inline constexpr std::string_view kStatusInitialized = "INITIALIZED";

// Every payload starts with an IV and ends with a tag.
inline constexpr std::size_t kMinEncryptedSize = 32;

// Where the clients of the service differ. The defaults are this module's.
struct SessionOptions {
  // What a request payload is bound to: the bytes its Base64 nonce stands
  // for, or the nonce text as it is sent.
  enum class RequestAad { kDecodedNonce, kNonceText };
  RequestAad request_aad = RequestAad::kDecodedNonce;
  // The ECDH shared secret as HKDF input: the x-coordinate as a number
  // (without leading zero bytes), or all 32 bytes of it.
  enum class SharedSecret { kWithoutLeadingZeros, kFixed32 };
  SharedSecret shared_secret = SharedSecret::kWithoutLeadingZeros;
  // The client's handshake message: members "created", "algorithm",
  // "dhkey" with an RFC 3339 time, or members in sorted order with the
  // local time to the millisecond ("2024-05-01 09:30:12.047").
  enum class Message { kCreatedFirstRFC3339, kSortedLocalMillis };
  Message message = Message::kCreatedFirstRFC3339;
};

class Session {
 public:
  Session() = default;
  explicit Session(SessionOptions options) : options_(options) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The client's handshake message, encrypted under the client pre-shared
  // key of `nonce` (which must be set): the payload in its wire form.
  Result<std::string> HandshakeRequest();
  // Takes the service's handshake reply and derives the session keys.
  Status ExchangeKey(std::string_view body);
  // The wire form of `plaintext` for the service; `nonce` is Base64, bound
  // to the payload as SessionOptions says.
  Result<std::string> Encrypt(std::string_view nonce, std::string_view plaintext);
  // The plaintext of a payload from the service.
  Result<std::string> Decrypt(std::string_view nonce, std::string_view encrypted_payload);

  bool Initialized() const { return status == kStatusInitialized; }

  std::string id;     // from the handshake reply; never logged
  std::string nonce;  // Base64 of the client's 64 handshake bytes
  std::string status{kStatusUninitialized};

 private:
  Status DeriveSessionKeys(const Bytes& service_nonce, EVP_PKEY* service_key);

  SessionOptions options_;
  ossl::PKey clientKeyPair;
  Bytes clientEncryptKey;
  Bytes serverDecryptKey;
};

// RFC 3339 with up to nine fractional digits and the local UTC offset.
std::string FormatCreated(SystemTime t);
// Local time as "%Y-%m-%d %H:%M:%S" and three digits of milliseconds.
std::string FormatLocalMillis(SystemTime t);

}  // namespace zorv::assistant
