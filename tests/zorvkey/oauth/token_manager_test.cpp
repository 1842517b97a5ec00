/*
 * Drives the token manager through its public calls, with an in-memory store and a clock fixed at
 * kNow so that expiry sums are exact. A lookup goes from the stored token to a refresh under the
 * store's lock, and then, for GetValid but not GetValidSilent, to the re-authentication callback.
 * The tests store a token with a chosen time left, make a call, and compare the answer with the
 * stored record, the number of requests and the log. Where a test needs special replies, URLs or
 * time-outs, it builds another manager on the same repository.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/encoding.h"
#include "fakes/oauth_token_endpoint.h"
#include "http/curl_client.h"
#include "support/log_capture.h"
#include "zorvkey/oauth/jwt.h"
#include "zorvkey/oauth/memory_token_repository.h"
#include "zorvkey/oauth/token_manager_impl.h"

namespace zorv::oauth {
namespace {

using namespace std::chrono_literals;
using store::TokenDetails;
using testing::MemoryTokenRepository;
using testing::ScopedLogCapture;

// Every expiry in these tests is an offset from this value, in seconds.
constexpr std::int64_t kNow = 1767225600;
const std::string kKey = "alice:prod";

std::string Jwt(const json::Json& claims) {
  return Base64UrlEncode(ToBytes(R"({"alg":"none","typ":"JWT"})")) + "." + Base64UrlEncode(ToBytes(claims.dump())) +
         ".c2ln";
}

// Matches the message together with its quotes, so a longer or shorter message does not pass.
std::string Logged(const std::string& message) { return "msg=" + log::Quote(message); }

// Answers every request with one canned response and counts the calls.
class CannedClient : public http::Client {
 public:
  Result<http::Response> Do(const http::Request& request) override {
    ++calls;
    urls.push_back(request.url);
    // Runs while the request is in progress, and so inside the store's update. The hook may call
    // Put, but anything that takes the write lock would hang.
    if (on_call) on_call();
    http::Response r;
    r.status = status;
    // Drops the three-digit code and the space: "400 Bad Request" becomes "Bad Request".
    r.reason = http::StatusText(status).substr(4);
    r.body = body;
    return r;
  }
  std::atomic<int> calls{0};
  std::vector<std::string> urls;
  int status = 200;
  std::string body = R"({"access_token":"canned","expires_in":600})";
  std::function<void()> on_call;
};

class TokenManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the time for the whole process, which is why TearDown has to put the real clock back.
    SetClockForTesting([] { return SystemTime(std::chrono::seconds(kNow)); });
    repo_ = std::make_shared<MemoryTokenRepository>();
    oauth::EnvConfig prod;
    prod.DisplayName = "Production";
    prod.TokenURL = endpoint_.TokenURL();
    prod.ClientID = "zorv pkcs11";
    // Holds reserved characters so that the form encoding shows in the request body. The
    // environment "other" gets no redirect URI, which lets a test check that the field is left
    // out.
    prod.RedirectURI = "http://localhost:8400/callback?x=1&y=/z";
    oauth::EnvConfig other;
    other.TokenURL = endpoint_.TokenURL();
    other.ClientID = "other";
    envs_ = {{"prod", prod}, {"other", other}};
    // A real HTTP client, so requests from manager_ travel over a connection to endpoint_.
    http_ = http::SetupTransports(http::ClientSettings{}).direct;
    manager_ = NewTokenManager(repo_, envs_, http_);
  }
  void TearDown() override { SetClockForTesting({}); }

  // ExpiresIn stays 3600 whatever seconds_left is, so ExpiryTime alone sets how due the token is.
  // A negative value gives a token that has already expired.
  static TokenDetails Token(std::int64_t seconds_left, const std::string& refresh = "opaque-refresh",
                            const std::string& user = "alice", const std::string& env = "prod") {
    TokenDetails t;
    t.AccessToken = "old-access";
    t.RefreshToken = refresh;
    t.CodeVerifier = "verifier ~._-+/";
    t.ExpiresIn = 3600;
    t.ExpiryTime = kNow + seconds_left;
    t.EnvKey = env;
    t.UserName = user;
    t.UserID = "id-" + user;
    return t;
  }

  // A callback that records its calls and signs in as `result`.
  struct Dialog {
    int calls = 0;
    oauth::Environments envs;
    std::string hint;
  };
  void InstallDialog(Dialog* d, Result<TokenDetails> result) {
    // Keeps a bare pointer to the Dialog, which must outlive any call that can reach the callback.
    // The result is captured by copy, so repeated calls get the same answer.
    manager_->SetReauthCallback([d, result](const oauth::Environments& envs, const std::string& hint) {
      ++d->calls;
      d->envs = envs;
      d->hint = hint;
      return result;
    });
  }

  // Declared first and therefore destroyed last, after the manager and the client that talk to it.
  fakes::OAuthTokenEndpoint endpoint_;
  std::shared_ptr<MemoryTokenRepository> repo_;
  oauth::Environments envs_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<TokenManager> manager_;
};

TEST_F(TokenManagerTest, HandsOutTokensByTimeLeft) {
  // Three bands are checked at their edges. Above 420 seconds left, the stored token is returned
  // directly. From 420 down to 121 the manager enters the refresh path, but the second read under
  // the lock finds the token still good and no request is sent. At 120 or less it goes to the
  // endpoint. The middle band logs "already refreshed by another process" even though nobody
  // touched the token.
  struct Case {
    std::int64_t left;
    int requests;
    std::string log_line;
  } cases[] = {
      {3000, 0, "Using valid cached token from DB for alice:prod"},
      {421, 0, "Using valid cached token from DB for alice:prod"},
      {420, 0, "RefreshToken: Token for alice:prod were already refreshed by another process while waiting for lock"},
      {300, 0, "RefreshToken: Token for alice:prod were already refreshed by another process while waiting for lock"},
      {121, 0, "RefreshToken: Token for alice:prod were already refreshed by another process while waiting for lock"},
      {120, 1, "Network refresh successful or shared for alice:prod"},
      {100, 1, "Network refresh successful or shared for alice:prod"},
      {-50, 1, "Network refresh successful or shared for alice:prod"},
  };
  for (bool silent : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "left " << c.left << " silent " << silent);
      ScopedLogCapture logs(log::Level::kDebug);
      // The endpoint counts over the whole test, so each case looks at the difference.
      int before = endpoint_.Requests();
      // Replaces whatever the previous case left behind, including a token that was just
      // refreshed.
      repo_->Put(Token(c.left));
      auto got = silent ? manager_->GetValidSilent(kKey) : manager_->GetValid(kKey);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(endpoint_.Requests() - before, c.requests);
      EXPECT_TRUE(logs.sink->Contains(Logged(c.log_line))) << logs.sink->All();
      if (c.requests == 0) {
        EXPECT_EQ(*got, Token(c.left));
      } else {
        // The endpoint numbers its tokens by request: the third one answers "access-3" and
        // "refresh-3".
        std::string n = std::to_string(endpoint_.Requests());
        EXPECT_EQ(got->AccessToken, "access-" + n);
        EXPECT_EQ(got->RefreshToken, "refresh-" + n);
        EXPECT_EQ(got->ExpiresIn, 3600);
        EXPECT_EQ(got->ExpiryTime, kNow + 3600);
        // The code verifier and the user id are not part of the reply, so they must be carried
        // over from the old record.
        EXPECT_EQ(got->CodeVerifier, Token(0).CodeVerifier);
        EXPECT_EQ(got->UserID, "id-alice");
        EXPECT_EQ(*repo_->Stored("alice", "prod"), *got);
        // With 100 seconds left the token is logged as expired although its expiry lies ahead:
        // being due is measured against the margin, not against zero.
        if (c.left == 100) {
          EXPECT_TRUE(logs.sink->Contains(
              Logged("Cached token for alice:prod is expired (Expiry: " + std::to_string(kNow + 100) +
                     ", Current: " + std::to_string(kNow) + "), attempting refresh")));
        }
      }
    }
  }
}

TEST_F(TokenManagerTest, RefreshRequestIsASortedFormPostWithoutExtraHeaders) {
  repo_->Put(Token(10, "r/t+=x y"));
  ASSERT_TRUE(manager_->Refresh(kKey).ok());
  auto sent = endpoint_.ReceivedRequests();
  ASSERT_EQ(sent.size(), 1u);
  // The fields are in alphabetical order, which makes the body comparable as one string. A space
  // becomes "+", and "/", "+" and "=" are escaped, so "r/t+=x y" is sent as "r%2Ft%2B%3Dx+y". The
  // characters "~._-" stay as they are.
  EXPECT_EQ(sent[0].body,
            "client_id=zorv+pkcs11&code_verifier=verifier+~._-%2B%2F&grant_type=refresh_token"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8400%2Fcallback%3Fx%3D1%26y%3D%2Fz&refresh_token=r%2Ft%2B%3Dx+y");
  EXPECT_EQ(sent[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].accept, "application/json");
  // Looks at every header sent, since a client library may add some unasked.
  for (const auto& [name, value] : sent[0].headers) {
    EXPECT_NE(name, "User-Agent");
    EXPECT_NE(name, "Authorization");
  }

  // Empty code verifier and redirect URI are left out.
  auto t = Token(10, "plain", "bob", "other");
  t.CodeVerifier.clear();
  repo_->Put(t);
  ASSERT_TRUE(manager_->Refresh("bob:other").ok());
  // The list holds all requests so far, so the second refresh is at index 1.
  sent = endpoint_.ReceivedRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, "client_id=other&grant_type=refresh_token&refresh_token=plain");
}

TEST_F(TokenManagerTest, JwtRefreshTokenCloseToExpiryIsNeverSent) {
  // The limit is 30 seconds: a refresh token with 30 left counts as expired, one with 31 is still
  // sent. A token without an exp claim reads as 0, which must not be taken for a time long past.
  // One that cannot be read as a JWT is sent as well, leaving the decision to the server.
  struct Case {
    const char* name;
    std::string refresh;
    bool sent;
  } cases[] = {
      {"expires in 20 s", Jwt({{"exp", kNow + 20}}), false},
      {"expires in 30 s", Jwt({{"exp", kNow + 30}}), false},
      {"no exp claim: not known to expire", Jwt({{"sub", "x"}}), true},
      {"expires in 31 s", Jwt({{"exp", kNow + 31}}), true},
      {"opaque", "not-a-jwt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs(log::Level::kDebug);
    int before = endpoint_.Requests();
    // 60 seconds left is under the limit of 120, so the access token is due in every case and the
    // refresh token decides what happens.
    repo_->Put(Token(60, c.refresh));
    auto silent = manager_->GetValidSilent(kKey);
    EXPECT_EQ(endpoint_.Requests() - before, c.sent ? 1 : 0);
    if (c.sent) {
      EXPECT_TRUE(silent.ok()) << silent.error().Message();
      continue;
    }
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().Message(), "silent refresh failed for alice:prod: refresh token expired");
    std::int64_t exp = c.refresh.find('.') == std::string::npos ? 0 : *oauth::ExtractJWTExpiry(c.refresh);
    EXPECT_TRUE(logs.sink->Contains(Logged("RefreshToken: Refresh token expired locally (exp: " + std::to_string(exp) +
                                           ", current: " + std::to_string(kNow) + "), skipping HTTP call")))
        << logs.sink->All();
    // Finding the refresh token expired must not change or remove the stored record.
    EXPECT_EQ(repo_->Stored("alice", "prod")->RefreshToken, c.refresh);

    // The interactive variant goes to the sign-in dialog instead.
    Dialog dialog;
    auto fresh = Token(3600, "dialog-refresh");
    fresh.AccessToken = "dialog-access";
    // Installed after the silent call; until then the manager has no callback at all.
    InstallDialog(&dialog, fresh);
    auto got = manager_->GetValid(kKey);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->AccessToken, "dialog-access");
    EXPECT_EQ(dialog.calls, 1);
    EXPECT_EQ(dialog.hint, "alice");
    // The callback receives just the environment of the key, not the full map, which also holds
    // "other".
    ASSERT_EQ(dialog.envs.size(), 1u);
    EXPECT_EQ(dialog.envs.begin()->first, "prod");
    EXPECT_EQ(dialog.envs.begin()->second, envs_["prod"]);
    // Counted from before the silent call, so this covers both variants.
    EXPECT_EQ(endpoint_.Requests() - before, 0);
    EXPECT_TRUE(
        logs.sink->Contains(Logged("Refresh token expired for alice:prod, initiating OAuth re-authentication")));
  }
}

TEST_F(TokenManagerTest, TokenEndpointRepliesAndTheirEffect) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Searched for anywhere in the message, because some of these texts come from the parser and
    // have other words around them.
    std::string error;  // empty: the refresh succeeds
    std::int64_t lifetime = 0;
    std::string refresh_after = "";
  } cases[] = {
      {"text lifetime", 200, R"({"access_token":"a1","refresh_token":"r1","expires_in":"3600"})", "", 3600, "r1"},
      {"float lifetime", 200, R"({"access_token":"a1","refresh_token":"r1","expires_in":3599.9})", "", 3599, "r1"},
      {"no lifetime", 200, R"({"access_token":"a1","refresh_token":"r1"})", "", 3600, "r1"},
      {"null lifetime", 200, R"({"access_token":"a1","expires_in":null})", "", 3600, "opaque-refresh"},
      {"odd text lifetime", 200, R"({"access_token":"a1","expires_in":"12.5"})", "", 3600, "opaque-refresh"},
      {"integer lifetime", 200, R"({"access_token":"a1","expires_in":7200})", "", 7200, "opaque-refresh"},
      {"no refresh token keeps the old", 200, R"({"access_token":"a1","expires_in":60})", "", 60, "opaque-refresh"},
      {"empty refresh token keeps the old", 200, R"({"access_token":"a1","refresh_token":""})", "", 3600,
       "opaque-refresh"},
      {"member names in any case", 200, R"({"Access_Token":"a1","REFRESH_TOKEN":"r2"}  trailing)", "", 3600, "r2"},
      {"error status", 400, R"({"error":"invalid_grant"})",
       R"(token refresh failed: 400 Bad Request - {"error":"invalid_grant"})"},
      {"server error", 503, "down", "token refresh failed: 503 Service Unavailable - down"},
      {"201 is not 200", 201, R"({"access_token":"a1"})",
       R"(token refresh failed: 201 Created - {"access_token":"a1"})"},
      {"no access token", 200, R"({"refresh_token":"r1","expires_in":3600})",
       "token refresh failed: the response holds no access_token"},
      {"empty access token", 200, R"({"access_token":""})", "token refresh failed: the response holds no access_token"},
      {"not JSON", 200, "<html>", "parse error"},
      {"wrong member type", 200, R"({"access_token":5})", "\"access_token\" is not a string"},
  };
  // Lifetimes are read leniently: the text "3600" is accepted and 3599.9 is cut to 3599, while a
  // missing, null or unusable value such as "12.5" falls back to 3600. A missing or empty refresh
  // token keeps the old one, as the next refresh would otherwise have nothing to send. Text after
  // the JSON object is ignored. Any status but 200 is an error, even 201 with a usable body, and
  // its body is repeated in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.SetAnswer(fakes::OAuthTokenEndpoint::Answer{c.status, c.body});
    // Starts each case from the same due token, since a successful case leaves a fresh one.
    repo_->Put(Token(10));
    Status s = manager_->Refresh(kKey);
    auto stored = *repo_->Stored("alice", "prod");
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
      EXPECT_EQ(stored, Token(10));  // a failed refresh changes nothing
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(stored.AccessToken, "a1");
    EXPECT_EQ(stored.RefreshToken, c.refresh_after);
    EXPECT_EQ(stored.ExpiresIn, c.lifetime);
    // The expiry follows from the lifetime after any fallback: without expires_in it is kNow +
    // 3600.
    EXPECT_EQ(stored.ExpiryTime, kNow + c.lifetime);
  }
}

TEST_F(TokenManagerTest, ErrorStatusIsCarriedIntoBothVariants) {
  endpoint_.SetAnswer(fakes::OAuthTokenEndpoint::Answer{400, R"({"error":"invalid_grant"})"});
  repo_->Put(Token(10));
  auto silent = manager_->GetValidSilent(kKey);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(
      silent.error().Message(),
      R"(silent refresh failed for alice:prod: token refresh failed: 400 Bad Request - {"error":"invalid_grant"})");
  // The failed refresh leaves the token due, so this call goes through the same steps and then
  // turns to re-authentication. The fixture installs no callback, so the message is about that and
  // no longer about the status.
  auto interactive = manager_->GetValid(kKey);
  ASSERT_FALSE(interactive.ok());
  EXPECT_EQ(interactive.error().Message(), "no re-authentication callback available for alice:prod");
  EXPECT_EQ(*repo_->Stored("alice", "prod"), Token(10));
}

TEST_F(TokenManagerTest, RefreshTokenTravelsOnlyOverHttpsOrToLoopback) {
  struct Case {
    std::string url;
    bool sent;
  } cases[] = {
      {"https://idp.example/oauth/token", true},
      {"HTTPS://idp.example/oauth/token", true},
      {"http://localhost:9/t", true},
      {"http://LOCALHOST/t", true},
      {"http://127.0.0.1:9/t", true},
      {"http://127.200.3.4/t", true},
      {"http://[::1]:9/t", true},
      {"http://idp.example/oauth/token", false},
      {"http://10.0.0.1/t", false},
      {"http://128.0.0.1/t", false},
      {"http://127.0.0.1.idp.example/t", false},
      {"http://127.0.0.1@idp.example/t", false},
      {"http://idp.example/t?next=http://127.0.0.1/", false},
      {"http://[::2]/t", false},
      {"ftp://127.0.0.1/t", false},
      {"idp.example/t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Answers locally, so the made-up hosts are never contacted, and the count shows whether the
    // manager tried.
    auto client = std::make_shared<CannedClient>();
    oauth::Environments envs = envs_;
    envs["prod"].TokenURL = c.url;
    auto manager = NewTokenManager(repo_, envs, client);
    repo_->Put(Token(10));
    Status s = manager->Refresh(kKey);
    // A refusal has to come before the request: an error returned after sending would still have
    // given the token away.
    EXPECT_EQ(client->calls.load(), c.sent ? 1 : 0);
    EXPECT_EQ(s.ok(), c.sent);
    if (!c.sent) {
      EXPECT_EQ(s.error().Message(), "refusing to send the refresh token to " + log::Quote(c.url) +
                                         ": the token URL must use https (plain http only to a loopback address)");
      EXPECT_EQ(*repo_->Stored("alice", "prod"), Token(10));
    }
  }
}

TEST_F(TokenManagerTest, MissingTokenAsksTheUserOnlyInTheInteractiveVariant) {
  // The store is empty, and the silent variant has to end in an error instead of signing in.
  auto silent = manager_->GetValidSilent(kKey);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().Message(), "silent refresh failed for alice:prod: token not found in database");

  ScopedLogCapture logs(log::Level::kDebug);
  Dialog dialog;
  auto fresh = Token(3600);
  // The names are cleared below so that they can come only from the claims in this token.
  fresh.AccessToken = Jwt({{"user_name", "alice"}, {"sub", "uid-7"}});
  fresh.UserName.clear();
  fresh.UserID.clear();
  InstallDialog(&dialog, fresh);
  auto got = manager_->GetValid(kKey);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(dialog.calls, 1);
  EXPECT_EQ(dialog.hint, "alice");
  EXPECT_EQ(got->UserName, "alice");  // filled from the access token
  EXPECT_EQ(got->UserID, "uid-7");
  EXPECT_EQ(got->AccessToken, fresh.AccessToken);
  // Without a stored record there is no refresh token to send, so the endpoint is left out
  // altogether.
  EXPECT_EQ(endpoint_.Requests(), 0);
  EXPECT_TRUE(logs.sink->Contains(Logged("No token found for alice:prod in database, initialization required")));
  EXPECT_TRUE(logs.sink->Contains(Logged("Token not found for alice:prod, initiating OAuth authentication")));
  EXPECT_TRUE(logs.sink->Contains(Logged("OAuth re-auth successful for alice:prod")));
}

// The user signs in as another account than the one asked for: the answer
// is the token just obtained, for the account it belongs to, and not the
// requested account's expired one.
TEST_F(TokenManagerTest, SignInAsAnotherAccountAnswersTheNewAccountsToken) {
  repo_->Put(Token(-60, Jwt({{"exp", kNow - 10}})));  // alice: expired, refresh token too
  ScopedLogCapture logs;
  Dialog dialog;
  auto bob = Token(3600, "bob-refresh", "bob");
  bob.AccessToken = "bob-access";
  InstallDialog(&dialog, bob);
  // Alice's refresh token expired 10 seconds before kNow, so the call goes on to the dialog
  // without a request.
  auto got = manager_->GetValid(kKey);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(dialog.hint, "alice");
  EXPECT_EQ(got->UserName, "bob");
  EXPECT_EQ(got->AccessToken, "bob-access");
  // The record is filed under the account that signed in. Alice's old record stays untouched, so a
  // later request for her key will find it expired again.
  EXPECT_EQ(repo_->Stored("bob", "prod")->AccessToken, "bob-access");
  EXPECT_EQ(repo_->Stored("alice", "prod")->AccessToken, "old-access");
  EXPECT_TRUE(logs.sink->Contains(
      Logged("OAuth re-authentication for alice:prod signed in as bob:prod; answering the token of bob:prod")))
      << logs.sink->All();
}

TEST_F(TokenManagerTest, ReauthenticationFailures) {
  // The field result has no effect when install is false. An empty TokenDetails returned as a
  // success still counts as a failure, because it holds no access token.
  struct Case {
    const char* name;
    std::string key;
    bool install;
    Result<TokenDetails> result;
    std::optional<Error> save_error;
    std::string error;
  } cases[] = {
      {"no callback", "alice:prod", false, Token(3600), std::nullopt,
       "no re-authentication callback available for alice:prod"},
      {"unknown environment", "alice:staging", true, Token(3600), std::nullopt,
       "no OAuth configuration found for environment: staging"},
      {"dialog fails", "alice:prod", true, Error("user closed the window"), std::nullopt,
       "OAuth re-authentication failed for alice:prod: user closed the window"},
      {"dialog returns nothing", "alice:prod", true, TokenDetails{}, std::nullopt,
       "OAuth re-authentication did not return a token for alice:prod"},
      {"store fails", "alice:prod", true, Token(3600), Error("disk full"),
       "failed to store new token for alice:prod: disk full"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and manager for each case, so that no callback, token or injected error carries
    // over from the one before.
    repo_ = std::make_shared<MemoryTokenRepository>();
    manager_ = NewTokenManager(repo_, envs_, http_);
    repo_->FailSaves(c.save_error);
    Dialog dialog;
    if (c.install) InstallDialog(&dialog, c.result);
    auto got = manager_->GetValid(c.key);
    ASSERT_FALSE(got.ok());
    // Compares only the start of the message, which must match c.error from its first character.
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
  }
}

TEST_F(TokenManagerTest, KeyWithoutColonIsAnEnvironmentWithoutUser) {
  // The key is split at the first colon, so an environment name may contain colons but a user name
  // may not: "a:b:c" is user "a" in "b:c".
  EXPECT_EQ(SplitAccountKey("prod"), (std::pair<std::string, std::string>{"", "prod"}));
  EXPECT_EQ(SplitAccountKey("a:b:c"), (std::pair<std::string, std::string>{"a", "b:c"}));
  Dialog dialog;
  // Neither the record nor its opaque access token names a user, which forces the fallback name.
  auto fresh = Token(3600, "r", "", "prod");
  fresh.UserID.clear();
  InstallDialog(&dialog, fresh);
  auto got = manager_->GetValid("prod");
  EXPECT_EQ(dialog.calls, 1);
  EXPECT_EQ(dialog.hint, "");
  EXPECT_EQ(dialog.envs.count("prod"), 1u);
  // The access token names no user, so the record is stored as "unknown",
  // the account it answers for.
  EXPECT_TRUE(repo_->Stored("unknown", "prod").has_value());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->UserName, "unknown");
}

TEST_F(TokenManagerTest, StoreCompletesTheAccount) {
  // A null pointer and an empty environment key are reported as errors; the user name, by
  // contrast, may be empty and gets filled in.
  EXPECT_EQ(manager_->Store(nullptr).error().Message(), "token cannot be nil");
  TokenDetails no_env = Token(10);
  no_env.EnvKey.clear();
  EXPECT_EQ(manager_->Store(&no_env).error().Message(), "envKey cannot be empty");

  // The name and the id are completed separately. A value in the record wins over the claim, and a
  // name found in neither becomes "unknown", while a missing id stays empty.
  struct Case {
    const char* name;
    std::string access;
    std::string user, id;
    std::string want_user, want_id;
  } cases[] = {
      {"claims fill both", Jwt({{"user_name", "carol"}, {"sub", "s-1"}}), "", "", "carol", "s-1"},
      {"record wins over claims", Jwt({{"user_name", "carol"}, {"sub", "s-1"}}), "dave", "d-1", "dave", "d-1"},
      {"only the id missing", Jwt({{"user_name", "carol"}, {"sub", "s-1"}}), "dave", "", "dave", "s-1"},
      {"no user_name claim", Jwt({{"sub", "s-2"}}), "", "", "unknown", "s-2"},
      {"opaque access token", "opaque", "", "", "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenDetails t = Token(10);
    t.AccessToken = c.access;
    t.UserName = c.user;
    t.UserID = c.id;
    // Takes a pointer because the caller's record is completed too. The completed name is also the
    // key it is stored under.
    ASSERT_TRUE(manager_->Store(&t).ok());
    EXPECT_EQ(t.UserName, c.want_user);
    EXPECT_EQ(t.UserID, c.want_id);
    EXPECT_EQ(repo_->Stored(c.want_user, "prod")->AccessToken, c.access);
  }

  ScopedLogCapture logs(log::Level::kDebug);
  // Comes after the loop because the injected error stays set. The caller gets the store's error
  // unchanged, and the log adds the account.
  repo_->FailSaves(Error("database_error disk I/O error"));
  TokenDetails t = Token(10);
  Status s = manager_->Store(&t);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "database_error disk I/O error");
  EXPECT_TRUE(
      logs.sink->Contains(Logged("Failed to persist OAuth token for alice:prod: database_error disk I/O error")));
}

TEST_F(TokenManagerTest, ReadFailuresAreClassifiedByKindNotByText) {
  auto sqlite = [](const ErrorKind& kind) {
    // Puts the kind on the hidden cause alone: the outer error is plain, so the manager has to
    // look through the chain to see a database failure.
    return Error::WithHiddenCause("database_error some sqlite failure", Error("sqlite failure", kind), kPlainError);
  };
  struct Case {
    const char* name;
    Error error;
    bool database;
  } cases[] = {
      {"database failure", sqlite(store::kDbError), true},
      {"database busy", sqlite(store::kDbBusy), true},
      {"database closed", Error::Wrap("failed to get connection", Error("database is closed", store::kDbClosed)), true},
      // The user name here holds every word the old text test looked for.
      {"decryption failure", Error("failed to decrypt token of database-connection-locked: bad tag"), false},
  };
  // A database failure ends both variants with an error. A token that can be reached but not
  // decrypted is treated like a missing one, so the interactive variant signs in again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo_->FailGets(c.error);
    Dialog dialog;
    auto fresh = Token(3600);
    InstallDialog(&dialog, fresh);
    int before = endpoint_.Requests();

    auto silent = manager_->GetValidSilent(kKey);
    ASSERT_FALSE(silent.ok());
    // Two layers lie around the store's error: the "not found" wording of the read, then the class
    // the manager assigns to it.
    std::string wrapped = "OAuth token not found for alice:prod: " + c.error.Message();
    EXPECT_EQ(silent.error().Message(),
              (c.database ? "database error for alice:prod: " : "failed to get token for alice:prod: ") + wrapped);

    auto interactive = manager_->GetValid(kKey);
    if (c.database) {
      ASSERT_FALSE(interactive.ok());
      EXPECT_EQ(interactive.error().Message(), "database error for alice:prod: " + wrapped);
      EXPECT_EQ(dialog.calls, 0);
    } else {
      // Unreadable: straight to re-authentication (the fake still fails reads
      // afterwards, so reading the new token back fails too).
      EXPECT_EQ(dialog.calls, 1);
    }
    // Without a readable token there is nothing to refresh, so neither variant may send a request.
    EXPECT_EQ(endpoint_.Requests(), before);
  }
}

TEST_F(TokenManagerTest, GetDeleteAndGetAll) {
  EXPECT_EQ(manager_->Get("").error().Message(), "mapKey cannot be empty");
  EXPECT_EQ(manager_->Delete("").error().Message(), "mapKey cannot be empty");
  EXPECT_EQ(manager_->GetValid("").error().Message(), "mapKey cannot be empty");
  auto missing = manager_->Get(kKey);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "OAuth token not found for alice:prod: database_error sql: no rows in result set");
  // The kind survives the wrapping, so callers can tell a missing token from a failed read without
  // comparing text.
  EXPECT_TRUE(missing.error().Has(store::kDbNoRows));

  repo_->Put(Token(10));
  repo_->Put(Token(10, "r", "bob", "other"));
  auto all = manager_->GetAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  // The map is keyed like the arguments of Get and Delete, as user and environment joined by a
  // colon.
  EXPECT_EQ(all->at("bob:other").UserName, "bob");

  ASSERT_TRUE(manager_->Delete(kKey).ok());
  EXPECT_FALSE(repo_->Stored("alice", "prod").has_value());
  // Set after the first deletion, which had to succeed.
  repo_->FailDeletes(Error("boom"));
  EXPECT_EQ(manager_->Delete("bob:other").error().Message(), "failed to delete token for bob:other: boom");
  EXPECT_EQ(manager_->GetOAuthConfig(), envs_);
}

TEST_F(TokenManagerTest, TokenRenewedElsewhereBeforeTheDialogIsTakenInstead) {
  auto client = std::make_shared<CannedClient>();
  client->status = 400;
  client->body = "{}";
  // While our refresh fails, another process stores a good token.
  client->on_call = [this] {
    // With 3000 seconds left, this token is well above the 420 that make it usable without a
    // refresh.
    auto t = Token(3000);
    t.AccessToken = "from-elsewhere";
    repo_->Put(t);
  };
  auto manager = NewTokenManager(repo_, envs_, client);
  Dialog dialog;
  // Returns an error so that a wrongly opened dialog spoils the result as well as the count.
  manager->SetReauthCallback([&](const oauth::Environments&, const std::string&) -> Result<TokenDetails> {
    ++dialog.calls;
    return Error("must not run");
  });
  ScopedLogCapture logs(log::Level::kDebug);
  repo_->Put(Token(10));
  // The refresh fails with status 400, and the manager then reads the store once more before it
  // asks the user. That second read finds the token put there by on_call.
  auto got = manager->GetValid(kKey);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->AccessToken, "from-elsewhere");
  EXPECT_EQ(dialog.calls, 0);
  EXPECT_TRUE(
      logs.sink->Contains(Logged("Another process just refreshed the token for alice:prod, skipping OAuth popup")));
}

TEST_F(TokenManagerTest, TransportFailureIsReturnedUnchanged) {
  oauth::Environments envs = envs_;
  // A loopback address passes the rule for plain http, so the failure comes from the connection
  // itself: nothing is expected to listen on port 1.
  envs["prod"].TokenURL = "http://127.0.0.1:1/oauth/token";
  auto manager = NewTokenManager(repo_, envs, http_);
  repo_->Put(Token(10));
  auto got = manager->GetValidSilent(kKey);
  ASSERT_FALSE(got.ok());
  // The transport kind must stay reachable under the added prefix, so that callers can tell a
  // network failure from a refused token.
  EXPECT_TRUE(got.error().Has(http::kTransportError));
  EXPECT_EQ(
      got.error().Message().rfind("silent refresh failed for alice:prod: Post \"http://127.0.0.1:1/oauth/token\": ", 0),
      0u)
      << got.error().Message();
}

TEST_F(TokenManagerTest, BusyLockIsWaitedForUntilTheRefresherMayHaveFinished) {
  repo_->Put(Token(10));
  // The first three attempts are refused and the fourth gets the lock, which makes 4 attempts but
  // a single request.
  repo_->BusyBeforeLock(3);
  ASSERT_TRUE(manager_->Refresh(kKey).ok());
  EXPECT_EQ(repo_->LockAttempts(), 4);
  EXPECT_EQ(endpoint_.Requests(), 1);

  // Busy after the request went out: never a second request.
  repo_->Put(Token(10));
  // The store reports the same kind of error as for a taken lock, so the kind alone does not say
  // whether a retry is allowed. Here the update has already sent the refresh token, and trying
  // again would send it a second time.
  repo_->BusyAtCommit(true);
  Status s = manager_->Refresh(kKey);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Has(store::kDbBusy));
  // One request from the first refresh and one from this one.
  EXPECT_EQ(endpoint_.Requests(), 2);
  repo_->BusyAtCommit(false);

  // A lock that never frees is given up after the request time-out and the margin.
  TokenManagerOptions quick;
  // The wait may last for both spans together, 200 + 100 = 300 ms, which is the lower bound
  // checked below. The upper bound is wide to allow for slow machines.
  quick.refresh_timeout = 200ms;
  quick.lock_wait_margin = 100ms;
  auto manager = NewTokenManager(repo_, envs_, http_, quick);
  // Far more refusals than can be used up in that time, so the lock stays taken.
  repo_->BusyBeforeLock(1000000);
  // Real time is needed here, because the clock set by the fixture stands still.
  auto start = std::chrono::steady_clock::now();
  s = manager->Refresh(kKey);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Has(store::kDbBusy));
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  // Still 2: without the lock the update never ran, so nothing was sent.
  EXPECT_EQ(endpoint_.Requests(), 2);
}

TEST_F(TokenManagerTest, ThreadsAskingForOneDueTokenShareOneRefresh) {
  // Keeps the first refresh under way long enough for the other threads to arrive. One that comes
  // later finds the new token with 3600 seconds left and needs no request either.
  endpoint_.SetDelay(500ms);
  repo_->Put(Token(10));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector is never moved.
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto t = manager_->GetValid(kKey);
      // Keeps the error text in the slot, so a failing thread shows its reason in the comparison.
      got[i] = t.ok() ? t->AccessToken : t.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(endpoint_.Requests(), 1);
  // The endpoint is new for each test, so the single shared refresh is its first and answers
  // "access-1".
  for (const auto& g : got) EXPECT_EQ(g, "access-1");
}

}  // namespace
}  // namespace zorv::oauth
