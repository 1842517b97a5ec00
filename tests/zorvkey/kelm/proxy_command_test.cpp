// The proxy-settings command and the proxy password.
#include "zorvkey/kelm/proxy_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "assistant/crypto.h"
#include "common/encoding.h"
#include "support/log_capture.h"
#include "zorvkey/kelm/client.h"
#include "zorvkey/kelm/fake_kelm.h"
#include "zorvkey/kelm/logger.h"
#include "zorvkey/kelm/logger_adapter.h"

namespace zorv::kelm {
namespace {

using assistant::DefaultProtocolTexts;
using assistant::ProtocolTexts;
using assistant::SetProtocolTexts;

using namespace std::chrono_literals;
using testing::FakeKelm;
using testing::ScopedLogCapture;
using Json = nlohmann::json;

constexpr Timeout kTimeout = 10s;
// A nonce text of the form the command sends (Base64 of 48 bytes).
constexpr const char* kNonce = "q0Jvb2tzLWFuZC1jcmFubmllcy1hbmQtYmVyZ2Ftb3QtYW5kLW1vcmUtYm9va3Mh";

// The fake's own encryption of a proxy password.
std::string FakeEncrypt(const std::string& nonce, const std::vector<std::string>& what) {
  std::string cmd = std::string(ZORV_SYSTEM_PYTHON) + " " + ZORV_FAKE_KELM + " encrypt-password --nonce '" + nonce + "'";
  for (const auto& w : what) cmd += " '" + w + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string B64OfZeros(std::size_t n) { return Base64Encode(Bytes(n, 0)); }

TEST(DecryptProxyPassword, Cases) {
  struct Case {
    const char* name;
    std::string encrypted;
    Result<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::string()},
      {"IV only", B64OfZeros(16), std::string()},
      {"padded text", FakeEncrypt(kNonce, {"--plaintext", "p@ss wörd"}), std::string("p@ss wörd")},
      {"one whole block of padding", FakeEncrypt(kNonce, {"--raw-hex", "10101010101010101010101010101010"}),
       std::string()},
      {"not Base64", "not base64!", Error("base64 decode encrypted password: illegal base64 data")},
      {"15 bytes", B64OfZeros(15), Error("encrypted payload too short (< 16 bytes)")},
      {"20 bytes", B64OfZeros(20), Error("ciphertext length not a multiple of AES block size")},
      {"padding byte 0", FakeEncrypt(kNonce, {"--raw-hex", "616263000000000000000000000000" "00"}),
       Error("invalid PKCS7 padding")},
      {"padding byte 17", FakeEncrypt(kNonce, {"--raw-hex", "616263000000000000000000000000" "11"}),
       Error("invalid PKCS7 padding")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecryptProxyPassword(c.encrypted, kNonce);
    if (c.want.ok()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

TEST(DecryptProxyPassword, KeyIsBoundToTheNonceAndTheText) {
  std::string encrypted = FakeEncrypt(kNonce, {"--plaintext", "secret"});
  auto other_nonce = DecryptProxyPassword(encrypted, std::string(kNonce).replace(0, 1, "r"));
  EXPECT_FALSE(other_nonce.ok() && *other_nonce == "secret");

  ProtocolTexts texts = DefaultProtocolTexts();
  texts.proxy_password_key_text = "another text of thirty-seven chars!!";
  SetProtocolTexts(texts);
  auto other_text = DecryptProxyPassword(encrypted, kNonce);
  EXPECT_FALSE(other_text.ok() && *other_text == "secret");
  SetProtocolTexts(DefaultProtocolTexts());
  auto right = DecryptProxyPassword(encrypted, kNonce);
  ASSERT_TRUE(right.ok()) << right.error().Message();
  EXPECT_EQ(*right, "secret");
}

TEST(ApplyCustomProxySettings, PortTexts) {
  struct Case {
    const char* port;
    Result<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"1080", std::int64_t{1080}},
      {"8080abc", std::int64_t{8080}},
      {"  42 ", std::int64_t{42}},
      {"+7", std::int64_t{7}},
      {"-3", std::int64_t{-3}},
      {"", std::int64_t{0}},
      {"abc", Error(R"(parse proxy port "abc": expected integer)")},
      {" - 5", Error(R"(parse proxy port " - 5": expected integer)")},
      {"99999999999999999999", Error(R"(parse proxy port "99999999999999999999": integer overflow)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    ProxyConfig config;
    Status s = applyCustomProxySettings(config, customProxyPayload{"socks5", "10.0.0.5", c.port, ""}, std::nullopt,
                                        kNonce);
    if (c.want.ok()) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_EQ(config.Port, *c.want);
      EXPECT_EQ(config.ProxyType, "SOCKS5");
      EXPECT_EQ(config.Server, "10.0.0.5");
      EXPECT_TRUE(config.Enabled);
      EXPECT_FALSE(config.UseSystemProxy);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.want.error().Message());
    }
  }
}

class ProxyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogger(std::make_shared<KELMLoggerAdapter>());
    fake = FakeKelm::Start();
    ASSERT_NE(fake, nullptr);
    fake->Target();
  }
  void TearDown() override { SetLogger(nullptr); }

  Result<ProxyConfig> Fetch(const Json& reply) {
    fake->Options({{"proxy", reply}});
    auto client = NewClient(kTimeout);
    if (!client.ok()) return client.error();
    return (*client)->GetProxyConfig(kTimeout);
  }

  std::unique_ptr<FakeKelm> fake;
};

TEST_F(ProxyCommandTest, Replies) {
  struct Case {
    const char* name;
    Json reply;
    Result<ProxyConfig> want;
  };
  const Json socks = {{"type", "socks5"}, {"server", "10.0.0.5"}, {"port", "1080"}, {"pacFileURL", ""}};
  const std::vector<Case> cases = {
      {"system", {{"success", true}, {"proxySettings", {{"type", "system"}}}},
       ProxyConfig{true, "", "", 0, "", "", true}},
      {"custom with basic authentication",
       {{"success", true},
        {"proxySettings",
         {{"type", "custom"},
          {"customProxy", socks},
          {"authInfo", {{"type", "basic"}, {"userName", "proxy-user"}, {"passwordPlain", "s3cret pass"}}}}}},
       ProxyConfig{true, "SOCKS5", "10.0.0.5", 1080, "proxy-user", "s3cret pass", false}},
      {"custom, authentication type with a capital",
       {{"success", true},
        {"proxySettings",
         {{"type", "custom"},
          {"customProxy", socks},
          {"authInfo", {{"type", "Basic"}, {"userName", "proxy-user"}, {"passwordPlain", "s3cret pass"}}}}}},
       ProxyConfig{true, "SOCKS5", "10.0.0.5", 1080, "", "", false}},
      {"custom without a proxy record", {{"success", true}, {"proxySettings", {{"type", "custom"}}}},
       ProxyConfig{true, "", "", 0, "", "", false}},
      {"password that does not decrypt",
       {{"success", true},
        {"proxySettings",
         {{"type", "custom"},
          {"customProxy", {{"type", "http"}, {"server", "proxy.example.com"}, {"port", "8080abc"}}},
          {"authInfo",
           {{"type", "basic"}, {"userName", "proxy-user"}, {"passwordRawHex", "73656372657400000000000000000000"}}}}}},
       ProxyConfig{true, "HTTP", "proxy.example.com", 8080, "proxy-user", "", false}},
      {"no proxy", {{"success", true}, {"proxySettings", {{"type", "none"}}}}, ProxyConfig{}},
      {"type in capitals means no proxy", {{"success", true}, {"proxySettings", {{"type", "SYSTEM"}}}}, ProxyConfig{}},
      {"unreadable port",
       {{"success", true},
        {"proxySettings", {{"type", "custom"}, {"customProxy", {{"type", "http"}, {"port", "abc"}}}}}},
       Error(R"(parse proxy port "abc": expected integer)")},
      {"refused", {{"success", false}, {"error", "no settings yet"}}, Error("GetProxyConfig failed: no settings yet")},
      {"success absent", {{"proxySettings", {{"type", "system"}}}}, Error("GetProxyConfig failed: ")},
      {"settings missing", {{"success", true}}, Error("GetProxyConfig: response missing proxySettings")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Fetch(c.reply);
    if (c.want.ok()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

TEST_F(ProxyCommandTest, CommandAndLogLines) {
  ScopedLogCapture logs;
  auto got = Fetch({{"success", true},
                    {"proxySettings",
                     {{"type", "custom"},
                      {"customProxy", {{"type", "https"}, {"server", "10.1.2.3"}, {"port", "3128"}}},
                      {"authInfo", {{"type", "basic"}, {"userName", "u-7f3a"}, {"passwordPlain", "pw-91c2"}}}}}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Password, "pw-91c2");

  auto commands = fake->RequestsTo("/api/v1/request");
  ASSERT_EQ(commands.size(), 1u);
  auto command = Json::parse(commands[0]["command"].get<std::string>());
  EXPECT_EQ(command["command"], "/api/v1/proxy");
  ASSERT_EQ(command["parameter"].size(), 1u);
  std::string nonce = command["parameter"]["nonce"];
  EXPECT_EQ(nonce.size(), 64u);
  auto raw = Base64Decode(nonce);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 48u);

  EXPECT_TRUE(logs.sink->Contains("KELM: GetProxyConfig started"));
  EXPECT_TRUE(
      logs.sink->Contains("KELM: GetProxyConfig completed (enabled=true, useSystemProxy=false, server=10.1.2.3:3128)"));
  std::string session_id = fake->RequestsTo("/api/v1/handshake")[0]["session_id"];
  for (const std::string& secret : {std::string("pw-91c2"), std::string("u-7f3a"), session_id}) {
    EXPECT_FALSE(logs.sink->Contains(secret)) << secret;
  }

  // A password that does not decrypt: a warning that names neither the
  // user nor anything of the password.
  auto bad = Fetch({{"success", true},
                    {"proxySettings",
                     {{"type", "custom"},
                      {"authInfo",
                       {{"type", "basic"}, {"userName", "u-7f3a"}, {"passwordRawHex", "70772d39316332000000000000000011"}}}}}});
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  EXPECT_EQ(bad->Username, "u-7f3a");
  EXPECT_EQ(bad->Password, "");
  EXPECT_TRUE(logs.sink->Contains("KELM: failed to decrypt proxy password: invalid PKCS7 padding"));
  EXPECT_FALSE(logs.sink->Contains("u-7f3a"));
}

}  // namespace
}  // namespace zorv::kelm
