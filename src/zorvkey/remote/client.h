// Client: the module's client of the signing platform.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "zorvkey/config/env_config.h"
#include "zorvkey/http/http_client.h"
#include "zorvkey/remote/types.h"

namespace zorv::remote {

// The named values a caller attaches to one call (and its retry). Absent
// values are empty.
struct CallContext {
  std::string oauth_access_token;
  // Returns a fresh access token; called once on 401 or 403.
  std::function<Result<std::string>()> token_refresher;
  // Marks the account's objects "LOCKED" when the refusal persists.
  std::function<void()> cert_locker;
  std::string api_host;
  std::optional<config::EnvConfig> env_config;
  std::string credential_account_id;
  // Carried for the service's own bookkeeping; the client reads neither.
  std::string oauth_env_key;
  std::string oauth_user_name;
  // Cancellation and deadline of the calls made with this context.
  http::RequestContext request;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual void ClearSADCache() = 0;
  virtual Result<std::vector<GetCertificateInfoResponse>> GetAllCertificates(const CallContext& ctx,
                                                                             const ListQueryOption& option) = 0;
  virtual Result<GetCertificateInfoResponse> GetCertificateInfo(const CallContext& ctx,
                                                                const std::string& credential_id) = 0;
  virtual Result<ListCredentialIDsResponse> ListCertificates(const CallContext& ctx,
                                                             const ListQueryOption& option) = 0;
  virtual Result<SignHashResponse> SignUsingCredential(const CallContext& ctx, const std::string& env_key,
                                                       const std::string& credential_id,
                                                       const std::string& sign_algo, const std::string& hash_algo,
                                                       const std::string& hash_base64,
                                                       const std::vector<std::string>& sign_algo_params) = 0;
};

// The platform's error reply: whether the error (or one it wraps) is a
// platform answer whose "error" equals code (ignoring case), or is
// "invalid_request" with exactly this description.
bool hasCSCAuthenticationError(const Error& err, std::string_view code, std::string_view description);

}  // namespace zorv::remote
