/*
 * Hands out OAuth access tokens from a shared token store and renews them when they run out or the
 * platform refuses them. A request reads the stored token first; if that will not do, a refresh
 * runs inside the repository's atomic update, and the outcome is read back from the store. If that
 * fails too and the caller allows it, a callback asks the user to sign in, and the new token is
 * stored and read back the same way. No token is kept in memory between calls, so processes
 * sharing the database see each other's renewals.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/text.h"
#include "log/log.h"
#include "zorvkey/oauth/jwt.h"
#include "zorvkey/oauth/sign_in.h"
#include "zorvkey/oauth/token_manager_impl.h"
#include "zorvkey/store/database.h"

namespace zorv::oauth {

namespace {

// A token is handed out only with more than this left.
constexpr std::int64_t kValidityMargin = 420;
// Inside the write lock: more than this left means another process has
// just renewed it.
constexpr std::int64_t kRenewedMargin = 120;
// A JWT refresh token counts as expired this long before its "exp".
constexpr std::int64_t kRefreshTokenSkew = 30;
// One hour, for a token reply without a usable "expires_in".
constexpr std::int64_t kDefaultLifetime = 3600;

// Wall-clock seconds, comparable with ExpiryTime and a JWT's "exp". Waiting times and request
// deadlines use the steady clock instead, which clock changes do not move.
std::int64_t NowSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count(); }

// Failures of the database itself (not a missing row, not a token that
// cannot be decrypted): nothing can be refreshed or stored then.
bool IsDatabaseFailure(const Error& e) {
  return e.Has(store::kDbError) || e.Has(store::kDbBusy) || e.Has(store::kDbClosed);
}

// The refresh token may travel in the clear only to this machine.
Status CheckTokenURL(const std::string& url) {
  // A URL without "://" gets an empty scheme, matches neither branch and is refused.
  auto scheme_end = url.find("://");
  std::string scheme = ToLowerAscii(scheme_end == std::string::npos ? "" : url.substr(0, scheme_end));
  if (scheme == "https") return Ok();
  if (scheme == "http") {
    // Narrows the URL down to its host: "user@localhost:8080" becomes "localhost:8080" and then
    // "localhost". Whatever stands before the last '@' is user info and must not be mistaken for
    // the host.
    std::string authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    // An IPv6 literal contains colons itself, so it is cut at the brackets and not at the port
    // colon: "[::1]:8080" gives "::1". Without a closing bracket the host is empty, which none of
    // the checks below accepts.
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      host = close == std::string::npos ? "" : authority.substr(1, close - 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
    host = ToLowerAscii(host);
    in_addr v4{};
    in6_addr v6{};
    if (host == "localhost") return Ok();
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return Ok();
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return Ok();
  }
  return Error(
      fmt::format("refusing to send the refresh token to {}: the token URL must use https "
                  "(plain http only to a loopback address)",
                  log::Quote(url)));
}

// The lookups share one chain: getValidTokenInternal() calls silentRefresh(), which calls
// refresh(), which runs updateInsideLock() under the repository's lock, which sends
// refreshRequest(). reauthenticate() is the last resort beside that chain. The object itself holds
// only its configuration, its collaborators and the callback.
class tokenManager : public TokenManager {
 public:
  tokenManager(std::shared_ptr<store::TokenRepository> repo, Environments oauth_config,
               std::shared_ptr<http::Client> http_client, TokenManagerOptions options)
      : tokenRepo_(std::move(repo)),
        oauthConfig_(std::move(oauth_config)),
        httpClient_(std::move(http_client)),
        options_(options) {}

  Status Delete(const std::string& key) override {
    if (key.empty()) return Error("mapKey cannot be empty");
    auto [user, env] = SplitAccountKey(key);
    if (Status s = tokenRepo_->DeleteToken(user, env); !s.ok()) {
      return Error::Wrap(fmt::format("failed to delete token for {}", key), s.error());
    }
    log::Debugf("Deleted OAuth token for {}", key);
    return Ok();
  }

  // Returns the stored token whatever its expiry. The repository's error is wrapped and not
  // replaced, because getValidTokenInternal() tells a missing row from a database failure by the
  // codes it carries.
  Result<store::TokenDetails> Get(const std::string& key) override {
    if (key.empty()) return Error("mapKey cannot be empty");
    auto [user, env] = SplitAccountKey(key);
    auto token = tokenRepo_->GetToken(user, env);
    if (!token.ok()) return Error::Wrap(fmt::format("OAuth token not found for {}:{}", user, env), token.error());
    return token;
  }

  Result<std::map<std::string, store::TokenDetails>> GetAll() override { return tokenRepo_->GetTokens(); }

  Environments GetOAuthConfig() override {
    std::lock_guard lock(syncMutex_);
    return oauthConfig_;
  }

  Result<store::TokenDetails> GetValid(const std::string& key) override { return getValidTokenInternal(key, false); }
  Result<store::TokenDetails> GetValidSilent(const std::string& key) override {
    return getValidTokenInternal(key, true);
  }
  // For a caller whose token the platform has just turned down. If the store meanwhile holds a
  // different token that is still valid, that one is returned without a network call.
  Result<store::TokenDetails> GetValidReplacing(const std::string& key, const std::string& refused,
                                                bool silent) override {
    return getValidTokenInternal(key, silent, refused);
  }

  // Success does not imply a network call: a token found to be renewed already once the lock is
  // held is left alone.
  Status Refresh(const std::string& key) override { return refresh(key, ""); }

  void SetReauthCallback(OAuthReauthCallback callback) override {
    std::lock_guard lock(syncMutex_);
    oauthReauthCallback_ = std::move(callback);
  }

  // Completes the caller's record in place, and reauthenticate() relies on that when it builds the
  // account key from the record afterwards.
  Status Store(store::TokenDetails* token) override {
    if (token == nullptr) return Error("token cannot be nil");
    if (token->EnvKey.empty()) return Error("envKey cannot be empty");
    // Has to run before the "unknown" fallback, since it fills only empty fields and would
    // otherwise never take the name from the claims.
    populateTokenUserInfo(token);
    if (token->UserName.empty()) token->UserName = "unknown";
    if (Status s = tokenRepo_->SaveToken(*token); !s.ok()) {
      log::Errorf("Failed to persist OAuth token for {}:{}: {}", token->UserName, token->EnvKey, s.error());
      return s;
    }
    log::Debugf("Persisted OAuth token to database for {}:{}", token->UserName, token->EnvKey);
    return Ok();
  }

 private:
  // What the first read of the store found. Only kDue leads to a refresh, as the other two have no
  // readable refresh token to send: kMissing has no row, and kUnreadable has a row that could not
  // be read although the database itself works.
  enum class Case { kDue, kMissing, kUnreadable };

  // Tries the cheapest source first: the stored token, then a refresh, then a second look at the
  // store, then a sign-in. With silent set it stops after the refresh and returns that failure, so
  // the callback is never reached. A failure of the database ends the call in both modes.
  Result<store::TokenDetails> getValidTokenInternal(const std::string& key, bool silent,
                                                    const std::string& refused = "") {
    log::Debugf("getValidTokenInternal called for {} (silent={})", key, silent);
    if (key.empty()) return Error("mapKey cannot be empty");

    Case state = Case::kDue;
    std::optional<Error> read_error;
    auto token = Get(key);
    if (token.ok()) {
      std::int64_t now = NowSeconds();
      bool turnedDown = !refused.empty() && token->AccessToken == refused;
      // The margin is strict: with the clock at 1000, an expiry of 1421 is accepted and 1420 is
      // not. A refused token fails the test however long it still has to run.
      if (now < token->ExpiryTime && now + kValidityMargin < token->ExpiryTime && !turnedDown) {
        log::Debugf("Using valid cached token from DB for {}", key);
        return token;
      }
      if (turnedDown) {
        log::Debugf("Cached token for {} was refused by the platform, attempting refresh", key);
      } else {
        log::Debugf("Cached token for {} is expired (Expiry: {}, Current: {}), attempting refresh", key,
                    token->ExpiryTime, now);
      }
    } else if (token.error().Has(store::kDbNoRows)) {
      log::Debugf("No token found for {} in database, initialization required", key);
      state = Case::kMissing;
    } else if (IsDatabaseFailure(token.error())) {
      log::Errorf("Database error while retrieving token for {}: {} - cannot proceed with refresh or re-auth", key,
                  token.error());
      return Error::Wrap(fmt::format("database error for {}", key), token.error());
    } else if (silent) {
      // An unreadable record leaves only a new sign-in, which silent mode rules out.
      return Error::Wrap(fmt::format("failed to get token for {}", key), token.error());
    } else {
      log::Warnf(
          "Failed to get token for {} (likely encryption/corruption): {}, skipping refresh and attempting "
          "re-authentication",
          key, token.error());
      state = Case::kUnreadable;
      read_error = token.error();
    }

    std::optional<Error> failure;
    switch (state) {
      case Case::kDue: {
        auto refreshed = silentRefresh(key, refused);
        if (refreshed.ok()) return refreshed;
        log::Warnf("Silent refresh failed for {}: {}", key, refreshed.error());
        failure = refreshed.error();
        break;
      }
      case Case::kMissing:
        log::Debugf("Skipping refresh for {} - token does not exist", key);
        failure = Error("token not found in database");
        break;
      case Case::kUnreadable:
        log::Debugf("Skipping refresh for {} - token corrupted or decryption failed", key);
        failure = read_error;
        break;
    }

    if (silent) return Error::Wrap(fmt::format("silent refresh failed for {}", key), *failure);

    // Another process may have renewed or re-authenticated meanwhile.
    auto again = Get(key);
    // The refused token has to be excluded here as well. It may be far from expiry, and after a
    // failed refresh this check would otherwise hand the same token back to the caller.
    if (again.ok() && NowSeconds() + kValidityMargin < again->ExpiryTime &&
        (refused.empty() || again->AccessToken != refused)) {
      log::Infof("Another process just refreshed the token for {}, skipping OAuth popup", key);
      return again;
    }

    if (state == Case::kMissing) {
      log::Warnf("Token not found for {}, initiating OAuth authentication", key);
    } else {
      log::Warnf("Refresh token expired for {}, initiating OAuth re-authentication", key);
    }
    // The key "ann:prod" gives the login hint "ann" and the environment "prod"; a key without a
    // colon gives an empty hint.
    auto [user, env] = SplitAccountKey(key);
    return reauthenticate(key, env, user);
  }

  // refused: an access token the platform turned down; a stored token
  // equal to it counts as due whatever its expiry time says.
  Status refresh(const std::string& key, const std::string& refused) {
    auto [user, env] = SplitAccountKey(key);
    // The refresher holds the write lock for as long as its request may
    // take; SQLite's busy time-out is shorter, so a process that finds the
    // lock taken keeps trying until then and reads the refresher's result
    // instead of starting a sign-in of its own.
    auto give_up = std::chrono::steady_clock::now() + options_.refresh_timeout + options_.lock_wait_margin;
    // The deadline is looked at only after a failed attempt, so at least one is made. With a
    // request time-out of 30 seconds and a margin of 5, attempts go on for about 35 seconds, plus
    // whatever the last one itself takes.
    for (;;) {
      // Set by the update itself, because the returned status alone cannot tell a busy error
      // raised before the update ran from one raised after it.
      bool entered = false;
      Status s = tokenRepo_->AtomicTokenUpdate(user, env, [&](const std::optional<store::TokenDetails>& current) {
        entered = true;
        return updateInsideLock(key, current, refused);
      });
      // Once the update ran, a request may have been made: never repeat it.
      if (s.ok() || entered || !s.error().Has(store::kDbBusy)) return s;
      if (std::chrono::steady_clock::now() >= give_up) return s;
      log::Debugf("RefreshToken: write lock for {} still held by another writer, waiting", key);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // refresh() reports only a status, and its success can mean that another process did the
  // renewing, so the token is read back from the store in either case.
  Result<store::TokenDetails> silentRefresh(const std::string& key, const std::string& refused) {
    log::Debugf("Entering RefreshToken (Locking) for {}", key);
    if (Status s = refresh(key, refused); !s.ok()) return s.error();
    log::Infof("Network refresh successful or shared for {}", key);
    auto token = Get(key);
    if (!token.ok()) {
      log::Errorf("Failed to retrieve token after successful refresh for {}: {}", key, token.error());
      return Error::Wrap(fmt::format("token retrieval failed after refresh for {}", key), token.error());
    }
    return token;
  }

  // Judges the record as it stands under the lock, which may be newer than the one that made the
  // caller ask for a refresh. There are three outcomes: an empty optional when there is nothing to
  // renew, the renewed record, or an error.
  Result<std::optional<store::TokenDetails>> updateInsideLock(const std::string& key,
                                                              const std::optional<store::TokenDetails>& current,
                                                              const std::string& refused) {
    log::Debugf("RefreshToken: Atomic lock acquired for {}", key);
    // Read after the lock was obtained, since waiting for it may have taken many seconds.
    std::int64_t now = NowSeconds();
    // The refused token itself is never "already refreshed".
    bool turnedDown = current && !refused.empty() && current->AccessToken == refused;
    if (current && now < current->ExpiryTime && now + kRenewedMargin < current->ExpiryTime && !turnedDown) {
      log::Debugf("RefreshToken: Token for {} were already refreshed by another process while waiting for lock", key);
      return std::optional<store::TokenDetails>();
    }
    // Reached when the row was deleted after the first read, or when Refresh() is called for an
    // account that was never stored.
    if (!current) {
      log::Warnf("RefreshToken: No existing token found in DB for {}, cannot refresh", key);
      return Error("no existing token to refresh");
    }
    // Looks into the refresh token to spare a request that could only fail. An opaque token makes
    // the extraction fail, which is no reason to stop: the endpoint can still accept it.
    auto exp = ExtractJWTExpiry(current->RefreshToken);
    if (!exp.ok()) {
      log::Debugf("RefreshToken: Refresh token is not a JWT or parsing failed ({}), proceeding with HTTP call",
                  exp.error());
    } else if (*exp == 0) {
      // No "exp": like an opaque token, not known to expire; the token
      // endpoint decides.
      log::Debug("RefreshToken: Refresh token has no expiry claim, proceeding with HTTP call");
    } else if (*exp <= now + kRefreshTokenSkew) {  // "exp" may be any 64-bit value
      // With the clock at 1000, an "exp" of 1030 ends here and 1031 goes on to the request. The
      // skew is added to the clock because subtracting it from an arbitrary "exp" could overflow.
      log::Warnf("RefreshToken: Refresh token expired locally (exp: {}, current: {}), skipping HTTP call", *exp, now);
      return Error("refresh token expired");
    } else {
      log::Debugf("RefreshToken: Refresh token is valid JWT (exp: {} > current: {}), proceeding with HTTP call", *exp,
                  now);
    }
    // The environment is taken from the stored record, not from the account key.
    auto env = oauthConfig_.find(current->EnvKey);
    if (env == oauthConfig_.end()) return Error(fmt::format("no config found for env: {}", current->EnvKey));
    auto renewed = refreshRequest(key, env->second, *current);
    if (!renewed.ok()) return renewed.error();
    return std::optional<store::TokenDetails>(std::move(*renewed));
  }

  // Sends the OAuth refresh_token grant and builds the new record from the reply. It runs while
  // the write lock is held, so its duration is also the time other writers wait. It stores nothing
  // itself; the record goes back to the atomic update.
  Result<store::TokenDetails> refreshRequest(const std::string& key, const EnvConfig& env,
                                             const store::TokenDetails& current) {
    log::Debugf("RefreshToken: Executing network call to {} for {}", env.TokenURL, key);
    std::map<std::string, std::string> form{
        {"grant_type", "refresh_token"},
        {"client_id", env.ClientID},
        {"refresh_token", current.RefreshToken},
    };
    if (!current.CodeVerifier.empty()) form["code_verifier"] = current.CodeVerifier;
    if (!env.RedirectURI.empty()) form["redirect_uri"] = env.RedirectURI;
    // Has to come before the request is sent, as the form already contains the refresh token.
    if (Status s = CheckTokenURL(env.TokenURL); !s.ok()) return s.error();

    http::Request req;
    req.method = "POST";
    req.url = env.TokenURL;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = EncodeForm(form);
    // refresh() adds its waiting margin to this same time-out. If the request were given longer
    // without changing that sum, waiting processes could give up while it is still running.
    req.context.deadline = std::chrono::steady_clock::now() + options_.refresh_timeout;
    auto resp = httpClient_->Do(req);
    if (!resp.ok()) return resp.error();

    // Only 200 counts as success; another 2xx status such as 204 is reported as a failed refresh.
    if (resp->status != 200) {
      std::string status =
          resp->reason.empty() ? http::StatusText(resp->status) : fmt::format("{} {}", resp->status, resp->reason);
      return Error(fmt::format("token refresh failed: {} - {}", status, log::Excerpt(resp->body)));
    }
    json::Json doc;
    // An empty or malformed body makes the extraction throw. Catching it here turns it into an
    // ordinary error, so the exception does not travel up through the repository's update.
    try {
      std::istringstream in(resp->body);
      in >> doc;  // the first JSON value; whatever follows it is not read
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    std::string access;
    std::string refresh;
    // A JSON null is let through with both strings empty and then fails on the missing access
    // token.
    if (!doc.is_null()) {
      if (!doc.is_object()) return Error("token response is not a JSON object");
      bool bad = false;
      json::GetString(doc, "access_token", &access, &bad);
      if (bad) return Error("token response member \"access_token\" is not a string");
      json::GetString(doc, "refresh_token", &refresh, &bad);
      if (bad) return Error("token response member \"refresh_token\" is not a string");
    }
    // A reply without a token is no renewal: storing it would hand out an
    // empty token as valid for the whole lifetime.
    if (access.empty()) return Error("token refresh failed: the response holds no access_token");
    std::int64_t lifetime = ParseExpiresIn(doc.is_object() ? json::Member(doc, "expires_in") : nullptr);

    // Starts from the old record, so the user, the environment and the code verifier carry over to
    // the renewed one.
    store::TokenDetails out = current;
    out.AccessToken = access;
    // A server may leave the refresh token out when the old one stays in use; overwriting it with
    // an empty string would make the next refresh impossible.
    if (!refresh.empty()) out.RefreshToken = refresh;
    out.ExpiresIn = lifetime;
    // The endpoint may grant any 64-bit lifetime; the expiry stops at the
    // ends of the range.
    if (__builtin_add_overflow(NowSeconds(), lifetime, &out.ExpiryTime)) {
      using Limits = std::numeric_limits<std::int64_t>;
      // The validity checks add their margins to the clock and do not subtract them from
      // ExpiryTime, so these extreme values cause no overflow there.
      out.ExpiryTime = lifetime > 0 ? Limits::max() : Limits::min();
    }
    return out;
  }

  // Asks the user to sign in through the callback, stores the token that comes back and answers
  // with the stored copy. A missing callback or an environment that is not configured is an error
  // before anything is shown.
  Result<store::TokenDetails> reauthenticate(const std::string& key, const std::string& env_key,
                                             const std::string& login_hint) {
    OAuthReauthCallback callback;
    {
      // The callback is copied under the lock and called without it. A sign-in can take long, and
      // a callback that used SetReauthCallback() or GetOAuthConfig() would otherwise block on this
      // non-recursive mutex.
      std::lock_guard lock(syncMutex_);
      callback = oauthReauthCallback_;
    }
    if (!callback) return Error(fmt::format("no re-authentication callback available for {}", key));
    auto env = oauthConfig_.find(env_key);
    if (env == oauthConfig_.end())
      return Error(fmt::format("no OAuth configuration found for environment: {}", env_key));

    // The callback gets a table holding just the requested environment, together with the user
    // part of the key, which may be empty.
    auto fresh = callback(Environments{{env->first, env->second}}, login_hint);
    if (!fresh.ok()) return Error::Wrap(fmt::format("OAuth re-authentication failed for {}", key), fresh.error());
    // Checked before Store(), which does not look at the access token and would pass an empty one
    // on to the repository.
    if (fresh->AccessToken.empty())
      return Error(fmt::format("OAuth re-authentication did not return a token for {}", key));
    if (Status s = Store(&*fresh); !s.ok()) {
      return Error::Wrap(fmt::format("failed to store new token for {}", key), s.error());
    }
    log::Debugf("OAuth re-auth successful for {}", key);
    // The user may sign in as another account than the one asked for: its
    // token is stored under its own key, and the answer is that token, not
    // the requested account's old one.
    std::string signed_in = fresh->UserName + ":" + fresh->EnvKey;
    // A key without a user part, such as "prod", also differs here, because signed_in always
    // contains a colon. Store() has filled in the user name by now, with "unknown" if need be.
    if (signed_in != key) {
      log::Warnf("OAuth re-authentication for {} signed in as {}; answering the token of {}", key, signed_in,
                 signed_in);
    }
    auto token = Get(signed_in);
    if (!token.ok()) {
      log::Errorf("Failed to retrieve token after successful re-authentication for {}: {}", key, token.error());
      return Error::Wrap(fmt::format("token retrieval failed after re-authentication for {}", key), token.error());
    }
    return token;
  }

  std::shared_ptr<store::TokenRepository> tokenRepo_;
  // Never changes after construction, so the refresh and sign-in paths can search it without
  // taking syncMutex_.
  const Environments oauthConfig_;
  // Guarded by syncMutex_. While it is empty, a lookup that needs a sign-in ends in an error.
  OAuthReauthCallback oauthReauthCallback_;
  std::shared_ptr<http::Client> httpClient_;
  TokenManagerOptions options_;
  std::mutex syncMutex_;
};

}  // namespace

// Splits at the first colon: "ann:prod" gives "ann" and "prod", and "a:b:c" gives "a" and "b:c",
// so a user part cannot contain a colon. A key without one is taken as the environment alone, with
// an empty user.
std::pair<std::string, std::string> SplitAccountKey(const std::string& key) {
  auto colon = key.find(':');
  if (colon == std::string::npos) return {"", key};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

// Builds the body of a form post. The map is sorted, so the order of insertion does not matter:
// b=2 and a=1 come out as "a=1&b=2". Names and values are escaped separately, which keeps an '&'
// or '=' inside a token from splitting the pair.
std::string EncodeForm(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out.push_back('&');
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

// Accepts the lifetime as a number or as decimal text. A missing member, a null, a boolean or text
// such as "1h" gives the default of 3600. Zero and negative numbers are kept, and the expiry
// computed from them is not in the future.
std::int64_t ParseExpiresIn(const json::Json* value) {
  if (value == nullptr) return kDefaultLifetime;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    // Drops the fraction, so 3599.9 becomes 3599. The bounds lie just inside the 64-bit limit of
    // about 9.22e18, since converting a double outside the integer's range is undefined behaviour.
    double d = std::trunc(value->get<double>());
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    // The index of the first digit, after an optional sign. An empty string or a lone "-" has no
    // digits and takes the default.
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return kDefaultLifetime;
    // Every character is checked because stoll stops quietly at the first one it cannot use and
    // would read "90s" as 90.
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] < '0' || s[j] > '9') return kDefaultLifetime;
    }
    try {
      return std::stoll(s);
    } catch (const std::exception&) {
      return kDefaultLifetime;  // out of range
    }
  }
  return kDefaultLifetime;
}

// The class is local to this source, so callers get it only through the interface. The manager
// starts without a callback; until SetReauthCallback() is called it can refresh but not sign in.
std::shared_ptr<TokenManager> NewTokenManager(std::shared_ptr<store::TokenRepository> repo,
                                              Environments oauth_config,
                                              std::shared_ptr<http::Client> http_client, TokenManagerOptions options) {
  return std::make_shared<tokenManager>(std::move(repo), std::move(oauth_config), std::move(http_client), options);
}

}  // namespace zorv::oauth
