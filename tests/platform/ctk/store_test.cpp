/*
 * These tests exercise the on-disk store of token drivers and their token configurations. Each
 * driver has one JSON file, and handles obtained from the store go back to that file, so a change
 * made through one handle shows up through another, even in a different process. The tests cover
 * round trips, file modes, removal, naming rules, damaged or out-of-range content and concurrent
 * writers. Several overwrite the driver's file directly to produce content that the store would
 * not write itself.
 */
#include "platform/ctk/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/ctk/cert_fixture.h"

namespace zorv::platform::ctk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriver = "com.example.token";

class StoreTest : public ::testing::Test {
 protected:
  // The store is opened two levels below the new directory, at a/store, so Open has to create
  // both. The test of file modes relies on that.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorv-ctk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto store = ConfigurationStore::Open((root_ / "a" / "store").string());
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // This can be called at any point in a test, because registering a driver again keeps its token
  // configurations.
  DriverConfiguration Registered() {
    EXPECT_TRUE(store_->RegisterDriver(kDriver, "/opt/plugins/token.so").ok());
    auto d = store_->Driver(kDriver);
    EXPECT_TRUE(d.ok() && d->has_value());
    // The first star unwraps the result and the second the optional inside it.
    return **d;
  }

  // The key is not derived from a certificate. bits is stored as given, so a test can use it as a
  // marker to recognise an item later.
  static KeychainKey Key(ObjectId id, int bits) {
    KeychainKey k;
    k.object_id = std::move(id);
    k.key_size_bits = bits;
    k.public_key_hash = Bytes(20, 0xab);
    return k;
  }

  // rfind with position 0 can match only at the start of the name, so this is a prefix test for
  // ".tmp-". A name found here after a write has finished would be a temporary file left behind.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store_->Directory())) {
      if (e.path().filename().string().rfind(".tmp-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  fs::path root_;
  std::optional<ConfigurationStore> store_;
};

// The four items cover the three kinds of object id (text, number and bytes) and constraints that
// are true, false or text. Optional labels appear both set and unset, so a field lost or changed
// in the JSON form breaks the comparison.
TEST_F(StoreTest, EveryFieldOfEveryItemKindRoundTrips) {
  Bytes rsa = testing::MakeCertificate("RSA-2048");
  Bytes ec = testing::MakeCertificate("P-384");
  auto cert1 = *KeychainCertificate::Make(*Certificate::FromDer(rsa), ObjectId(std::string("cred-1")));
  cert1.label = "Signing key ✓";
  cert1.constraints = {{TokenOperation::kReadData, true}};
  auto key1 = *KeychainKey::Make(*Certificate::FromDer(rsa), ObjectId(std::string("cred-1")));
  key1.can_sign = true;
  key1.constraints = {{TokenOperation::kSignData, std::string("NONE")},
                      {TokenOperation::kDecryptData, false},
                      {TokenOperation::kPerformKeyExchange, std::string("PIN")}};
  auto cert2 = *KeychainCertificate::Make(*Certificate::FromDer(ec), ObjectId(std::int64_t{42}));
  // These bytes include a NUL and 0xfe, which is not valid UTF-8, so the id survives only if the
  // file encodes it as something other than plain text.
  auto key2 = *KeychainKey::Make(*Certificate::FromDer(ec), ObjectId(Bytes{0x00, 0x01, 0xfe}));
  key2.label = "bytes id";
  key2.can_decrypt = key2.can_perform_key_exchange = key2.suitable_for_login = true;
  std::vector<KeychainItem> items = {cert1, key1, cert2, key2};

  DriverConfiguration driver = Registered();
  EXPECT_EQ(driver.PluginPath(), "/opt/plugins/token.so");
  auto config = driver.AddTokenConfiguration("TOKEN-1");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  auto empty = config->ConfigurationData();
  ASSERT_TRUE(empty.ok());
  // A new configuration has no data at all, which is distinct from data of zero length.
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(config->SetConfigurationData(ToBytes("{\"dylibPath\":\"/x\"}")).ok());
  ASSERT_TRUE(config->SetKeychainItems(items).ok());

  // A handle made afresh from the store sees what the first one wrote.
  auto again = (*store_->Driver(kDriver))->TokenConfigurationFor("TOKEN-1");
  ASSERT_TRUE(again.ok() && again->has_value());
  auto read = (*again)->KeychainItems();
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, items);
  EXPECT_EQ(**(*again)->ConfigurationData(), ToBytes("{\"dylibPath\":\"/x\"}"));
  EXPECT_EQ(**(*again)->Key(ObjectId(Bytes{0x00, 0x01, 0xfe})), key2);
  EXPECT_EQ(**(*again)->Certificate(ObjectId(std::int64_t{42})), cert2);
  // The id 42 belongs to a certificate. Lookups are separate for each kind of item, so asking for
  // a key with that id finds nothing and is not an error.
  EXPECT_FALSE((*(*again)->Key(ObjectId(std::int64_t{42}))).has_value());

  // Passing nullopt removes the data again, while an empty list clears the items.
  ASSERT_TRUE(config->SetConfigurationData(std::nullopt).ok());
  EXPECT_FALSE((*config->ConfigurationData()).has_value());
  ASSERT_TRUE(config->SetKeychainItems({}).ok());
  EXPECT_TRUE(config->KeychainItems()->empty());
}

TEST_F(StoreTest, DirectoriesAndFilesArePrivateAndNoTemporaryFileStays) {
  DriverConfiguration driver = Registered();
  auto config = driver.AddTokenConfiguration("T");
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(config->SetKeychainItems({Key(ObjectId(std::string("k")), 256)}).ok());
  // The mask drops the file type bits from st_mode and keeps the permission bits along with
  // setuid, setgid and sticky, so a stray special bit would fail the comparison too.
  auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // The parent that Open created on the way must be as private as the store directory itself.
  EXPECT_EQ(mode(root_ / "a"), 0700u);
  EXPECT_EQ(mode(root_ / "a" / "store"), 0700u);
  EXPECT_EQ(mode(root_ / "a" / "store" / (std::string(kDriver) + ".json")), 0600u);
  EXPECT_EQ(mode(root_ / "a" / "store" / (std::string(kDriver) + ".lock")), 0600u);
  EXPECT_TRUE(TempFiles().empty());
}

// Handles name their driver and instance and do not hold a snapshot. They remain usable as objects
// after a removal, but their calls then return kNotFound.
TEST_F(StoreTest, AddReplacesRemoveIsQuietAndHandlesOfRemovedThingsSayNotFound) {
  DriverConfiguration driver = Registered();
  auto first = driver.AddTokenConfiguration("T");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->SetConfigurationData(ToBytes("data")).ok());
  ASSERT_TRUE(first->SetKeychainItems({Key(ObjectId(std::string("k")), 256)}).ok());

  // Adding the same instance again gives an empty configuration.
  auto second = driver.AddTokenConfiguration("T");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE((*second->ConfigurationData()).has_value());
  EXPECT_TRUE(second->KeychainItems()->empty());
  // The count stays at one, so the second Add replaced the entry instead of adding another beside
  // it.
  EXPECT_EQ(driver.TokenConfigurations()->size(), 1u);

  ASSERT_TRUE(driver.RemoveTokenConfiguration("T").ok());
  // Removal asks for a state, not a change, so repeating it or naming an unknown instance
  // succeeds.
  ASSERT_TRUE(driver.RemoveTokenConfiguration("T").ok());
  ASSERT_TRUE(driver.RemoveTokenConfiguration("never there").ok());
  EXPECT_TRUE(driver.TokenConfigurations()->empty());

  // first was made before the removal. Writing through it must fail and must not bring "T" back.
  Status set = first->SetKeychainItems({});
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().IsKind(kNotFound));
  auto items = first->KeychainItems();
  ASSERT_FALSE(items.ok());
  EXPECT_TRUE(items.error().IsKind(kNotFound));

  ASSERT_TRUE(store_->UnregisterDriver(kDriver).ok());
  ASSERT_TRUE(store_->UnregisterDriver(kDriver).ok());
  auto add = driver.AddTokenConfiguration("T");
  ASSERT_FALSE(add.ok());
  EXPECT_TRUE(add.error().IsKind(kNotFound));
  EXPECT_EQ(add.error().Message(), "token driver com.example.token is not registered");
  EXPECT_TRUE(store_->DriverConfigurations()->empty());
  // A valid id that is not registered gives a successful result with an empty optional, whereas a
  // malformed id gives an error.
  EXPECT_FALSE((*store_->Driver(kDriver)).has_value());
}

// Registration acts as an update: the plug-in path is replaced, even by a different one, while the
// token configurations of the driver stay.
TEST_F(StoreTest, RegisteringAgainKeepsTokenConfigurationsAndTakesTheNewPlugin) {
  DriverConfiguration driver = Registered();
  ASSERT_TRUE(driver.AddTokenConfiguration("T").ok());
  ASSERT_TRUE(store_->RegisterDriver(kDriver, "/elsewhere/token.so").ok());
  ASSERT_TRUE(store_->RegisterDriver("org.other.driver", std::nullopt).ok());
  auto drivers = store_->DriverConfigurations();
  ASSERT_TRUE(drivers.ok());
  ASSERT_EQ(drivers->size(), 2u);
  EXPECT_EQ(drivers->at(kDriver).PluginPath(), "/elsewhere/token.so");
  // A missing path comes back as nullopt, not as an empty string.
  EXPECT_EQ(drivers->at("org.other.driver").PluginPath(), std::nullopt);
  EXPECT_EQ(drivers->at(kDriver).TokenConfigurations()->count("T"), 1u);
}

// The class id becomes part of a file name, so separators, a leading dot, spaces, non-ASCII bytes,
// NUL and excessive length are refused before a file is touched.
TEST_F(StoreTest, ClassIdsThatCannotNameAFileAreRefused) {
  // The last entry gives its length of 5 explicitly, because a string built from the literal alone
  // would stop at the NUL and become the valid name "nul".
  for (std::string bad : {std::string(""), std::string(".hidden"), std::string("../escape"), std::string("a/b"),
                          std::string("a b"), std::string("caf\xc3\xa9"), std::string(201, 'x'),
                          std::string("nul\0x", 5)}) {
    SCOPED_TRACE(bad);
    Status s = store_->RegisterDriver(bad, std::nullopt);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().IsKind(kBadClassId));
    // Looking up a bad id reports the bad id too, instead of claiming that the driver is not
    // registered.
    auto d = store_->Driver(bad);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().IsKind(kBadClassId));
  }
  EXPECT_TRUE(fs::is_empty(store_->Directory()));
  // "../escape" would have landed in the parent directory, so the parent must still hold one
  // entry, the store itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a"), fs::directory_iterator()), 1);
  // 200 characters is the longest accepted id; the list above has 201.
  EXPECT_TRUE(store_->RegisterDriver(std::string(200, 'x'), std::nullopt).ok());
  EXPECT_TRUE(store_->RegisterDriver("A-z_0.9", std::nullopt).ok());
}

// One unreadable driver file makes the whole listing fail, so damage cannot pass for a driver
// without tokens.
TEST_F(StoreTest, ADamagedFileIsReportedNotGuessedAt) {
  // Registering first creates the driver's file, which the cases then overwrite in place.
  ASSERT_TRUE(Registered().AddTokenConfiguration("T").ok());
  fs::path file = fs::path(store_->Directory()) / (std::string(kDriver) + ".json");
  struct Case {
    const char* name;
    const char* content;
    const char* says;
  };
  const Case cases[] = {
      {"not JSON", "{\"formatVersion\": 1,", "not a JSON object"},
      {"other version", R"({"formatVersion":2,"classID":"com.example.token","tokenConfigurations":{}})",
       "formatVersion is not 1"},
      {"other driver", R"({"formatVersion":1,"classID":"com.example.other","tokenConfigurations":{}})",
       "classID does not match"},
      {"bad data", R"({"formatVersion":1,"classID":"com.example.token","tokenConfigurations":{"T":{"configurationData":"%%","keychainItems":[]}}})",
       "configurationData of \"T\" is not base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before the store reads it.
    std::ofstream(file, std::ios::trunc) << c.content;
    auto drivers = store_->DriverConfigurations();
    ASSERT_FALSE(drivers.ok());
    EXPECT_NE(drivers.error().Message().find(c.says), std::string::npos) << drivers.error().Message();
  }
  std::ofstream(file, std::ios::trunc)
      << R"({"formatVersion":1,"classID":"com.example.token","tokenConfigurations":{"T":{"keychainItems":[{"kind":"key","objectID":"k"}]}}})";
  // The driver and the token configuration still open here. A faulty item surfaces when the items
  // are read, with an error that names the instance and the item's index.
  auto items = (*(*store_->Driver(kDriver))->TokenConfigurationFor("T"))->KeychainItems();
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().Message(), "token configuration \"T\": item 0: missing keyType");
}

// Numbers that a plain conversion would change (or, for floating-point
// values out of range, not define) are refused.
TEST_F(StoreTest, NumbersOutOfRangeOrWithFractionsAreRefused) {
  ASSERT_TRUE(Registered().AddTokenConfiguration("T").ok());
  fs::path file = fs::path(store_->Directory()) / (std::string(kDriver) + ".json");
  // Both arguments are pasted in as raw JSON, so a text id must bring its own quotes: "\"k\"" is a
  // text while 1.5 is a number.
  auto key = [](const std::string& object_id, const std::string& bits) {
    return R"({"formatVersion":1,"classID":"com.example.token","tokenConfigurations":{"T":{"keychainItems":[)"
           R"({"kind":"key","objectID":)" + object_id + R"(,"keyType":"RSA","keySizeInBits":)" + bits +
           R"(,"publicKeyHash":"ab","canSign":true,"canDecrypt":false,"canPerformKeyExchange":false,)"
           R"("isSuitableForLogin":false}]}}})";
  };
  struct Case {
    std::string content;
    const char* says;
  };
  // 4294969344 is 2^32 + 2048, so cutting it to 32 bits would give a believable key size of 2048.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold.
  const Case cases[] = {
      {key("\"k\"", "1e300"), "keySizeInBits is not a whole number"},
      {key("\"k\"", "2048.5"), "keySizeInBits is not a whole number"},
      {key("\"k\"", "4294969344"), "keySizeInBits is not a whole number"},
      {key("9223372036854775808", "2048"), "objectID is not"},
      {key("1.5", "2048"), "objectID is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(file, std::ios::trunc) << c.content;
    auto items = (*(*store_->Driver(kDriver))->TokenConfigurationFor("T"))->KeychainItems();
    ASSERT_FALSE(items.ok());
    EXPECT_NE(items.error().Message().find(c.says), std::string::npos) << items.error().Message();
  }
  // A version that only a truncation would turn into 1.
  std::ofstream(file, std::ios::trunc)
      << R"({"formatVersion":4294967297,"classID":"com.example.token","tokenConfigurations":{}})";
  // 4294967297 is 2^32 + 1, so the version has to be compared at full width before any narrowing.
  auto drivers = store_->DriverConfigurations();
  ASSERT_FALSE(drivers.ok());
  EXPECT_NE(drivers.error().Message().find("formatVersion is not 1"), std::string::npos);
  // In range, both still read.
  std::ofstream(file, std::ios::trunc) << key("-9223372036854775807", "2048");
  auto items = (*(*store_->Driver(kDriver))->TokenConfigurationFor("T"))->KeychainItems();
  ASSERT_TRUE(items.ok()) << items.error().Message();
  // This is one above the lowest 64-bit value. The lowest itself cannot be written as a negated
  // literal, since 9223372036854775808 does not fit a signed 64-bit type.
  EXPECT_EQ(ItemObjectId(items->at(0)), ObjectId(std::int64_t{-9223372036854775807}));
}

// Two processes change one driver at the same moment, each its own token
// configurations, while a third reads all the time.
TEST_F(StoreTest, TwoProcessesWritingAtOnceLoseNothingAndReadersSeeWholeFiles) {
  // The driver must exist before the processes start, since the writers look it up and the reader
  // expects to find exactly one.
  Registered();
  constexpr int kEach = 25;
  std::string dir = store_->Directory();
  // Each writer opens its own store, so the processes share nothing but the files. The return
  // value becomes the exit status, and the distinct codes 10 to 13 tell which step failed.
  auto writer = [&](const std::string& prefix) -> int {
    auto store = ConfigurationStore::Open(dir);
    if (!store.ok()) return 10;
    for (int i = 0; i < kEach; ++i) {
      auto driver = store->Driver(kDriver);
      if (!driver.ok() || !driver->has_value()) return 11;
      auto config = (*driver)->AddTokenConfiguration(prefix + std::to_string(i));
      if (!config.ok()) return 12;
      // The loop index is stored as the key size, so the final check can tell that each
      // configuration kept its own item and not that of another round.
      if (!config->SetKeychainItems({Key(ObjectId(prefix), i)}).ok()) return 13;
    }
    return 0;
  };
  // The pipe carries no data. The reader learns that it should stop when the last write end is
  // closed.
  int stop_pipe[2];
  ASSERT_EQ(::pipe(stop_pipe), 0);
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  // The child closes its inherited write end, because otherwise it would hold the pipe open itself
  // and never see the hangup. Children leave through _exit, so they do not return into the test
  // framework and run TearDown, which would delete the directory under the other processes.
  if (reader == 0) {
    ::close(stop_pipe[1]);
    auto store = ConfigurationStore::Open(dir);
    int reads = 0;
    for (;;) {
      auto drivers = store->DriverConfigurations();
      // A half-written file would fail to parse or lose the driver, and either ends the reader
      // with a nonzero status.
      if (!drivers.ok() || drivers->size() != 1) ::_exit(20);
      auto configs = drivers->at(kDriver).TokenConfigurations();
      if (!configs.ok()) ::_exit(21);
      for (auto& [id, config] : *configs) {
        auto items = config.KeychainItems();
        // A configuration may be caught between its Add and its Set.
        if (!items.ok() || items->size() > 1) ::_exit(22);
      }
      ++reads;
      pollfd p{stop_pipe[0], POLLIN, 0};
      // A timeout of 0 makes poll return at once, so reading goes on without pauses. The hangup
      // counts as an event even though only POLLIN was requested.
      if (::poll(&p, 1, 0) > 0) ::_exit(reads > 0 ? 0 : 23);
    }
  }
  ::close(stop_pipe[0]);
  pid_t a = ::fork();
  if (a == 0) ::_exit(writer("a-"));
  pid_t b = ::fork();
  if (b == 0) ::_exit(writer("b-"));
  int sa = 0, sb = 0, sr = 0;
  // Both writers are awaited before the write end is closed. They inherited copies of it, so their
  // exit is also needed for the reader to see the hangup.
  ASSERT_EQ(::waitpid(a, &sa, 0), a);
  ASSERT_EQ(::waitpid(b, &sb, 0), b);
  ::close(stop_pipe[1]);
  ASSERT_EQ(::waitpid(reader, &sr, 0), reader);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
  EXPECT_TRUE(WIFEXITED(sr) && WEXITSTATUS(sr) == 0) << sr;

  auto configs = (*store_->Driver(kDriver))->TokenConfigurations();
  ASSERT_TRUE(configs.ok());
  // 25 configurations from each writer make 50. If one process had rewritten the file from an
  // outdated copy, entries of the other would be missing.
  EXPECT_EQ(configs->size(), 2u * kEach);
  for (const char* prefix : {"a-", "b-"}) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = prefix + std::to_string(i);
      ASSERT_EQ(configs->count(id), 1u) << id;
      auto items = configs->at(id).KeychainItems();
      ASSERT_TRUE(items.ok());
      ASSERT_EQ(items->size(), 1u) << id;
      EXPECT_EQ(std::get<KeychainKey>(items->front()).key_size_bits, i);
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(StoreTest, DumpShowsJsonDataParsed) {
  DriverConfiguration driver = Registered();
  ASSERT_TRUE(driver.AddTokenConfiguration("json")->SetConfigurationData(ToBytes(R"({"tokenID":"t","n":2})")).ok());
  // 0xff cannot begin a JSON text, so the dump must leave out the parsed form for this token and
  // show just the base64: ff 00 becomes "/wA=".
  ASSERT_TRUE(driver.AddTokenConfiguration("binary")->SetConfigurationData(Bytes{0xff, 0x00}).ok());
  auto dump = store_->DumpJson();
  ASSERT_TRUE(dump.ok());
  auto j = nlohmann::json::parse(*dump);
  EXPECT_EQ(j["directory"], store_->Directory());
  const auto& tokens = j["drivers"][kDriver]["tokenConfigurations"];
  EXPECT_EQ(tokens["json"]["configurationDataJSON"]["n"], 2);
  EXPECT_FALSE(tokens["binary"].contains("configurationDataJSON"));
  EXPECT_EQ(tokens["binary"]["configurationData"], "/wA=");
  EXPECT_EQ(j["drivers"][kDriver]["plugin"], "/opt/plugins/token.so");
}

TEST(StoreDirectory, DefaultFollowsTheEnvironment) {
  struct Case {
    const char* store;
    const char* xdg;
    const char* home;
    const char* want;
  };
  // The rows show the order of precedence: ZORV_CTK_STORE as it stands, then XDG_DATA_HOME with
  // /zorv/ctk, then HOME with /.local/share/zorv/ctk. An empty variable counts as unset, a
  // relative XDG_DATA_HOME is passed over, and a trailing slash on HOME is not doubled.
  const Case cases[] = {
      {"/run/ctk", "/xdg", "/home/u", "/run/ctk"},
      {"", "/xdg", "/home/u", "/xdg/zorv/ctk"},
      {nullptr, "relative/xdg", "/home/u", "/home/u/.local/share/zorv/ctk"},
      {nullptr, nullptr, "/home/u/", "/home/u/.local/share/zorv/ctk"},
  };
  // A null pointer unsets the variable while "" sets it to empty; the table needs both, as they
  // are different states of the environment.
  auto set = [](const char* name, const char* v) {
    if (v == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, v, 1);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    set("ZORV_CTK_STORE", c.store);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = ConfigurationStore::DefaultDirectory();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, c.want);
  }
}

}  // namespace
}  // namespace zorv::platform::ctk
