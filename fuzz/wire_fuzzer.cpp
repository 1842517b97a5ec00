// The platform's reply bodies as the client decodes them, one record kind
// per input (its first byte): list, details, authorize, signHash,
// platform-config and untyped replies, and an error reply as the sign and
// authorize paths read it. A decoded details record goes on to become
// PKCS#11 objects, and the signing path's decoding of it must agree.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/remote/rest_client.h"
#include "zorvkey/service/service_impl.h"

namespace zorv::fuzz {
namespace {

template <class T>
Status Decode(std::string_view body) {
  T out;
  return remote::decodeResponseBody(body, &out);
}

void ErrorReply(std::int64_t status, std::string_view body) {
  Error err = remote::clientError(status, std::string(body));
  (void)remote::hasCSCAuthenticationError(err, "invalid_pin", "The PIN is invalid");
  (void)remote::hasCSCAuthenticationError(err, "invalid_otp", "The OTP is invalid");
  (void)remote::wrapAuthorizeError(Error::Wrap("failed to sign", err)).Message();
  (void)remote::getStatusCodeFromError(&err);
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::LogEverythingNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  fuzz::Input in(data, size);
  const std::uint8_t kind = in.Byte();
  std::string_view body = in.Rest();
  switch (kind % 7) {
    case 0: (void)fuzz::Decode<remote::ListCredentialIDsResponse>(body); break;
    case 1: {
      remote::GetCertificateInfoResponse details;
      const Status full = remote::decodeResponseBody(body, &details);
      // The signing path's decoding (another JSON reader) decides as this one.
      remote::GetCertificateInfoResponse lean;
      const Status fast = remote::decodeDetailsWithoutCertificates(body, &lean);
      if (full.ok() != fast.ok()) __builtin_trap();
      if (!full.ok() && full.error().Message() != fast.error().Message()) __builtin_trap();
      if (full.ok() && (lean.id != details.id || lean.authMode != details.authMode ||
                        lean.multisign != details.multisign || lean.key.len != details.key.len ||
                        lean.key.algo != details.key.algo || lean.cert.subjectDN != details.cert.subjectDN ||
                        lean.sadExpiresIn != details.sadExpiresIn)) {
        __builtin_trap();
      }
      if (full.ok()) {
        (void)service::parseCertificatesWithEnv({details}, "", "");
        (void)service::parseCertificatesWithEnv({details}, "prod", "alice@example.com");
      }
      break;
    }
    case 2: (void)fuzz::Decode<remote::AuthorizeResponse>(body); break;
    case 3: (void)fuzz::Decode<remote::SignHashResponse>(body); break;
    case 4: (void)fuzz::Decode<remote::platformConfigListResponse>(body); break;
    case 5: (void)fuzz::Decode<json::Json>(body); break;
    default: fuzz::ErrorReply(400 + kind % 8, body); break;
  }
  return 0;
}
