// What the token extension reads from other programs: the agent's /sign
// and /ready reply bodies and the user information of a sync notice. Any
// bytes in; whatever is read must hold together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "ferrule/signing_http_client.h"
#include "zorvcard/sync_coordinator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  zorv::ferrule::SignReply reply = zorv::ferrule::parseSignReply(body);
  // An error reply carries no signature, and nothing but an object carries
  // either.
  if (reply.error && reply.signature) __builtin_trap();
  if (!reply.isObject && (reply.error || reply.signature || reply.pkcs11Code || reply.statusCode)) __builtin_trap();
  // A signature is what its base64 said, and says it again.
  if (reply.signature && !zorv::Base64Decode(zorv::Base64Encode(*reply.signature))) __builtin_trap();

  zorv::ferrule::ServerReadiness ready = zorv::ferrule::parseReadyReply(body);
  // The two readers agree on what is a JSON object.
  if (!reply.isObject && (ready.ready || ready.message != "Invalid response")) __builtin_trap();

  (void)zorv::zorvcard::syncNoticeStatus(std::string(body));
  return 0;
}
