/*
 * Tests a store that keeps one proxy configuration row in a SQLite table, with its username and
 * password encrypted, along with the RFC 3339 text conversion its timestamps rely on.
 * Configurations go in and out through the repository, while raw SQL on the same database inspects
 * or damages the stored row underneath. A separate Python process also decrypts the row, so the
 * stored format is checked by something other than the code that wrote it. The clock, the host
 * name source and the key settings are process-wide overrides, so a test that changes one has to
 * have it put back before the next test runs.
 */
#include "zorvkey/store/proxy_repo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/time_text.h"

namespace zorv::store {
namespace {

using namespace std::chrono_literals;

// 2026-12-17T05:25:34Z
const SystemTime kT1{std::chrono::seconds(1797485134)};

class ProxyRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time in separate directories. Tests
    // within one process share the path, so a leftover database is deleted before opening.
    auto dir = std::filesystem::temp_directory_path() / ("zorv-proxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "zorvkey.db").string();
    std::filesystem::remove(path);
    db = Open();
    auto r = NewProxyRepository(db);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    repo = *r;
  }
  void TearDown() override {
    // An empty function drops the override set by At. This runs for tests that never froze the
    // clock too.
    SetClockForTesting({});
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  }

  // Reads path, so SetUp must fill that first. Each call opens the database anew, which the forked
  // child relies on.
  std::shared_ptr<Database> Open() {
    auto d = Database::Open(path + "?_busy_timeout=5000&_journal_mode=WAL");
    EXPECT_TRUE(d.ok());
    return *d;
  }

  // Freezes the clock at t, captured by value, until the next At or TearDown. Stored timestamps
  // can then be compared exactly.
  void At(SystemTime t) {
    SetClockForTesting([t] { return t; });
  }

  // The row as an independent reader sees it.
  nlohmann::json ReadWithPython(const std::string& label, const std::string& host = {}) {
    // popen runs this through a shell, so the single quotes keep spaces and characters such as the
    // ! in a label literal.
    std::string cmd = std::string(ZORV_SYSTEM_PYTHON) + " " + ZORV_READ_PROXY_ROW + " '" + path + "' '" + label + "'";
    if (!host.empty()) cmd += " '" + host + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // A failed popen is mapped to -1, so it takes the same path as a reader that exits with a
    // non-zero status.
    int rc = p != nullptr ? ::pclose(p) : -1;
    if (rc != 0) {
      ADD_FAILURE() << "the reader failed: " << cmd;
      // This gives a null JSON value. Looking up a key in it yields null, so the caller's
      // comparisons fail without crashing.
      return {};
    }
    return nlohmann::json::parse(out);
  }

  std::string path;
  std::shared_ptr<Database> db;
  // Built on the same db handle the tests query, so raw SQL and the repository work on the same
  // table.
  std::shared_ptr<ProxyRepository> repo;
};

TEST_F(ProxyRepoTest, TableLayout) {
  // Each result row describes one column as position, name, type, not-null flag, default and
  // primary key flag. The checks below start at index 1 because the position is skipped.
  auto cols = db->Query("PRAGMA table_info(PROXY_CONFIG)");
  ASSERT_TRUE(cols.ok());
  struct Col {
    const char* name;
    const char* type;
    std::int64_t notnull;
    // SQLite reports defaults as SQL text, so an empty-string default appears as two quote
    // characters, not as empty text.
    const char* dflt;  // nullptr: none
    std::int64_t pk;
  };
  const std::vector<Col> want = {
      {"id", "INTEGER", 0, nullptr, 1},         {"enabled", "INTEGER", 1, "0", 0},
      {"proxy_type", "TEXT", 1, "''", 0},       {"server", "TEXT", 1, "''", 0},
      {"port", "INTEGER", 1, "0", 0},           {"username", "TEXT", 1, "''", 0},
      {"password", "TEXT", 1, "''", 0},         {"use_system_proxy", "INTEGER", 1, "0", 0},
      {"updated_at", "DATETIME", 1, nullptr, 0},
  };
  // Must be fatal, since the loop indexes cols by the size of want.
  ASSERT_EQ(cols->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Row& r = (*cols)[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(r.Text(1), want[i].name);
    EXPECT_EQ(r.Text(2), want[i].type);
    EXPECT_EQ(r.Int(3), want[i].notnull);
    if (want[i].dflt == nullptr) {
      EXPECT_TRUE(r.IsNull(4));
    } else {
      EXPECT_EQ(r.Text(4), want[i].dflt);
    }
    EXPECT_EQ(r.Int(5), want[i].pk);
  }
  // A second store on the same database uses the table as it is.
  EXPECT_TRUE(NewProxyRepository(db).ok());
}

TEST_F(ProxyRepoTest, EmptyTableHasNoRow) {
  auto got = repo->GetProxyConfig();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // A missing row is a success holding an empty optional, so callers must check both levels before
  // using the value.
  EXPECT_FALSE(got->has_value());
}

TEST_F(ProxyRepoTest, RoundTripsAndIsReadableWithTheHostKey) {
  At(kT1);
  ProxyConfig cfg{true, "SOCKS5", "10.0.0.5", 1080, "proxy-user", "pässwörd", false};
  ASSERT_TRUE(repo->UpsertProxyConfig(&cfg).ok());
  auto got = repo->GetProxyConfig();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Config, cfg);
  EXPECT_EQ((*got)->UpdatedAt, kT1);

  auto raw = db->QueryRow("SELECT username, password, updated_at FROM PROXY_CONFIG WHERE id = 1");
  ASSERT_TRUE(raw.ok());
  // The username column must not hold the plain text, even though GetProxyConfig has just returned
  // it.
  EXPECT_EQ(raw->Text(0).find("proxy-user"), std::string::npos);
  EXPECT_EQ(raw->Text(2), "2026-12-17T05:25:34Z");

  auto seen = ReadWithPython(std::string(kProxyStoreKeyLabel));
  EXPECT_EQ(seen["username"], "proxy-user");
  EXPECT_EQ(seen["password"], "pässwörd");
  EXPECT_EQ(seen["proxy_type"], "SOCKS5");
  EXPECT_EQ(seen["port"], 1080);
  EXPECT_EQ(seen["enabled"], 1);
  EXPECT_EQ(seen["use_system_proxy"], 0);
}

TEST_F(ProxyRepoTest, EmptyCredentialsAreStoredEmpty) {
  ProxyConfig cfg{true, "", "", 0, "", "", true};
  ASSERT_TRUE(repo->UpsertProxyConfig(&cfg).ok());
  auto raw = db->QueryRow("SELECT username, password FROM PROXY_CONFIG WHERE id = 1");
  ASSERT_TRUE(raw.ok());
  // Empty credentials bypass encryption and are stored as empty text. Reading has to accept that
  // form too, although it is no valid ciphertext.
  EXPECT_EQ(raw->Text(0), "");
  EXPECT_EQ(raw->Text(1), "");
  auto got = repo->GetProxyConfig();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Config, cfg);
}

TEST_F(ProxyRepoTest, SecondUpsertReplacesTheOneRow) {
  At(kT1);
  ProxyConfig first{true, "HTTP", "a.example", 8080, "u1", "p1", false};
  ASSERT_TRUE(repo->UpsertProxyConfig(&first).ok());
  // Moving the clock 100 seconds shows that replacing the row also rewrites updated_at.
  At(kT1 + 100s);
  ProxyConfig second{false, "", "", 0, "", "", false};
  ASSERT_TRUE(repo->UpsertProxyConfig(&second).ok());
  // A count of 1 together with a lowest id of 1 proves that the only row is the one with id 1.
  auto count = db->QueryRow("SELECT COUNT(*), MIN(id) FROM PROXY_CONFIG");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->Int(0), 1);
  EXPECT_EQ(count->Int(1), 1);
  auto got = repo->GetProxyConfig();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Config, second);
  EXPECT_EQ((*got)->UpdatedAt, kT1 + 100s);
}

TEST_F(ProxyRepoTest, FreshNonceForEveryWrite) {
  ProxyConfig cfg{true, "HTTP", "a.example", 8080, "u1", "same password", false};
  ASSERT_TRUE(repo->UpsertProxyConfig(&cfg).ok());
  std::string first = db->QueryRow("SELECT password FROM PROXY_CONFIG")->Text(0);
  ASSERT_TRUE(repo->UpsertProxyConfig(&cfg).ok());
  std::string second = db->QueryRow("SELECT password FROM PROXY_CONFIG")->Text(0);
  // Equal passwords under the same key must still give different stored text, otherwise a nonce
  // was reused. Both texts must open to the same password.
  EXPECT_NE(first, second);
  for (const auto& stored : {first, second}) {
    auto plain = decryptPassword(stored);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, "same password");
  }
}

TEST_F(ProxyRepoTest, StoredValuesAsRead) {
  auto sealed = encryptPassword("pw");
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* name;
    std::string set;  // SQL assignments applied to a good row
    std::vector<Value> args;
    const char* error;  // nullptr: readable, stamped `at`
    SystemTime at = kT1;
  };
  // Any damaged column fails the whole read. When both credentials are bad the username error is
  // reported, so that column is opened first. In the offset case, 06:25:34.25 at +01:00 is
  // 05:25:34.25 UTC, which is kT1 plus 250 ms. The 40-byte value is long enough to pass the length
  // check and so reaches authentication.
  const std::vector<Case> cases = {
      {"enabled 2", "enabled = 2, use_system_proxy = 7", {}, nullptr},
      {"fractional seconds and an offset", "updated_at = '2026-12-17T06:25:34.25+01:00'", {}, nullptr, kT1 + 250ms},
      {"username not Base64, password garbage too", "username = 'not base64!', password = 'also bad'", {},
       "sqlite_proxy_config_username_decrypt_error decrypt password base64: illegal base64 data"},
      {"username of 8 bytes", "username = 'AAAAAAAAAAA='", {},
       "sqlite_proxy_config_username_decrypt_error decrypt password: ciphertext too short"},
      {"username with a bad tag", "username = ?", {Base64Encode(Bytes(40, 1))},
       "sqlite_proxy_config_username_decrypt_error decrypt password: cipher: message authentication failed"},
      {"password not Base64", "password = '***'", {},
       "sqlite_proxy_config_password_decrypt_error decrypt password base64: illegal base64 data"},
      {"time not RFC 3339", "updated_at = '2026-12-17 05:25:34'", {},
       "sqlite_proxy_config_timestamp_parse_error parsing time \"2026-12-17 05:25:34\" as RFC 3339: bad form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    At(kT1);
    ProxyConfig cfg{true, "HTTP", "a.example", 8080, "u1", "pw", false};
    // Writing a good row again clears the damage left by the previous case, so each case breaks
    // only what it names.
    ASSERT_TRUE(repo->UpsertProxyConfig(&cfg).ok());
    ASSERT_TRUE(db->Exec("UPDATE PROXY_CONFIG SET " + c.set + " WHERE id = 1", c.args).ok());
    auto got = repo->GetProxyConfig();
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      ASSERT_TRUE(got->has_value());
      EXPECT_TRUE((*got)->Config.Enabled);
      EXPECT_EQ((*got)->UpdatedAt, c.at);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(ProxyRepoTest, RefusesNoConfig) {
  Status s = repo->UpsertProxyConfig(nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "sqlite_proxy_config_upsert_error: cfg must not be nil");
}

TEST_F(ProxyRepoTest, TableCreationFailure) {
  ASSERT_TRUE(db->Close().ok());
  // With the connection closed, creating the table fails, and the constructor function must return
  // that as an error.
  auto r = NewProxyRepository(db);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // database's own wording open.
  EXPECT_EQ(r.error().Message().rfind("sqlite_proxy_config_table_creation_error ", 0), 0u) << r.error().Message();
}

TEST_F(ProxyRepoTest, RowWrittenByAnotherProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // SQLite connections must not be carried across a fork, so the child opens its own. It leaves
  // through _exit to skip destructors and test teardown, which would otherwise touch the parent's
  // state. Its result reaches the parent only as the exit code.
  if (pid == 0) {
    auto other = NewProxyRepository(Open());
    ProxyConfig cfg{true, "HTTPS", "b.example", 3128, "child-user", "child-pass", false};
    ::_exit(other.ok() && (*other)->UpsertProxyConfig(&cfg).ok() ? 0 : 1);
  }
  int status = 0;
  // Waiting ensures the child's write is finished before the parent reads through its older
  // connection.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto got = repo->GetProxyConfig();
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "no row" : got.error().Message());
  EXPECT_EQ((*got)->Config.Username, "child-user");
  EXPECT_EQ((*got)->Config.Password, "child-pass");
}

TEST_F(ProxyRepoTest, KeyTextsAndHostName) {
  // No host name: the fallback text stands in.
  SetHostNameSourceForTesting([] { return std::string(); });
  ProxyConfig cfg{true, "HTTP", "a.example", 8080, "u1", "p1", false};
  ASSERT_TRUE(repo->UpsertProxyConfig(&cfg).ok());
  auto seen = ReadWithPython(std::string(kProxyStoreKeyLabel), std::string(kProxyStoreFallbackHost));
  EXPECT_EQ(seen["password"], "p1");

  // Another host name: the row no longer opens.
  SetHostNameSourceForTesting([] { return std::string("renamed-host"); });
  // The same repository object now fails, so the host name is consulted after construction and not
  // fixed when the repository is built. The username is opened first, hence its prefix.
  auto after_rename = repo->GetProxyConfig();
  ASSERT_FALSE(after_rename.ok());
  EXPECT_EQ(after_rename.error().Message().rfind("sqlite_proxy_config_username_decrypt_error ", 0), 0u);

  // The label is a setting.
  SetProxyKeySettings({"another-label-of-26-bytes!", std::string(kProxyStoreFallbackHost)});
  // The stored row cannot be opened under the current host name, yet the upsert succeeds, so
  // replacing a row does not depend on decrypting the old one.
  ASSERT_TRUE(repo->UpsertProxyConfig(&cfg).ok());
  seen = ReadWithPython("another-label-of-26-bytes!", "renamed-host");
  EXPECT_EQ(seen["username"], "u1");
  // TearDown resets only the clock, so the key settings and host name source are restored here for
  // later tests.
  SetProxyKeySettings(DefaultProxyKeySettings());
  SetHostNameSourceForTesting({});
}

TEST(TimeText, ParsesAndFormats) {
  struct Case {
    const char* text;
    // No value means the text must be rejected.
    std::optional<SystemTime> want;
  };
  // An offset is subtracted to reach UTC: 00:25:34 at -05:00 becomes 05:25:34. The rejected texts
  // cover a missing offset, a day that February lacks, hour 24, a lowercase t, a point without
  // digits, a trailing space and empty input.
  const std::vector<Case> cases = {
      {"2026-12-17T05:25:34Z", kT1},
      {"2026-12-17T05:25:34.5Z", kT1 + 500ms},
      {"2026-12-17T00:25:34-05:00", kT1},
      {"2026-12-17T05:25:34.000000001+00:00", kT1 + std::chrono::nanoseconds(1)},
      {"2026-12-17T05:25:34", std::nullopt},
      {"2026-02-30T05:25:34Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17t05:25:34Z", std::nullopt},
      {"2026-12-17T05:25:34.Z", std::nullopt},
      {"2026-12-17T05:25:34Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRFC3339(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // Formatting cuts off the fraction and does not round: 34.999 seconds stays 34. A stored time
  // can therefore be up to a second earlier than the clock reading.
  EXPECT_EQ(FormatRFC3339UTC(kT1 + 999ms), "2026-12-17T05:25:34Z");
}

}  // namespace
}  // namespace zorv::store
