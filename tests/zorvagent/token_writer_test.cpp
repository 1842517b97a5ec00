// The token configuration writer against a real token configuration store.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "ferrule/extension_configuration.h"
#include "platform/ctk/cert_fixture.h"
#include "platform/ctk/store.h"
#include "zorvagent/token_certificate_converter.h"

namespace zorv::agent {
namespace {

namespace ctk = platform::ctk;
using Converter = TokenCertificateConverter;

class TokenWriter : public testing::AgentTest {
 protected:
  void prepareEnvironment() override { setenv("ZORV_CTK_STORE", (home_ / "ctk").c_str(), 1); }
  void SetUp() override {
    AgentTest::SetUp();
    auto store = ctk::ConfigurationStore::OpenDefault();
    ASSERT_TRUE(store.ok());
    store_.emplace(std::move(*store));
    // The path is static state of the converter and outlives a test. Setting it here keeps a test
    // that clears it from affecting the next one.
    Converter::setDylibPath("/opt/zorv/lib/zorvkey.so");
  }
  // Registration is left to the tests, because some of them need a store without a driver.
  void registerDriver() { ASSERT_TRUE(store_->RegisterDriver(Converter::driverName, std::nullopt).ok()); }
  // Nothing is checked before it is dereferenced, so call this only once the driver is registered
  // and a sync has created the token. token() is the form that tolerates their absence.
  std::vector<ctk::KeychainItem> items() {
    auto driver = store_->Driver(Converter::driverName);
    auto token = (*driver)->TokenConfigurationFor(Converter::instanceID);
    return *(**token).KeychainItems();
  }
  // The bytes are taken as they are, which lets a test pass empty or malformed certificates.
  ferrule::Certificate cert(const std::string& id, Bytes der) {
    return ferrule::Certificate(std::move(der), id, "label " + id, {}, std::nullopt, std::nullopt, 1);
  }
  // A failed lookup, a missing driver and a missing token all come back as nullopt.
  std::optional<ctk::TokenConfiguration> token() {
    auto driver = store_->Driver(Converter::driverName);
    if (!driver.ok() || !driver->has_value()) return std::nullopt;
    auto t = (*driver)->TokenConfigurationFor(Converter::instanceID);
    return t.ok() ? *t : std::nullopt;
  }
  std::optional<ctk::ConfigurationStore> store_;
};

TEST_F(TokenWriter, EachCredentialGivesACertificateThenASigningOnlyKeyInInputOrder) {
  registerDriver();
  Bytes rsa = ctk::testing::MakeCertificate("RSA-2048");
  Bytes ec = ctk::testing::MakeCertificate("P-256");
  // Two of the four credentials are unusable, one empty and one not a certificate. They are passed
  // over without stopping the rest.
  Converter::syncCertificatesToToken({cert("c1", rsa), cert("empty", {}), cert("junk", {1, 2, 3}), cert("c2", ec)});
  auto list = items();
  // Two usable credentials at two items each make 4: c1 at positions 0 and 1, c2 at 2 and 3. The
  // certificate and its key share the credential's id as object id, which ties them together.
  ASSERT_EQ(list.size(), 4u);
  const auto& c1 = std::get<ctk::KeychainCertificate>(list[0]);
  EXPECT_EQ(ctk::ObjectIdText(c1.object_id), "c1");
  EXPECT_EQ(c1.label, "label c1");
  EXPECT_EQ(c1.der, rsa);
  const auto& k1 = std::get<ctk::KeychainKey>(list[1]);
  EXPECT_EQ(ctk::ObjectIdText(k1.object_id), "c1");
  EXPECT_FALSE(k1.label.has_value());
  EXPECT_EQ(k1.key_size_bits, 2048);
  EXPECT_TRUE(k1.can_sign);
  // This one check requires the three other uses to be off.
  EXPECT_FALSE(k1.can_decrypt || k1.can_perform_key_exchange || k1.suitable_for_login);
  EXPECT_EQ(k1.constraints.at(ctk::TokenOperation::kSignData), ctk::Constraint(std::string("NONE")));
  EXPECT_EQ(std::get<ctk::KeychainKey>(list[3]).key_type, ctk::KeyType::kECSECPrimeRandom);
  EXPECT_TRUE(logged("  ✓ Synced 4 certificate(s) to token (4 items)"));
  EXPECT_TRUE(logged("  ✓ Created token configuration: ZORV-TOKEN-001"));

  auto data = token()->ConfigurationData();
  // Parsing the stored data back shows that the token carries what is needed to locate the library
  // and the token.
  auto record = ferrule::ExtensionConfiguration::from(**data);
  EXPECT_EQ(record.dylibPath, "/opt/zorv/lib/zorvkey.so");
  EXPECT_EQ(record.tokenID, Converter::tokenID);
}

TEST_F(TokenWriter, AnEmptyLoadClearsTheItemsAndOneThatAllFailsKeepsThem) {
  registerDriver();
  Converter::syncCertificatesToToken({cert("c1", ctk::testing::MakeCertificate("P-256"))});
  ASSERT_EQ(items().size(), 2u);
  try {
    // A list that is not empty but yields nothing usable is an error, raised with the earlier two
    // items still in place. An empty list is a valid result and clears them, as the later call
    // shows.
    Converter::syncCertificatesToToken({cert("junk", {1, 2, 3})});
    FAIL() << "no failure";
  } catch (const TokenSyncError& e) {
    EXPECT_EQ(e.kind(), TokenSyncError::Kind::noCertificatesToSync);
  }
  EXPECT_EQ(items().size(), 2u);
  Converter::syncCertificatesToToken({});
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(logged("  ✓ Found existing token configuration: ZORV-TOKEN-001"));
}

TEST_F(TokenWriter, NoDriverIsSixLookupsThenDriverNotRegistered) {
  try {
    Converter::syncCertificatesToToken({cert("c1", ctk::testing::MakeCertificate("P-256"))}, 0.01);
    FAIL() << "no failure";
  } catch (const TokenSyncError& e) {
    EXPECT_EQ(e.kind(), TokenSyncError::Kind::driverNotRegistered);
  }
  // Six lookups have five waits between them. The "not registered yet" line belongs to the first
  // five, and the sixth ends in the failure line instead.
  EXPECT_EQ(count("not registered yet (attempt "), 5u);
  EXPECT_TRUE(logged("  ✗ Token driver 'com.velkor.zorv.zorvagent.token' not registered after 6 attempts"));
  // The failure came before a token was created.
  EXPECT_FALSE(token().has_value());
}

TEST_F(TokenWriter, WithoutADylibPathTheItemsAreWrittenAndTheDataIsLeftAlone) {
  registerDriver();
  Converter::setDylibPath(std::nullopt);
  Converter::syncCertificatesToToken({cert("c1", ctk::testing::MakeCertificate("P-256"))});
  EXPECT_EQ(items().size(), 2u);
  // The lookup of the data succeeds but finds no value: a missing path skips that step without
  // failing the sync.
  EXPECT_FALSE(token()->ConfigurationData()->has_value());
  EXPECT_TRUE(logged("  ✗ dylibPath not set - CTK extension won't know where dylib is"));
}

TEST_F(TokenWriter, RemovalSaysWhatItFound) {
  EXPECT_EQ(Converter::removeTokenConfiguration(), "no-driver");
  registerDriver();
  EXPECT_EQ(Converter::removeTokenConfiguration(), "absent");
  // Even an empty list creates the token configuration, so this is enough to give the removal
  // below something to remove.
  Converter::syncCertificatesToToken({});
  EXPECT_EQ(Converter::removeTokenConfiguration(), "removed");
  EXPECT_FALSE(token().has_value());
}

}  // namespace
}  // namespace zorv::agent
