// The SQLite token store: OAUTH_TOKENS with its secret fields encrypted, and
// the key parameters in CONFIG.
#pragma once

#include <memory>

#include "common/result.h"
#include "zorvkey/store/database.h"
#include "zorvkey/store/token_repository.h"

namespace zorv::store {

// When the field key is derived: at construction, so that a process that
// cannot derive it fails at start, or at the first token read or write,
// for processes that may never touch a token (the derivation costs tens of
// milliseconds and 32 MiB).
enum class KeyDerivation { kNow, kAtFirstUse };

// Creates the tables when missing and, with kNow, gets or creates the key
// parameters and derives the field key. Called once per process.
Result<std::shared_ptr<TokenRepository>> NewTokenRepository(std::shared_ptr<Database> db,
                                                            KeyDerivation when = KeyDerivation::kNow);

}  // namespace zorv::store
