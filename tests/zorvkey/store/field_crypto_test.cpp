/*
 * Checks the encryption of stored fields, the derivation of their key and the choice of the user
 * name that goes with it. Fields are lower-case hex of nonce, ciphertext and tag; the tests seal
 * some themselves through OpenSSL to vary the associated data, and damage others digit by digit.
 * The user name tests alter environment variables, and the one that must also give up root does so
 * in a forked child that reports through a pipe.
 */
#include "zorvkey/store/field_crypto.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/ossl.h"
#include "support/log_capture.h"

namespace zorv::store {
namespace {

// AES-256 takes a 32-byte key; the 16-byte and 31-byte keys used below are refused for their
// length.
const Bytes kKey(32, 0x42);

// AES-256-GCM sealed with the given associated data, in the field form.
std::string SealWith(std::string_view plain, std::string_view ad, const Bytes& key) {
  Bytes nonce(12, 0x07);
  ossl::Cipher cipher(EVP_CIPHER_fetch(ossl::LibCtx(), "AES-256-GCM", nullptr));
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out = nonce;
  // Room for the 12-byte nonce already in place, ciphertext as long as the plaintext, and a
  // 16-byte tag.
  out.resize(12 + plain.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr), 1);
  // A null output buffer marks the input as associated data: it goes into the tag but adds nothing
  // to the output. It has to be fed before the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(ad.data()),
                              static_cast<int>(ad.size())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data() + 12, &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + plain.size(), &len), 1);
  // The tag exists only after the final step, so it is fetched last and placed right behind the
  // ciphertext.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()), 1);
  return HexLower(out);
}

std::string FlipHexDigit(std::string field, std::size_t pos) {
  // The replacement is a different but still valid hex digit, so the field decodes and only
  // authentication can reject it.
  field[pos] = field[pos] == '0' ? '1' : '0';
  return field;
}

TEST(FieldCipher, RoundTripsInTheStoredForm) {
  // The explicit length 10 keeps the part after the NUL, where a plain C string constructor would
  // stop at 3 characters.
  const std::vector<std::string> plains = {
      "", "x", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln", std::string("nul\0inside", 10), std::string(5000, 'q'),
      "ümlaut €"};
  for (const auto& plain : plains) {
    SCOPED_TRACE(plain.substr(0, 20));
    auto a = Encrypt(plain, kKey);
    auto b = Encrypt(plain, kKey);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(b.ok());
    // Nonce and tag add 12 + 16 = 28 bytes and hex doubles the total: "x" gives 2 * 29 = 58
    // digits, and empty text still gives 56.
    EXPECT_EQ(a->size(), 2 * (28 + plain.size()));
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b) << "each encryption draws a fresh nonce";
    auto back = Decrypt(*a, kKey);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(FieldCipher, RefusesAnythingButAnIntactFieldUnderTheRightKey) {
  const std::string good = *Encrypt("refresh-token-value", kKey);
  Bytes other_key(32, 0x43);
  struct Case {
    const char* name;
    std::string field;
    Bytes key;
    const char* want_message;  // nullptr: any failure
  };
  // Digits 0 to 23 hold the nonce and the last 32 the tag. The 19-byte value makes 94 digits, so
  // position 3 hits the nonce, 30 the ciphertext and 93 the tag. Twenty-two digits are 11 bytes,
  // one short of a nonce.
  const std::vector<Case> cases = {
      {"not hex", std::string(good.size(), 'g'), kKey, nullptr},
      {"odd length", good.substr(1), kKey, nullptr},
      {"empty", "", kKey, "ciphertext too short"},
      {"eleven bytes", std::string(22, 'a'), kKey, "ciphertext too short"},
      {"nonce only", good.substr(0, 24), kKey, nullptr},
      {"tag cut short", good.substr(0, good.size() - 2), kKey, nullptr},
      {"nonce changed", FlipHexDigit(good, 3), kKey, nullptr},
      {"ciphertext changed", FlipHexDigit(good, 30), kKey, nullptr},
      {"tag changed", FlipHexDigit(good, good.size() - 1), kKey, nullptr},
      {"other key", good, other_key, nullptr},
      {"short key", good, Bytes(16, 0x42), nullptr},
      {"other associated data", SealWith("refresh-token-value", "zorvkey-token-fields-v0.9", kKey), kKey, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decrypt(c.field, c.key);
    ASSERT_FALSE(r.ok()) << "opened as " << *r;
    if (c.want_message != nullptr) {
      EXPECT_EQ(r.error().Message(), c.want_message);
    }
  }
  // The same sealing with the module's associated data does open.
  auto sealed = Decrypt(SealWith("refresh-token-value", kFieldAssociatedData, kKey), kKey);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  EXPECT_EQ(*sealed, "refresh-token-value");
  EXPECT_FALSE(Encrypt("x", Bytes(31, 1)).ok());
}

TEST(DeriveKey, DependsOnMachineIdAndSalt) {
  const Bytes salt(32, 0x11);
  auto empty = DeriveKey("", salt);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "machine ID cannot be empty");

  auto a = DeriveKey("machine-a", salt);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->size(), 32u);
  // Derivation is repeatable, so the key can be computed again from the same machine ID and salt;
  // changing either input gives another key.
  EXPECT_EQ(*DeriveKey("machine-a", salt), *a);
  EXPECT_NE(*DeriveKey("machine-b", salt), *a);
  EXPECT_NE(*DeriveKey("machine-a", Bytes(32, 0x12)), *a);
  EXPECT_FALSE(DeriveKey("machine-a", Bytes{}).ok());
}

std::string AccountNameOfThisProcess() {
  passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

TEST(KeyUserPart, IsTheAccountNameWhateverUserSays) {
  std::string account = AccountNameOfThisProcess();
  ASSERT_FALSE(account.empty());
  ::setenv("USER", "somebody-else", 1);
  ::setenv("USERNAME", "somebody-else", 1);
  // The account database wins over both variables, which the two calls above set to a different
  // name.
  EXPECT_EQ(KeyUserPart(), account);
}

// Without an account entry the environment is used, in this order.
TEST(KeyUserPart, FallsBackWhenTheAccountHasNoEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a uid without an account entry";
  struct Case {
    const char* user;
    const char* username;
    const char* home;
    const char* want;
    bool warns;
  };
  // The first non-empty one of USER, USERNAME and HOME is used. Unset and empty count the same,
  // and when none is left the result is empty and a warning is logged.
  const Case cases[] = {
      {"alice", "bob", "/home/h", "alice", false},
      {"", "bob", "/home/h", "bob", false},
      {nullptr, nullptr, "/home/h", "/home/h", false},
      {"", "", "", "", true},
  };
  constexpr uid_t kNoAccount = 54321;
  // If the uid had an account entry, KeyUserPart would return that name and the fallback would not
  // be reached.
  ASSERT_EQ(::getpwuid(kNoAccount), nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Setuid from root cannot be undone, so the switch happens in a child and the test process keeps
  // its rights.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::setuid(kNoAccount) != 0) ::_exit(2);
    std::string report;
    for (const Case& c : cases) {
      // A null value removes the variable and an empty string sets it to nothing, so both states
      // are covered.
      auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
      set("USER", c.user);
      set("USERNAME", c.username);
      set("HOME", c.home);
      zorv::testing::ScopedLogCapture logs(log::Level::kWarning);
      std::string part = KeyUserPart();
      bool warned = logs.sink->Contains("Username not available, using machine-only encryption");
      // One line per case, for example "alice|-" or "|W", in the same form as the parent builds
      // its expectation.
      report += part + "|" + (warned ? "W" : "-") + "\n";
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reading ends at 0 once no write end is open, which is why the parent closed its own copy
  // before this loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string want;
  for (const Case& c : cases) want += std::string(c.want) + "|" + (c.warns ? "W" : "-") + "\n";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zorv::store
