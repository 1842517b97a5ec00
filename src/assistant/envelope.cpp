/*
 * Builds the JSON text around an encrypted request and takes apart the one around a response.
 * Nonce and payload pass through as text; decoding and decryption are left to the caller.
 */
#include "assistant/envelope.h"

#include "assistant/wire.h"
#include "common/json.h"

namespace zorv::assistant {

Result<std::string> WriteRequestEnvelope(const std::string& id, const std::string& nonce, const std::string& payload) {
  try {
    json::OrderedJson e;
    e["algorithm"] = "AES256-GCM";
    e["id"] = id;
    e["nonce"] = nonce;
    e["payload"] = payload;
    return json::Dump(e);
  } catch (const json::Json::exception& ex) {
    // JSON exceptions stop here, so callers handle only the Result.
    return Error(ex.what());
  }
}

Result<ResponseEnvelope> ReadResponseEnvelope(std::string_view text) {
  auto envelope = wire::Parse(text);
  ResponseEnvelope out;
  // Each step runs only while s is ok, so the first failure is the one reported and a partly
  // filled record is never returned.
  Status s = envelope.ok() ? wire::CheckRecord(*envelope) : Status(envelope.error());
  if (s.ok()) s = wire::ReadString(*envelope, "id", &out.id);
  if (s.ok()) s = wire::ReadString(*envelope, "nonce", &out.nonce);
  if (s.ok()) s = wire::CheckTime(*envelope, "created");
  if (s.ok()) s = wire::ReadString(*envelope, "algorithm", &out.algorithm);
  if (s.ok()) s = wire::ReadString(*envelope, "payload", &out.payload);
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace zorv::assistant
