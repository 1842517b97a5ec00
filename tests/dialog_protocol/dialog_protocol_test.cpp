/*
 * Checks the JSON exchanged with the dialog programs: environment settings, the answers of
 * sign-in, PIN entry and account selection, and the list of accounts. Values are written and
 * compared as exact text, then mostly parsed back and compared with the original. Comparing whole
 * strings fixes the member order and shows which members are left out when empty. Bad answers must
 * fail without repeating what they held.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "dialog_protocol/dropsheet.h"
#include "dialog_protocol/loginsheet.h"
#include "dialog_protocol/pinsheet.h"

namespace zorv::dialog_protocol {
namespace {

EnvConfig Eu() {
  EnvConfig e;
  e.DisplayName = "Europe";
  e.APIHost = "https://eu.api.example/";
  e.AuthURL = "https://eu.auth.example/authorize";
  e.TokenURL = "https://eu.auth.example/token";
  e.ClientID = "client-eu";
  e.RedirectURI = "http://127.0.0.1:8765/callback";
  e.Scope = "openid offline_access";
  e.CustomAuthParams = {{"prompt", "login"}, {"audience", "signing"}};
  return e;
}

TEST(EnvConfigJson, MemberOrderAndOmittedParams) {
  EnvConfig plain = Eu();
  plain.CustomAuthParams.clear();
  // With no custom parameters their member is left out, while empty strings, as in the default
  // config below, are still written.
  EXPECT_EQ(json::Dump(EnvConfigToJson(plain)),
            R"({"display_name":"Europe","api_host":"https://eu.api.example/",)"
            R"("auth_url":"https://eu.auth.example/authorize","token_url":"https://eu.auth.example/token",)"
            R"("client_id":"client-eu","redirect_uri":"http://127.0.0.1:8765/callback",)"
            R"("scope":"openid offline_access"})");
  EXPECT_EQ(json::Dump(EnvConfigToJson(EnvConfig{})),
            R"({"display_name":"","api_host":"","auth_url":"","token_url":"","client_id":"",)"
            R"("redirect_uri":"","scope":""})");

  std::string with_params = json::Dump(EnvConfigToJson(Eu()));
  // Eu() lists prompt before audience, but the output is sorted by name.
  EXPECT_TRUE(with_params.ends_with(
      R"("scope":"openid offline_access","custom_auth_params":{"audience":"signing","prompt":"login"}})"))
      << with_params;
}

TEST(EnvConfigJson, MapRoundTripsThroughTheDialogForm) {
  EnvConfig us;
  // The quotes and the parameter with an empty value must survive the round trip.
  us.DisplayName = "U\"S\" <&>";
  us.CustomAuthParams = {{"k", ""}};
  Environments envs = {{"us", us}, {"eu", Eu()}};
  std::string text = json::Dump(EnvironmentsToJson(envs));
  // rfind with position 0 can match only at the start, so this tests the prefix; eu comes first
  // although us was listed first.
  EXPECT_EQ(text.rfind(R"({"eu":{"display_name":"Europe",)", 0), 0u) << text;
  auto back = EnvironmentsFromJson(json::Json::parse(text));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, envs);
}

// Each answer as the dialog writes it, and read back as the module reads it.
TEST(DialogAnswers, WrittenFormsAndReadBack) {
  OAuthResult signed_in{"eu", "at", "rt", "cv", "it", 3600, "Bearer", ""};
  EXPECT_EQ(WriteOAuthResult(signed_in),
            R"({"selected_env":"eu","access_token":"at","refresh_token":"rt","code_verifier":"cv",)"
            R"("id_token":"it","expires_in":3600,"token_type":"Bearer"})");
  OAuthResult failed;
  failed.error = "User cancelled authentication";
  EXPECT_EQ(WriteOAuthResult(failed),
            R"({"selected_env":"","access_token":"","refresh_token":"","code_verifier":"","id_token":"",)"
            R"("expires_in":0,"error":"User cancelled authentication"})");
  // Parsing fills left-out members with their defaults, so the missing token_type or error still
  // compares equal.
  for (const OAuthResult& r : {signed_in, failed}) EXPECT_EQ(*ParseOAuthResult(WriteOAuthResult(r)), r);

  AuthResult pin{"1234", 3, ""};
  EXPECT_EQ(WriteAuthResult(pin), R"({"pin":"1234","numSignatures":3})");
  EXPECT_EQ(*ParseAuthResult(WriteAuthResult(pin)), pin);
  // An answer with no numSignatures and an upper-case member name still parses, so its error
  // reaches the caller.
  EXPECT_EQ(ParseAuthResult(R"({"PIN":"9","error":"locked"})")->error, "locked");

  Selection chosen{"eu", "alice", false, ""};
  Selection cancelled{"", "", true, ""};
  EXPECT_EQ(WriteSelection(chosen), R"({"env_key":"eu","user_name":"alice"})");
  EXPECT_EQ(WriteSelection(cancelled), R"({"env_key":"","user_name":"","cancelled":true})");
  for (const Selection& s : {chosen, cancelled}) EXPECT_EQ(*ParseSelection(WriteSelection(s)), s);

  std::vector<Identity> ids = {{"eu", "alice", "Europe"}, {"us", "bob", "us"}};
  EXPECT_EQ(WriteIdentities(ids),
            R"([{"env_key":"eu","user_name":"alice","display_name":"Europe"},)"
            R"({"env_key":"us","user_name":"bob","display_name":"us"}])");
  EXPECT_EQ(*ParseIdentities(WriteIdentities(ids)), ids);
}

// A malformed answer may still hold a secret: no error repeats it.
TEST(DialogAnswers, RefusalsNeverQuoteTheInput) {
  const std::string secret = "s3cr3t-pin";
  // One text breaks off inside the string, one has the wrong type for numSignatures, and one is an
  // array where an object is expected.
  for (const std::string& text : {R"({"pin":")" + secret, R"({"pin":")" + secret + R"(","numSignatures":"two"})",
                                  R"(["pin",")" + secret + R"("])"}) {
    auto r = ParseAuthResult(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message().find(secret), std::string::npos) << r.error().Message();
  }
  // A wrong type is an error and does not fall back to a default.
  EXPECT_FALSE(ParseOAuthResult(R"({"expires_in":"soon"})").ok());
  EXPECT_FALSE(ParseSelection(R"({"cancelled":"yes"})").ok());
  EXPECT_FALSE(ParseIdentities(R"({"env_key":"eu"})").ok());
}

}  // namespace
}  // namespace zorv::dialog_protocol
