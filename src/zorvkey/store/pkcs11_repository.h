// PKCS11Repository: the objects of the virtual token, one row each in the
// shared database.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "zorvkey/store/database.h"
#include "zorvkey/types/attribute.h"

namespace zorv::store {

using types::kStatusActive;
using types::kStatusExpired;
using types::kStatusLocked;

class PKCS11Repository {
 public:
  virtual ~PKCS11Repository() = default;
  virtual Status DeleteByUser(const std::string& env_key, const std::string& user_name) = 0;
  // Runs the functions in one write transaction; the first error rolls back.
  // A batch that meets a held write lock is rolled back and run again, for
  // as long as the database's write-lock wait allows: the functions must
  // do nothing but work on the transaction they are given.
  virtual Status Execute(const std::vector<std::function<Status(Transaction&)>>& fns) = 0;
  virtual Result<std::vector<types::Attribute>> GetAttributes(CK_OBJECT_HANDLE handle,
                                                              const std::vector<CK_ATTRIBUTE_TYPE>& types) = 0;
  virtual Result<std::vector<CK_OBJECT_HANDLE>> GetHandles(const std::vector<types::Attribute>& tmpl) = 0;
  // Whether a row holds this handle.
  virtual Result<bool> HasObject(CK_OBJECT_HANDLE handle) = 0;
  virtual Result<CK_OBJECT_HANDLE> Insert(const std::vector<types::Attribute>& object) = 0;
  // The same inside a given transaction.
  virtual Result<CK_OBJECT_HANDLE> InsertTx(Transaction& tx, const std::vector<types::Attribute>& object) = 0;
  virtual Status MarkCertsNotInListAsExpired(const std::string& env_key, const std::string& user_name,
                                             const std::vector<std::string>& ids) = 0;
  virtual Status Truncate() = 0;
  virtual Status UpdateStatus(const std::string& env_key, const std::string& user_name,
                              const std::string& status) = 0;
  virtual Status UpdateStatusForCerts(const std::string& env_key, const std::string& user_name,
                                      const std::vector<std::string>& ids, const std::string& status) = 0;
};

}  // namespace zorv::store
