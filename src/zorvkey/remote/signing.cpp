// Signing with a signature activation (SAD): the cache, its extension and
// the authorisation by the credential's mode.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>

#include "common/clock.h"
#include "common/duration.h"
#include "common/runtime.h"
#include "log/log.h"
#include "zorvkey/remote/rest_client.h"
#include "zorvkey/types/product.h"

namespace zorv::remote {
namespace {

using types::product::kAuthorizeClientData;
using types::product::kAuthorizeDescription;
using types::product::kOAuth2CodeDescription;
using types::product::kPKCS11ClientData;
// Both the query parameter that asks for the setting and the filter on the returned items use this
// one key, so the two cannot drift apart.
constexpr std::string_view kNumSignaturesKey = types::product::kNumSignaturesSetting;
// Used in two cases: no scope holds the setting, or a matching item holds text that is not a
// positive number.
constexpr std::int64_t kFallbackNumSignatures = 1;

std::chrono::nanoseconds Since(SystemTime start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - start);
}

// Rounds to the nearest millisecond rather than cutting off, so 1.6 ms is logged as 2 ms; an exact
// half goes to the even neighbour, so 2.5 ms also becomes 2 ms.
std::string RoundedToMillisecond(std::chrono::nanoseconds d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

// The code below reaches the prompts, the OAuth dialog and the default count through these
// variables and not by direct call, so assigning another callable changes every later call.
PromptFn showExplicitAuthPromptFn = showExplicitAuthPrompt;
PromptFn showAuthorizePromptUIFn = showAuthorizePromptUIImpl;
std::function<Result<OAuthResult>(const oauth::Environments&, const std::string&, const std::string&)>
    performOAuthWithTitleFn = PerformOAuthWithTitle;
// The default forwards to the member function, which keeps the lookup replaceable while
// getDefaultNumSignatures alone decides whether it runs and what a failure means.
std::function<Result<std::int64_t>(restclient&, const CallContext&)> getDefaultNumSignaturesFn =
    [](restclient& client, const CallContext& ctx) { return client.GetDefaultNumSignatures(ctx); };

// Wraps the PIN prompt with timing and logs. The arguments and the answer pass through unchanged,
// and the log lines name the label, the duration and the error but not the entered secret.
Result<PromptAnswer> showExplicitAuthPrompt(const std::string& label, std::int64_t max_signatures,
                                            std::int64_t sad_validity, bool ask_count, bool show_validity,
                                            const std::string& prompt_type, std::int64_t default_count) {
  log::Infof("Explicit auth prompt requested: label={}", label);
  SystemTime start = Now();
  auto answer =
      showPINPromptUI(label, max_signatures, sad_validity, ask_count, show_validity, prompt_type, default_count);
  if (!answer.ok()) {
    log::Infof("Explicit auth prompt failed after {}: label={} error={}", RoundedToMillisecond(Since(start)), label,
               answer.error());
    return answer;
  }
  log::Infof("Explicit auth prompt completed in {}: label={}", RoundedToMillisecond(Since(start)), label);
  return answer;
}

// Signs one hash in three steps: read the credential's details, obtain a SAD that suits its SCAL
// and authMode, then post the hash with that SAD. The details must come first because
// getOrRefreshSAD and authorize choose their path from them. A failure at any step ends the call
// with a wrapped error.
Result<SignHashResponse> restclient::SignUsingCredential(const CallContext& ctx, const std::string& env_key,
                                                         const std::string& credential_id,
                                                         const std::string& sign_algo, const std::string& hash_algo,
                                                         const std::string& hash_base64,
                                                         const std::vector<std::string>& sign_algo_params) {
  log::Infof("Starting sign process for credential: {}", credential_id);
  // The request has room for a single parameter string, so only the first element is sent; an
  // empty vector gives an empty string, which the request leaves out.
  std::string params = sign_algo_params.empty() ? std::string() : sign_algo_params.front();
  if (!params.empty()) log::Debugf("    signAlgoParams: {}", params);

  // The certificates of the reply are not needed to sign.
  auto details = getCertificateInfo(ctx, credential_id, false);
  if (!details.ok()) return Error::Wrap("Failed to get credential info for signing", details.error());

  auto sad = getOrRefreshSAD(ctx, env_key, credential_id, hash_base64, *details);
  if (!sad.ok()) {
    log::Errorf("Failed to get SAD for signing: {}", sad.error());
    return Error::Wrap("Failed to get SAD for signing", sad.error());
  }

  SignHashRequest req;
  req.credentialID = credential_id;
  req.SAD = *sad;
  // The wire format takes a list, but this call sends exactly one hash, the same one the SAD was
  // extended or authorised for.
  req.hash = {hash_base64};
  req.signAlgo = sign_algo;
  req.clientData = std::string(kPKCS11ClientData);
  req.hashAlgo = hash_algo;
  req.signAlgoParams = params;
  log::Infof(">>> Signing hash...");
  SignHashResponse out;
  auto r = Post(ctx, "csc/v1/signatures/signHash", EncodeWire(req), Into(&out));
  if (!r.ok()) {
    log::Infof("<<< Error signing hash: {}", *r.error);
    return Error::Wrap("Failed to sign hash", *r.error);
  }
  log::Infof("<<< Signing successful, {} signature(s) received", out.signatures.size());
  for (std::size_t i = 0; i < out.signatures.size(); ++i) {
    const std::string& s = out.signatures[i];
    // At most the first 32 characters of a signature reach the debug log; the returned response
    // keeps the full text.
    log::Debugf("Signature[{}]: {}", i, s.size() > 32 ? s.substr(0, 32) + "...[truncated]" : s);
  }
  return out;
}

// Returns a SAD for this hash, preferring to extend the cached one because that needs no prompt. A
// failed extension is not reported to the caller: it is logged and a new authorisation follows.
// The mutex is held only around map access, not across the network calls or dialogs, so the cache
// may change in between; the generation number detects that.
Result<std::string> restclient::getOrRefreshSAD(const CallContext& ctx, const std::string& env_key,
                                                const std::string& credential_id, const std::string& hash,
                                                const GetCertificateInfoResponse& details) {
  // The environment is part of the key, so the same credential ID in two environments has two
  // entries: "env1:cred7" and "env2:cred7".
  std::string key = fmt::format("{}:{}", env_key, credential_id);
  std::string cached;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(sadMutex);
    if (auto it = sadMap.find(key); it != sadMap.end()) cached = it->second;
    // Read under the same lock as the cached SAD, so both describe one state of the cache. Reading
    // it later could pair an old SAD with a newer generation and hide an invalidation.
    generation = sadGeneration;
  }
  if (!cached.empty()) {
    // With SCAL "2" a cached SAD is not extended for another hash; each signature goes through a
    // new authorisation, which names the hash it covers.
    if (details.SCAL == "2") {
      log::Infof("SCAL is 2, skipping extendTransaction and reauthorizing...");
    } else {
      auto extended = extendTransaction(ctx, cached, hash, credential_id);
      if (extended.ok()) {
        std::lock_guard lock(sadMutex);
        // If the generation moved while the request was running, the result belongs to a cache
        // state that has been dropped. Storing it would bring the entry back, so the call fails
        // and does not fall through to a new prompt.
        if (sadGeneration != generation) return errSADCacheInvalidated();
        sadMap[key] = *extended;
        return extended;
      }
      log::Errorf("SAD expired or extend failed: {}, reauthorizing...\n", extended.error());
    }
  }
  return authorizeAndStoreSAD(ctx, key, credential_id, hash, details, generation);
}

// Exchanges a SAD for one that covers the given hash. It touches no cache; the caller stores the
// result after checking the generation. Transport errors, a status other than 200 and a reply
// without a SAD all come back as errors, which getOrRefreshSAD turns into a new authorisation.
Result<std::string> restclient::extendTransaction(const CallContext& ctx, const std::string& sad,
                                                  const std::string& hash, const std::string& credential_id) {
  log::Infof(">>> Requesting to extend transaction SAD...");
  ExtendTransactionRequest req{{hash}, credential_id, sad};
  AuthorizeResponse out;
  auto r = Post(ctx, "csc/v1/credentials/extendTransaction", EncodeWire(req), Into(&out));
  if (!r.ok()) {
    log::Infof("<<< ExtendTransaction error: {}", *r.error);
    return *r.error;
  }
  if (r.response->StatusCode != 200) {
    log::Errorf("<<< ExtendTransaction failed with status: {}", r.response->StatusCode);
    return Error(fmt::format("extendTransaction failed with status: {}", r.response->StatusCode));
  }
  // Caching an empty SAD would make every later signature fail.
  if (out.SAD.empty()) return Error("extendTransaction returned no SAD");
  log::Infof("<<< ExtendTransaction successful");
  return out.SAD;
}

Result<std::string> restclient::authorizeAndStoreSAD(const CallContext& ctx, const std::string& key,
                                                     const std::string& credential_id, const std::string& hash,
                                                     const GetCertificateInfoResponse& details,
                                                     std::uint64_t generation) {
  {
    // Checked before authorising because the cache may have been invalidated during a failed
    // extension; without this the user could be asked for a PIN or OTP whose result would then be
    // thrown away.
    std::lock_guard lock(sadMutex);
    if (sadGeneration != generation) return errSADCacheInvalidated();
  }
  auto sad = authorize(ctx, credential_id, hash, details);
  if (!sad.ok()) return sad;
  std::lock_guard lock(sadMutex);
  // The second check covers the time spent in authorize, which can wait on a dialog. It shares one
  // lock with the store, so no invalidation made under sadMutex can slip in between. A failed
  // authorisation returns earlier and leaves the existing entry alone.
  if (sadGeneration != generation) return errSADCacheInvalidated();
  sadMap[key] = *sad;
  return sad;
}

// Collects what the mode demands, then posts the authorize request. "oauth2code" leaves early,
// since its SAD comes from the OAuth exchange; "implicit" only shows a dialog while the request
// runs; "explicit" asks for PIN and OTP first. Any other mode is an error before anything is sent.
Result<std::string> restclient::authorize(const CallContext& ctx, const std::string& credential_id,
                                          const std::string& hash, const GetCertificateInfoResponse& details) {
  log::Infof(">>> Authorizing hash signing...");
  log::Infof("Operating System: {}", RuntimeOS());
  log::Debugf("AuthMode: {}", details.authMode);

  std::string pin;
  std::string otp;
  std::int64_t chosen = 0;
  InfoDialogHandle info;
  if (details.authMode == "oauth2code") {
    return authorizeWithOAuth2Code(ctx, credential_id, hash, details);
  } else if (details.authMode == "implicit") {
    // The dialog only informs, so failing to show it is logged and the request still goes out.
    auto shown = showInfoDialogUI("Implicit");
    if (shown.ok()) {
      info = std::move(*shown);
    } else {
      log::Infof("Failed to show info dialog: {}", shown.error());
    }
  } else if (details.authMode == "explicit") {
    auto answer = handleExplicitAuth(ctx, credential_id, details);
    if (!answer.ok()) return answer.error();
    pin = std::move(answer->pin);
    otp = std::move(answer->otp);
    chosen = answer->num_signatures;
  } else {
    return Error(fmt::format("Unsupported Auth Mode: {}", details.authMode));
  }

  // SCAL "2" is fixed at one signature. Otherwise the user's choice is capped by multisign, and no
  // choice (0) means the full allowance: multisign 5 with chosen 3 gives 3, chosen 10 gives 5,
  // chosen 0 gives 5. A multisign of 0 or less counts as 1.
  std::int64_t num = 1;
  if (details.SCAL != "2") {
    std::int64_t max = details.multisign <= 0 ? 1 : details.multisign;
    num = chosen <= 0 ? max : std::min(max, chosen);
  }
  AuthorizeRequest req;
  req.credentialID = credential_id;
  req.numSignatures = num;
  req.description = std::string(kAuthorizeDescription);
  req.clientData = std::string(kAuthorizeClientData);
  req.hash = {hash};
  req.OTP = std::move(otp);
  req.PIN = std::move(pin);

  log::Infof("Explicit auth authorize request start: cred_id={}", credential_id);
  SystemTime start = Now();
  AuthorizeResponse out;
  auto r = Post(ctx, "csc/v1/credentials/authorize", EncodeWire(req), Into(&out));
  // Closed before the result is looked at, so the dialog goes away on success and failure alike.
  // In explicit mode the handle is still the default one.
  closeInfoDialog(std::move(info));
  std::optional<Error> failure = r.error;
  // A reply without a SAD cannot sign anything.
  if (!failure && out.SAD.empty()) failure = Error("the authorization reply holds no SAD");
  if (failure) {
    log::Infof("<<< Error authorizing after {}: {}", FormatDuration(Since(start)), *failure);
    return wrapAuthorizeError(*failure);
  }
  log::Infof("<<< Authorization successful, SAD received in {}", FormatDuration(Since(start)));
  return out.SAD;
}

// Asks for the PIN, then the OTP, as far as the credential requires them. The number of signatures
// is asked once, in the last prompt shown. With neither required, the result is empty and its
// count of 0 lets authorize use the full allowance.
Result<restclient::ExplicitAuth> restclient::handleExplicitAuth(const CallContext& ctx,
                                                                const std::string& credential_id,
                                                                const GetCertificateInfoResponse& details) {
  // An absent record and any presence other than the text "true" both mean that no prompt is
  // shown. Below, the optionals are dereferenced only where these flags are set.
  bool pin_required = details.PIN && details.PIN->presence == "true";
  bool otp_required = details.OTP && details.OTP->presence == "true";
  bool single_use = details.SCAL == "2";
  // These two are mutually exclusive: PIN and OTP together give only count_with_otp, a PIN alone
  // gives count_with_pin, and SCAL "2" turns both off because its count is fixed.
  bool count_with_otp = otp_required && !single_use;
  bool count_with_pin = pin_required && !otp_required && !single_use;
  bool show_validity = !single_use;

  // The copy carries the credential's account ID, which GetDefaultNumSignatures needs to look for
  // an account override; the caller's context stays unchanged.
  CallContext account_ctx = ctx;
  account_ctx.credential_account_id = details.accountId;
  std::int64_t default_count = getDefaultNumSignatures(account_ctx, count_with_otp || count_with_pin);

  ExplicitAuth out;
  if (pin_required) {
    auto answer = showExplicitAuthPromptFn(details.PIN->label, details.multisign, details.sadExpiresIn,
                                           count_with_pin, show_validity, otp_required ? "pin-continue" : "pin-only",
                                           default_count);
    if (!answer.ok()) return answer.error();
    out.pin = std::move(answer->secret);
    out.num_signatures = answer->num_signatures;
  }
  if (!otp_required) return out;

  // Has to come after the PIN prompt and before the OTP prompt: a cancelled PIN then sends no OTP,
  // and the user is asked for the code only once it has been requested.
  if (auto sent = sendOTPIfNeeded(account_ctx, credential_id, *details.OTP); !sent.ok()) return sent.error();

  log::Infof(
      "Launching authorize dialog: label={} maxSignatures={} sadExpiresIn={} showNumSignatures={} "
      "defaultNumSignatures={}",
      details.OTP->label, details.multisign, details.sadExpiresIn, count_with_otp, default_count);
  auto answer = showAuthorizePromptUIFn(details.OTP->label, details.multisign, details.sadExpiresIn, count_with_otp,
                                        show_validity, "", default_count);
  if (!answer.ok()) return answer.error();
  out.otp = std::move(answer->secret);
  // Replaces the count from the PIN prompt, where it was not asked if an OTP follows. Zero stands
  // for "not asked".
  out.num_signatures = count_with_otp ? answer->num_signatures : 0;
  return out;
}

Status restclient::sendOTPIfNeeded(const CallContext& ctx, const std::string& credential_id, const OTPInfo& otp) {
  // Only "online" needs a request to have the code sent; for other types the prompt follows
  // directly.
  if (otp.type != "online") return Ok();
  if (auto sent = callGetOTPAPI(ctx, credential_id); !sent.ok()) {
    return Error(fmt::format("failed to send OTP: {}", sent.error()));
  }
  return Ok();
}

// Posts the sendOTP request and judges it by status alone. Only 204 counts as success, so even a
// 200 becomes an error and stops the authorisation before the OTP prompt.
Status restclient::callGetOTPAPI(const CallContext& ctx, const std::string& credential_id) {
  log::Debugf(">>> Sending OTP request...");
  SystemTime start = Now();
  json::OrderedJson body = json::OrderedJson::object();
  body["clientData"] = kPKCS11ClientData;
  body["credentialID"] = credential_id;
  json::Json ignored;
  auto r = Post(ctx, "csc/v1/credentials/sendOTP", body, Into(&ignored));
  if (!r.ok()) {
    log::Debugf("<<< Error sending OTP after {}: {}", FormatDuration(Since(start)), *r.error);
    return *r.error;
  }
  if (r.response->StatusCode != 204) {
    log::Errorf("<<< Unexpected status code from OTP API: {}", r.response->StatusCode);
    return Error(fmt::format("Failed to send OTP, status code: {}", r.response->StatusCode));
  }
  log::Debugf("<<< OTP sent successfully in {}", FormatDuration(Since(start)));
  return Ok();
}

// Gets the SAD from an OAuth dialog instead of the authorize request. It needs the environment's
// OAuth settings in the context and fails before opening a dialog when they are absent.
Result<std::string> restclient::authorizeWithOAuth2Code(const CallContext& ctx, const std::string& credential_id,
                                                        const std::string& hash,
                                                        const GetCertificateInfoResponse& details) {
  log::Infof(">>> Authorizing via OAuth2code (OAuth2 PKCE) flow...");
  if (!ctx.env_config) {
    return Error("OAuth environment config not available in context for oauth2code authorization");
  }
  // An activation always covers at least one signature, as authorise sends.
  std::int64_t count = details.SCAL == "2" ? 1 : std::max<std::int64_t>(details.multisign, 1);

  oauth::EnvConfig env;
  env.DisplayName = details.description;
  env.AuthURL = ctx.env_config->AuthURL;
  env.TokenURL = ctx.env_config->TokenURL;
  env.ClientID = ctx.env_config->ClientID;
  env.RedirectURI = ctx.env_config->RedirectURI;
  env.Scope = "credential";
  // These travel with the authorisation request and tie it to this credential, hash and count, the
  // values authorize would otherwise put in its own request body.
  env.CustomAuthParams = {{"description", std::string(kOAuth2CodeDescription)},
                          {"credentialID", credential_id},
                          {"hash", hash},
                          {"numSignatures", std::to_string(count)}};
  oauth::Environments envs{{"oauth2code", std::move(env)}};

  log::Debugf("Launching OAuth dialog for credential: {}", credential_id);
  auto result = performOAuthWithTitleFn(envs, "", "Authorize Signature");
  if (!result.ok()) {
    log::Infof("<<< OAuth2code authorization failed: {}", result.error());
    return Error::Wrap("OAuth2code authorization failed", result.error());
  }
  log::Infof("<<< OAuth2code authorization successful, SAD received");
  // In this flow the access token itself serves as the SAD, and authorizeAndStoreSAD caches it
  // like any other.
  return result->access_token;
}

// Supplies the count the prompt starts with. It makes no request when no prompt will ask for a
// count, and a failed lookup becomes 0 so that a settings problem does not stop the signing.
std::int64_t restclient::getDefaultNumSignatures(const CallContext& ctx, bool needed) {
  if (!needed) return 0;
  auto count = getDefaultNumSignaturesFn(*this, ctx);
  if (!count.ok()) {
    log::Errorf("Failed to fetch PKCS#11 default number of signatures: {}", count.error());
    return 0;
  }
  return *count;
}

// Looks for the account's own setting first, then the one for all accounts, then uses the
// fallback. Only "not found" moves on to the next step; a failed request ends the lookup with its
// error.
Result<std::int64_t> restclient::GetDefaultNumSignatures(const CallContext& ctx) {
  if (!ctx.credential_account_id.empty()) {
    log::Infof("Resolving PKCS#11 default number of signatures: checking credential account override");
    auto account = getNumSignaturesSetting(ctx, "account_id", ctx.credential_account_id);
    if (!account.ok()) return account.error();
    if (account->found) {
      log::Infof("Resolved PKCS#11 default number of signatures from account override: {}", account->value);
      return account->value;
    }
    log::Infof("No account override found for PKCS#11 default number of signatures; checking all-accounts setting");
  } else {
    log::Infof("Credential account ID unavailable; skipping account override lookup");
  }
  auto platform = getNumSignaturesSetting(ctx, "platform_level", "true");
  if (!platform.ok()) return platform.error();
  if (platform->found) {
    log::Infof("Resolved PKCS#11 default number of signatures from all-accounts setting: {}", platform->value);
    return platform->value;
  }
  log::Infof("PKCS#11 default number of signatures setting not found, falling back to {}", kFallbackNumSignatures);
  return kFallbackNumSignatures;
}

Result<restclient::Setting> restclient::getNumSignaturesSetting(const CallContext& ctx, const std::string& scope_key,
                                                                const std::string& scope_value) {
  // Serves the log lines only; the query itself carries scope_key and scope_value.
  std::string_view scope = scope_key == "account_id" ? "account_override" : "all_accounts";
  QueryValues query{{"key", {std::string(kNumSignaturesKey)}}, {scope_key, {scope_value}}};
  std::string url = getHost(&ctx) + std::string(prefix) + "ui-api/v1/platform-config?" + EncodeQuery(query);
  log::Infof("Requesting PKCS#11 platform setting: key={} scope={}", kNumSignaturesKey, scope);

  // A refused settings query must never lock the user's objects.
  CallContext query_ctx = ctx;
  // Set on a copy, so the do-nothing locker applies to this query alone and the caller's context
  // keeps its own.
  query_ctx.cert_locker = [] {};
  platformConfigListResponse out;
  auto r = ExecWithAuthRetry(query_ctx, url, "GET", *httpclient, nullptr, nullptr, Into(&out), headers.get(), true);
  if (!r.ok()) {
    log::Errorf("PKCS#11 platform setting request failed: key={} scope={} error={}", kNumSignaturesKey, scope,
                *r.error);
    return Error::Wrap("failed to get PKCS#11 default number of signatures", *r.error);
  }
  log::Infof("Received PKCS#11 platform setting response: key={} scope={} status={} items={}", kNumSignaturesKey,
             scope, r.response->StatusCode, out.items.size());
  for (const auto& item : out.items) {
    if (item.key != kNumSignaturesKey) continue;
    std::int64_t value = 0;
    const char* first = item.value.data();
    const char* last = first + item.value.size();
    // std::from_chars accepts a minus sign but no plus sign, so one leading "+" is stepped over by
    // hand and "+5" reads as 5.
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    // The whole text must be one positive number that fits 64 bits. "5x" stops before the end,
    // "-3" and "0" are not positive, and an empty value or a lone "+" has no digits; all of them
    // are rejected.
    if (ec != std::errc() || end != last || first == last || value <= 0) {
      log::Errorf("Invalid PKCS#11 default number of signatures value {}, falling back to {}", log::Quote(item.value),
                  kFallbackNumSignatures);
      // Marked as found so that the search stops here: an unreadable account override yields 1 and
      // does not let the all-accounts value take over.
      return Setting{kFallbackNumSignatures, true};
    }
    log::Infof("Matched PKCS#11 platform setting: key={} scope={} value={}", kNumSignaturesKey, scope, value);
    return Setting{value, true};
  }
  log::Infof("PKCS#11 platform setting not present in response: key={} scope={}", kNumSignaturesKey, scope);
  // An absent setting is not an error; the caller tests found and goes on to the next scope or the
  // fallback.
  return Setting{};
}

}  // namespace zorv::remote
