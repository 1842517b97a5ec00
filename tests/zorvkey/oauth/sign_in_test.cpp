/*
 * Checks how the JSON answer of the sign-in dialog becomes a token record, and how empty user
 * fields are filled from the claims of the access token. parseOAuthOutput adds the lifetime to the
 * current time, so its test pins the clock. populateTokenUserInfo changes a record in place and is
 * also tested alone.
 */
#include "zorvkey/oauth/sign_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.h"
#include "common/encoding.h"
#include "support/log_capture.h"

namespace zorv::oauth {
namespace {

using ::testing::StartsWith;

// An unsigned token with the given claims.
std::string Jwt(const std::string& claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + Base64UrlEncode(ToBytes(claims)) + ".c2ln";
}

struct SignInTest : ::testing::Test {
  // The replaced clock would otherwise stay in force for later tests. TearDown also runs when an
  // ASSERT leaves the test early.
  void TearDown() override { SetClockForTesting(nullptr); }
};

TEST_F(SignInTest, DialogAnswerToTokenRecord) {
  testing::ScopedLogCapture logs;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  SetClockForTesting([now] { return now; });
  const std::string jwt = Jwt(R"({"sub":"u-7","user_name":"carol"})");
  struct Case {
    std::string out;
    std::string want_error;
    // The lifetime is kept as received while the expiry may use a default: with no lifetime or 0,
    // ExpiresIn stays 0 and ExpiryTime is 1700000000 + 3600 = 1700003600.
    std::int64_t expires_in = 0, expiry = 0;
  };
  // A reported error wins even if an access token came with it. A lifetime sent as text is a parse
  // failure here.
  for (const Case& c : {
           Case{R"({"selected_env":"eu","access_token":"at","expires_in":0})", "", 0, 1700003600},
           Case{R"({"selected_env":"eu","access_token":"at"})", "", 0, 1700003600},
           Case{R"({"selected_env":"eu","access_token":"at","expires_in":120})", "", 120, 1700000120},
           Case{R"({"SELECTED_ENV":"eu","Access_Token":"at","expires_in":7200,"unknown":{}})", "", 7200, 1700007200},
           Case{R"({"selected_env":"eu","access_token":"at","error":"access_denied"})",
                "OAuth login failed: access_denied"},
           Case{R"({"selected_env":"eu","access_token":""})", "no access token received from OAuth flow"},
           Case{R"({"access_token":"at"})", "no environment selected from OAuth flow"},
           Case{R"({"selected_env":"eu","access_token":"at","expires_in":"3600"})",
                "failed to parse loginsheet output: "},
           Case{"", "failed to parse loginsheet output: "},
       }) {
    auto got = parseOAuthOutput(c.out);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.out;
      // A prefix match suits the fixed messages as well as the parse failures, which end in the
      // parser's detail.
      EXPECT_THAT(got.error().Message(), StartsWith(c.want_error)) << c.out;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.out << ": " << got.error().Message();
    EXPECT_EQ(got->EnvKey, "eu");
    EXPECT_EQ(got->AccessToken, "at");
    EXPECT_EQ(got->ExpiresIn, c.expires_in) << c.out;
    EXPECT_EQ(got->ExpiryTime, c.expiry) << c.out;
  }
  // The capture spans the whole loop, so these lines come from different cases: 120 seconds is
  // logged as "2m0s".
  EXPECT_TRUE(logs.sink->Contains("No expiry time provided, defaulting to 1 hour"));
  EXPECT_TRUE(logs.sink->Contains("Token expires in 1h0m0s (at "));
  EXPECT_TRUE(logs.sink->Contains("Token expires in 2m0s (at "));

  auto full = parseOAuthOutput(R"({"selected_env":"eu","access_token":")" + jwt +
                               R"(","refresh_token":"rt","code_verifier":"cv","expires_in":60})");
  ASSERT_TRUE(full.ok());
  // The dialog's answer names no user; "carol" and "u-7" come from the claims. The initializer is
  // positional and depends on the order of the fields in TokenDetails.
  EXPECT_EQ(*full, (store::TokenDetails{jwt, "rt", "cv", 60, 1700000060, "eu", "carol", "u-7"}));
}

TEST(SignIn, UserInfoFromClaims) {
  const std::string jwt = Jwt(R"({"sub":"u-7","user_name":"carol"})");
  struct Case {
    std::string token, name, id, want_name, want_id;
  };
  // Each field is filled on its own and only if empty, so a name already set is kept while the id
  // is still taken from the token. An access token that is no JWT leaves the record as it was.
  for (const Case& c : {
           Case{jwt, "", "", "carol", "u-7"},
           Case{jwt, "kept", "", "kept", "u-7"},
           Case{jwt, "", "kept-id", "carol", "kept-id"},
           Case{"not-a-jwt", "", "", "", ""},
           Case{"not-a-jwt", "n", "", "n", ""},
           Case{Jwt(R"({"sub":"only"})"), "", "", "", "only"},
       }) {
    store::TokenDetails t;
    t.AccessToken = c.token;
    t.UserName = c.name;
    t.UserID = c.id;
    populateTokenUserInfo(&t);
    EXPECT_EQ(t.UserName, c.want_name);
    EXPECT_EQ(t.UserID, c.want_id);
  }
}

}  // namespace
}  // namespace zorv::oauth
