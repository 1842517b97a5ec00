// The signing platform's REST client: the request pipeline every call goes
// through, the read calls and signature activation with its SAD cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json.h"
#include "common/result.h"
#include "http/client.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/remote/dialogs.h"
#include "zorvkey/remote/types.h"
#include "zorvkey/remote/url.h"
#include "zorvkey/remote/wire.h"
#include "zorvkey/types/product.h"

namespace zorv::remote {

// Path prefix of every platform call.
inline constexpr std::string_view prefix = types::product::kPlatformPathPrefix;
// Client version, only used in the default User-Agent.
inline constexpr std::string_view version = types::product::kClientSDKVersion;

// A received reply whose body has been consumed.
struct Response {
  int StatusCode = 0;
  http::Headers Header;
};

// What a call gives back: a response, an error, or both (a reply that
// arrived but did not decode).
struct ExecResult {
  std::optional<Response> response;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Where a reply body goes.
using ResultTarget = std::function<Status(std::string_view body)>;

// The body parsed as JSON; nullopt for an empty (or blank) body.
Result<std::optional<json::Json>> parseResponseJson(std::string_view body);

// A std::string target receives the body unchanged; a record is filled
// from JSON, an empty body leaving it untouched.
template <class T>
Status decodeResponseBody(std::string_view body, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out->assign(body);
    return Ok();
  } else {
    auto parsed = parseResponseJson(body);
    if (!parsed.ok()) return parsed.error();
    if (!parsed->has_value()) return Ok();
    return DecodeWire(**parsed, out);
  }
}

// A details reply decoded as decodeResponseBody does, except that the
// certificates of "cert" are not kept: a signature needs none of them, and
// they are most of the reply. Whatever else the reply holds, and every
// error it makes, comes out the same.
Status decodeDetailsWithoutCertificates(std::string_view body, GetCertificateInfoResponse* out);

template <class T>
ResultTarget Into(T* out) {
  return [out](std::string_view body) { return decodeResponseBody(body, out); };
}

// The request of one call: JSON body (with a trailing newline), fixed
// headers, Content-Type with a body and the bearer token of the context.
// Credentials (a bearer token or an API key) go only over https or to a
// loopback address.
Result<http::Request> buildHTTPRequest(const CallContext& ctx, const std::string& method, const std::string& url,
                                       const json::OrderedJson* body, const HeaderSet* headers);

// None for 2xx; otherwise a clientError with the status and at most 1 MiB
// of the body.
Status CheckResponse(const http::Response& response);

// One request. query, when given, replaces the URL's query. Only an
// idempotent request (a read) may be sent again by the transport when a
// reused connection dies under it; any other then fails.
ExecResult Exec(const CallContext& ctx, const std::string& url, const std::string& method, http::Client& client,
                const QueryValues* query, const json::OrderedJson* body, const ResultTarget& target,
                const HeaderSet* headers, bool idempotent = false);
// Exec with one token refresh and retry on 401 or 403; when the refusal
// persists the context's cert_locker runs once.
ExecResult ExecWithAuthRetry(const CallContext& ctx, const std::string& url, const std::string& method,
                             http::Client& client, const QueryValues* query, const json::OrderedJson* body,
                             const ResultTarget& target, const HeaderSet* headers, bool idempotent = false);

// Secret query values replaced by "REDACTED"; a URL without any is left
// as it is.
std::optional<Url> sanitizeURL(const std::optional<Url>& url);
// The same on text; text that does not parse is returned as it is.
std::string sanitizeURL(const std::string& url);

// 400, 401, 403, 404 or 500 for an unwrapped clientError of that status;
// 0 otherwise and for no error. The status is the error's code, never read
// from its text.
int getStatusCodeFromError(const Error* err);

// "SAD cache invalidated during authorization".
inline constexpr ErrorKind kSADCacheInvalidated{"SAD cache invalidated"};
Error errSADCacheInvalidated();

// "failed to authorize signing" (": PIN" or ": OTP" for the platform's
// PIN and one-time password errors) wrapping err.
Error wrapAuthorizeError(const Error& err);

class restclient;

// Replaceable for tests; each starts as the function its name says.
using PromptFn = std::function<Result<PromptAnswer>(
    const std::string& label, std::int64_t max_signatures, std::int64_t sad_validity, bool ask_count,
    bool show_validity, const std::string& prompt_type, std::int64_t default_count)>;
extern PromptFn showExplicitAuthPromptFn;  // showExplicitAuthPrompt
extern PromptFn showAuthorizePromptUIFn;   // showAuthorizePromptUIImpl
extern std::function<Result<OAuthResult>(const oauth::Environments& environments, const std::string& login_hint,
                                         const std::string& title)>
    performOAuthWithTitleFn;  // PerformOAuthWithTitle
extern std::function<Result<std::int64_t>(restclient& client, const CallContext& ctx)>
    getDefaultNumSignaturesFn;  // restclient::GetDefaultNumSignatures

// The PIN dialog, with its duration logged.
Result<PromptAnswer> showExplicitAuthPrompt(const std::string& label, std::int64_t max_signatures,
                                            std::int64_t sad_validity, bool ask_count, bool show_validity,
                                            const std::string& prompt_type, std::int64_t default_count);

class restclient : public Client {
 public:
  restclient(std::shared_ptr<http::Client> http_client, std::string base_url, std::shared_ptr<HeaderSet> header_set);

  void ClearSADCache() override;
  Result<CertificateListing> GetAllCertificates(const CallContext& ctx, const ListQueryOption& option) override;
  Result<GetCertificateInfoResponse> GetCertificateInfo(const CallContext& ctx,
                                                        const std::string& credential_id) override;
  Result<ListCredentialIDsResponse> ListCertificates(const CallContext& ctx, const ListQueryOption& option) override;
  Result<SignHashResponse> SignUsingCredential(const CallContext& ctx, const std::string& env_key,
                                               const std::string& credential_id, const std::string& sign_algo,
                                               const std::string& hash_algo, const std::string& hash_base64,
                                               const std::vector<std::string>& sign_algo_params) override;

  // Base URL of a call, ending in "/"; nullptr: the configured one.
  std::string getHost(const CallContext* ctx) const;

  // The number of signatures to offer: the account's setting, else the
  // platform-wide one, else 1.
  Result<std::int64_t> GetDefaultNumSignatures(const CallContext& ctx);
  struct Setting {
    std::int64_t value = 0;
    bool found = false;
  };
  Result<Setting> getNumSignaturesSetting(const CallContext& ctx, const std::string& scope_key,
                                          const std::string& scope_value);

 private:
  Result<GetCertificateInfoResponse> getCertificateInfo(const CallContext& ctx, const std::string& credential_id,
                                                        bool keep_certificates);
  struct ExplicitAuth {
    std::string pin;
    std::string otp;
    std::int64_t num_signatures = 0;
  };

  // idempotent: the call only reads (list, details).
  ExecResult Post(const CallContext& ctx, std::string_view path, const json::OrderedJson& body,
                  const ResultTarget& target, bool idempotent = false);
  Result<std::string> getOrRefreshSAD(const CallContext& ctx, const std::string& env_key,
                                      const std::string& credential_id, const std::string& hash,
                                      const GetCertificateInfoResponse& details);
  Result<std::string> extendTransaction(const CallContext& ctx, const std::string& sad, const std::string& hash,
                                        const std::string& credential_id);
  Result<std::string> authorizeAndStoreSAD(const CallContext& ctx, const std::string& key,
                                           const std::string& credential_id, const std::string& hash,
                                           const GetCertificateInfoResponse& details, std::uint64_t generation);
  Result<std::string> authorize(const CallContext& ctx, const std::string& credential_id, const std::string& hash,
                                const GetCertificateInfoResponse& details);
  Result<ExplicitAuth> handleExplicitAuth(const CallContext& ctx, const std::string& credential_id,
                                          const GetCertificateInfoResponse& details);
  Status sendOTPIfNeeded(const CallContext& ctx, const std::string& credential_id, const OTPInfo& otp);
  Status callGetOTPAPI(const CallContext& ctx, const std::string& credential_id);
  Result<std::string> authorizeWithOAuth2Code(const CallContext& ctx, const std::string& credential_id,
                                              const std::string& hash, const GetCertificateInfoResponse& details);
  std::int64_t getDefaultNumSignatures(const CallContext& ctx, bool needed);

  const std::string host;
  const std::shared_ptr<http::Client> httpclient;
  const std::shared_ptr<HeaderSet> headers;

  std::mutex sadMutex;
  std::map<std::string, std::string> sadMap;
  std::uint64_t sadGeneration = 0;
};

}  // namespace zorv::remote
