// Client: the module's client of the signing platform.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/client.h"
#include "zorvkey/oauth/env_config.h"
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
  std::optional<oauth::EnvConfig> env_config;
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
  // Never fails because of one credential's details: those IDs come back
  // in failed_ids.
  virtual Result<CertificateListing> GetAllCertificates(const CallContext& ctx, const ListQueryOption& option) = 0;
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

// Header name to its values, added to every request. Shared with whoever
// created the client.
using HeaderSet = std::map<std::string, std::vector<std::string>>;

// The client of the platform at base_url; base_url must parse as a URL.
Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<http::Client> httpclient, const std::string& base_url,
                                          std::shared_ptr<HeaderSet> headers);

// An answer other than 2xx (Code = the status, Message = the body), or a
// request that could not be built (Code -1). Reads
// "status_code=<code>, message=<message>, nested_error=<nested or <nil>>".
// An answer that refuses the PIN or the one-time password is of the kind
// types::kWrongPIN or types::kWrongOTP instead of kClientError.
inline constexpr ErrorKind kClientError{"client error"};
Error clientError(std::int64_t code, std::string message, std::optional<Error> nested = std::nullopt);
// The answer of the platform with this status and body.
Error PlatformAnswer(int status, std::string body);
// Whether an error is a clientError itself, of any of its kinds.
bool IsClientError(const Error& err);
// The clientError in err or its causes, or nullptr. Its Code() is the
// Code, its Payload() the Message and its Cause() the nested error.
const Error* FindClientError(const Error& err);

// The platform's error reply: whether the error (or one it wraps) is a
// platform answer whose "error" equals code (ignoring case), or is
// "invalid_request" with exactly this description.
bool hasCSCAuthenticationError(const Error& err, std::string_view code, std::string_view description);

}  // namespace zorv::remote
