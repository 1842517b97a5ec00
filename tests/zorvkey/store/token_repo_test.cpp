/*
 * Runs the token repository against real SQLite files and checks returned values, log text and the
 * rows left behind. A second store opened on the same file plays another process, because it has
 * its own connection and derives its own key, while the fixture's raw connection reads and damages
 * rows behind the stores. Which key source a store detects depends on whether the machine
 * identifier path points at a file at the moment it derives, so the order of hiding, showing and
 * building matters. The concurrency tests use forked children released together, each with a
 * connection opened after the fork.
 */
#include "zorvkey/store/token_repo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/machine_id.h"
#include "support/log_capture.h"
#include "zorvkey/store/field_crypto.h"

namespace zorv::store {
namespace {

namespace fs = std::filesystem;
using zorv::testing::ScopedLogCapture;

// Written to the fixture's identifier file and also handed to the Python script, so both sides
// derive from the same value.
constexpr const char* kMachineId = "4c3b2a190f8e7d6c5b4a39281706f5e4";

// Builds the token purely from its arguments, so a test can call it again for the expected value
// instead of keeping the saved one. The tag changes just the three secrets: Token("u1", "e1", "2")
// has access token "access-u1-e1-2". The verifier leaves the environment out, so u1 has the same
// one in e1 and e2.
TokenDetails Token(const std::string& user, const std::string& env, const std::string& tag = "1") {
  TokenDetails t;
  t.AccessToken = "access-" + user + "-" + env + "-" + tag;
  t.RefreshToken = "refresh-" + user + "-" + env + "-" + tag;
  t.CodeVerifier = "verifier-" + user + "-" + tag;
  t.ExpiresIn = 3600;
  // The atomic update test looks for this number in the log, so both must change together.
  t.ExpiryTime = 1767225600;
  t.EnvKey = env;
  t.UserName = user;
  t.UserID = "id-" + user;
  return t;
}

// Returns the input unchanged when it is lowercase hex and a prefixed copy otherwise, so comparing
// the result with the input fails and prints the bad value: "0g" gives "not hex: 0g". An empty
// string passes, which is why callers check the length too.
std::string HexOnly(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos ? s : "not hex: " + s;
}

// A child's failure, told on stderr and as its exit code.
int Fail(int code, const Error& e) {
  // The process id tells apart the lines of children that fail at the same time; the code tells
  // which step failed.
  std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), e.Message().c_str());
  return code;
}

// Forks `n` children that start together and each run `body(i)`; answers
// whether every child exited with 0.
bool RunTogether(int n, const std::function<int(int)>& body) {
  // Nothing is written to this pipe. A read on it returns only at end of file, once no process
  // holds the write end, so the parent's close after the loop releases the children at about the
  // same moment. Each child must drop its inherited copy of the write end first, or it would keep
  // itself waiting.
  int gate[2];
  if (::pipe(gate) != 0) return false;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    // The child ends through _exit with the body's result. Returning instead would let it run the
    // rest of the test and the fixture's TearDown, deleting the directory the parent still uses.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      ::_exit(body(i));
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // A failure is only noted here, so the remaining children are still waited for and do not go on
  // using the database during the checks that follow.
  bool all_ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    // A child killed by a signal has no exit code, so WIFEXITED must hold before the status counts
    // as success.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) all_ok = false;
  }
  return all_ok;
}

// Gives each test its own directory, an empty database file and a machine identifier that can be
// hidden. Helpers that open or read a database go by db_path_, so a test that loops over cases
// switches file with UseDatabase and then builds new stores.
class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string must be writable and dir_ can be
    // taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "zorv_tok_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The blanks and the newline must be dropped by whoever reads the file: the independent
    // decryption test passes the bare identifier and still expects the fields to open. The
    // temporary stream is closed at the end of this statement, before the path is put to use.
    std::ofstream(dir_ / "machine-id") << "  " << kMachineId << "\n";
    ShowMachineId();
    UseDatabase("zorvkey.db");
  }
  void TearDown() override {
    // The paths outlive the fixture, so without this the next code to look for the identifier
    // would search a directory that is about to be removed.
    platform::SetMachineIdPaths(platform::DefaultMachineIdPaths());
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A new database file, created the way the module set-up creates it.
  void UseDatabase(const std::string& name) {
    db_path_ = (dir_ / name).string();
    // O_EXCL makes a reused name fail, so looping tests number their files. SQLite gives the -wal
    // and -shm files the permissions of the main file, so creating it with 0600 before the first
    // open settles the mode of all three.
    int fd = ::open(db_path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The busy timeout is how long a connection waits for another one's lock; with 0 it gives up at
  // once, which a test uses to probe whether the lock is free.
  std::string Dsn(int busy_ms = 5000) const {
    return db_path_ + "?_busy_timeout=" + std::to_string(busy_ms) + "&_journal_mode=WAL";
  }
  std::shared_ptr<Database> OpenDb(int busy_ms = 5000) {
    auto db = Database::Open(Dsn(busy_ms));
    // EXPECT is used because ASSERT needs a function returning void; the failure is recorded and
    // the caller gets null.
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? *db : nullptr;
  }
  // Each call opens a new connection and builds a new repository, which is how the tests play
  // another or a later process. It gives null on failure, so callers assert the pointer before
  // use. Tests that expect construction to fail call NewTokenRepository themselves, since this
  // helper would record a failure.
  std::shared_ptr<TokenRepository> NewStore(int busy_ms = 5000) {
    auto repo = NewTokenRepository(OpenDb(busy_ms));
    EXPECT_TRUE(repo.ok()) << repo.error().Message();
    return repo.ok() ? *repo : nullptr;
  }

  // Points at a file that is not created. A store that already holds a key is not affected until
  // it has to derive again.
  void HideMachineId() { platform::SetMachineIdPaths({(dir_ / "no-such-machine-id").string()}); }
  void ShowMachineId() { platform::SetMachineIdPaths({(dir_ / "machine-id").string()}); }

  // Direct access to the file, as another process would have.
  Database& Raw() {
    // UseDatabase may have switched files since the last call, and the old connection would then
    // show the previous case's rows.
    if (!raw_ || raw_path_ != db_path_) {
      raw_ = OpenDb();
      raw_path_ = db_path_;
    }
    return *raw_;
  }
  void Sql(const std::string& sql, const std::vector<Value>& args = {}) {
    auto r = Raw().Exec(sql, args);
    // A fatal failure here leaves this helper only; the test is marked failed but its next
    // statement still runs.
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  // A missing row reads as "<absent>", which keeps it apart from a stored empty value. Other
  // errors come back as their message, so the failing comparison prints the cause.
  std::string Config(const std::string& key) {
    auto row = Raw().QueryRow("SELECT value FROM CONFIG WHERE key = ?", {key});
    if (!row.ok()) return row.error().IsKind(kDbNoRows) ? "<absent>" : row.error().Message();
    return row->Text(0);
  }
  std::string Column(const std::string& column, const std::string& user, const std::string& env) {
    // A column name cannot be bound as a parameter, so it is joined into the text; the values are
    // bound.
    auto row = Raw().QueryRow("SELECT " + column + " FROM OAUTH_TOKENS WHERE user_name = ? AND env_key = ?",
                              {user, env});
    return row.ok() ? row->Text(0) : "<" + row.error().Message() + ">";
  }
  // COUNT(*) answers one row even for an empty table, so no tokens reads as 0.
  std::int64_t TokenRows() { return Raw().QueryRow("SELECT COUNT(*) FROM OAUTH_TOKENS")->Int(0); }

  // A few objects of two accounts in two environments, and one loaded
  // without sign-in.
  void CreateObjects() {
    // The tests create this table only where they need it, because deleting a token must also work
    // when it does not exist.
    Sql("CREATE TABLE PKCS11_OBJECT (HANDLE_ID INTEGER PRIMARY KEY, CKA_APPLICATION BLOB, OBJECT_ID TEXT NOT NULL, "
        "CKA_CERT_STATUS BLOB, CKA_CERT_USER_NAME TEXT)");
    // The values follow the column order of the INSERT below: environment, object, status,
    // account. Together they cover the locking rules: ACTIVE and NULL become LOCKED, EXPIRED
    // stays. The offline row has neither environment nor account, so deleting one account's token
    // leaves it alone and only a full reset locks it.
    const std::vector<std::vector<Value>> rows = {
        {std::string("e1"), std::string("u1-active"), std::string("ACTIVE"), std::string("u1")},
        {std::string("e1"), std::string("u1-null"), Null{}, std::string("u1")},
        {std::string("e1"), std::string("u1-expired"), std::string("EXPIRED"), std::string("u1")},
        {std::string("e1"), std::string("u2-active"), std::string("ACTIVE"), std::string("u2")},
        {std::string("e2"), std::string("u1-e2-active"), std::string("ACTIVE"), std::string("u1")},
        {Null{}, std::string("offline"), std::string("ACTIVE"), Null{}},
    };
    for (const auto& r : rows) {
      // HANDLE_ID is left out because SQLite assigns an INTEGER PRIMARY KEY itself.
      Sql("INSERT INTO PKCS11_OBJECT (CKA_APPLICATION, OBJECT_ID, CKA_CERT_STATUS, CKA_CERT_USER_NAME) "
          "VALUES (?, ?, ?, ?)",
          r);
    }
  }
  // Keyed by object, so comparisons do not depend on row order. A NULL status becomes the text
  // "NULL", which keeps it apart from an empty one.
  std::map<std::string, std::string> Statuses() {
    std::map<std::string, std::string> out;
    auto rows = Raw().Query("SELECT OBJECT_ID, CKA_CERT_STATUS FROM PKCS11_OBJECT");
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok()) return out;
    for (const Row& r : *rows) {
      out[r.Text(0)] = r.IsNull(1) ? "NULL" : r.Text(1);
    }
    return out;
  }

  // Changes one hex digit of a stored field.
  void Tamper(const std::string& column, const std::string& user, const std::string& env) {
    std::string v = Column(column, user, env);
    // The replacement is still a hex digit and the length stays the same, so decoding succeeds and
    // the damage shows up only when the field is decrypted. Position 40 exists in any field the
    // store writes, as even an empty value takes 56 digits. An 'a' becomes 'b' and anything else
    // becomes 'a', so the digit is sure to change.
    v[40] = v[40] == 'a' ? 'b' : 'a';
    Sql("UPDATE OAUTH_TOKENS SET " + column + " = ? WHERE user_name = ? AND env_key = ?", {v, user, env});
  }

  fs::path dir_;
  // The file in use; UseDatabase moves it to another one.
  std::string db_path_;
  // Opened at the first Raw() call, so a test that has not looked into the file yet holds no
  // connection of its own.
  std::shared_ptr<Database> raw_;
  // The file raw_ was opened on, compared with db_path_ to notice a switch.
  std::string raw_path_;
};

TEST_F(TokenStoreTest, FreshDatabaseGetsSaltAndHardwareKeySource) {
  ScopedLogCapture logs;
  auto store = NewStore();
  ASSERT_TRUE(store);
  std::string salt = Config("argon2_salt");
  // 64 hex digits are 32 bytes.
  EXPECT_EQ(salt.size(), 64u);
  EXPECT_EQ(HexOnly(salt), salt);
  EXPECT_EQ(Config("key_source"), "hardware");
  // An installation id is made only when the hardware identifier cannot be read.
  EXPECT_EQ(Config("installation_id"), "<absent>");
  EXPECT_TRUE(logs.sink->Contains("Key Source: hardware"));

  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  // A second store (the next process) keeps the salt and reads the token.
  auto again = NewStore();
  ASSERT_TRUE(again);
  // The key depends on the salt, so a new salt here would make the stored token unreadable.
  EXPECT_EQ(Config("argon2_salt"), salt);
  auto t = again->GetToken("u1", "e1");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, Token("u1", "e1"));

  // The side files exist at this point because connections are still open; SQLite removes them
  // when the last one closes. They can hold the same rows as the main file, so they need the same
  // mode.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat st{};
    ASSERT_EQ(::stat((db_path_ + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(TokenStoreTest, WithoutHardwareIdTheInstallationIdIsUsedAndKept) {
  HideMachineId();
  {
    // This scope ends the first store and its log capture, so the log checks further down see only
    // what the second store wrote.
    ScopedLogCapture logs;
    auto store = NewStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(Config("key_source"), "installation");
    EXPECT_TRUE(logs.sink->Contains(
        "Hardware machine ID not available: failed to retrieve machine identifier, using installation ID fallback"));
    EXPECT_TRUE(logs.sink->Contains("Generated new installation ID for encryption"));
    EXPECT_TRUE(logs.sink->Contains("Key Source: installation"));
    ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  }
  std::string id = Config("installation_id");
  // 32 hex digits are 16 bytes.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(HexOnly(id), id);

  // The hardware identifier becomes readable: the stored source still wins.
  ShowMachineId();
  ScopedLogCapture logs;
  auto store = NewStore();
  ASSERT_TRUE(store);
  // Moving to the detected source would give another key and lose the stored tokens, so the
  // difference is only logged.
  EXPECT_TRUE(logs.sink->Contains(
      "Key source mismatch: stored='installation', detected='hardware'. Using stored source for consistency."));
  // The right key was in place from construction on; the read did not have to go through a
  // re-derivation.
  EXPECT_FALSE(logs.sink->Contains("Decryption failed"));
  auto t = store->GetToken("u1", "e1");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->AccessToken, Token("u1", "e1").AccessToken);
  EXPECT_EQ(Config("installation_id"), id);
  EXPECT_EQ(Config("key_source"), "installation");
}

// The first store records 'hardware' as the source. Falling back to an installation id afterwards
// would derive a different key from the one the tokens were encrypted with, so construction fails
// instead.
TEST_F(TokenStoreTest, HardwareSourceWithoutHardwareIdCannotBeUsed) {
  ASSERT_TRUE(NewStore());
  HideMachineId();
  ScopedLogCapture logs;
  auto store = NewTokenRepository(OpenDb());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().Message(),
            "key_source is 'hardware' but hardware ID unavailable: failed to retrieve machine identifier");
  EXPECT_TRUE(logs.sink->Contains(
      "Key source mismatch: stored='hardware', detected='installation'. Using stored source for consistency."));
}

// A salt no key can be derived from is reset like any other broken
// encryption state, with a new salt, instead of failing every start.
TEST_F(TokenStoreTest, UnusableSaltIsResetWithANewSalt) {
  // In order: empty, NULL, not hex with an odd length, not hex with an even length, valid hex but
  // only two bytes, and a blob where text is expected.
  const std::vector<Value> salts = {std::string(""), Null{}, std::string("xyz"), std::string("0g1h"),
                                    std::string("abcd"), Bytes{0xde, 0xad}};
  int n = 0;
  for (const Value& bad : salts) {
    SCOPED_TRACE(n);
    UseDatabase("salt" + std::to_string(n++) + ".db");
    ASSERT_TRUE(NewStore());
    CreateObjects();
    // The row is there to be deleted: without it the count of 0 below would prove nothing. Its
    // access token is no valid ciphertext and is not read.
    Sql("INSERT INTO OAUTH_TOKENS (user_name, env_key, access_token) VALUES ('u1', 'e1', 'x')");
    Sql("UPDATE CONFIG SET value = ? WHERE key = 'argon2_salt'", {bad});

    ScopedLogCapture logs;
    auto store = NewStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(logs.sink->Contains("Stored argon2_salt is unusable"));
    std::string salt = Config("argon2_salt");
    EXPECT_EQ(salt.size(), 64u);
    EXPECT_EQ(HexOnly(salt), salt);
    EXPECT_EQ(TokenRows(), 0);
    EXPECT_EQ(Statuses().at("u1-active"), "LOCKED");
    EXPECT_EQ(Statuses().at("u1-expired"), "EXPIRED");
    // Reset and new derivation both happen within this construction, so the source is recorded
    // again at once. After a failed read it stays absent until the next save.
    EXPECT_EQ(Config("key_source"), "hardware");

    // The next sign-in is readable by the next process, which keeps the salt.
    ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
    auto next = NewStore();
    ASSERT_TRUE(next);
    EXPECT_EQ(Config("argon2_salt"), salt);
    auto t = next->GetToken("u1", "e1");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(*t, Token("u1", "e1"));
  }
}

// A process that may store no token derives no key until it needs one.
TEST_F(TokenStoreTest, KeyDerivedAtFirstUseOnlyWhenATokenIsTouched) {
  auto lazy = NewTokenRepository(OpenDb(), KeyDerivation::kAtFirstUse);
  ASSERT_TRUE(lazy.ok()) << lazy.error().Message();
  // Construction alone must leave no salt and no key source behind; the save below creates them.
  EXPECT_EQ(Config("argon2_salt"), "<absent>");
  EXPECT_EQ(Config("key_source"), "<absent>");

  ASSERT_TRUE((*lazy)->SaveToken(Token("u1", "e1")).ok());
  EXPECT_EQ(Config("key_source"), "hardware");
  // The eager store must arrive at the same key from what the lazy one recorded.
  auto eager = NewStore();
  ASSERT_TRUE(eager);
  auto t = eager->GetToken("u1", "e1");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, Token("u1", "e1"));

  // A lazy store reads what another process wrote; one that cannot derive
  // the key answers the reason and resets nothing.
  auto reader = NewTokenRepository(OpenDb(), KeyDerivation::kAtFirstUse);
  ASSERT_TRUE(reader.ok());
  auto read = (*reader)->GetToken("u1", "e1");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, Token("u1", "e1"));
  HideMachineId();
  // Hiding the identifier does not stop this construction, because no key is derived yet; the
  // failure appears at the first read.
  auto blind = NewTokenRepository(OpenDb(), KeyDerivation::kAtFirstUse);
  ASSERT_TRUE(blind.ok());
  auto none = (*blind)->GetToken("u1", "e1");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("key_source is 'hardware' but hardware ID unavailable"), std::string::npos)
      << none.error().Message();
  // This store held no key and decrypted nothing, so its failure says nothing about the stored
  // token, and the row must survive. A store whose decryption has already failed resets even when
  // deriving again fails, as FailedReDerivationResets shows.
  EXPECT_EQ(TokenRows(), 1);
}

TEST_F(TokenStoreTest, ConstructionFailuresAreWrapped) {
  // A file that is not a database.
  UseDatabase("garbage.db");
  std::ofstream(db_path_, std::ios::binary) << std::string(4096, 'x');
  // OpenDb expects the open itself to succeed; the bad content is noticed only when the repository
  // sets up its table.
  auto garbage = NewTokenRepository(OpenDb());
  ASSERT_FALSE(garbage.ok());
  // rfind with position 0 matches at the start only, so this tests for a prefix.
  EXPECT_EQ(garbage.error().Message().rfind("sqlite_tokens_table_creation_error ", 0), 0u)
      << garbage.error().Message();
  EXPECT_TRUE(garbage.error().Has(kDbError));
}

TEST_F(TokenStoreTest, SavedTokensReadBackAndAreStoredEncrypted) {
  ScopedLogCapture logs;
  auto store = NewStore();
  ASSERT_TRUE(store);
  // An empty verifier is a normal value: it is encrypted like the others and must read back as
  // empty.
  TokenDetails no_verifier = Token("u1", "e1");
  no_verifier.CodeVerifier.clear();
  ASSERT_TRUE(store->SaveToken(no_verifier).ok());
  ASSERT_TRUE(store->SaveToken(Token("u2", "e1")).ok());
  ASSERT_TRUE(store->SaveToken(Token("u1", "e2")).ok());

  // Encryption adds 28 bytes to a value, so the empty verifier is stored as 2 * 28 = 56 hex
  // digits.
  EXPECT_EQ(Column("code_verifier", "u1", "e1").size(), 56u);
  std::string access = Column("access_token", "u1", "e1");
  // "access-u1-e1-1" has 14 characters, which gives 2 * (28 + 14) = 84 digits.
  EXPECT_EQ(access.size(), 2 * (28 + no_verifier.AccessToken.size()));
  EXPECT_EQ(HexOnly(access), access);
  // The user id is stored as plain text, unlike the three secrets.
  EXPECT_EQ(Column("user_id", "u1", "e1"), "id-u1");

  auto one = store->GetToken("u1", "e1");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(*one, no_verifier);

  auto all = store->GetTokens();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The map is keyed by "user:environment", so u1 appears twice.
  std::map<std::string, TokenDetails> want = {
      {"u1:e1", no_verifier}, {"u2:e1", Token("u2", "e1")}, {"u1:e2", Token("u1", "e2")}};
  EXPECT_EQ(*all, want);

  // Saving the same account again replaces the whole row.
  TokenDetails replaced = Token("u1", "e1", "2");
  replaced.UserID = "id-changed";
  replaced.ExpiresIn = 60;
  ASSERT_TRUE(store->SaveToken(replaced).ok());
  // The row is found by account and environment, so the second save of u1:e1 overwrites it and the
  // count stays at 3.
  EXPECT_EQ(TokenRows(), 3);
  EXPECT_EQ(*store->GetToken("u1", "e1"), replaced);

  EXPECT_TRUE(logs.sink->Contains("Saving token for u1:e1"));
  EXPECT_TRUE(logs.sink->Contains("Saved token for u1:e1"));
  std::string all_logs = logs.sink->All();
  // The log may name the account but must not contain token values or the salt.
  for (const std::string& secret : {replaced.AccessToken, replaced.RefreshToken, replaced.CodeVerifier,
                                   Token("u2", "e1").RefreshToken, Config("argon2_salt")}) {
    EXPECT_EQ(all_logs.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TokenStoreTest, MissingTokenIsADatabaseErrorAroundNoRows) {
  auto store = NewStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  // The account exists but the environment does not: both parts have to match.
  auto missing = store->GetToken("u1", "other");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "database_error sql: no rows in result set");
  // The wrapped error still carries the no-rows kind, so a caller can tell a missing token from a
  // failing database.
  EXPECT_TRUE(missing.error().Has(kDbNoRows));
  EXPECT_TRUE(store->GetToken("nobody", "e1").error().Has(kDbNoRows));
}

TEST_F(TokenStoreTest, FieldsOpenWithAnIndependentImplementation) {
  auto store = NewStore();
  ASSERT_TRUE(store);
  TokenDetails no_verifier = Token("u2", "e1");
  no_verifier.CodeVerifier.clear();
  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  ASSERT_TRUE(store->SaveToken(no_verifier).ok());

  // The name of the system account goes into the key, so the script needs it next to the machine
  // identifier.
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string script = ZORV_DECRYPT_SCRIPT;

  // Runs the script on the database and collects its standard output in `out`. The result is the
  // exit code, or -1 when the pipe fails or the script is killed; 127 means the interpreter could
  // not be started.
  auto run = [&](const std::string& user_part, std::string& out) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(ZORV_SYSTEM_PYTHON, ZORV_SYSTEM_PYTHON, script.c_str(), db_path_.c_str(), kMachineId,
              user_part.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[4096];
    // End of file comes only after the parent has closed its own copy of the write end. Reading
    // before waiting matters too: a script that fills the pipe would block, and waiting for it
    // first would hang both.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  std::string out;
  ASSERT_EQ(run(pw->pw_name, out), 0) << out;
  std::istringstream lines(out);
  std::vector<TokenDetails> got;
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    TokenDetails t;
    t.UserName = j["user_name"];
    t.EnvKey = j["env_key"];
    t.AccessToken = j["access_token"];
    t.RefreshToken = j["refresh_token"];
    t.CodeVerifier = j["code_verifier"];
    t.ExpiresIn = j["expires_in"];
    t.ExpiryTime = j["expiry_time"];
    // The script's output is not read for a user id, so it is filled in here to let whole tokens
    // be compared.
    t.UserID = "id-" + t.UserName;
    got.push_back(t);
  }
  EXPECT_EQ(got, (std::vector<TokenDetails>{Token("u1", "e1"), no_verifier}));

  // The user part is part of the key.
  std::string other;
  // With one letter added to the account name the derived key differs and the script must fail.
  EXPECT_NE(run(std::string(pw->pw_name) + "x", other), 0);
}

TEST_F(TokenStoreTest, UndecryptableFieldResetsEverythingButTheSalt) {
  struct Case {
    const char* name;
    // Run after the tokens are saved, so the store already holds the right key. Deriving again
    // gives the same key, the second attempt fails too and the reset follows.
    std::function<void()> corrupt;
    bool installation;  // the key source in use
    // How the log names the field that failed.
    const char* label;
    const char* final_warning;
    const char* want_error;  // prefix
  };
  auto set = [this](const char* column, const char* value) {
    // The inner closure copies both pointers because it runs long after the outer lambda and its
    // parameters are gone.
    return [=, this] {
      Sql(std::string("UPDATE OAUTH_TOKENS SET ") + column + " = ? WHERE user_name = 'u1' AND env_key = 'e1'",
            {std::string(value)});
    };
  };
  auto tamper = [this](const char* column) { return [=, this] { Tamper(column, "u1", "e1"); }; };
  const char* kAccessWarning =
      "Decryption still failed with re-derived key - tokens corrupted or tampered, resetting encryption";
  // The cases damage each secret in turn, then store text that cannot be decoded, then a value too
  // short to hold a ciphertext: 22 digits are 11 bytes. Each takes the same path of one retry and
  // a reset. Two of them use the installation source, so both kinds of key source go through a
  // reset.
  const Case cases[] = {
      {"access token changed", tamper("access_token"), false, "token", kAccessWarning,
       "encryption parameters changed, all tokens and encryption reset: "},
      {"refresh token changed", tamper("refresh_token"), false, "refresh token",
       "Refresh token decryption still failed with re-derived key - partial corruption, resetting encryption",
       "failed to decrypt refresh token, all tokens and encryption reset: "},
      {"code verifier changed", tamper("code_verifier"), true, "code verifier",
       "Code verifier decryption still failed with re-derived key - partial corruption, resetting encryption",
       "failed to decrypt code verifier, all tokens and encryption reset: "},
      {"not hexadecimal", set("access_token", "this is not hex"), false, "token", kAccessWarning,
       "encryption parameters changed, all tokens and encryption reset: "},
      {"under 12 bytes", set("access_token", "00112233445566778899aa"), true, "token",
       kAccessWarning, "encryption parameters changed, all tokens and encryption reset: ciphertext too short"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDatabase("reset" + std::to_string(n++) + ".db");
    // This must come before the store is built, since construction records the detected source for
    // the new database.
    if (c.installation) {
      HideMachineId();
    } else {
      ShowMachineId();
    }
    auto store = NewStore();
    ASSERT_TRUE(store);
    CreateObjects();
    ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
    ASSERT_TRUE(store->SaveToken(Token("u2", "e1")).ok());
    std::string salt = Config("argon2_salt");
    c.corrupt();

    ScopedLogCapture logs;
    auto got = store->GetToken("u1", "e1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind(c.want_error, 0), 0u) << got.error().Message();
    EXPECT_TRUE(logs.sink->Contains(std::string("Decryption failed for ") + c.label +
                                    " u1:e1, attempting with re-derived key"));
    EXPECT_TRUE(logs.sink->Contains(std::string("Re-derived encryption key with current environment parameters "
                                                "using key_source='") +
                                    (c.installation ? "installation" : "hardware") + "'"));
    EXPECT_TRUE(logs.sink->Contains(c.final_warning));
    EXPECT_TRUE(logs.sink->Contains("Deleting all tokens and resetting encryption parameters"));
    EXPECT_TRUE(logs.sink->Contains("Encryption permanently broken - resetting all tokens and encryption parameters"));
    EXPECT_TRUE(logs.sink->Contains("Deleted all tokens and reset encryption parameters for fresh start"));

    // The untouched token of u2 goes as well: a reset is not limited to the account that failed.
    EXPECT_EQ(TokenRows(), 0);
    // The salt is kept, while the key source and installation id are dropped so that the next
    // derivation picks them afresh.
    EXPECT_EQ(Config("argon2_salt"), salt);
    EXPECT_EQ(Config("key_source"), "<absent>");
    EXPECT_EQ(Config("installation_id"), "<absent>");
    std::map<std::string, std::string> want = {{"u1-active", "LOCKED"}, {"u1-null", "LOCKED"},
                                               {"u1-expired", "EXPIRED"}, {"u2-active", "LOCKED"},
                                               {"u1-e2-active", "LOCKED"}, {"offline", "LOCKED"}};
    EXPECT_EQ(Statuses(), want);

    // A sign-in after the reset, in this process, is readable by the next
    // process (whose construction finds the parameters in place).
    ASSERT_TRUE(store->SaveToken(Token("u1", "e1", "new")).ok());
    // The save derived a new key and recorded its source again.
    EXPECT_EQ(Config("key_source"), c.installation ? "installation" : "hardware");
    auto next = NewStore();
    ASSERT_TRUE(next);
    auto fresh = next->GetToken("u1", "e1");
    ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
    EXPECT_EQ(*fresh, Token("u1", "e1", "new"));
    // The old store and the new one now agree on the key.
    EXPECT_TRUE(store->GetToken("u1", "e1").ok());
  }
}

// The rows of u1 and u3 are intact, yet the reset caused by u2 deletes them too. The call still
// succeeds with an empty map, which tells the caller that no account is signed in.
TEST_F(TokenStoreTest, GetTokensWithOneBadRowAnswersNothing) {
  auto store = NewStore();
  ASSERT_TRUE(store);
  for (const char* user : {"u1", "u2", "u3"}) ASSERT_TRUE(store->SaveToken(Token(user, "e1")).ok());
  Tamper("refresh_token", "u2", "e1");
  auto all = store->GetTokens();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(TokenRows(), 0);

  // Reading again right after the reset must work although the encryption parameters are gone.
  auto empty = store->GetTokens();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(TokenStoreTest, FailedResetIsReported) {
  auto store = NewStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  Tamper("access_token", "u1", "e1");
  // The trigger aborts any delete of a token, which makes the reset fail halfway.
  Sql("CREATE TRIGGER pin_tokens BEFORE DELETE ON OAUTH_TOKENS BEGIN SELECT RAISE(ABORT, 'tokens pinned'); END");

  ScopedLogCapture logs;
  auto all = store->GetTokens();
  // An empty success here would look just like a completed reset, although the token is still
  // stored.
  ASSERT_FALSE(all.ok()) << "a failed reset must not read as no accounts";
  EXPECT_EQ(all.error().Message(), "failed to delete all tokens and reset encryption: database_error tokens pinned");
  EXPECT_TRUE(logs.sink->Contains("Failed to delete all tokens and reset encryption: database_error tokens pinned"));
  // The key source must survive together with the tokens it belongs to, so both changes are
  // undone.
  EXPECT_EQ(Config("key_source"), "hardware") << "rolled back";

  // A single read keeps its own failure text.
  auto one = store->GetToken("u1", "e1");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Message().rfind("encryption parameters changed, all tokens and encryption reset: ", 0), 0u)
      << one.error().Message();
  EXPECT_EQ(TokenRows(), 1);
}

// Another process reset the parameters and stored tokens under the key it
// derived: this store's key is stale, and one re-derivation catches up.
TEST_F(TokenStoreTest, ReDerivationPicksUpWhatAnotherProcessChanged) {
  HideMachineId();
  auto stale = NewStore();
  ASSERT_TRUE(stale);
  // Leaves the file as a reset by another process would: parameters gone, salt kept. The stale
  // store still holds the key made from the deleted installation id.
  Sql("DELETE FROM CONFIG WHERE key IN ('key_source', 'installation_id')");
  ShowMachineId();
  // With the identifier visible again, this store records 'hardware' and derives a different key.
  auto other = NewStore();
  ASSERT_TRUE(other);
  ASSERT_EQ(Config("key_source"), "hardware");
  ASSERT_TRUE(other->SaveToken(Token("u1", "e1")).ok());

  ScopedLogCapture logs;
  auto t = stale->GetToken("u1", "e1");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, Token("u1", "e1"));
  EXPECT_TRUE(logs.sink->Contains("Decryption failed for token u1:e1, attempting with re-derived key"));
  EXPECT_TRUE(logs.sink->Contains("Successfully decrypted token with re-derived key for u1:e1"));
  // The retry read the current parameters and succeeded, so nothing was deleted.
  EXPECT_FALSE(logs.sink->Contains("Deleting all tokens"));
  EXPECT_EQ(TokenRows(), 1);
}

TEST_F(TokenStoreTest, FailedReDerivationResets) {
  auto store = NewStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  Tamper("access_token", "u1", "e1");
  // The store already has its key; hiding the identifier only makes the later re-derivation fail.
  HideMachineId();
  ScopedLogCapture logs;
  auto t = store->GetToken("u1", "e1");
  ASSERT_FALSE(t.ok());
  // The caller gets the decryption failure; the reason the derivation failed goes to the log only.
  EXPECT_EQ(t.error().Message(),
            "encryption parameters changed, all tokens and encryption reset: message authentication failed");
  EXPECT_TRUE(logs.sink->Contains("Failed to re-derive key: key_source is 'hardware' but hardware ID unavailable: "
                                  "failed to retrieve machine identifier"));
  EXPECT_TRUE(logs.sink->Contains("Deleted all tokens and reset encryption parameters for fresh start"));
  EXPECT_EQ(TokenRows(), 0);
}

TEST_F(TokenStoreTest, DeleteTokenLocksTheAccountsObjects) {
  auto store = NewStore();
  ASSERT_TRUE(store);
  CreateObjects();
  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  ASSERT_TRUE(store->SaveToken(Token("u2", "e1")).ok());
  ASSERT_TRUE(store->SaveToken(Token("u1", "e2")).ok());

  ScopedLogCapture logs;
  ASSERT_TRUE(store->DeleteToken("u1", "e1").ok());
  EXPECT_TRUE(logs.sink->Contains("Deleted token for user=u1 env=e1 and marked certificates as LOCKED"));
  EXPECT_TRUE(store->GetToken("u1", "e1").error().Has(kDbNoRows));
  EXPECT_TRUE(store->GetToken("u2", "e1").ok());
  EXPECT_TRUE(store->GetToken("u1", "e2").ok());
  // Only the objects of u1 in e1 are locked. The same account in e2, the other account and the
  // object without an account keep their status, and EXPIRED is not overwritten.
  std::map<std::string, std::string> want = {{"u1-active", "LOCKED"},  {"u1-null", "LOCKED"},
                                             {"u1-expired", "EXPIRED"}, {"u2-active", "ACTIVE"},
                                             {"u1-e2-active", "ACTIVE"}, {"offline", "ACTIVE"}};
  EXPECT_EQ(Statuses(), want);

  // A token that is not stored: still locks and succeeds.
  Sql("UPDATE PKCS11_OBJECT SET CKA_CERT_STATUS = 'ACTIVE' WHERE OBJECT_ID = 'u1-active'");
  // Locking does not depend on a token row being found.
  ASSERT_TRUE(store->DeleteToken("u1", "e1").ok());
  EXPECT_EQ(Statuses()["u1-active"], "LOCKED");

  // The tokens of u2:e1 and u1:e2 are still stored at this point, so the count of 0 is this call's
  // work.
  ASSERT_TRUE(store->DeleteAllTokens().ok());
  EXPECT_EQ(TokenRows(), 0);
}

TEST_F(TokenStoreTest, DeleteTokenWithoutObjectTableOnlyWarns) {
  auto store = NewStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  ScopedLogCapture logs;
  // Marking the objects is secondary: when it fails, the token is deleted all the same and the
  // call succeeds.
  ASSERT_TRUE(store->DeleteToken("u1", "e1").ok());
  EXPECT_TRUE(logs.sink->Contains(
      "Failed to mark certificates as LOCKED for user=u1 env=e1: no such table: PKCS11_OBJECT"));
  EXPECT_EQ(TokenRows(), 0);
}

TEST_F(TokenStoreTest, AtomicUpdateSeesTheStoredTokenAndWritesTheResult) {
  auto store = NewStore();
  ASSERT_TRUE(store);

  // No row: the function gets nothing and its token is inserted.
  std::vector<std::optional<TokenDetails>> seen;
  auto insert = [&](const std::optional<TokenDetails>& cur) -> Result<std::optional<TokenDetails>> {
    seen.push_back(cur);
    return std::optional<TokenDetails>(Token("u1", "e1"));
  };
  ASSERT_TRUE(store->AtomicTokenUpdate("u1", "e1", insert).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_value());
  EXPECT_EQ(*store->GetToken("u1", "e1"), Token("u1", "e1"));

  // A row: the function gets it decrypted; nothing returned, nothing written.
  std::string before = Column("access_token", "u1", "e1");
  ScopedLogCapture logs;
  // An ok result holding an empty optional means "leave it as it is". It is no error, so the
  // transaction still ends in a commit.
  auto keep = [&](const std::optional<TokenDetails>& cur) -> Result<std::optional<TokenDetails>> {
    seen.push_back(cur);
    return std::optional<TokenDetails>{};
  };
  ASSERT_TRUE(store->AtomicTokenUpdate("u1", "e1", keep).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], Token("u1", "e1"));
  EXPECT_EQ(Column("access_token", "u1", "e1"), before);
  EXPECT_TRUE(logs.sink->Contains("Re-read token inside lock for u1. Current expiry: 1767225600"));
  EXPECT_TRUE(logs.sink->Contains("No update needed for u1 inside lock (likely another process updated it)"));
  EXPECT_TRUE(logs.sink->Contains("Transaction committed and lock released for u1"));
}

TEST_F(TokenStoreTest, AtomicUpdateFailuresRollBackAndReleaseTheLock) {
  auto store = NewStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  // The trigger fires for the user 'blocked' alone, so the setup works and just the second case
  // fails, at its write.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON OAUTH_TOKENS WHEN NEW.user_name = 'blocked' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Being static, it can be used in the lambdas below without a capture.
  static constexpr ErrorKind kRefreshFailed{"refresh_failed"};
  struct Case {
    const char* name;
    std::string user;
    TokenUpdate update;
    std::string want;
  };
  const Case cases[] = {
      {"function error", "u1",
       [](const std::optional<TokenDetails>& cur) -> Result<std::optional<TokenDetails>> {
         EXPECT_TRUE(cur.has_value());
         return Error("refresh token expired", kRefreshFailed);
       },
       "refresh token expired"},
      {"write error", "blocked",
       [](const std::optional<TokenDetails>&) -> Result<std::optional<TokenDetails>> {
         return std::optional<TokenDetails>(Token("blocked", "e1"));
       },
       "failed to save token in transaction: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = Column("access_token", "u1", "e1");
    Status s = store->AtomicTokenUpdate(c.user, "e1", c.update);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
    // The function's own error must come back without wrapping, so that its caller can recognise
    // the kind. A failed write does get a prefix.
    if (c.user == "u1") {
      EXPECT_TRUE(s.error().IsKind(kRefreshFailed)) << "returned unchanged";
    }
    EXPECT_EQ(Column("access_token", "u1", "e1"), before);
    // The token of u1 is untouched and none was added for 'blocked'.
    EXPECT_EQ(TokenRows(), 1);
    // The write lock is free again at once.
    auto probe = Database::Open(Dsn(0));
    ASSERT_TRUE(probe.ok());
    // The probe waits 0 ms, so a lock still held by the failed update would make this fail
    // immediately.
    auto tx = Transaction::Begin(*probe, true);
    EXPECT_TRUE(tx.ok()) << tx.error().Message();
  }
}

TEST_F(TokenStoreTest, AtomicUpdateOfAnUndecryptableTokenResetsOnItsOwnLock) {
  // The update already holds the write lock when it finds the damage. A reset on another
  // connection would wait for that lock until the timeout and fail; one second keeps such a wait
  // short.
  auto store = NewStore(1000);
  ASSERT_TRUE(store);
  CreateObjects();
  ASSERT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
  ASSERT_TRUE(store->SaveToken(Token("u2", "e1")).ok());
  Tamper("code_verifier", "u1", "e1");
  bool called = false;
  Status s = store->AtomicTokenUpdate("u1", "e1", [&](const auto&) -> Result<std::optional<TokenDetails>> {
    called = true;
    return std::optional<TokenDetails>{};
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("failed to decrypt code verifier, all tokens and encryption reset: ", 0), 0u)
      << s.error().Message();
  // The function must not run on a token that could not be decrypted.
  EXPECT_FALSE(called);
  EXPECT_EQ(TokenRows(), 0);
  EXPECT_EQ(Config("key_source"), "<absent>");
  EXPECT_EQ(Statuses()["u2-active"], "LOCKED");
  // The save shows that the lock was released and that the store can derive a key again after the
  // reset.
  EXPECT_TRUE(store->SaveToken(Token("u1", "e1")).ok());
}

// The re-derivation inside the update must record the missing key source
// on the update's own connection.
TEST_F(TokenStoreTest, AtomicUpdateReDerivesInsideItsOwnLock) {
  HideMachineId();
  auto stale = NewStore(1000);
  ASSERT_TRUE(stale);
  Sql("DELETE FROM CONFIG WHERE key IN ('key_source', 'installation_id')");
  ShowMachineId();
  auto other = NewStore();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->SaveToken(Token("u1", "e1")).ok());
  // Removed a second time, after the other store recorded it, so the stale store finds no source
  // and has to write one while its update holds the lock.
  Sql("DELETE FROM CONFIG WHERE key = 'key_source'");

  ScopedLogCapture logs;
  Status s = stale->AtomicTokenUpdate("u1", "e1", [](const std::optional<TokenDetails>& cur)
                                                      -> Result<std::optional<TokenDetails>> {
    if (!cur) return Error("no token");
    TokenDetails next = *cur;
    next.AccessToken = "rotated";
    return std::optional<TokenDetails>(next);
  });
  ASSERT_TRUE(s.ok()) << s.error().Message() << logs.sink->All();
  EXPECT_EQ(Config("key_source"), "hardware");
  // The other store holds the hardware key, so being able to read this proves that the stale store
  // encrypted its result with the re-derived key.
  auto t = other->GetToken("u1", "e1");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "rotated");
}

TEST_F(TokenStoreTest, AtomicUpdatesOfSeveralProcessesDoNotLoseWrites) {
  {
    auto store = NewStore();
    ASSERT_TRUE(store);
    TokenDetails t = Token("u1", "e1");
    // The expiry field serves as a counter that the children raise.
    t.ExpiresIn = 0;
    ASSERT_TRUE(store->SaveToken(t).ok());
  }
  // An SQLite connection must not be carried across a fork. The store above was closed by its
  // scope, this closes the raw one, and each child opens its own.
  raw_.reset();
  constexpr int kProcesses = 4;
  constexpr int kRounds = 15;
  bool ok = RunTogether(kProcesses, [&](int) {
    auto db = Database::Open(Dsn());
    if (!db.ok()) return Fail(2, db.error());
    auto store = NewTokenRepository(*db);
    if (!store.ok()) return Fail(3, store.error());
    for (int i = 0; i < kRounds; ++i) {
      Status s = (*store)->AtomicTokenUpdate("u1", "e1", [](const std::optional<TokenDetails>& cur)
                                                             -> Result<std::optional<TokenDetails>> {
        if (!cur) return Error("no token");
        TokenDetails next = *cur;
        // Read and write have to happen under one lock: if two processes both read 7, both would
        // write 8 and one step would be lost.
        ++next.ExpiresIn;
        return std::optional<TokenDetails>(next);
      });
      if (!s.ok()) return Fail(4, s.error());
    }
    return 0;
  });
  ASSERT_TRUE(ok);
  auto store = NewStore();
  ASSERT_TRUE(store);
  auto t = store->GetToken("u1", "e1");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // 4 processes with 15 rounds each make 60; a lower number means lost updates.
  EXPECT_EQ(t->ExpiresIn, kProcesses * kRounds);
}

TEST_F(TokenStoreTest, ProcessesStartingOnAFreshDatabaseShareOneSalt) {
  constexpr int kProcesses = 6;
  // No store or raw connection has been opened yet, so the children start on an empty file and
  // compete to create the tables, the salt and the key source.
  bool ok = RunTogether(kProcesses, [&](int i) {
    auto db = Database::Open(Dsn());
    if (!db.ok()) return Fail(2, db.error());
    auto store = NewTokenRepository(*db);
    if (!store.ok()) return Fail(3, store.error());
    // Each child saves its own account, u0 to u5, so no child overwrites another's row.
    Status saved = (*store)->SaveToken(Token("u" + std::to_string(i), "e1"));
    return saved.ok() ? 0 : Fail(4, saved.error());
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(Raw().QueryRow("SELECT COUNT(*) FROM CONFIG WHERE key = 'argon2_salt'")->Int(0), 1);
  EXPECT_EQ(Config("key_source"), "hardware");
  auto store = NewStore();
  ASSERT_TRUE(store);
  auto all = store->GetTokens();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // One store decrypts all rows with a single key. A row written under another key would have set
  // off a reset and an empty result, so a size of 6 proves that the key was shared.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kProcesses)) << "every process used the same key";
}

TEST_F(TokenStoreTest, ProcessesWithoutHardwareIdShareOneInstallationId) {
  // Must precede the fork, since the children inherit the paths from the parent.
  HideMachineId();
  constexpr int kProcesses = 6;
  bool ok = RunTogether(kProcesses, [&](int i) {
    auto db = Database::Open(Dsn());
    if (!db.ok()) return Fail(2, db.error());
    auto store = NewTokenRepository(*db);
    if (!store.ok()) return Fail(3, store.error());
    Status saved = (*store)->SaveToken(Token("u" + std::to_string(i), "e1"));
    return saved.ok() ? 0 : Fail(4, saved.error());
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(Config("key_source"), "installation");
  auto store = NewStore();
  ASSERT_TRUE(store);
  auto all = store->GetTokens();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // Each child could have made up its own installation id here. All six rows open with one key
  // only if the children settled on the id that was stored.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kProcesses));
}

}  // namespace
}  // namespace zorv::store
