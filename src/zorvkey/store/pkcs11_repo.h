// The SQLite implementation of PKCS11Repository: every object of the
// virtual token is one row of PKCS11_OBJECT in the shared database.
#pragma once

#include <memory>

#include "common/result.h"
#include "zorvkey/store/database.h"
#include "zorvkey/store/pkcs11_repository.h"

namespace zorv::store {

// Creates PKCS11_OBJECT when missing and adds the columns that databases
// of earlier versions lack. The database stays owned by the caller.
Result<std::shared_ptr<PKCS11Repository>> NewPKCS11Repository(std::shared_ptr<Database> db);

}  // namespace zorv::store
