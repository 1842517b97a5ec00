/*
 * Tests the repository that keeps PKCS#11 objects as rows of one SQLite table, from creating or
 * migrating that table to storing, searching, locking, expiring and deleting objects. Helpers
 * build the certificate, public key and private key of a credential as attribute lists; the tests
 * pass these through the repository and then read the rows with plain SQL, compare handles or look
 * at captured log lines. Rows are identified by object ID, class, environment and user, and much
 * of the checking is about keeping one handle per identity. Later tests open further repositories
 * on the same file, including from forked processes.
 */
#include "zorvkey/store/pkcs11_repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "support/log_capture.h"

namespace zorv::store {
namespace {

using types::AttrValue;
using types::Attribute;
using types::DateTime;

// Has no column in the table: inserts, reads and searches drop it with the known attributes still
// handled.
constexpr CK_ATTRIBUTE_TYPE kUnknownType = 0x7FFF0001UL;

// The process ID and the test's name keep simultaneous runs and tests apart, and clearing the
// directory first removes leftovers of a run that ended early under the same ID.
std::string TestDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("zorv-objstore-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A fresh directory for one test, removed afterwards.
struct TempDir {
  TempDir() : path(TestDir()) {}
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// The busy timeout is how long a connection waits for a lock before it reports busy. WAL mode lets
// searches read while another connection writes.
std::string Dsn(const std::string& path, int busy_ms = 5000) {
  return path + "?_busy_timeout=" + std::to_string(busy_ms) + "&_journal_mode=WAL";
}

// The trailing false does not keep a value from being stored: attributes built here read back as
// valid.
Attribute A(CK_ATTRIBUTE_TYPE t, AttrValue v) { return Attribute{t, std::move(v), false}; }
// Selects the unsigned alternative of the variant explicitly, as S does for text. Bare literals
// could convert to several alternatives; the signed one is written out as std::int64_t where it is
// wanted.
AttrValue U(std::uint64_t v) { return v; }
AttrValue S(std::string s) { return s; }

DateTime At(int y, unsigned m, unsigned d, int h, int mi, int s, std::int64_t nanos, int offset_minutes) {
  using namespace std::chrono;
  // The wall clock in the given offset.
  auto local = sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
  // Subtracting the offset turns the wall clock into UTC: 07:08:09 with offset 120 is 05:08:09
  // UTC, and 03:04:05 with offset -330 is 08:34:05 UTC. The offset is kept beside the instant so
  // that the same wall clock can be written out again.
  return DateTime{time_point_cast<system_clock::duration>(local - minutes{offset_minutes}), offset_minutes};
}

// The vendor tags the synchronisation appends; absent env and user for the
// mode without sign-in.
void Tag(std::vector<Attribute>& o, const std::string& id, const std::optional<std::string>& env,
         const std::optional<std::string>& user, const std::optional<std::string>& status) {
  // An absent optional adds no attribute at all, so its column stays NULL. That is not the same as
  // an empty string, because NULL never equals anything in SQL.
  o.push_back(A(types::OBJECT_ID, S(id)));
  if (env) o.push_back(A(CKA_APPLICATION, S(*env)));
  if (user) o.push_back(A(types::CKA_CERT_USER_NAME, S(*user)));
  if (status) o.push_back(A(types::CKA_CERT_STATUS, S(*status)));
}

// A certificate's validity: the dates of every object built from it.
const types::DateTime kValidFrom{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}, 0};
const types::DateTime kValidTo{std::chrono::sys_days{std::chrono::year{2028} / 1 / 2}, 0};

// The same arguments give equal objects, dates included, so inserting one twice counts as
// unchanged. Passing other der bytes under the same ID stands for a renewed certificate. CKA_URL
// is present without a value, which is stored as NULL yet still listed as a valid attribute.
std::vector<Attribute> CertObject(const std::string& id, const std::optional<std::string>& env,
                                  const std::optional<std::string>& user, Bytes der = {0x30, 0x82, 0x01},
                                  const std::optional<std::string>& status = "ACTIVE") {
  std::vector<Attribute> o = {
      A(CKA_SUBJECT, Bytes{0x30, 0x01}),
      A(CKA_ID, S(id)),
      A(CKA_VALUE, std::move(der)),
      A(CKA_URL, std::monostate{}),
      A(CKA_CERTIFICATE_TYPE, U(0)),
      A(CKA_TRUSTED, false),
      A(CKA_START_DATE, kValidFrom),
      A(CKA_END_DATE, kValidTo),
      A(CKA_TOKEN, true),
      A(CKA_PRIVATE, false),
      A(CKA_LABEL, S("label " + id)),
      A(CKA_CLASS, U(CKO_CERTIFICATE)),
  };
  Tag(o, id, env, user, status);
  return o;
}

// The class decides between CKA_SIGN for the private key and CKA_VERIFY for the public one, and
// sets CKA_PRIVATE to match. The default modulus of 16 bytes agrees with the 128 in
// CKA_MODULUS_BITS.
std::vector<Attribute> KeyObject(CK_OBJECT_CLASS cls, const std::string& id, const std::optional<std::string>& env,
                                 const std::optional<std::string>& user, Bytes modulus = Bytes(16, 0xC3)) {
  std::vector<Attribute> o = {
      A(CKA_MODULUS, std::move(modulus)),
      A(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}),
      A(CKA_MODULUS_BITS, std::int64_t{128}),
      A(cls == CKO_PRIVATE_KEY ? CKA_SIGN : CKA_VERIFY, true),
      A(CKA_KEY_TYPE, U(CKK_RSA)),
      A(CKA_ID, S(id)),
      A(CKA_START_DATE, kValidFrom),
      A(CKA_TOKEN, true),
      A(CKA_PRIVATE, cls == CKO_PRIVATE_KEY),
      A(CKA_LABEL, S("label " + id)),
      A(CKA_CLASS, U(cls)),
  };
  Tag(o, id, env, user, "ACTIVE");
  return o;
}

// The three objects of one credential.
std::vector<std::vector<Attribute>> Credential(const std::string& id, const std::optional<std::string>& env,
                                               const std::optional<std::string>& user) {
  // The three objects share ID, environment and user and differ in class alone, which is why class
  // belongs to a row's identity.
  return {CertObject(id, env, user), KeyObject(CKO_PUBLIC_KEY, id, env, user),
          KeyObject(CKO_PRIVATE_KEY, id, env, user)};
}

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path + "/zorvkey.db";
    // The test keeps the same Database as the repository, so it can read and prepare rows with
    // plain SQL beside the repository's own methods.
    db_ = *Database::Open(Dsn(path_));
    auto r = NewPKCS11Repository(db_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    repo_ = *r;
  }

  void TearDown() override { SetClockForTesting({}); }

  // Building a repository does not make this table. Tests that need accounts to count as signed in
  // create it and add a token for each user and environment.
  void CreateTokenTable() {
    ASSERT_TRUE(db_->Exec("CREATE TABLE OAUTH_TOKENS (user_name TEXT, user_id TEXT, access_token TEXT, env_key TEXT)")
                    .ok());
  }
  void AddToken(const std::string& user, const std::string& env) {
    ASSERT_TRUE(db_->Exec("INSERT INTO OAUTH_TOKENS (user_name, env_key) VALUES (?, ?)", {user, env}).ok());
  }

  // Returns 0 on failure, which is no valid PKCS#11 handle, so later lookups with it find nothing.
  CK_OBJECT_HANDLE Insert(const std::vector<Attribute>& o) {
    auto h = repo_->Insert(o);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? *h : 0;
  }

  // A set keeps the tests independent of the order in which rows come back.
  std::set<CK_OBJECT_HANDLE> Find(const std::vector<Attribute>& tmpl) {
    auto h = repo_->GetHandles(tmpl);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? std::set<CK_OBJECT_HANDLE>(h->begin(), h->end()) : std::set<CK_OBJECT_HANDLE>{};
  }

  // The text is pasted into the statement, so it may be an expression such as typeof(CKA_LABEL) or
  // hex(CKA_EC_POINT) as well as a column name. A handle without a row fails the test and gives an
  // empty string.
  std::string Column(CK_OBJECT_HANDLE h, const std::string& col) {
    auto r = db_->QueryRow("SELECT " + col + " FROM PKCS11_OBJECT WHERE HANDLE_ID = ?",
                           {static_cast<std::int64_t>(h)});
    EXPECT_TRUE(r.ok()) << col;
    return r.ok() ? r->Text(0) : "";
  }
  std::string StatusOf(CK_OBJECT_HANDLE h) { return Column(h, "CKA_CERT_STATUS"); }

  // The default condition "1" is true for every row, so a call without argument counts the whole
  // table.
  std::int64_t Count(const std::string& where = "1") {
    return db_->QueryRow("SELECT COUNT(*) FROM PKCS11_OBJECT WHERE " + where)->Int(0);
  }

  // Members are destroyed in reverse order, so the repository and the database are released before
  // the directory that holds their file is removed. Declaring dir_ later would reverse that.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<PKCS11Repository> repo_;
};

TEST_F(RepoTest, TableHasTheFileFormatsColumnsTheUniqueIndexAndTheSearchIndexes) {
  struct Col {
    const char* name;
    const char* type;
  };
  const std::vector<Col> expected = {
      {"HANDLE_ID", "INTEGER"},
      {"CKA_CLASS", "INTEGER"},
      {"CKA_TOKEN", "BOOLEAN"},
      {"CKA_PRIVATE", "INTEGER"},
      {"CKA_LABEL", "BLOB"},
      {"CKA_APPLICATION", "BLOB"},
      {"CKA_VALUE", "BLOB"},
      {"CKA_OBJECT_ID", "BLOB"},
      {"CKA_CERTIFICATE_TYPE", "INTEGER"},
      {"CKA_ISSUER", "INTEGER"},
      {"CKA_SERIAL_NUMBER", "BLOB"},
      {"CKA_URL", "BLOB"},
      {"CKA_HASH_OF_SUBJECT_PUBLIC_KEY", "BLOB"},
      {"CKA_HASH_OF_ISSUER_PUBLIC_KEY", "BLOB"},
      {"CKA_JAVA_MIDP_SECURITY_DOMAIN", "INTEGER"},
      {"CKA_AC_ISSUER", "BLOB"},
      {"CKA_OWNER", "BLOB"},
      {"CKA_ATTR_TYPES", "INTEGER"},
      {"CKA_TRUSTED", "BOOLEAN"},
      {"CKA_KEY_TYPE", "INTEGER"},
      {"CKA_SUBJECT", "BLOB"},
      {"CKA_ID", "BLOB"},
      {"CKA_CHECK_VALUE", "INTEGER"},
      {"CKA_CERTIFICATE_CATEGORY", "INTEGER"},
      {"CKA_SENSITIVE", "BOOLEAN"},
      {"CKA_ENCRYPT", "INTEGER"},
      {"CKA_DECRYPT", "INTEGER"},
      {"CKA_WRAP", "INTEGER"},
      {"CKA_WRAP_TEMPLATE", ""},
      {"CKA_UNWRAP", "INTEGER"},
      {"CKA_UNWRAP_TEMPLATE", ""},
      {"CKA_SIGN", "INTEGER"},
      {"CKA_SIGN_RECOVER", "INTEGER"},
      {"CKA_VERIFY", "INTEGER"},
      {"CKA_VERIFY_RECOVER", "INTEGER"},
      {"CKA_DERIVE", "INTEGER"},
      {"CKA_START_DATE", "INTEGER"},
      {"CKA_END_DATE", "INTEGER"},
      {"CKA_MECHANISM_TYPE", "INTEGER"},
      {"CKA_MODULUS", "BLOB"},
      {"CKA_MODULUS_BITS", "BLOB"},
      {"CKA_PUBLIC_EXPONENT", "BLOB"},
      {"CKA_PRIVATE_EXPONENT", "BLOB"},
      {"CKA_PRIME_1", "BLOB"},
      {"CKA_PRIME_2", "BLOB"},
      {"CKA_EXPONENT_1", "BLOB"},
      {"CKA_EXPONENT_2", "BLOB"},
      {"CKA_COEFFICIENT", "BLOB"},
      {"CKA_PRIME", "BLOB"},
      {"CKA_SUBPRIME", "BLOB"},
      {"CKA_BASE", "BLOB"},
      {"CKA_PRIME_BITS", "BLOB"},
      {"CKA_SUB_PRIME_BITS", "BLOB"},
      {"CKA_VALUE_BITS", "BLOB"},
      {"CKA_VALUE_LEN", "INTEGER"},
      {"CKA_EXTRACTABLE", "BOOLEAN"},
      {"CKA_LOCAL", "INTEGER"},
      {"CKA_NEVER_EXTRACTABLE", "INTEGER"},
      {"CKA_WRAP_WITH_TRUSTED", "INTEGER"},
      {"CKA_ALWAYS_SENSITIVE", "INTEGER"},
      {"CKA_ALWAYS_AUTHENTICATE", "INTEGER"},
      {"CKA_KEY_GEN_MECHANISM", ""},
      {"CKA_ALLOWED_MECHANISMS", ""},
      {"CKA_MODIFIABLE", "INTEGER"},
      {"CKA_ECDSA_PARAMS", "BLOB"},
      {"CKA_EC_POINT", "BLOB"},
      {"CKA_SECONDARY_AUTH", "INTEGER"},
      {"CKA_AUTH_PIN_FLAGS", ""},
      {"CKA_HW_FEATURE_TYPE", ""},
      {"CKA_RESET_ON_INIT", ""},
      {"CKA_HAS_RESET", "INTEGER"},
      {"CKA_VENDOR_DEFINED", "INTEGER"},
      {"CKA_PIXEL_X", "BLOB"},
      {"CKA_PIXEL_Y", "BLOB"},
      {"CKA_RESOLUTION", ""},
      {"CKA_CHAR_ROWS", ""},
      {"CKA_CHAR_COLUMNS", ""},
      {"CKA_COLOR", ""},
      {"CKA_BITS_PER_PIXEL", ""},
      {"CKA_CHAR_SETS", ""},
      {"CKA_ENCODING_METHODS", ""},
      {"CKA_MIME_TYPES", ""},
      {"OBJECT_ID", "TEXT"},
      {"CKA_CERT_STATUS", "BLOB"},
      {"CKA_CERT_TYPE", "BLOB"},
      {"CKA_CERT_USER_NAME", "TEXT"},
      {"VALID_ATTRIBUTES", "TEXT"},
  };
  auto info = db_->Query("PRAGMA table_info(PKCS11_OBJECT)");
  ASSERT_TRUE(info.ok());
  // Stops here on a different column count, so the loop below cannot index past the end of info.
  ASSERT_EQ(info->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Row& r = (*info)[i];
    // Columns are compared by position, so their order is fixed along with names and types. In
    // table_info, field 1 is the name, 2 the declared type, 3 the NOT NULL flag and 5 the primary
    // key position.
    EXPECT_EQ(r.Text(1), expected[i].name) << i;
    EXPECT_EQ(r.Text(2), expected[i].type) << expected[i].name;
    EXPECT_EQ(r.Int(3), std::string_view(expected[i].name) == "OBJECT_ID" ? 1 : 0) << expected[i].name;  // NOT NULL
    EXPECT_EQ(r.Int(5), std::string_view(expected[i].name) == "HANDLE_ID" ? 1 : 0) << expected[i].name;  // key
  }
  // Every attribute of the table has its column.
  std::set<std::string> names;
  for (const auto& r : *info) names.insert(r.Text(1));
  for (const auto& [type, row] : types::AttributeTypes()) EXPECT_TRUE(names.count(std::string(row.Name))) << row.Name;

  auto indexes = db_->Query("PRAGMA index_list(PKCS11_OBJECT)");
  ASSERT_TRUE(indexes.ok());
  // Indexes are matched by the columns they cover, because SQLite makes up the name of an index
  // that comes from a UNIQUE constraint. HANDLE_ID is missing from the list since an INTEGER
  // PRIMARY KEY is the rowid itself and needs no index.
  std::map<std::vector<std::string>, bool> by_key;  // columns -> unique
  for (const auto& index : *indexes) {
    auto cols = db_->Query("PRAGMA index_info(" + index.Text(1) + ")");
    std::vector<std::string> key;
    for (const auto& r : *cols) key.push_back(r.Text(2));
    by_key[key] = index.Int(2) == 1;
  }
  EXPECT_EQ(by_key, (std::map<std::vector<std::string>, bool>{
                        {{"OBJECT_ID", "CKA_CLASS", "CKA_APPLICATION", "CKA_CERT_USER_NAME"}, true},
                        {{"CKA_ID"}, false},
                        {{"CKA_LABEL"}, false},
                    }));

  // A second process opening the same file finds the table as it is.
  auto again = NewPKCS11Repository(*Database::Open(Dsn(path_)));
  ASSERT_TRUE(again.ok()) << again.error().Message();
}

TEST_F(RepoTest, ValuesReadBackInTheKindTheyWereWritten) {
  const DateTime start = At(2024, 3, 5, 7, 8, 9, 500'000'000, 120);
  const DateTime end = At(2025, 12, 31, 23, 59, 59, 0, 0);
  const DateTime odd = At(2024, 1, 2, 3, 4, 5, 123'456'789, -330);
  // Several values do not suit the declared type of their column. SQLite column types only steer
  // conversion, so bytes in an INTEGER column stay a blob and text in a BLOB column stays text, as
  // the typeof checks below confirm.
  const std::vector<Attribute> object = {
      A(CKA_CLASS, U(CKO_CERTIFICATE)),
      A(CKA_MODULUS_BITS, std::int64_t{-2048}),
      A(CKA_TOKEN, true),          // BOOLEAN column
      A(CKA_PRIVATE, true),        // INTEGER column
      A(CKA_MODIFIABLE, false),
      A(CKA_LABEL, S("my label")),  // text in a BLOB column
      A(CKA_VALUE, Bytes{0, 1, 2, 0xFF}),
      A(CKA_ISSUER, Bytes{0x30, 0x00}),  // bytes in an INTEGER column
      A(CKA_URL, std::monostate{}),
      A(CKA_VALUE_LEN, 2.5),
      A(CKA_START_DATE, start),
      A(CKA_END_DATE, end),
      A(CKA_MECHANISM_TYPE, odd),  // a date-time value in a non-date attribute stays text
      A(CKA_WRAP_WITH_TRUSTED, false),
      A(kUnknownType, S("dropped")),
      A(types::OBJECT_ID, S("cred-1")),
      A(CKA_APPLICATION, ToBytes("env-a")),  // an environment key given as bytes
      A(types::CKA_CERT_USER_NAME, S("alice")),
  };
  testing::ScopedLogCapture logs;
  CK_OBJECT_HANDLE h = Insert(object);
  EXPECT_TRUE(*repo_->HasObject(h));
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(logs.sink->Contains(fmt::format("unknown attribute found, attribute_id={}, skipping", kUnknownType)));
  EXPECT_TRUE(logs.sink->Contains("SQL Insert query : INSERT OR IGNORE INTO PKCS11_OBJECT (HANDLE_ID, CKA_CLASS, "));
  EXPECT_TRUE(logs.sink->Contains("Total inserted rows : 1"));

  // Stored forms.
  EXPECT_EQ(Column(h, "VALID_ATTRIBUTES"),
            "CKA_CLASS, CKA_MODULUS_BITS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_VALUE, CKA_ISSUER, "
            "CKA_URL, CKA_VALUE_LEN, CKA_START_DATE, CKA_END_DATE, CKA_MECHANISM_TYPE, CKA_WRAP_WITH_TRUSTED, "
            "OBJECT_ID, CKA_APPLICATION, CKA_CERT_USER_NAME");
  // The fraction loses its trailing zeros, so 500,000,000 ns becomes ".5", and it is left out when
  // zero. The offset is written as hours and minutes: 120 gives +02:00 and -330 gives -05:30.
  EXPECT_EQ(Column(h, "CKA_START_DATE"), "2024-03-05 07:08:09.5+02:00");
  EXPECT_EQ(Column(h, "CKA_END_DATE"), "2025-12-31 23:59:59+00:00");
  EXPECT_EQ(Column(h, "CKA_MECHANISM_TYPE"), "2024-01-02 03:04:05.123456789-05:30");
  struct Kind {
    const char* column;
    const char* type;
  };
  for (const Kind& k : std::vector<Kind>{{"CKA_LABEL", "text"},
                                         {"CKA_VALUE", "blob"},
                                         {"CKA_ISSUER", "blob"},
                                         {"CKA_TOKEN", "integer"},
                                         {"CKA_URL", "null"},
                                         {"CKA_APPLICATION", "text"},
                                         {"CKA_VALUE_LEN", "real"}}) {
    EXPECT_EQ(Column(h, std::string("typeof(") + k.column + ")"), k.type) << k.column;
  }

  auto attrs = repo_->GetAttributes(h, {CKA_CLASS, CKA_MODULUS_BITS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL,
                                        CKA_VALUE, CKA_ISSUER, CKA_URL, CKA_VALUE_LEN, CKA_START_DATE, CKA_END_DATE,
                                        CKA_MECHANISM_TYPE, kUnknownType, CKA_WRAP, CKA_SUBJECT, CKA_APPLICATION});
  ASSERT_TRUE(attrs.ok()) << attrs.error().Message();
  EXPECT_TRUE(logs.sink->Contains(fmt::format("unknown attribute found, attribute_id={}", kUnknownType)));
  struct Want {
    CK_ATTRIBUTE_TYPE type;
    AttrValue value;
    bool valid;
  };
  // The class went in unsigned and comes back signed, because SQLite integers are signed 64-bit.
  // CKA_WRAP is a prefix of the listed CKA_WRAP_WITH_TRUSTED, so a plain substring search in
  // VALID_ATTRIBUTES would wrongly call it valid. Unset attributes read as no value, except that a
  // boolean one reads as false.
  const std::vector<Want> want = {
      {CKA_CLASS, std::int64_t{CKO_CERTIFICATE}, true},
      {CKA_MODULUS_BITS, std::int64_t{-2048}, true},
      {CKA_TOKEN, true, true},
      {CKA_PRIVATE, true, true},
      {CKA_MODIFIABLE, false, true},
      {CKA_LABEL, S("my label"), true},
      {CKA_VALUE, Bytes{0, 1, 2, 0xFF}, true},
      {CKA_ISSUER, Bytes{0x30, 0x00}, true},
      {CKA_URL, std::monostate{}, true},
      {CKA_VALUE_LEN, 2.5, true},
      {CKA_START_DATE, start, true},
      {CKA_END_DATE, end, true},
      {CKA_MECHANISM_TYPE, S("2024-01-02 03:04:05.123456789-05:30"), true},
      // the unknown type is left out
      {CKA_WRAP, false, false},  // only CKA_WRAP_WITH_TRUSTED is listed
      {CKA_SUBJECT, std::monostate{}, false},
      {CKA_APPLICATION, S("env-a"), true},
  };
  // Seventeen types were requested and sixteen come back. The unknown one leaves no placeholder,
  // so a caller has to match results by Type and not by the position in its request.
  ASSERT_EQ(attrs->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Attribute& got = (*attrs)[i];
    EXPECT_EQ(got.Type, want[i].type) << i;
    EXPECT_EQ(got.V, want[i].value) << types::AttributeName(want[i].type);
    EXPECT_EQ(got.Valid, want[i].valid) << types::AttributeName(want[i].type);
  }

  // The environment key, stored as text, is what the status statements
  // compare with.
  ASSERT_TRUE(repo_->UpdateStatus("env-a", "alice", "LOCKED").ok());
  // SQLite never treats text and blob as equal, so the update would have missed this row had the
  // environment key been stored as the bytes it was given.
  EXPECT_EQ(StatusOf(h), "LOCKED");
}

TEST_F(RepoTest, AHandleWithoutRowReadsAsNoValues) {
  // HasObject is what tells a missing row from an empty one: GetAttributes succeeds for both and
  // marks each value as not valid.
  EXPECT_FALSE(*repo_->HasObject(4711));
  auto attrs = repo_->GetAttributes(4711, {CKA_LABEL, CKA_SIGN, CKA_START_DATE, kUnknownType, CKA_CLASS});
  ASSERT_TRUE(attrs.ok());
  ASSERT_EQ(attrs->size(), 4u);
  for (const auto& a : *attrs) {
    EXPECT_FALSE(a.Valid);
    if (a.Type == CKA_SIGN) {
      EXPECT_EQ(a.V, AttrValue(false));
    } else {
      EXPECT_EQ(a.V, AttrValue(std::monostate{})) << types::AttributeName(a.Type);
    }
  }
}

TEST_F(RepoTest, TemplateSearches) {
  // A search first locks objects whose account has no token. Without this table entry for alice in
  // env-a, the ACTIVE rows would be changed before the status case looks for LOCKED ones.
  CreateTokenTable();
  AddToken("alice", "env-a");
  auto active = CertObject("c-active", "env-a", "alice", {0x01}, "ACTIVE");
  auto locked = CertObject("c-locked", "env-a", "alice", {0x02}, "LOCKED");
  auto untagged = CertObject("c-none", std::nullopt, std::nullopt, {0x03}, std::nullopt);
  auto expired = CertObject("c-expired", "env-a", "alice", {0x04}, "EXPIRED");
  untagged.push_back(A(CKA_SERIAL_NUMBER, Bytes{}));  // empty, not NULL
  CK_OBJECT_HANDLE ha = Insert(active), hl = Insert(locked), hn = Insert(untagged), he = Insert(expired);
  CK_OBJECT_HANDLE hk = Insert(KeyObject(CKO_PRIVATE_KEY, "c-active", "env-a", "alice"));
  ASSERT_TRUE(ha && hl && hn && he && hk);

  struct Case {
    const char* name;
    std::vector<Attribute> tmpl;
    std::set<CK_OBJECT_HANDLE> want;
  };
  // Byte values are compared through hex(), which reads text and blob alike and gives an empty
  // string for NULL. That is why bytes find a text label, and why empty bytes match rows where the
  // serial number is NULL. A missing value is compared as NULL and matches nothing, and the
  // private key's NULL CKA_TRUSTED does not count as false.
  const std::vector<Case> cases = {
      {"empty template finds all but expired", {}, {ha, hl, hn, hk}},
      {"class", {A(CKA_CLASS, U(CKO_CERTIFICATE))}, {ha, hl, hn}},
      {"class and text id", {A(CKA_CLASS, U(CKO_PRIVATE_KEY)), A(CKA_ID, S("c-active"))}, {hk}},
      {"expired stays hidden when named", {A(types::OBJECT_ID, S("c-expired"))}, {}},
      {"unknown type is dropped", {A(kUnknownType, S("x")), A(CKA_CLASS, U(CKO_PRIVATE_KEY))}, {hk}},
      {"no value matches nothing", {A(CKA_URL, std::monostate{})}, {}},
      {"empty bytes match NULL and empty", {A(CKA_SERIAL_NUMBER, Bytes{})}, {ha, hl, hn, hk}},
      {"bytes match a text column", {A(CKA_LABEL, ToBytes("label c-locked"))}, {hl}},
      {"bytes match the environment key", {A(CKA_APPLICATION, ToBytes("env-a")), A(CKA_CLASS, U(1))}, {ha, hl}},
      {"bytes match a blob", {A(CKA_VALUE, Bytes{0x03})}, {hn}},
      {"boolean", {A(CKA_SIGN, true)}, {hk}},
      {"boolean false", {A(CKA_TRUSTED, false)}, {ha, hl, hn}},
      {"handle", {A(types::HANDLE_ID, U(hl))}, {hl}},
      {"status", {A(types::CKA_CERT_STATUS, S("LOCKED"))}, {hl}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.tmpl), c.want) << c.name;

  testing::ScopedLogCapture logs;
  // The bytes are bound as upper-case hex, here AB01, and EXPIRED is bound last. The IS NULL
  // branch is needed because NULL != 'EXPIRED' is not true in SQL: without it, objects that carry
  // no status would disappear from each search.
  Find({A(CKA_CLASS, U(CKO_CERTIFICATE)), A(CKA_VALUE, Bytes{0xAB, 0x01})});
  EXPECT_TRUE(logs.sink->Contains(
      "SQL query executed : SELECT HANDLE_ID FROM PKCS11_OBJECT WHERE CKA_CLASS = ? AND hex(CKA_VALUE) = ? AND "
      "(CKA_CERT_STATUS != ? OR CKA_CERT_STATUS IS NULL)"));
  EXPECT_TRUE(logs.sink->Contains("Values passed in to sql query : [1 AB01 EXPIRED]"));
  EXPECT_TRUE(logs.sink->Contains("Found 0 handles matching criteria"));
}

TEST_F(RepoTest, SearchLocksObjectsOfAccountsWithoutToken) {
  CreateTokenTable();
  AddToken("alice", "env-a");
  // Only the pair of user and environment counts. Alice's token for env-a does not cover her
  // object in env-b, while objects without a user belong to no account and are left alone.
  CK_OBJECT_HANDLE alice = Insert(CertObject("a1", "env-a", "alice"));
  CK_OBJECT_HANDLE bob = Insert(CertObject("b1", "env-a", "bob"));
  CK_OBJECT_HANDLE alice_env_b = Insert(CertObject("b2", "env-b", "alice"));
  CK_OBJECT_HANDLE bob_expired = Insert(CertObject("b3", "env-a", "bob", {1}, "EXPIRED"));
  CK_OBJECT_HANDLE local = Insert(CertObject("l1", std::nullopt, std::nullopt));
  CK_OBJECT_HANDLE env_only = Insert(CertObject("l2", "env-a", std::nullopt));

  testing::ScopedLogCapture logs;
  // Six objects were stored and only the expired one is hidden. The two that this very search
  // locks are still returned, so locking does not remove an object from a host's view.
  EXPECT_EQ(Find({}).size(), 5u);
  EXPECT_TRUE(logs.sink->Contains("Marked 2 orphaned objects as LOCKED (token not found in database)"));
  EXPECT_EQ(StatusOf(alice), "ACTIVE");
  EXPECT_EQ(StatusOf(bob), "LOCKED");
  EXPECT_EQ(StatusOf(alice_env_b), "LOCKED");
  EXPECT_EQ(StatusOf(bob_expired), "EXPIRED");
  EXPECT_EQ(StatusOf(local), "ACTIVE");
  EXPECT_EQ(StatusOf(env_only), "ACTIVE");
}

TEST_F(RepoTest, SearchWithoutTokenTableWarnsAndStillAnswers) {
  CK_OBJECT_HANDLE h = Insert(CertObject("a1", "env-a", "alice"));
  testing::ScopedLogCapture logs;
  // Locking orphans is a side step of the search: its failure is logged as a warning, the statuses
  // stay as they were and the handles are still returned.
  EXPECT_EQ(Find({}), std::set<CK_OBJECT_HANDLE>{h});
  EXPECT_TRUE(logs.sink->Contains("Failed to mark orphaned objects as LOCKED: no such table: OAUTH_TOKENS"))
      << logs.sink->All();
  EXPECT_EQ(StatusOf(h), "ACTIVE");
}

TEST_F(RepoTest, StatusChanges) {
  auto put = [&](const std::string& id, const std::string& user, std::optional<std::string> status) {
    return Insert(CertObject(id, "env-a", user, {1}, status));
  };
  CK_OBJECT_HANDLE a1 = put("1", "alice", "ACTIVE"), a2 = put("2", "alice", "EXPIRED"),
                   a3 = put("3", "alice", std::nullopt), b1 = put("1", "bob", "ACTIVE");

  ASSERT_TRUE(repo_->UpdateStatus("env-a", "alice", "LOCKED").ok());
  // The account-wide update reaches a missing status as well as ACTIVE, but passes over EXPIRED,
  // so unlocking or locking an account does not bring old certificates back.
  EXPECT_EQ(StatusOf(a1), "LOCKED");
  EXPECT_EQ(StatusOf(a2), "EXPIRED");
  EXPECT_EQ(StatusOf(a3), "LOCKED");
  EXPECT_EQ(StatusOf(b1), "ACTIVE");

  ASSERT_TRUE(repo_->UpdateStatusForCerts("env-a", "alice", {"1", "2"}, "ACTIVE").ok());
  EXPECT_EQ(StatusOf(a1), "ACTIVE");
  // Naming an object explicitly does lift it out of EXPIRED, unlike the account-wide update. The
  // third object was not named and stays LOCKED.
  EXPECT_EQ(StatusOf(a2), "ACTIVE");
  EXPECT_EQ(StatusOf(a3), "LOCKED");

  // Only objects outside the list change: the first keeps ACTIVE, and the other two become EXPIRED
  // whether they were ACTIVE or LOCKED before.
  ASSERT_TRUE(repo_->MarkCertsNotInListAsExpired("env-a", "alice", {"1"}).ok());
  EXPECT_EQ(StatusOf(a1), "ACTIVE");
  EXPECT_EQ(StatusOf(a2), "EXPIRED");
  EXPECT_EQ(StatusOf(a3), "EXPIRED");

  // With an empty list nothing is spared and the first object expires too, making 3. This is the
  // opposite of UpdateStatusForCerts, where an empty list changes nothing.
  ASSERT_TRUE(repo_->MarkCertsNotInListAsExpired("env-a", "alice", {}).ok());
  EXPECT_EQ(Count("CKA_CERT_USER_NAME = 'alice' AND CKA_CERT_STATUS = 'EXPIRED'"), 3);
  EXPECT_EQ(StatusOf(b1), "ACTIVE");

  // An empty list is answered without the database.
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_TRUE(repo_->UpdateStatusForCerts("env-a", "alice", {}, "ACTIVE").ok());
  Result<std::vector<CK_OBJECT_HANDLE>> closed = repo_->GetHandles({});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "failed to get connection: sql: database is closed");
  EXPECT_TRUE(closed.error().Has(kDbClosed));
  EXPECT_EQ(repo_->UpdateStatusForCerts("env-a", "alice", {"1"}, "ACTIVE").error().Message(),
            "failed to get connection: sql: database is closed");
}

// A host may still hold a handle of a deleted object: a new object never
// takes it, or a signature would go to another account's credential. The
// mark lives in the file, for every process and connection.
TEST_F(RepoTest, HandlesAreNeverReusedAfterDeletes) {
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const auto& o : Credential("a", "env-a", "alice")) handles.push_back(Insert(o));
  for (const auto& o : Credential("b", "env-a", "bob")) handles.push_back(Insert(o));
  // Handles start at 1 in a new file and follow the order of insertion, which the exact numbers
  // below build on.
  EXPECT_EQ(handles, (std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4, 5, 6}));

  testing::ScopedLogCapture logs;
  ASSERT_TRUE(repo_->DeleteByUser("env-a", "bob").ok());
  EXPECT_TRUE(logs.sink->Contains("Unsync: deleted 3 PKCS11_OBJECT rows for env=env-a user=bob"));
  EXPECT_EQ(Count(), 3);
  // Only rows 1 to 3 are left, so a number taken from the highest remaining row would be 4, which
  // used to be one of bob's objects. The stored mark of 6 gives 7.
  EXPECT_EQ(Insert(CertObject("c", "env-a", "carol")), 7u);
  ASSERT_TRUE(repo_->DeleteByUser("env-a", "nobody").ok());
  EXPECT_TRUE(logs.sink->Contains("Unsync: deleted 0 PKCS11_OBJECT rows for env=env-a user=nobody"));

  ASSERT_TRUE(repo_->Truncate().ok());
  EXPECT_EQ(Count(), 0);
  // Truncate empties the object table but leaves the mark, so counting goes on at 8 instead of
  // starting again at 1.
  EXPECT_EQ(Insert(CertObject("d", "env-a", "dave")), 8u);

  // Another repository on the file goes on from there; an object written
  // again keeps its handle.
  auto other = NewPKCS11Repository(*Database::Open(Dsn(path_)));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  ASSERT_TRUE(repo_->DeleteByUser("env-a", "dave").ok());
  // The row with handle 8 was deleted through the first repository. The second one gives out 9, so
  // it takes the mark from the file and not from a number remembered since it was opened.
  EXPECT_EQ(*(*other)->Insert(CertObject("e", "env-a", "erin")), 9u);
  // This object already has a row, so its handle comes back and no new number is used up: the mark
  // below is 9, not 10.
  EXPECT_EQ(Insert(CertObject("e", "env-a", "erin")), 9u);
  auto mark = db_->QueryRow("SELECT value FROM CONFIG WHERE key = 'pkcs11_handle_high_water'");
  ASSERT_TRUE(mark.ok()) << mark.error().Message();
  EXPECT_EQ(mark->Text(0), "9");
}

// A store written before the mark existed starts it above its highest
// handle before anything is deleted.
TEST(RepoHandleMark, AnOlderStoreStartsAboveItsHighestHandle) {
  TempDir dir;
  auto db = *Database::Open(Dsn(dir.path + "/zorvkey.db"));
  {
    auto first = NewPKCS11Repository(db);
    ASSERT_TRUE(first.ok());
    for (const auto& o : Credential("a", "env-a", "alice")) ASSERT_TRUE((*first)->Insert(o).ok());
    for (const auto& o : Credential("b", "env-a", "bob")) ASSERT_TRUE((*first)->Insert(o).ok());
  }
  // Dropping the table that holds the mark imitates a store written before it existed, with
  // handles 1 to 6 in use.
  ASSERT_TRUE(db->Exec("DROP TABLE CONFIG").ok());
  // The mark has to be set while the repository is being built. Had it waited for the next insert,
  // the deletion below would have left 3 as the highest handle and 4 would be given out again.
  auto older = NewPKCS11Repository(db);
  ASSERT_TRUE(older.ok());
  ASSERT_TRUE((*older)->DeleteByUser("env-a", "bob").ok());
  EXPECT_EQ(*(*older)->Insert(CertObject("c", "env-a", "carol")), 7u);
}

TEST(RepoMigration, AddsTheMissingColumnsToAnOlderTable) {
  TempDir dir;
  std::string path = dir.path + "/old.db";
  {
    auto db = *Database::Open(Dsn(path));
    // Seven columns, with no status, type or user name, and a UNIQUE constraint that does not
    // cover the user.
    ASSERT_TRUE(db->Exec("CREATE TABLE PKCS11_OBJECT (HANDLE_ID INTEGER PRIMARY KEY, CKA_CLASS INTEGER, CKA_LABEL BLOB, "
                         "CKA_APPLICATION BLOB, CKA_ID BLOB, OBJECT_ID TEXT NOT NULL, VALID_ATTRIBUTES TEXT, "
                         "UNIQUE(OBJECT_ID, CKA_CLASS, CKA_APPLICATION))")
                    .ok());
    ASSERT_TRUE(db->Exec("INSERT INTO PKCS11_OBJECT (CKA_CLASS, OBJECT_ID, VALID_ATTRIBUTES) VALUES (1, 'old', "
                         "'CKA_CLASS, OBJECT_ID')")
                    .ok());
  }
  testing::ScopedLogCapture logs;
  auto db = *Database::Open(Dsn(path));
  auto repo = NewPKCS11Repository(db);
  ASSERT_TRUE(repo.ok()) << repo.error().Message();
  std::vector<std::string> added;
  for (const auto& line : logs.sink->Lines()) {
    auto p = line.find("Schema migration: adding missing column ");
    // The searched prefix is 40 characters long, so p + 40 is where the column name begins; it
    // ends at the next space.
    if (p != std::string::npos) added.push_back(line.substr(p + 40, line.find(' ', p + 40) - p - 40));
  }
  // Migration adds just these three columns, in this order, and not the many others that a new
  // table would have.
  EXPECT_EQ(added, (std::vector<std::string>{"CKA_CERT_STATUS", "CKA_CERT_TYPE", "CKA_CERT_USER_NAME"}));
  EXPECT_TRUE(logs.sink->Contains("Schema migration: adding missing column CKA_CERT_USER_NAME to PKCS11_OBJECT"));

  auto info = db->Query("PRAGMA table_info(PKCS11_OBJECT)");
  // Seven old columns and three new ones. ALTER TABLE appends, so the added columns sit at
  // positions 7 to 9, behind VALID_ATTRIBUTES, and a migrated table differs in column order from a
  // new one.
  ASSERT_EQ(info->size(), 10u);
  EXPECT_EQ((*info)[7].Text(1), "CKA_CERT_STATUS");
  EXPECT_EQ((*info)[7].Text(2), "BLOB");
  EXPECT_EQ((*info)[8].Text(2), "BLOB");
  EXPECT_EQ((*info)[9].Text(1), "CKA_CERT_USER_NAME");
  EXPECT_EQ((*info)[9].Text(2), "TEXT");
  // The old row has NULL in the new status column and must still be found.
  EXPECT_EQ((*repo)->GetHandles({})->size(), 1u);

  // The older table gains the search indexes, and one-object searches use them.
  for (const char* column : {"CKA_ID", "CKA_LABEL"}) {
    // The condition has the same shape as the one GetHandles logs, so the plan shows what a real
    // search would do. Field 3 of each plan row holds the readable description.
    auto plan = db->Query(fmt::format("EXPLAIN QUERY PLAN SELECT HANDLE_ID FROM PKCS11_OBJECT WHERE CKA_CLASS = ? AND "
                                      "{} = ? AND (CKA_CERT_STATUS != ? OR CKA_CERT_STATUS IS NULL)",
                                      column),
                          {std::int64_t{3}, std::string("x"), std::string("EXPIRED")});
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    std::string detail;
    for (const auto& r : *plan) detail += r.Text(3) + "\n";
    EXPECT_NE(detail.find(fmt::format("USING INDEX PKCS11_OBJECT_{} ({}=?)", column, column)), std::string::npos)
        << detail;
  }

  // Nothing left to do on the next start.
  auto migrations = [&] {
    auto lines = logs.sink->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("Schema migration") != std::string::npos; });
  };
  // The capture is still running and holds the lines of the first migration, so it is the
  // difference that must be zero, not the count.
  const auto before = migrations();
  ASSERT_TRUE(NewPKCS11Repository(db).ok());
  EXPECT_EQ(migrations(), before);
}

TEST(RepoMigration, FailuresCarryTheirContext) {
  TempDir dir;
  std::string path = dir.path + "/view.db";
  auto db = *Database::Open(Dsn(path));
  // The view occupies the table's name, so table creation passes over it and the first attempt to
  // add a column is what fails.
  ASSERT_TRUE(db->Exec("CREATE VIEW PKCS11_OBJECT AS SELECT 1 AS OBJECT_ID").ok());
  auto repo = NewPKCS11Repository(db);
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(repo.error().Message(),
            "sqlite_schema_migration_error failed to add column CKA_CERT_STATUS: Cannot add a column to a view");
  ASSERT_TRUE(db->Close().ok());
  // On a closed database the table creation step already fails, hence the other prefix. The kind
  // stays reachable through Has although the message has been wrapped.
  auto closed = NewPKCS11Repository(db);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "sqlite_tables_creation_error sql: database is closed");
  EXPECT_TRUE(closed.error().Has(kDbClosed));
}

TEST_F(RepoTest, ObjectsWithoutAccountAreStoredOnce) {
  // The mode without sign-in: a later process loads the same credentials.
  std::vector<CK_OBJECT_HANDLE> first;
  for (const auto& o : Credential("k1", std::nullopt, std::nullopt)) first.push_back(Insert(o));
  // A second repository on its own connection pool plays the later process, so nothing remembered
  // by the first one can help it recognise the objects.
  auto later = *NewPKCS11Repository(*Database::Open(Dsn(path_)));
  testing::ScopedLogCapture logs;
  std::vector<CK_OBJECT_HANDLE> second;
  for (const auto& o : Credential("k1", std::nullopt, std::nullopt)) second.push_back(*later->Insert(o));
  // A SQLite unique index treats NULLs as different from each other, so with environment and user
  // absent it would accept the same object again. Insert therefore has to recognise the existing
  // row itself and return its handle.
  EXPECT_EQ(second, first);
  EXPECT_EQ(Count(), 3);
  EXPECT_TRUE(logs.sink->Contains("Total inserted rows : 0"));
  EXPECT_FALSE(logs.sink->Contains("Total inserted rows : 1"));

  // The same credential of an account, or of another one, is its own row.
  Insert(CertObject("k1", "env-a", std::nullopt));
  Insert(CertObject("k1", "env-a", "alice"));
  Insert(CertObject("k1", "env-a", "alice"));
  Insert(CertObject("k1", std::nullopt, "alice"));
  // Three rows from before, plus one each for environment only, environment with user, and user
  // only. The repeated alice insert adds none.
  EXPECT_EQ(Count(), 6);
}

TEST_F(RepoTest, RenewedCertificateIsRewrittenInPlace) {
  CK_OBJECT_HANDLE cert = Insert(CertObject("c1", "env-a", "alice", {0x30, 0x01}));
  CK_OBJECT_HANDLE key = Insert(KeyObject(CKO_PUBLIC_KEY, "c1", "env-a", "alice", Bytes(16, 0x11)));
  // The objects inserted below all carry ACTIVE, so a status that stays LOCKED proves that
  // rewriting a row does not unlock it.
  ASSERT_TRUE(repo_->UpdateStatus("env-a", "alice", "LOCKED").ok());
  const std::string first_date = Column(cert, "CKA_START_DATE");

  // Built again, nothing changed: left untouched.
  EXPECT_EQ(Insert(CertObject("c1", "env-a", "alice", {0x30, 0x01})), cert);
  EXPECT_EQ(Column(cert, "CKA_START_DATE"), first_date);

  // A row written when the dates were the time of its sync takes the
  // certificate's dates again, in place.
  ASSERT_TRUE(db_->Exec("UPDATE PKCS11_OBJECT SET CKA_START_DATE = '2026-12-19 11:49:41.04+00:00', CKA_END_DATE = "
                        "'2026-12-19 11:49:41.04+00:00' WHERE HANDLE_ID = ?",
                        {static_cast<std::int64_t>(cert)})
                  .ok());
  EXPECT_EQ(Insert(CertObject("c1", "env-a", "alice", {0x30, 0x01})), cert);
  EXPECT_EQ(Column(cert, "CKA_START_DATE"), first_date);
  EXPECT_EQ(Column(cert, "CKA_END_DATE"), "2028-01-02 00:00:00+00:00");
  EXPECT_EQ(StatusOf(cert), "LOCKED");

  // A renewed certificate under the same credential ID.
  auto renewed = CertObject("c1", "env-a", "alice", {0x30, 0x02, 0x03});
  // Leaving out an attribute that the old certificate had checks that a rewrite replaces the whole
  // object. Merging would keep CKA_URL in the list of valid attributes.
  renewed.erase(std::remove_if(renewed.begin(), renewed.end(), [](const Attribute& a) { return a.Type == CKA_URL; }),
                renewed.end());
  renewed.push_back(A(types::CKA_CERT_TYPE, S("QES")));
  EXPECT_EQ(Insert(renewed), cert);
  EXPECT_EQ(StatusOf(cert), "LOCKED");
  auto attrs = *repo_->GetAttributes(cert, {CKA_VALUE, CKA_URL, types::CKA_CERT_TYPE});
  EXPECT_EQ(attrs[0].V, AttrValue(Bytes{0x30, 0x02, 0x03}));
  EXPECT_FALSE(attrs[1].Valid);
  EXPECT_EQ(attrs[2].V, AttrValue(S("QES")));
  EXPECT_TRUE(attrs[2].Valid);

  // A new key pair: an EC key replaces the RSA values.
  std::vector<Attribute> ec = {A(CKA_ECDSA_PARAMS, Bytes{0x06, 0x08}), A(CKA_EC_POINT, Bytes{0x04, 0x41}),
                               A(CKA_KEY_TYPE, U(CKK_EC)), A(CKA_CLASS, U(CKO_PUBLIC_KEY))};
  Tag(ec, "c1", "env-a", "alice", "ACTIVE");
  // The key type is not part of the identity, so the EC key takes over the row and the handle of
  // the RSA key.
  EXPECT_EQ(Insert(ec), key);
  // Columns that the new object does not mention are cleared. Otherwise the old modulus would
  // remain beside the new curve point in one row.
  EXPECT_EQ(Column(key, "typeof(CKA_MODULUS)"), "null");
  EXPECT_EQ(Column(key, "hex(CKA_EC_POINT)"), "0441");
  EXPECT_EQ(Column(key, "VALID_ATTRIBUTES"),
            "CKA_ECDSA_PARAMS, CKA_EC_POINT, CKA_KEY_TYPE, CKA_CLASS, OBJECT_ID, CKA_APPLICATION, CKA_CERT_USER_NAME, "
            "CKA_CERT_STATUS");
  EXPECT_EQ(StatusOf(key), "LOCKED");
  EXPECT_EQ(Count(), 2);
}

TEST_F(RepoTest, InsertFailures) {
  testing::ScopedLogCapture logs;
  // With the unknown type dropped there is no column left to write, so this fails just as the
  // empty object below does.
  auto none = repo_->Insert({A(kUnknownType, S("x"))});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "database_error no known attribute to insert");
  ASSERT_FALSE(repo_->Insert({}).ok());

  // A row that breaks a constraint is skipped with a warning.
  auto no_id = repo_->Insert({A(CKA_CLASS, U(1)), A(CKA_LABEL, S("x"))});
  ASSERT_TRUE(no_id.ok()) << no_id.error().Message();
  // The insert reports success with handle 0 when the missing OBJECT_ID breaks the NOT NULL rule.
  // A caller has to look at the handle as well as the status to know that a row exists.
  EXPECT_EQ(*no_id, 0u);
  EXPECT_TRUE(logs.sink->Contains("Could not insert PKCS11_OBJECT record with error: "));
  EXPECT_EQ(Count(), 0);
}

TEST_F(RepoTest, BusyDatabaseFailsInsertsInsteadOfSkippingThem) {
  // A 100 ms timeout lets the expected failures come quickly. The repository is built before the
  // lock is taken, because setting up its table needs to write as well.
  auto fast = *Database::Open(Dsn(path_, 100));
  auto repo = *NewPKCS11Repository(fast);
  auto other = *Database::Open(Dsn(path_));
  // An immediate transaction holds the only write lock without having written anything, so the
  // inserts below meet a busy database and not a conflicting row.
  auto holder = Transaction::Begin(other, true);
  ASSERT_TRUE(holder.ok());

  auto single = repo->Insert(CertObject("c1", "env-a", "alice"));
  ASSERT_FALSE(single.ok());
  EXPECT_TRUE(single.error().Has(kDbBusy)) << single.error().Message();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(single.error().Message().rfind("failed to begin transaction: ", 0), 0u) << single.error().Message();

  std::vector<std::function<zorv::Status(Transaction&)>> batch;
  for (const auto& o : Credential("c1", "env-a", "alice")) {
    // The object is captured by value, since the loop's own copy is gone when the batch runs, and
    // the same batch is run a second time after the lock is released.
    batch.push_back([&repo, o](Transaction& tx) { return repo->InsertTx(tx, o).status(); });
  }
  zorv::Status s = repo->Execute(batch);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Has(kDbBusy)) << s.error().Message();
  EXPECT_EQ(s.error().Message().rfind("database_error ", 0), 0u) << s.error().Message();

  // After the rollback the same batch goes through in full, 3 rows from 0, so the failed attempt
  // left nothing behind in the file or the connection.
  holder->Rollback();
  EXPECT_EQ(Count(), 0);
  ASSERT_TRUE(repo->Execute(batch).ok());
  EXPECT_EQ(Count(), 3);
}

TEST_F(RepoTest, ExecuteRunsTheFunctionsInOneTransaction) {
  // Wraps an object in a function of the kind Execute takes. The copy inside lets it outlive the
  // temporary that was passed in.
  auto insert = [this](std::vector<Attribute> o) {
    return [this, o](Transaction& tx) { return repo_->InsertTx(tx, o).status(); };
  };
  ASSERT_TRUE(repo_->Execute({}).ok());

  // The first insert succeeds inside the transaction and must still vanish when the second
  // function fails. The error comes back with its own text, with no prefix added.
  zorv::Status s = repo_->Execute({insert(CertObject("a", "e", "u")),
                                   [](Transaction&) -> zorv::Status { return Error("stop here"); },
                                   insert(CertObject("b", "e", "u"))});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "stop here");
  EXPECT_EQ(Count(), 0);

  // An exception is passed on to the caller unchanged, but only after the work of the first
  // function has been undone.
  EXPECT_THROW((void)repo_->Execute({insert(CertObject("a", "e", "u")),
                                     [](Transaction&) -> zorv::Status { throw std::runtime_error("boom"); }}),
               std::runtime_error);
  EXPECT_EQ(Count(), 0);
  // The connection went back to the pool in a usable state.
  ASSERT_TRUE(repo_->Execute({insert(CertObject("a", "e", "u")), insert(CertObject("b", "e", "u"))}).ok());
  EXPECT_EQ(Count(), 2);
}

// Two processes synchronising the same credentials into one file while
// searching.
TEST(RepoProcesses, ConcurrentInsertsAndSearchesShareOneFile) {
  TempDir dir;
  const std::string path = dir.path + "/shared.db";
  {
    // The block closes this database before the fork, because an open SQLite connection must not
    // be carried into a child process. Creating the tables here also keeps the children from
    // depending on which one starts first.
    auto db = *Database::Open(Dsn(path));
    ASSERT_TRUE(NewPKCS11Repository(db).ok());
    ASSERT_TRUE(db->Exec("CREATE TABLE OAUTH_TOKENS (user_name TEXT, env_key TEXT)").ok());
    ASSERT_TRUE(db->Exec("INSERT INTO OAUTH_TOKENS VALUES ('alice', 'env-a')").ok());
  }
  constexpr int kCredentials = 8;
  constexpr int kRounds = 15;
  // Runs in a forked child, where a failed test assertion would not reach the parent. Each step
  // returns its own number, so the exit status names the step that failed.
  auto child = [&]() -> int {
    auto db = Database::Open(Dsn(path));
    if (!db.ok()) return 10;
    auto repo = NewPKCS11Repository(*db);
    if (!repo.ok()) return 11;
    for (int round = 0; round < kRounds; ++round) {
      // Each round writes 8 credentials of 3 objects, 24 inserts, as one transaction. The two
      // local credentials after it are inserted one by one and have NULL for environment and user,
      // so both ways of writing compete for the lock.
      std::vector<std::function<zorv::Status(Transaction&)>> batch;
      for (int c = 0; c < kCredentials; ++c) {
        for (auto& o : Credential("cred-" + std::to_string(c), "env-a", "alice")) {
          // The function holds its own share of the repository and a copy of the object, as both
          // loop variables end before Execute runs.
          batch.push_back([r = *repo, o](Transaction& tx) { return r->InsertTx(tx, o).status(); });
        }
      }
      if (!(*repo)->Execute(batch).ok()) return 12;
      for (int c = 0; c < 2; ++c) {
        for (auto& o : Credential("local-" + std::to_string(c), std::nullopt, std::nullopt)) {
          if (!(*repo)->Insert(o).ok()) return 13;
        }
      }
      if (!(*repo)->GetHandles({}).ok()) return 14;
      if (!(*repo)->GetHandles({A(CKA_CLASS, U(CKO_PRIVATE_KEY))}).ok()) return 15;
      if (!(*repo)->UpdateStatusForCerts("env-a", "alice", {"cred-0"}, "ACTIVE").ok()) return 16;
    }
    return 0;
  };
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Leaving through _exit skips destructors and exit handlers, so the child does not delete the
    // shared directory or print the parent's test results.
    if (pid == 0) ::_exit(child());
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto db = *Database::Open(Dsn(path));
  // Two processes with 15 rounds of 30 objects make 900 inserts, and (8 + 2) * 3 = 30 rows must
  // remain.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM PKCS11_OBJECT")->Int(0), (kCredentials + 2) * 3);
  // DISTINCT treats NULLs as equal, unlike the unique index, so this count would fall below the
  // total if a local credential had been stored twice.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM (SELECT DISTINCT OBJECT_ID, CKA_CLASS, CKA_APPLICATION, "
                         "CKA_CERT_USER_NAME FROM PKCS11_OBJECT)")
                ->Int(0),
            (kCredentials + 2) * 3);
}

}  // namespace
}  // namespace zorv::store
