/*
 * Feeds hand-built tokens to two JWT readers, one for the user name and id and one for the expiry
 * time. Only the payload matters to them: the header and signature used here are fixed text or
 * single letters. Both readers must reject a malformed token with the same message, but a claim of
 * the wrong type fails only the reader that uses it.
 */
#include "zorvkey/oauth/jwt.h"

#include <gtest/gtest.h>

#include "common/encoding.h"

namespace zorv::oauth {
namespace {

// header.payload.signature with the payload encoded as tokens carry it.
std::string Token(std::string_view payload_json) {
  // The payload has to be base64url without padding, because a trailing "=" is rejected as a
  // decoding error.
  return "eyJhbGciOiJSUzI1NiJ9." + Base64UrlEncode(ToBytes(payload_json)) + ".c2lnbmF0dXJl";
}

TEST(JWT, ReadsUserClaims) {
  struct Case {
    std::string payload, user_name, user_id;
  };
  for (const Case& c : {
           Case{R"({"user_name":"alice@example.com","sub":"8f1c-22","exp":1700000000})", "alice@example.com",
                "8f1c-22"},
           Case{R"({"sub":"only-sub"})", "", "only-sub"},
           Case{R"({})", "", ""},
           // Only its own claims are decoded.
           Case{R"({"user_name":"bob","exp":"tomorrow","aud":["a","b"]})", "bob", ""},
           Case{R"({"user_name":"\u00e9l\u00e8ve","sub":null})", "\xc3\xa9l\xc3\xa8ve", ""},
       }) {
    auto got = ExtractUnverifiedClaimsFromJWT(Token(c.payload));
    ASSERT_TRUE(got.ok()) << c.payload << ": " << got.error().Message();
    EXPECT_EQ(got->UserName, c.user_name);
    EXPECT_EQ(got->UserID, c.user_id);
  }
}

TEST(JWT, Expiry) {
  struct Case {
    std::string payload;
    bool ok;
    std::int64_t want;
  };
  // The expiry must be written as an integer that fits 64 signed bits: 9223372036854775807 passes
  // and one more fails. Whole values written as 1700000000.0 or 1e9 fail too. Missing and null
  // both give 0, so callers must take 0 as "no expiry stated".
  for (const Case& c : {
           Case{R"({"exp":1700000000})", true, 1700000000},
           Case{R"({"sub":"x"})", true, 0},
           Case{R"({"exp":null})", true, 0},
           Case{R"({"exp":-5})", true, -5},
           Case{R"({"exp":9223372036854775807})", true, INT64_MAX},
           Case{R"({"exp":-9223372036854775808})", true, INT64_MIN},
           Case{R"({"exp":1700000000,"user_name":42})", true, 1700000000},
           Case{R"({"exp":9223372036854775808})", false, 0},
           Case{R"({"exp":18446744073709551616})", false, 0},
           Case{R"({"exp":1700000000.5})", false, 0},
           Case{R"({"exp":1700000000.0})", false, 0},
           Case{R"({"exp":1e9})", false, 0},
           Case{R"({"exp":"1700000000"})", false, 0},
           Case{R"({"exp":true})", false, 0},
       }) {
    auto got = ExtractJWTExpiry(Token(c.payload));
    ASSERT_EQ(got.ok(), c.ok) << c.payload;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.payload;
    } else {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(got.error().Message().rfind("failed to unmarshal jwt claims: ", 0), 0u) << got.error().Message();
    }
  }
}

TEST(JWT, MalformedTokensFailBothReaders) {
  const std::string good_payload = Base64UrlEncode(ToBytes(R"({"sub":"x"})"));  // "eyJzdWIiOiJ4In0"
  struct Case {
    std::string token, want_prefix;
    bool exact;
  };
  const std::string parts = "invalid JWT format: expected 3 parts (header.payload.signature), got ";
  // The part count is the number of dots plus one, so an empty token has 1 part and "h.p.s.x" has
  // 4. Padding, the "+" and "/" of plain base64, and spaces are refused. A lone "e" carries 6
  // bits, too few for a byte.
  for (const Case& c : {
           Case{"", parts + "1", true},
           Case{"abc", parts + "1", true},
           Case{"h." + good_payload, parts + "2", true},
           Case{"h." + good_payload + ".s.x", parts + "4", true},
           Case{"..", "", false},  // three empty parts: the empty payload is no JSON
           Case{"h." + good_payload + "=.s", "failed to decode jwt payload: ", false},
           Case{"h.eyJzdWIiOiJ4In0=.s", "failed to decode jwt payload: ", false},
           Case{"h.ab+/.s", "failed to decode jwt payload: ", false},
           Case{"h.ey J9.s", "failed to decode jwt payload: ", false},
           Case{"h.e.s", "failed to decode jwt payload: ", false},
           Case{"h." + Base64UrlEncode(ToBytes("not json")) + ".s", "failed to unmarshal jwt claims: ", false},
           Case{"h." + Base64UrlEncode(ToBytes(R"(["sub"])")) + ".s", "failed to unmarshal jwt claims: ", false},
           Case{"h." + Base64UrlEncode(ToBytes(R"("x")")) + ".s", "failed to unmarshal jwt claims: ", false},
       }) {
    auto claims = ExtractUnverifiedClaimsFromJWT(c.token);
    auto exp = ExtractJWTExpiry(c.token);
    ASSERT_FALSE(claims.ok()) << c.token;
    ASSERT_FALSE(exp.ok()) << c.token;
    EXPECT_EQ(claims.error().Message(), exp.error().Message());
    // An empty want_prefix marks the ".." case: its payload decodes to zero bytes without error
    // and fails one step later, as JSON.
    std::string want = c.want_prefix.empty() ? "failed to unmarshal jwt claims: " : c.want_prefix;
    if (c.exact) {
      EXPECT_EQ(claims.error().Message(), want);
    } else {
      EXPECT_EQ(claims.error().Message().rfind(want, 0), 0u) << claims.error().Message();
      // Decoding and JSON failures must keep the underlying error as their cause.
      EXPECT_NE(claims.error().Cause(), nullptr);
    }
  }
}

TEST(JWT, ClaimOfWrongTypeFails) {
  // Numbers, objects and booleans are not converted to text, unlike null, which reads as empty.
  for (const char* payload : {R"({"user_name":5})", R"({"sub":{"id":"x"}})", R"({"sub":true})"}) {
    auto got = ExtractUnverifiedClaimsFromJWT(Token(payload));
    ASSERT_FALSE(got.ok()) << payload;
    EXPECT_EQ(got.error().Message().rfind("failed to unmarshal jwt claims: ", 0), 0u);
  }
}

}  // namespace
}  // namespace zorv::oauth
