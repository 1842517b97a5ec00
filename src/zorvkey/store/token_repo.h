// The SQLite token store: OAUTH_TOKENS with its secret fields encrypted, and
// the key parameters in CONFIG.
#pragma once

#include <memory>

#include "common/result.h"
#include "zorvkey/store/database.h"
#include "zorvkey/store/token_repository.h"

namespace zorv::store {

// Creates the tables when missing, gets or creates the key parameters and
// derives the field key. Called once per process.
Result<std::shared_ptr<TokenRepository>> NewTokenRepository(std::shared_ptr<Database> db);

}  // namespace zorv::store
