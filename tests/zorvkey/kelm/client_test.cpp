// The local-assistant client against the loopback fake of the service.
#include "zorvkey/kelm/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "assistant/crypto.h"
#include "platform/launch_services.h"
#include "support/log_capture.h"
#include "zorvkey/kelm/fake_kelm.h"
#include "zorvkey/kelm/http_client.h"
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

class KelmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogger(std::make_shared<KELMLoggerAdapter>());
    fake = FakeKelm::Start();
    ASSERT_NE(fake, nullptr);
    fake->Target();
  }
  void TearDown() override { SetLogger(nullptr); }

  std::unique_ptr<Client> Connect() {
    auto c = NewClient(kTimeout);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  std::unique_ptr<FakeKelm> fake;
};

TEST_F(KelmClientTest, HandshakeThenCommandOverOneSession) {
  ScopedLogCapture logs;
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->IsInitialized());

  auto result = client->Send(R"({"command": "/api/v1/echo", "b": 1, "a": {"d": [2, "x"], "c": null}})", kTimeout);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  auto echo = Json::parse(*result);
  EXPECT_EQ(echo["success"], true);
  EXPECT_EQ(echo["echo"]["b"], 1);

  auto handshakes = fake->RequestsTo("/api/v1/handshake");
  auto commands = fake->RequestsTo("/api/v1/request");
  ASSERT_EQ(handshakes.size(), 1u);
  ASSERT_EQ(commands.size(), 1u);
  // The command travels compact, members in ascending order.
  EXPECT_EQ(commands[0]["command"], R"({"a":{"c":null,"d":[2,"x"]},"b":1,"command":"/api/v1/echo"})");

  for (const auto& e : {handshakes[0], commands[0]}) {
    EXPECT_EQ(FakeKelm::Header(e, "User-Agent"), std::string(kUserAgent));
    EXPECT_EQ(FakeKelm::Header(e, "Accept"), "application/json");
    EXPECT_EQ(FakeKelm::Header(e, "Origin"), "localhost");
    EXPECT_EQ(FakeKelm::Header(e, "Content-Type"), "application/json");
    EXPECT_EQ(FakeKelm::Header(e, "Accept-Encoding"), std::nullopt);
    EXPECT_EQ(FakeKelm::Header(e, "Expect"), std::nullopt);
  }
  EXPECT_EQ(FakeKelm::Header(handshakes[0], "Authorization"), std::nullopt);
  std::string session_id = handshakes[0]["session_id"];
  ASSERT_FALSE(session_id.empty());
  EXPECT_EQ(FakeKelm::Header(commands[0], "Authorization"), session_id);
  // The cookie set with the handshake comes back, over the same connection.
  auto cookie = FakeKelm::Header(commands[0], "Cookie");
  ASSERT_TRUE(cookie.has_value());
  EXPECT_EQ(cookie->rfind("kelm_session=", 0), 0u) << *cookie;
  EXPECT_EQ(handshakes[0]["peer_port"], commands[0]["peer_port"]);

  EXPECT_TRUE(logs.sink->Contains("KELM: handshake started"));
  EXPECT_TRUE(logs.sink->Contains("KELM: handshake completed"));
  EXPECT_FALSE(logs.sink->Contains(session_id));
  EXPECT_TRUE(client->Close().ok());
}

TEST_F(KelmClientTest, SharedSecretWithLeadingZeroByte) {
  fake->Options({{"server_key", "leading_zero"}});
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  auto result = client->Send(R"({"command": "ping"})", kTimeout);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  auto handshakes = fake->RequestsTo("/api/v1/handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_LT(handshakes[0]["shared_x_length"].get<int>(), 32);
  // The fake takes either form of the secret and of the request's binding;
  // this client must use the number without its leading zero and the
  // decoded nonce.
  auto commands = fake->RequestsTo("/api/v1/request");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["shared_secret"], "minimal");
  EXPECT_EQ(commands[0]["request_aad"], "decoded");
}

TEST_F(KelmClientTest, HandshakeReplyForms) {
  struct Case {
    const char* name;
    Json options;
    const char* error;  // nullptr: the session works
  };
  const std::vector<Case> cases = {
      {"JSON string holding the object", {{"handshake_wrap", true}}, nullptr},
      {"created null", {{"handshake_created", "null"}}, nullptr},
      {"created absent", {{"handshake_created", "absent"}}, nullptr},
      {"created not a time", {{"handshake_created", "bad"}},
       "KELM handshake failed: ExchangeKey: parse server handshake message: "},
      {"no key exchange", {{"handshake_payload", "absent"}},
       "KELM handshake failed: ExchangeKey: handshake response without key exchange"},
      {"neither payload nor nonce", {{"handshake_payload", "absent_no_nonce"}},
       "KELM handshake failed: ExchangeKey: missing nonce in handshake response"},
      {"15-byte payload", {{"handshake_payload", "short15"}},
       "KELM handshake failed: ExchangeKey: encrypted data too short"},
      {"31-byte payload", {{"handshake_payload", "short31"}},
       "KELM handshake failed: ExchangeKey: encrypted data too short"},
      {"tag does not verify", {{"handshake_payload", "bad_tag"}},
       "KELM handshake failed: ExchangeKey: AESGCMDecrypt: cipher: message authentication failed"},
      {"point not on the curve", {{"server_key", "invalid_point"}},
       "KELM handshake failed: ExchangeKey: parse server public key: "},
      {"key on P-384", {{"server_key", "p384"}},
       "KELM handshake failed: ExchangeKey: server public key is not on curve P-256"},
      {"key not EC", {{"server_key", "ed25519"}}, "KELM handshake failed: ExchangeKey: server public key is not ECDSA"},
      {"status 503", {{"handshake_status", 503}}, "KELM handshake failed: handshake status 503"},
  };
  const Json defaults = {{"handshake_wrap", false},   {"handshake_created", "now"}, {"handshake_payload", "normal"},
                         {"server_key", "p256"},      {"handshake_status", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json options = defaults;
    options.update(c.options);
    fake->Options(options);
    auto client = NewClient(kTimeout);
    if (c.error == nullptr) {
      ASSERT_TRUE(client.ok()) << client.error().Message();
      auto result = (*client)->Send(R"({"command": "ping"})", kTimeout);
      EXPECT_TRUE(result.ok()) << result.error().Message();
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().Message().rfind(c.error, 0), 0u) << client.error().Message();
    }
  }
}

TEST_F(KelmClientTest, WithoutSessionIdRequestsCarryNoAuthorization) {
  fake->Options({{"session_id", false}});
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  auto result = client->Send(R"({"command": "ping"})", kTimeout);
  // The fake derived its keys without id bytes in the salt.
  ASSERT_TRUE(result.ok()) << result.error().Message();
  auto commands = fake->RequestsTo("/api/v1/request");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(FakeKelm::Header(commands[0], "Authorization"), std::nullopt);
}

TEST_F(KelmClientTest, CommandReplyForms) {
  struct Case {
    const char* name;
    Json options;
    const char* error;  // nullptr: the reply is decrypted; else the whole message, or its start
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"JSON string holding the object", {{"request_wrap", true}}, nullptr},
      {"envelope created null", {{"reply_created", "null"}}, nullptr},
      {"envelope created absent", {{"reply_created", "absent"}}, nullptr},
      {"envelope created not a time", {{"reply_created", "bad"}}, "parse response envelope: ", true},
      {"no payload", {{"request_reply", "missing_payload"}}, "empty API response payload"},
      {"empty payload", {{"request_reply", "empty_payload"}}, "empty API response payload"},
      {"refused with a reason", {{"request_reply", "failure"}}, "KELM API error: service refused the command"},
      {"refused without a reason", {{"request_reply", "failure_no_error"}}, "KELM API error: "},
      {"tag does not verify", {{"request_reply", "bad_tag"}}, "AESGCMDecrypt: cipher: message authentication failed"},
      {"31-byte payload", {{"request_reply", "short_payload"}}, "encrypted data too short"},
      {"status 500", {{"request_status", 500}, {"request_body", "boom \"x\""}},
       R"(unexpected status 500: error="" body="boom \"x\"")"},
  };
  const Json defaults = {{"request_wrap", false}, {"reply_created", "now"}, {"request_reply", "normal"},
                         {"request_status", 200}};
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json options = defaults;
    options.update(c.options);
    fake->Options(options);
    auto result = client->Send(R"({"command": "ping"})", kTimeout);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(Json::parse(*result)["echo"]["command"], "ping");
    } else if (c.prefix) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message().rfind(c.error, 0), 0u) << result.error().Message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
}

TEST_F(KelmClientTest, BadArgumentsFailBeforeAnyRequest) {
  for (Timeout t : {Timeout(0), Timeout(-1)}) {
    auto client = NewClient(t);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(), "timeout must be greater than zero");
  }
  EXPECT_TRUE(fake->Requests().empty());

  auto client = Connect();
  ASSERT_NE(client, nullptr);
  auto late = client->Send(R"({"command": "ping"})", Timeout(-1));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "timeout must be greater than zero");
  auto proxy = client->GetProxyConfig(Timeout(0));
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error().Message(), "timeout must be greater than zero");

  for (const char* payload : {R"(["command", "ping"])", "not json", "null", R"("text")"}) {
    SCOPED_TRACE(payload);
    auto sent = client->Send(payload, kTimeout);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().Message().rfind("parse payload: ", 0), 0u) << sent.error().Message();
  }
  EXPECT_TRUE(fake->RequestsTo("/api/v1/request").empty());
}

TEST_F(KelmClientTest, ProxyEnvironmentIsIgnored) {
  std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, nowhere.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Send(R"({"command": "ping"})", kTimeout).ok());
  auto running = IsRunning(kTimeout);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
}

TEST_F(KelmClientTest, IsRunningAnswersFromTheHealthCheck) {
  struct Case {
    int status;
    bool running;
  };
  for (Case c : {Case{200, true}, Case{404, false}, Case{503, false}}) {
    SCOPED_TRACE(c.status);
    fake->Options({{"hello_status", c.status}});
    auto running = IsRunning(kTimeout);
    ASSERT_TRUE(running.ok()) << running.error().Message();
    EXPECT_EQ(*running, c.running);
  }
  EXPECT_EQ(fake->RequestsTo("/api/v1/hello").size(), 3u);
}

TEST(KelmClientUnreachable, NothingListening) {
  ::setenv("KELM_HOST", "127.0.0.1", 1);
  ::setenv("KELM_PORT", std::to_string(testing::ClosedPort()).c_str(), 1);
  auto running = IsRunning(5s);
  ASSERT_TRUE(running.ok()) << running.error().Message();
  EXPECT_FALSE(*running);
  auto client = NewClient(5s);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "KELM handshake failed: handshake status 0");
}

TEST(KelmClientLoopback, UnbracketedIPv6Loopback) {
  auto fake = FakeKelm::Start("::1");
  if (fake == nullptr) GTEST_SKIP() << "no IPv6 loopback here";
  fake->Target("::1");
  auto running = IsRunning(kTimeout);
  ASSERT_TRUE(running.ok()) << running.error().Message();
  EXPECT_TRUE(*running);
  auto client = NewClient(kTimeout);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_TRUE((*client)->Send(R"({"command": "ping"})", kTimeout).ok());
}

TEST(KelmClientTexts, SharedTextsAreSettings) {
  ProtocolTexts texts = DefaultProtocolTexts();
  texts.client_psk_label = "other-cpsk";
  texts.server_encrypt_label = "other-server-k";
  SetProtocolTexts(texts);

  {
    // A service with the default texts cannot read the handshake.
    auto fake = FakeKelm::Start();
    ASSERT_NE(fake, nullptr);
    fake->Target();
    auto client = NewClient(kTimeout);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(), "KELM handshake failed: handshake status 400");
  }
  auto fake = FakeKelm::Start("127.0.0.1", {"--client-psk-label", texts.client_psk_label, "--server-encrypt-label",
                                            texts.server_encrypt_label});
  ASSERT_NE(fake, nullptr);
  fake->Target();
  auto client = NewClient(kTimeout);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto result = (*client)->Send(R"({"command": "ping"})", kTimeout);
  EXPECT_TRUE(result.ok()) << result.error().Message();
  SetProtocolTexts(DefaultProtocolTexts());
}

TEST(KelmInstalled, AsksTheConfiguredListings) {
  // No listing configured: not installed, at once.
  auto none = IsInstalled(5s);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  platform::SetHandlerListings({{"/bin/sh", {"-c", "echo 'qvhelmsway://open'"}}});
  auto installed = IsInstalled(5s);
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_TRUE(*installed);
  platform::SetHandlerListings({});
}

}  // namespace
}  // namespace zorv::kelm
