/*
 * Runs LoadOAuthConfig against real files in a temporary directory and checks the parsed
 * environments, the log lines and the wording of failures. The loader is given the directory, not
 * the file, and must itself add env_config.json to it. A file that parses but yields no
 * environment gives one fixed message, while unreadable or malformed input gives a prefix followed
 * by the text of the underlying error.
 */
#include "zorvkey/oauth/env_config.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zorv::oauth {
namespace {

using testing::TempDir;

// Compared as a whole with the "eu" entry of the JSON in the first test, so a value changed here
// must be changed there too.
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

TEST(LoadOAuthConfig, ReadsEnvironmentsWithCaseInsensitiveKeys) {
  TempDir dir;
  // Member names vary in case on purpose: "Environments", "DISPLAY_NAME" and "Auth_Url" must all
  // be found. The extra members "unknown" and "version" must be skipped, even when they hold
  // nested arrays and objects.
  std::string path = dir.Write("env_config.json", R"({
    "Environments": {
      "eu": {"DISPLAY_NAME": "Europe", "api_host": "https://eu.api.example/",
             "Auth_Url": "https://eu.auth.example/authorize", "token_url": "https://eu.auth.example/token",
             "client_id": "client-eu", "redirect_uri": "http://127.0.0.1:8765/callback",
             "scope": "openid offline_access", "unknown": [1, {"x": 2}],
             "custom_auth_params": {"prompt": "login", "audience": "signing"}},
      "EU": {"display_name": "Other case, other environment"},
      "us": {"display_name": "US", "custom_auth_params": {}}
    },
    "version": 3
  })");
  ::zorv::testing::ScopedLogCapture capture(log::Level::kDebug);
  auto envs = LoadOAuthConfig(dir.path);
  ASSERT_TRUE(envs.ok()) << envs.error().Message();
  // Environment names keep their case, unlike member names. Folding them would merge "eu" with
  // "EU" and leave two entries.
  ASSERT_EQ(envs->size(), 3u);
  EXPECT_EQ(envs->at("eu"), Eu());
  EXPECT_EQ(envs->at("EU").DisplayName, "Other case, other environment");
  EXPECT_EQ(envs->at("us").DisplayName, "US");
  EXPECT_TRUE(envs->at("us").CustomAuthParams.empty());
  EXPECT_TRUE(capture.sink->Contains(log::Quote("Attempting to load OAuth config from: " + path)));
  EXPECT_TRUE(capture.sink->Contains(log::Quote("Successfully loaded OAuth config from: " + path)));
}

TEST(LoadOAuthConfig, Errors) {
  TempDir dir;
  const std::string path = dir.path + "/env_config.json";
  struct Case {
    const char* content;  // nullptr: no file
    std::string want_prefix;
    bool exact;
  };
  const std::string parse = "failed to parse OAuth config from " + path + ": ";
  const std::string none = "no environments found in OAuth config at " + path;
  // An empty object, a null and a missing "environments" member all count as no environments. An
  // empty file is no JSON at all, so it belongs to the parse failures, as do values of the wrong
  // type at any depth.
  for (const Case& c : {
           Case{R"({"environments": {}})", none, true},
           Case{R"({"other": {"eu": {}}})", none, true},
           Case{R"({"environments": null})", none, true},
           Case{"{}", none, true},
           Case{"", parse, false},
           Case{"{\"environments\": {\"eu\": {}", parse, false},
           Case{R"([{"environments": {}}])", parse, false},
           Case{R"({"environments": ["eu"]})", parse, false},
           Case{R"({"environments": {"eu": "Europe"}})", parse, false},
           Case{R"({"environments": {"eu": {"scope": 5}}})", parse, false},
           Case{R"({"environments": {"eu": {"custom_auth_params": {"prompt": 1}}}})", parse, false},
           Case{R"({"environments": {"eu": {"custom_auth_params": ["prompt"]}}})", parse, false},
       }) {
    // Rewrites the same file for each case, so one path fits all the expected messages.
    dir.Write("env_config.json", c.content);
    auto got = LoadOAuthConfig(dir.path);
    ASSERT_FALSE(got.ok()) << c.content;
    const std::string msg = got.error().Message();
    if (c.exact) {
      EXPECT_EQ(msg, c.want_prefix) << c.content;
    } else {
      EXPECT_EQ(msg.substr(0, c.want_prefix.size()), c.want_prefix) << c.content;
      // The parser's own detail must follow the prefix, so an equal length would fail.
      EXPECT_GT(msg.size(), c.want_prefix.size()) << c.content;
      EXPECT_NE(got.error().Cause(), nullptr);
    }
  }
}

TEST(LoadOAuthConfig, MissingFileWrapsTheFileSystemError) {
  TempDir dir;
  const std::string path = dir.path + "/env_config.json";
  // The trailing slash must not turn into a double slash in the reported path.
  auto got = LoadOAuthConfig(dir.path + "/");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "failed to read OAuth config from " + path + ": open " + path + ": No such file or directory");
  // Text() gives the outermost layer alone, whereas Message() joins the layers with ": ".
  EXPECT_EQ(got.error().Text(), "failed to read OAuth config from " + path);
  const Error* cause = got.error().Find(kFileSystemError);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Code(), ENOENT);
}

}  // namespace
}  // namespace zorv::oauth
