/*
 * Keeps the proxy configuration as a single row of PROXY_CONFIG, with user name and password
 * encrypted under AES-256-GCM. NewProxyRepository creates the table before it hands out a
 * repository. An upsert passes both credentials through encryptPassword before the write, and a
 * read passes them through decryptPassword. Both take their key from getDBEncKey, which hashes a
 * label and the host name and caches the result in one process-wide KeyState behind a mutex. The
 * two setters drop that cached key, so the next use derives it afresh, and values stored under a
 * different label or host name then fail to decrypt.
 */
#include "zorvkey/store/proxy_repo.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <optional>

#include "common/ossl.h"
#include "common/time_text.h"

namespace zorv::store {
namespace {

// Stored layout before Base64 is nonce, ciphertext, tag. Changing either size makes existing
// values unreadable. 12 bytes is also the default GCM nonce length in OpenSSL, so no call sets it.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach databases
// that already have the table.
constexpr std::string_view kCreateProxyTable =
    "CREATE TABLE IF NOT EXISTS PROXY_CONFIG ("
    "id INTEGER PRIMARY KEY, "
    "enabled INTEGER NOT NULL DEFAULT 0, "
    "proxy_type TEXT NOT NULL DEFAULT '', "
    "server TEXT NOT NULL DEFAULT '', "
    "port INTEGER NOT NULL DEFAULT 0, "
    "username TEXT NOT NULL DEFAULT '', "
    "password TEXT NOT NULL DEFAULT '', "
    "use_system_proxy INTEGER NOT NULL DEFAULT 0, "
    "updated_at DATETIME NOT NULL)";
constexpr std::string_view kSelectProxy =
    "SELECT enabled, proxy_type, server, port, username, password, use_system_proxy, updated_at "
    "FROM PROXY_CONFIG WHERE id = 1";
// The fixed id 1 makes each write replace the same row, so the table holds one configuration at
// most through this code. The placeholders are bound by position in UpsertProxyConfig.
constexpr std::string_view kUpsertProxy =
    "INSERT OR REPLACE INTO PROXY_CONFIG "
    "(id, enabled, proxy_type, server, port, username, password, use_system_proxy, updated_at) "
    "VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?)";
// Column positions in kSelectProxy. The order must match that SELECT list, or fields are read from
// the wrong column.
enum Col : std::size_t { kEnabled, kProxyType, kServer, kPort, kUsername, kPassword, kUseSystem, kUpdatedAt };

// "text cause": these texts take their cause without a colon.
Error Prefixed(std::string_view text, const Error& cause) {
  return Error::WithHiddenCause(fmt::format("{} {}", text, cause.Message()), cause, kPlainError);
}

// The mutex guards all the other fields. An empty key means that it has not been derived since
// start or since the last settings change.
struct KeyState {
  std::mutex mu;
  ProxyKeySettings settings = DefaultProxyKeySettings();
  std::function<std::string()> host_source;
  std::optional<Bytes> key;
};
// The local static is built on first use, and C++ makes that initialization thread-safe, so
// callers need no setup step.
KeyState& State() {
  static KeyState state;
  return state;
}

// Returns an empty string on failure, which getDBEncKey turns into the fallback host. The zeroed
// buffer and the length one short of its size keep the text terminated even if the name is
// truncated.
std::string SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Result<ossl::Cipher> Gcm() {
  ossl::Cipher cipher(EVP_CIPHER_fetch(ossl::LibCtx(), "AES-256-GCM", nullptr));
  if (!cipher) return Error(ossl::LastError("AES-256-GCM unavailable"));
  return cipher;
}

class proxyRepo final : public ProxyRepository {
 public:
  explicit proxyRepo(std::shared_ptr<Database> database) : db(std::move(database)) {}

  // An absent row is a success with an empty optional, while a failed query is an error. One
  // undecryptable credential or a bad timestamp fails the whole read, so callers never get a
  // partly filled row.
  Result<std::optional<ProxyConfigRow>> GetProxyConfig() override {
    auto row = db->QueryRow(kSelectProxy);
    if (!row.ok()) {
      if (row.error().IsKind(kDbNoRows)) return std::optional<ProxyConfigRow>();
      return Prefixed("sqlite_proxy_config_read_error", row.error());
    }
    ProxyConfigRow out;
    auto user = decryptPassword(row->Text(kUsername));
    if (!user.ok()) return Prefixed("sqlite_proxy_config_username_decrypt_error", user.error());
    auto pass = decryptPassword(row->Text(kPassword));
    if (!pass.ok()) return Prefixed("sqlite_proxy_config_password_decrypt_error", pass.error());
    out.Config.Enabled = row->Int(kEnabled) != 0;
    out.Config.ProxyType = row->Text(kProxyType);
    out.Config.Server = row->Text(kServer);
    out.Config.Port = row->Int(kPort);
    out.Config.Username = std::move(user).value();
    out.Config.Password = std::move(pass).value();
    out.Config.UseSystemProxy = row->Int(kUseSystem) != 0;
    auto at = ParseRFC3339(row->Text(kUpdatedAt));
    if (!at.ok()) return Prefixed("sqlite_proxy_config_timestamp_parse_error", at.error());
    out.UpdatedAt = *at;
    return std::optional<ProxyConfigRow>(std::move(out));
  }

  // Both credentials are encrypted before the statement runs, so an encryption failure leaves the
  // stored row untouched. Each call writes all columns; there is no partial update.
  Status UpsertProxyConfig(const ProxyConfig* config) override {
    if (config == nullptr) return Error("sqlite_proxy_config_upsert_error: cfg must not be nil");
    std::string now = FormatRFC3339UTC(Now());
    auto pass = encryptPassword(config->Password);
    if (!pass.ok()) return Prefixed("sqlite_proxy_config_password_encrypt_error", pass.error());
    auto user = encryptPassword(config->Username);
    if (!user.ok()) return Prefixed("sqlite_proxy_config_username_encrypt_error", user.error());
    auto done = db->Exec(kUpsertProxy, {std::int64_t{config->Enabled ? 1 : 0}, config->ProxyType, config->Server,
                                        config->Port, *user, *pass, std::int64_t{config->UseSystemProxy ? 1 : 0},
                                        now});
    if (!done.ok()) return Prefixed("sqlite_proxy_config_upsert_error", done.error());
    return Ok();
  }

 private:
  std::shared_ptr<Database> db;
};

}  // namespace

Result<std::shared_ptr<ProxyRepository>> NewProxyRepository(std::shared_ptr<Database> db) {
  if (!db) return Prefixed("sqlite_proxy_config_table_creation_error", Error("database is nil"));
  auto created = db->Exec(kCreateProxyTable);
  if (!created.ok()) return Prefixed("sqlite_proxy_config_table_creation_error", created.error());
  return std::shared_ptr<ProxyRepository>(std::make_shared<proxyRepo>(std::move(db)));
}

ProxyKeySettings DefaultProxyKeySettings() {
  return ProxyKeySettings{std::string(kProxyStoreKeyLabel), std::string(kProxyStoreFallbackHost)};
}

// Wipes the cached key's bytes before dropping it, since reset alone would free the memory without
// clearing it. Stored rows are not re-encrypted.
void SetProxyKeySettings(ProxyKeySettings settings) {
  KeyState& s = State();
  std::lock_guard lock(s.mu);
  s.settings = std::move(settings);
  if (s.key) OPENSSL_cleanse(s.key->data(), s.key->size());
  s.key.reset();
}

// The source runs while the key mutex is held, so it must not call getDBEncKey or either setter:
// the mutex is not recursive. An empty function restores the system host name.
void SetHostNameSourceForTesting(std::function<std::string()> source) {
  KeyState& s = State();
  std::lock_guard lock(s.mu);
  s.host_source = std::move(source);
  if (s.key) OPENSSL_cleanse(s.key->data(), s.key->size());
  s.key.reset();
}

// Computes SHA-256 over the label followed directly by the host name; the 32-byte digest is
// exactly an AES-256 key. Callers receive a copy, so they can wipe theirs without damaging the
// cache. A failed digest is not cached, and the next call tries again.
Result<Bytes> getDBEncKey() {
  KeyState& s = State();
  std::lock_guard lock(s.mu);
  if (s.key) return *s.key;
  std::string host = s.host_source ? s.host_source() : SystemHostName();
  if (host.empty()) host = s.settings.fallback_host;
  std::string material = s.settings.label + host;
  ossl::Md md(EVP_MD_fetch(ossl::LibCtx(), "SHA256", nullptr));
  Bytes key(32);
  unsigned int len = 0;
  bool ok = md && EVP_Digest(material.data(), material.size(), key.data(), &len, md.get(), nullptr) == 1;
  OPENSSL_cleanse(material.data(), material.size());
  if (!ok) return Error(ossl::LastError("SHA-256 unavailable"));
  s.key = key;
  return key;
}

// Returns Base64 of nonce, ciphertext and tag. Empty text stays empty and needs no key. A 5-byte
// password gives 12 + 5 + 16 = 33 bytes, hence 44 Base64 characters.
Result<std::string> encryptPassword(std::string_view text) {
  if (text.empty()) return std::string();
  auto key = getDBEncKey();
  if (!key.ok()) return Error::Wrap("encrypt password cipher", key.error());
  auto cipher = Gcm();
  if (!cipher.ok()) return Error::Wrap("encrypt password cipher", cipher.error());
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::Wrap("encrypt password gcm", Error(ossl::LastError("out of memory")));

  Bytes out(kNonceSize + text.size() + kTagSize);
  // A fresh random nonce for each call matters because GCM loses its protection when a nonce
  // repeats under the same key. It also makes equal passwords encrypt to different texts.
  if (RAND_bytes_ex(ossl::LibCtx(), out.data(), kNonceSize, 0) != 1) {
    return Error::Wrap("encrypt password nonce", Error(ossl::LastError("random source failed")));
  }
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(ctx.get(), cipher->get(), key->data(), out.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                              reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<int>(text.size())) == 1;
  // Saved now because the final call below overwrites len.
  std::size_t written = static_cast<std::size_t>(len);
  // The tag exists only after the final call, so the order of these two calls is fixed.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                           out.data() + kNonceSize + text.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return Error::Wrap("encrypt password gcm", Error(ossl::LastError("encryption failed")));
  return Base64Encode(out);
}

// Reverses encryptPassword, and passes empty text through unchanged. A wrong key and altered data
// both end in the same authentication error, because GCM cannot tell them apart.
Result<std::string> decryptPassword(std::string_view text) {
  if (text.empty()) return std::string();
  auto raw = Base64Decode(text);
  if (!raw) return Error::Wrap("decrypt password base64", Error("illegal base64 data"));
  auto key = getDBEncKey();
  if (!key.ok()) return Error::Wrap("decrypt password cipher", key.error());
  auto cipher = Gcm();
  if (!cipher.ok()) return Error::Wrap("decrypt password cipher", cipher.error());
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::Wrap("decrypt password gcm", Error(ossl::LastError("out of memory")));
  // Two lengths are told apart: 8 bytes cannot hold a nonce and are too short, while 20 bytes hold
  // a nonce but no full tag and count as failed authentication. This also keeps the subtraction
  // for body from wrapping around.
  if (raw->size() < kNonceSize) return Error("decrypt password: ciphertext too short");
  if (raw->size() < kNonceSize + kTagSize) {
    return Error::Wrap("decrypt password", Error("cipher: message authentication failed"));
  }

  std::size_t body = raw->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  auto* plain_p = reinterpret_cast<std::uint8_t*>(plain.data());
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(ctx.get(), cipher->get(), key->data(), raw->data(), nullptr) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  std::size_t written = 0;
  // With exactly 28 bytes the body is empty, so there is nothing to decrypt, but the tag is still
  // checked below.
  if (ok && body > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), plain_p, &len, raw->data() + kNonceSize, static_cast<int>(body)) == 1;
    written = static_cast<std::size_t>(len);
  }
  // The expected tag must be set before the final call, which does the comparison.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                 raw->data() + kNonceSize + body) == 1;
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), plain_p + written, &len) != 1) {
    // The update step has already written plaintext that is not yet authenticated, so it is wiped
    // rather than returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    ossl::LastError();  // clears the queue
    return Error::Wrap("decrypt password", Error("cipher: message authentication failed"));
  }
  return plain;
}

}  // namespace zorv::store
