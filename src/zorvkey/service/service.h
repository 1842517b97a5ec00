// Service: what the Context asks of the module below it: objects, their
// attributes, remote signatures and account management.
#pragma once

#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"
#include "zorvkey/types/attribute.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/signature_algorithms.h"

namespace zorv::service {

class Service {
 public:
  virtual ~Service() = default;
  virtual void ClearSADCache() = 0;
  virtual void ClearSyncCooldown(const std::string& env_key, const std::string& user_name) = 0;
  // One attribute per requested type the attribute table knows, in order.
  virtual Result<std::vector<types::Attribute>> GetAttributes(CK_OBJECT_HANDLE handle,
                                                              const std::vector<CK_ATTRIBUTE_TYPE>& types) = 0;
  virtual Result<std::vector<CK_OBJECT_HANDLE>> GetHandles(const std::vector<types::Attribute>& tmpl) = 0;
  // Whether the handle names an object of the token.
  virtual Result<bool> HasObject(CK_OBJECT_HANDLE /*handle*/) { return true; }
  virtual bool IsOAuthEnabled() const = 0;
  virtual Status SetAttributes(CK_OBJECT_HANDLE handle, const std::vector<types::Attribute>& attrs) = 0;
  // data is the finished hash (or the data itself for the raw
  // mechanisms); algorithm is the row SignInit chose for the mechanism.
  virtual Result<Bytes> Sign(CK_OBJECT_HANDLE handle, const Bytes& data, const types::CkMechanism& mechanism,
                             const types::SignatureAlgorithm* algorithm) = 0;
  virtual Status Unsync(const std::string& env_key, const std::string& user_name) = 0;
  virtual Status UpdateHandleStatus(const std::string& env_key, const std::string& user_name,
                                    const std::string& status) = 0;
};

}  // namespace zorv::service
