/*
 * Turns calls for credential lists and details into HTTP requests to the signing platform and
 * their replies into records. A read call goes through Post, which builds the address and hands
 * over to ExecWithAuthRetry; that runs Exec once, or twice when a token refresh follows a refusal.
 * Exec builds the request, sends it, checks the status and only then passes the body to the
 * caller's target, which fills the record. Failures travel back as values at each stage, with
 * secret query values masked in transport errors. The SAD map and its generation counter are state
 * shared between calls and change together under one mutex.
 */
#include "zorvkey/remote/rest_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <strings.h>

#include <cctype>
#include <exception>

#include "common/runtime.h"
#include "common/text.h"
#include "log/log.h"
#include "zorvkey/remote/details_json.h"

namespace zorv::remote {
namespace {

// Error bodies are read to this size at most.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// Query keys whose values never leave the pipeline in an error text.
constexpr std::string_view kSecretQueryKeys[] = {"client_secret", "access_token", "refresh_token",
                                                 "code",          "code_verifier", "api_key"};

// Drops each entry whose name matches in any letter case before appending, so a single value
// remains even if the list already held several.
void SetHeader(http::Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFoldAscii(h.first, name); });
  headers.emplace_back(name, value);
}

bool HasHeader(const http::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return true;
  }
  return false;
}

// Accepts ASCII letters, digits and the punctuation HTTP allows in a token, so a space or line
// break can't enter the request line. The cast matters because isalnum is undefined for negative
// char values.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char ch : method) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// can't loop: "a" to "aa" turns "aba" into "aabaa" and stops. An empty search text would match at
// every position, hence the early return.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// A transport failure that names the request URL, with that URL cleaned.
Error WithCleanURL(const Error& err) {
  if (!err.IsKind(http::kTransportError) || err.Payload().empty()) return err;
  std::string clean = sanitizeURL(err.Payload());
  if (clean == err.Payload()) return err;
  std::string text = err.Text();
  // Quoting can escape characters of the URL, in which case a search for the plain form misses the
  // quoted one. Both forms are therefore replaced, the quoted one first.
  ReplaceAll(text, log::Quote(err.Payload()), log::Quote(clean));
  ReplaceAll(text, err.Payload(), clean);
  // Kind and code are carried over in both branches, so callers that test them see no difference;
  // the payload becomes the masked URL.
  if (err.Cause() != nullptr) {
    return Error::WithHiddenCause(std::move(text), *err.Cause(), err.Kind(), err.Code(), std::move(clean));
  }
  return Error(std::move(text), err.Kind(), err.Code(), std::move(clean));
}

// %+v of the records that are logged.
std::string GoList(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

std::string Describe(const ListCredentialIDsResponse& r) {
  return fmt::format("{{CredentialIDs:{}}}", GoList(r.credentialIDs));
}

// Doubled braces print as one, so offset 0, limit 10 and a userID of u1 give {Offset:0 Limit:10
// FilterArgs:map[userID:u1]}.
std::string Describe(const ListQueryOption& o) {
  std::vector<std::string> args;
  for (const auto& [k, v] : o.FilterArgs) args.push_back(k + ":" + v);
  return fmt::format("{{Offset:{} Limit:{} FilterArgs:map{}}}", o.Offset, o.Limit, GoList(args));
}

}  // namespace

Status decodeDetailsWithoutCertificates(std::string_view body, GetCertificateInfoResponse* out) {
  // Blank test and error text repeat those of parseResponseJson; change them together, or the two
  // ways of decoding details would answer differently to the same body.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Ok();
  json::Json v;
  if (!parseDetailsWithoutCertificates(body, &v)) return Error("invalid JSON in response body");
  return DecodeWire(v, out);
}

Result<std::optional<json::Json>> parseResponseJson(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::optional<json::Json>();
  // With exceptions switched off, malformed text yields a discarded value instead of a throw. A
  // literal null is valid JSON and comes back as a value, so callers can tell it from a blank
  // body.
  json::Json v = json::Json::parse(body, nullptr, false);
  if (v.is_discarded()) return Error("invalid JSON in response body");
  return std::optional<json::Json>(std::move(v));
}

Result<http::Request> buildHTTPRequest(const CallContext& ctx, const std::string& method, const std::string& url,
                                       const json::OrderedJson* body, const HeaderSet* headers) {
  http::Request req;
  if (body != nullptr) {
    // An exception from serialising becomes a clientError with code -1, a value that can't be
    // mistaken for an HTTP status.
    try {
      req.body = json::Dump(*body) + "\n";
    } catch (const std::exception& e) {
      return clientError(-1, "request body reading error", Error(e.what()));
    }
  }

  std::string m = method.empty() ? "GET" : method;
  auto creation_error = [&](Error nested) {
    return clientError(-1, fmt::format("new http request creation error method={} url={}", method, url),
                       std::move(nested));
  };
  if (!ValidMethod(m)) return creation_error(Error(fmt::format("net/http: invalid method {}", log::Quote(method))));
  auto parsed = ParseUrl(url);
  if (!parsed.ok()) return creation_error(parsed.error());
  req.method = m;
  req.url = url;

  if (body != nullptr) SetHeader(req.headers, "Content-Type", "application/json");
  if (headers != nullptr) {
    for (const auto& [name, values] : *headers) {
      for (const auto& v : values) req.headers.emplace_back(http::CanonicalHeaderKey(name), v);
    }
  }
  // Set after the fixed headers so that the context's token replaces an Authorization value among
  // them. With an empty token theirs stays in place.
  if (!ctx.oauth_access_token.empty()) SetHeader(req.headers, "Authorization", "Bearer " + ctx.oauth_access_token);

  // A token or key sent in the clear could be read and replayed on the way.
  if (HasHeader(req.headers, "Authorization") || HasHeader(req.headers, "X-Api-Key")) {
    // Checked once both header sources are merged, so a key from the fixed headers is held to the
    // same rule as the context's token. A request carrying neither header may use plain http to
    // any host.
    bool secure = parsed->scheme == "https" || (parsed->scheme == "http" && IsLoopbackHost(parsed->Hostname()));
    if (!secure) {
      return clientError(-1, fmt::format("refusing to send credentials to {}://{}: only https, or http to a "
                                         "loopback address, may carry them",
                                         parsed->scheme, parsed->host));
    }
  }

  req.context = ctx.request;
  return req;
}

// Redirects count as failures here: 204 passes, 302 becomes an error. The size limit shortens only
// the copy placed in the error, as the body is already in memory.
Status CheckResponse(const http::Response& response) {
  if (response.status >= 200 && response.status <= 299) return Ok();
  std::string message = response.body.substr(0, std::min(response.body.size(), kMaxErrorBody));
  return PlatformAnswer(response.status, std::move(message));
}

ExecResult Exec(const CallContext& ctx, const std::string& url, const std::string& method, http::Client& client,
                const QueryValues* query, const json::OrderedJson* body, const ResultTarget& target,
                const HeaderSet* headers, bool idempotent) {
  auto parsed = ParseUrl(url);
  if (!parsed.ok()) return {std::nullopt, parsed.error()};
  if (query != nullptr) {
    parsed->raw_query = EncodeQuery(*query);
    parsed->force_query = false;
  }
  std::string full = parsed->String();
  log::Infof(">>> {}", full);

  auto req = buildHTTPRequest(ctx, method, full, body, headers);
  if (!req.ok()) return {std::nullopt, req.error()};
  req->idempotent = idempotent;

  auto resp = client.Do(*req);
  if (!resp.ok()) {
    // A cancelled or expired context can surface as a transport failure, so its own error takes
    // precedence and callers can recognise the cancellation.
    if (auto done = ctx.request.Err()) return {std::nullopt, *done};
    return {std::nullopt, WithCleanURL(resp.error())};
  }
  if (auto st = CheckResponse(*resp); !st.ok()) return {std::nullopt, st.error()};

  // The response is stored before the target runs, so a body that fails to decode still reports
  // its status and headers beside the error. Earlier failures, a non-2xx status included, return
  // no response. An empty target ignores the body.
  ExecResult out{Response{resp->status, resp->headers}, std::nullopt};
  if (target) {
    if (auto st = target(resp->body); !st.ok()) out.error = st.error();
  }
  return out;
}

ExecResult ExecWithAuthRetry(const CallContext& ctx, const std::string& url, const std::string& method,
                             http::Client& client, const QueryValues* query, const json::OrderedJson* body,
                             const ResultTarget& target, const HeaderSet* headers, bool idempotent) {
  ExecResult result = Exec(ctx, url, method, client, query, body, target, headers, idempotent);
  auto refused = [](const ExecResult& r) {
    // Success maps to 0, so it never counts as refused. A refused reply fails the status check
    // before the target is called, which leaves the caller's record untouched for the second
    // attempt.
    int code = getStatusCodeFromError(r.error ? &*r.error : nullptr);
    return code == 401 || code == 403;
  };
  if (!refused(result)) return result;

  // Starts true so that a missing refresher or a failed refresh counts as a lasting refusal; the
  // first refusal is then returned, not the refresh error.
  bool persists = true;
  if (ctx.token_refresher) {
    auto token = ctx.token_refresher();
    if (token.ok()) {
      // The new token goes into a copy, leaving the caller's context unchanged. The repeat doesn't
      // depend on idempotent, since the platform answered the first attempt with a refusal. If 401
      // is followed by 500, the 500 is returned and cert_locker does not run.
      CallContext retry = ctx;
      retry.oauth_access_token = *token;
      result = Exec(retry, url, method, client, query, body, target, headers, idempotent);
      persists = refused(result);
    }
  }
  if (persists && ctx.cert_locker) ctx.cert_locker();
  return result;
}

std::optional<Url> sanitizeURL(const std::optional<Url>& url) {
  if (!url) return std::nullopt;
  QueryValues values = ParseQuery(url->raw_query);
  bool replaced = false;
  for (std::string_view key : kSecretQueryKeys) {
    auto it = values.find(std::string(key));
    if (it == values.end() || it->second.empty() || it->second.front().empty()) continue;
    it->second = {"REDACTED"};
    replaced = true;
  }
  // Returning the given URL keeps its query text exactly, as parsing and encoding again can
  // reorder or re-escape the pairs. With a secret, "code=abc&x=1" becomes "code=REDACTED&x=1".
  if (!replaced) return url;
  Url out = *url;
  out.raw_query = EncodeQuery(values);
  out.force_query = false;
  return out;
}

std::string sanitizeURL(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (!parsed.ok()) return url;
  return sanitizeURL(std::optional<Url>(*parsed))->String();
}

Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<http::Client> httpclient, const std::string& base_url,
                                          std::shared_ptr<HeaderSet> headers) {
  auto parsed = ParseUrl(base_url);
  if (!parsed.ok()) return Error::Wrap(fmt::format("url parsing error for: {}", base_url), parsed.error());
  std::string host = base_url;
  // Post joins host, prefix and path without adding separators, so the slash has to be in place
  // here.
  if (host.empty() || host.back() != '/') host += "/";
  if (!headers) headers = std::make_shared<HeaderSet>();
  bool has_agent = false;
  for (const auto& [name, values] : *headers) has_agent = has_agent || EqualFoldAscii(name, "User-Agent");
  // Writes into the header set passed in, so anyone else holding that shared set sees the default
  // agent too. An agent supplied in any letter case is kept.
  if (!has_agent) {
    (*headers)["User-Agent"] = {fmt::format("{}/{} ({}; {})", types::product::kClientSDKAgent, version, RuntimeOS(), RuntimeArch())};
  }
  return std::shared_ptr<Client>(std::make_shared<restclient>(std::move(httpclient), std::move(host), headers));
}

restclient::restclient(std::shared_ptr<http::Client> http_client, std::string base_url,
                       std::shared_ptr<HeaderSet> header_set)
    : host(std::move(base_url)), httpclient(std::move(http_client)), headers(std::move(header_set)) {}

// A non-empty api_host in the context overrides the configured host for that call. It gets its
// slash here because it did not pass through NewClient.
std::string restclient::getHost(const CallContext* ctx) const {
  if (ctx == nullptr || ctx->api_host.empty()) return host;
  if (ctx->api_host.back() == '/') return ctx->api_host;
  return ctx->api_host + "/";
}

// Needs a non-null httpclient, which is dereferenced unchecked. The null query leaves the URL's
// own query in place. Callers that change something on the platform must leave idempotent false,
// or the transport might send the request twice.
ExecResult restclient::Post(const CallContext& ctx, std::string_view path, const json::OrderedJson& body,
                            const ResultTarget& target, bool idempotent) {
  std::string url = getHost(&ctx) + std::string(prefix) + std::string(path);
  return ExecWithAuthRetry(ctx, url, "POST", *httpclient, nullptr, &body, target, headers.get(), idempotent);
}

Result<ListCredentialIDsResponse> restclient::ListCertificates(const CallContext& ctx,
                                                               const ListQueryOption& option) {
  ListCredentialsRequest req;
  if (auto it = option.FilterArgs.find("userID"); it != option.FilterArgs.end()) req.userID = it->second;
  log::Infof(">>> Requesting to list certificates...");
  ListCredentialIDsResponse out;
  // The listing decides which stored objects still exist: a reply that is
  // no object (an empty body, null, another value) is a failed call, never
  // an empty list.
  ResultTarget target = [&out](std::string_view body) -> Status {
    auto parsed = parseResponseJson(body);
    if (!parsed.ok()) return parsed.error();
    if (!parsed->has_value() || (*parsed)->is_null()) return Error("list reply holds no credential list");
    return DecodeWire(**parsed, &out);  // refuses any other value than an object
  };
  auto r = Post(ctx, "csc/v1/credentials/list", EncodeWire(req), target, true);
  if (!r.ok()) {
    log::Errorf("<<< Error listing certificates: {}", *r.error);
    return Error::Wrap("Failed to list certificates", *r.error);
  }
  log::Infof("<<< Success listing certificates, count: {}", out.credentialIDs.size());
  log::Debugf("Listed credential IDs: {}", Describe(out));
  return out;
}

Result<GetCertificateInfoResponse> restclient::GetCertificateInfo(const CallContext& ctx,
                                                                  const std::string& credential_id) {
  return getCertificateInfo(ctx, credential_id, true);
}

Result<GetCertificateInfoResponse> restclient::getCertificateInfo(const CallContext& ctx,
                                                                  const std::string& credential_id,
                                                                  bool keep_certificates) {
  log::Infof(">>> Requesting info for certificate ID: {}", credential_id);
  // The braced values are positional and must follow the field order of the request record. The
  // request is the same whether or not certificates are kept; the choice affects only the
  // decoding.
  GetCertificateInfoRequest req{credential_id, "chain", true, true, "en_US"};
  GetCertificateInfoResponse out;
  ResultTarget target = Into(&out);
  if (!keep_certificates) {
    target = [&out](std::string_view body) { return decodeDetailsWithoutCertificates(body, &out); };
  }
  auto r = Post(ctx, "api/v2/credential/details", EncodeWire(req), target, true);
  if (!r.ok()) return Error::Wrap("failed to get certificate info", *r.error);
  log::Infof("<<< Received certificate info for credential ID: {}", credential_id);
  const OTPInfo otp = out.OTP.value_or(OTPInfo{});
  // Presence arrives as text, so only the exact word "true" counts; a reply without a PIN section
  // logs false.
  bool pin_presence = out.PIN && out.PIN->presence == "true";
  log::Infof(
      "Credential auth fields: id={} authMode={} scal={} multisign={} sadExpiresIn={} otpPresence={} otpType={} "
      "otpProvider={} pinPresence={}",
      out.id, out.authMode, out.SCAL, out.multisign, out.sadExpiresIn, otp.presence, otp.type, otp.provider,
      pin_presence);
  log::Debugf("Certificate details - Subject: {}, Issuer: {}, Valid: {} to {}", out.cert.subjectDN,
              out.cert.issuerDN, out.cert.validFrom, out.cert.validTo);
  return out;
}

// A failed listing fails the whole call, while a failed details request only moves that ID to
// failed_ids. With IDs A, B and C and B failing, the result is still a success holding A and C, in
// listing order, and B as failed. Callers must look at failed_ids before treating an absent
// certificate as gone.
Result<CertificateListing> restclient::GetAllCertificates(const CallContext& ctx, const ListQueryOption& option) {
  log::Infof("Fetching all certificates with options: {}", Describe(option));
  auto list = ListCertificates(ctx, option);
  if (!list.ok()) return Error::Wrap("failed to list certificates", list.error());
  CertificateListing out;
  for (const auto& id : list->credentialIDs) {
    auto details = GetCertificateInfo(ctx, id);
    if (!details.ok()) {
      log::Errorf("Failed to get details for certificate {}: {}", id, details.error());
      out.failed_ids.push_back(id);
      continue;
    }
    // The listed ID overrides whatever the details reply carried, so each record can be matched to
    // the listing.
    details->id = id;
    out.certificates.push_back(std::move(*details));
  }
  log::Infof("<<< Successfully fetched all certificates");
  return out;
}

// The counter rises under the same lock that empties the map, so code that noted the earlier
// generation can tell that a clear came in between, even if the map was already empty.
void restclient::ClearSADCache() {
  std::lock_guard lock(sadMutex);
  ++sadGeneration;
  sadMap = {};
}

}  // namespace zorv::remote
