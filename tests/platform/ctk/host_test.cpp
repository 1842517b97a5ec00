/*
 * These tests drive a token host end to end against a plug-in loaded from a shared library. A test
 * publishes a driver and the token configuration "T" in a temporary store, opens a host on it and
 * asks for a signature or a decryption. The configuration data carries the path of a log file, to
 * which the plug-in appends the calls it receives. Assertions can therefore cover both the outcome
 * the host returns and how far the request got inside the plug-in. The last tests cover failures
 * to open a host and registration through pluginkit runners.
 */
#include "platform/ctk/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ctk/pluginkit.h"

namespace zorv::platform::ctk {
namespace {

namespace fs = std::filesystem;
using A = SystemAlgorithm;
using Kind = OperationOutcome::Kind;

constexpr const char* kDriver = "org.zorv.test.token";

class HostTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters inside the buffer it is given, so root_ can be taken from
  // tmpl only after the call. The log and the store both live below root_, which keeps tests apart
  // and lets TearDown remove everything at once.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorv-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    log_ = root_ / "calls.log";
    store_.emplace(*ConfigurationStore::Open((root_ / "store").string()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    fs::remove_all(root_, ec);
  }

  // A registered driver with the instance "T" holding one key item.
  TokenConfiguration Publish(KeychainKey key, const std::string& data_extra = "") {
    // Publish may be called repeatedly in one test: registering again is accepted, and adding "T"
    // again starts from an empty configuration, so the new key replaces the earlier one.
    EXPECT_TRUE(store_->RegisterDriver(kDriver, CTK_TEST_PLUGIN).ok());
    auto config = (*store_->Driver(kDriver))->AddTokenConfiguration("T");
    EXPECT_TRUE(config.ok());
    // The JSON is joined from raw text without escaping. data_extra must therefore begin with its
    // own comma, as in ,"fail_token":-7, and the log path must not contain quotes or backslashes.
    std::string data = "{\"log\":\"" + log_.string() + "\"" + data_extra + "}";
    EXPECT_TRUE(config->SetConfigurationData(ToBytes(data)).ok());
    EXPECT_TRUE(config->SetKeychainItems({std::move(key)}).ok());
    return *config;
  }

  // The sign constraint steers the host: true lets the key sign without authentication, false
  // forbids it, and a text makes the host run an authentication operation first. The id matters
  // too, since the plug-in reacts to ids such as "throw" or "error:-3".
  static KeychainKey SigningKey(const std::string& id, Constraint sign = true) {
    KeychainKey k;
    k.object_id = id;
    k.key_size_bits = 2048;
    k.public_key_hash = Bytes(20, 1);
    k.can_sign = true;
    k.constraints = {{TokenOperation::kSignData, std::move(sign)}};
    return k;
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
  // with EXPECT and returned as null. Callers assert on the pointer before they use it.
  std::unique_ptr<TokenHost> Open(HostOptions options = {}) {
    if (options.instance_id.empty()) options.instance_id = "T";
    auto host = TokenHost::Open(*store_, options);
    EXPECT_TRUE(host.ok()) << host.error().Message();
    return host.ok() ? std::move(*host) : nullptr;
  }

  // The log is read afresh on each call, so a later call also sees lines added since. A log that
  // does not exist yet yields an empty list.
  std::vector<std::string> Calls() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path root_;
  fs::path log_;
  std::optional<ConfigurationStore> store_;
};

const KeyAlgorithm kRsaSha256(A::kRSASignatureDigestPKCS1v15SHA256);

TEST_F(HostTest, SignRunsTheSystemsSequenceAndReturnsTheSessionsBytes) {
  Publish(SigningKey("cred-1"));
  auto host = Open();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->GetPlugin().ClassId(), kDriver);
  EXPECT_EQ(host->GetToken().InstanceId(), "T");
  // The host's token has this item because the plug-in copies the configuration's items into its
  // keychain while it creates the token.
  ASSERT_EQ(host->GetToken().Keychain().Items().size(), 1u);

  OperationOutcome out = host->Sign(Bytes{0xca, 0xfe}, ObjectId(std::string("cred-1")), kRsaSha256);
  ASSERT_EQ(out.kind, Kind::kDone) << out.message;
  EXPECT_EQ(ToString(out.output), "signed:cred-1:kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256:cafe");
  EXPECT_TRUE(out.notes.empty());
  EXPECT_FALSE(out.authenticated);
  // The whole log is compared, so an extra call fails the test as well. No beginAuth line appears
  // because the key's constraint is plain true, which is also why authenticated stays false.
  std::vector<std::string> want = {
      "tokenForConfiguration T", "createSession",
      "supports signData cred-1 kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256",
      "sign cred-1 kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256"};
  EXPECT_EQ(Calls(), want);
}

// The last logged call shows where each request stopped. A missing capability ends it before the
// session is asked anything, a false constraint ends it after the supports question, and a failed
// authentication ends it at Finish, before any sign call.
TEST_F(HostTest, TheKeysCapabilityAndConstraintDecideBeforeTheSessionSigns) {
  struct Case {
    const char* name;
    KeychainKey key;
    Kind kind;
    std::int64_t code;         // for kTokenError
    const char* last_call;     // the last call the plug-in saw
  };
  KeychainKey no_sign = SigningKey("k");
  // The constraint stays true here, so the refusal can come only from the capability flag.
  no_sign.can_sign = false;
  const Case cases[] = {
      {"capability off", no_sign, Kind::kNotPermitted, 0, "createSession"},
      {"never allowed", SigningKey("k", false), Kind::kNotPermitted, 0, "supports signData k kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256"},
      {"authentication passes", SigningKey("k", std::string("NONE")), Kind::kDone, 0,
       "sign k kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256"},
      {"authentication fails", SigningKey("k", std::string("deny")), Kind::kTokenError, -5, "finish denied"},
      {"session error", SigningKey("error:-3"), Kind::kTokenError, -3,
       "sign error:-3 kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256"},
      {"session throws", SigningKey("throw"), Kind::kPluginFault, 0,
       "sign throw kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plug-in appends to its log, so without this removal a case could pass on a line written
    // by the previous one.
    fs::remove(log_);
    Publish(c.key);
    auto host = Open();
    ASSERT_TRUE(host);
    OperationOutcome out = host->Sign(Bytes{1}, c.key.object_id, kRsaSha256);
    EXPECT_EQ(out.kind, c.kind) << out.message;
    if (c.kind == Kind::kTokenError) {
      EXPECT_EQ(out.error.code, c.code);
    }
    // A refused authentication must not count: the "deny" case reaches Finish yet still expects
    // false.
    EXPECT_EQ(out.authenticated, std::string(c.name) == "authentication passes");
    // This check is fatal because back() on an empty vector is undefined.
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ(Calls().back(), c.last_call);
  }
}

TEST_F(HostTest, AnUnsupportedRequestNeverReachesTheSessionUnlessTheCheckIsSkipped) {
  Publish(SigningKey("k"));
  auto host = Open();
  ASSERT_TRUE(host);
  KeyAlgorithm sha384(A::kRSASignatureDigestPKCS1v15SHA384);
  OperationOutcome out = host->Sign(Bytes{1}, ObjectId(std::string("k")), sha384);
  EXPECT_EQ(out.kind, Kind::kNotSupported);
  EXPECT_EQ(out.message, "the token does not support signData with kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384");
  EXPECT_EQ(Calls().back(), "supports signData k kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384");

  // The plug-in's SignData does not check the algorithm itself, so once the question is skipped
  // the same SHA-384 request that was just refused succeeds.
  out = host->Sign(Bytes{1}, ObjectId(std::string("k")), sha384, /*ask_supports=*/false);
  EXPECT_EQ(out.kind, Kind::kDone);
  EXPECT_EQ(Calls().back(), "sign k kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384");

  // The used set reaches the session: a converted request is supported.
  KeyAlgorithm converted(A::kRSASignatureDigestPKCS1v15SHA384, {A::kRSASignatureDigestPKCS1v15SHA256});
  // The target is still SHA-384, but the second argument adds the SHA-256 algorithm to the set,
  // and the plug-in's SupportsAlgorithm test matches on that.
  EXPECT_TRUE(host->Supports(TokenOperation::kSignData, ObjectId(std::string("k")), converted));
}

TEST_F(HostTest, KeysOutsideTheKeychainAndOtherIdentifierKindsReachTheSession) {
  Publish(SigningKey("cred-1"));
  auto host = Open();
  ASSERT_TRUE(host);
  // No published item has the number 7 as its id. The host adds a note and still passes the
  // request on, and the bad-parameter error comes from the session, which accepts text ids only.
  OperationOutcome out = host->Sign(Bytes{1}, ObjectId(std::int64_t{7}), kRsaSha256);
  EXPECT_EQ(out.kind, Kind::kTokenError);
  EXPECT_TRUE(out.error.Is(TokenErrorCode::kBadParameter));
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0], "no key item with object id 7 (number) in the token's keychain contents");

  // This key has a constraint for signing but none for decrypting, and the decryption below still
  // succeeds once can_decrypt is set.
  KeychainKey decrypting = SigningKey("dec");
  decrypting.can_decrypt = true;
  Publish(decrypting);
  // The open host's token was filled when it was created, so a new host is needed to see the newly
  // published key.
  host = Open();
  KeyAlgorithm oaep(A::kRSAEncryptionOAEPSHA256);
  out = host->Decrypt(Bytes{1, 2, 3}, ObjectId(std::string("dec")), oaep);
  ASSERT_EQ(out.kind, Kind::kDone) << out.message;
  EXPECT_EQ(out.output, (Bytes{3, 2, 1}));
  EXPECT_EQ(host->Decrypt(Bytes{1}, ObjectId(std::string("dec")), kRsaSha256).kind, Kind::kNotSupported);
}

TEST_F(HostTest, OpenSaysWhatIsWrong) {
  Publish(SigningKey("k"));
  struct Case {
    const char* name;
    HostOptions options;
    const char* says;
  };
  // The options are the instance id, an optional driver id and an optional plug-in path used in
  // place of the registered one. Messages are matched by a fragment, since the full text may also
  // name paths that depend on the build.
  const Case cases[] = {
      {"no such instance", {"NOPE", std::nullopt, std::nullopt},
       "no registered token driver has the token configuration \"NOPE\""},
      {"no such driver", {"T", "org.unknown", std::nullopt}, "token driver org.unknown is not registered"},
      {"another driver's plug-in", {"T", std::nullopt, CTK_TEST_PLUGIN_OTHER_ID},
       "serves driver org.zorv.other, but the token configuration belongs to driver org.zorv.test.token"},
      {"plug-in of another version", {"T", std::nullopt, CTK_TEST_PLUGIN_V999},
       "was built for host interface version 999; this host speaks version 1"},
      {"not a plug-in", {"T", std::nullopt, CTK_TEST_PLUGIN_NO_ENTRY}, "is not a token plug-in: it has no zorv_ctk_plugin entry"},
      {"missing file", {"T", std::nullopt, "/nonexistent/plugin.so"},
       "cannot load token plug-in /nonexistent/plugin.so: /nonexistent/plugin.so: cannot open shared object file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = TokenHost::Open(*store_, c.options);
    ASSERT_FALSE(host.ok());
    EXPECT_NE(host.error().Message().find(c.says), std::string::npos) << host.error().Message();
  }
  // Registering again without a path keeps "T" but drops the plug-in, so opening gets past the
  // configuration lookup and fails for want of a path.
  ASSERT_TRUE(store_->RegisterDriver(kDriver, std::nullopt).ok());
  auto host = TokenHost::Open(*store_, {"T", std::nullopt, std::nullopt});
  ASSERT_FALSE(host.ok());
  EXPECT_NE(host.error().Message().find("was registered without a plug-in path"), std::string::npos);

  // Publish restores the plug-in path, so this time the library loads and its driver returns code
  // -7. The plug-in sets only the code; the domain in the message is the default of TokenError.
  Publish(SigningKey("k"), ",\"fail_token\":-7");
  host = TokenHost::Open(*store_, {"T", std::nullopt, std::nullopt});
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().Message(), "tokenForConfiguration failed: domain=CryptoTokenKit code=-7 (tokenNotFound)");
}

TEST_F(HostTest, PluginkitRegistersThePluginsOwnDriverAndCanBeMadeToFail) {
  // The wrapper fails the first two calls itself and then hands over to the runner that writes to
  // the store. The driver's absence after the loop shows that the simulated failures left the
  // store untouched.
  auto runner = MakeFailingPluginkitRunner(2, MakeStorePluginkitRunner(*store_));
  for (int i = 0; i < 2; ++i) {
    PluginkitResult r = runner->Add(CTK_TEST_PLUGIN);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "pluginkit: simulated failure\n");
  }
  EXPECT_FALSE((*store_->Driver(kDriver)).has_value());
  PluginkitResult r = runner->Add(CTK_TEST_PLUGIN);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto driver = store_->Driver(kDriver);
  ASSERT_TRUE(driver.ok() && driver->has_value());
  // Add was given nothing but a path, so the driver id under which the entry is found came from
  // the plug-in itself.
  EXPECT_EQ((*driver)->PluginPath(), CTK_TEST_PLUGIN);

  auto plain = MakeStorePluginkitRunner(*store_);
  r = plain->Add("/nonexistent/OvraExtension.appex");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "pluginkit: no plug-in at /nonexistent/OvraExtension.appex\n");
  r = plain->Add(CTK_TEST_PLUGIN_NO_ENTRY);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("is not a token plug-in"), std::string::npos);

  ::setenv("ZORV_CTK_STORE", store_->Directory().c_str(), 1);
  ::setenv("ZORV_PLUGINKIT_FAILURES", "1", 1);
  // Both variables must be set before this call. They point the runner at the fixture's store and
  // ask for one failure, so the first Add returns 1 and the second registers the driver.
  auto from_env = MakeDefaultPluginkitRunner();
  EXPECT_EQ(from_env->Add(CTK_TEST_PLUGIN_OTHER_ID).exit_code, 1);
  EXPECT_EQ(from_env->Add(CTK_TEST_PLUGIN_OTHER_ID).exit_code, 0);
  EXPECT_TRUE((*store_->Driver("org.zorv.other")).has_value());
}

}  // namespace
}  // namespace zorv::platform::ctk
