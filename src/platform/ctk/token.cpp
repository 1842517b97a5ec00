/*
 * Finds a token's key and certificate items by walking the item list in order, and supplies the
 * base session's answers for decryption and key exchange. A session that does not override those
 * two operations reports notImplemented as an error value.
 */
#include "platform/ctk/token.h"

namespace zorv::platform::ctk {

const KeychainKey* KeychainContents::Key(const ObjectId& id) const {
  for (const auto& item : items_) {
    // Ids match only when they hold the same kind: number 5 never equals text "5". The pointer
    // refers into items_, so FillWithItems invalidates it.
    if (const auto* k = std::get_if<KeychainKey>(&item); k != nullptr && k->object_id == id) return k;
  }
  return nullptr;
}

const KeychainCertificate* KeychainContents::Certificate(const ObjectId& id) const {
  for (const auto& item : items_) {
    if (const auto* c = std::get_if<KeychainCertificate>(&item); c != nullptr && c->object_id == id) return c;
  }
  return nullptr;
}

TokenResult<Bytes> TokenSession::DecryptData(std::span<const std::uint8_t>, const ObjectId&, const KeyAlgorithm&) {
  return TokenError::Of(TokenErrorCode::kNotImplemented);
}

TokenResult<Bytes> TokenSession::PerformKeyExchange(std::span<const std::uint8_t>, const ObjectId&,
                                                    const KeyAlgorithm&, const KeyExchangeParameters&) {
  return TokenError::Of(TokenErrorCode::kNotImplemented);
}

}  // namespace zorv::platform::ctk
