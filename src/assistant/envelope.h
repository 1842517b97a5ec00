// The envelopes of the local-assistant protocol around an encrypted
// payload.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zorv::assistant {

// {"algorithm": "AES256-GCM", "id", "nonce", "payload"}, in this order.
Result<std::string> WriteRequestEnvelope(const std::string& id, const std::string& nonce, const std::string& payload);

struct ResponseEnvelope {
  std::string id;
  std::string nonce;
  std::string algorithm;
  std::string payload;  // encrypted, Base64
};
// A response envelope; its "created" time, when present, must read as RFC 3339.
Result<ResponseEnvelope> ReadResponseEnvelope(std::string_view text);

}  // namespace zorv::assistant
