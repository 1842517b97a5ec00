/*
 * Asks the local service for its proxy settings and turns the JSON answer into a ProxyConfig.
 * GetProxyConfig sends a command with a fresh nonce, reads the reply field by field, and for a
 * custom proxy hands the parts to applyCustomProxySettings. That function parses the port and
 * calls DecryptProxyPassword, which derives its key from the same nonce, so the nonce must be kept
 * unchanged from sending to decryption. Buffers with key or password material are wiped once they
 * have been used.
 */
#include "zorvkey/kelm/proxy_command.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "assistant/crypto.h"
#include "assistant/wire.h"
#include "common/ossl.h"
#include "common/text.h"
#include "log/log.h"
#include "zorvkey/kelm/client_impl.h"
#include "zorvkey/kelm/logger.h"

namespace zorv::kelm {
namespace {

constexpr std::size_t kCommandNonceBytes = 48;
constexpr std::size_t kBlock = 16;

// A decimal integer at the start of the text: leading blanks skipped, an
// optional sign, anything after the digits ignored.
Result<std::int64_t> LeadingInteger(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  if (i < s.size() && s[i] == '\n') return Error("unexpected newline");
  bool negative = false;
  // Steps past the sign and remembers a minus, so " -12x" gives -12, while a sign with no digits
  // ends in "expected integer".
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::size_t start = i;
  // Accumulated negatively, so that the most negative value fits too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580,
    // d = 8 gives the limit -922337203685477580 and passes, landing exactly on kMin; d = 9 gives
    // -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) return Error("integer overflow");
    v = v * 10 - d;
    ++i;
  }
  if (i == start) return Error("expected integer");
  if (!negative) {
    // Without a minus, 9223372036854775808 also arrives at kMin, and its negation does not fit 64
    // bits.
    if (v == kMin) return Error("integer overflow");
    v = -v;
  }
  return v;
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse is used because a plain memset before the buffer is freed may be optimized
  // away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}
void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

Result<std::optional<customProxyPayload>> ReadCustomProxy(const json::Json& settings) {
  auto obj = assistant::wire::ReadObject(settings, "customProxy");
  if (!obj.ok()) return obj.error();
  // A null pointer becomes an empty optional, so the caller can tell a block that is not there
  // from one that failed to read.
  if (*obj == nullptr) return std::optional<customProxyPayload>();
  customProxyPayload p;
  for (auto [name, out] : {std::pair{"type", &p.type}, {"server", &p.server}, {"port", &p.port},
                           {"pacFileURL", &p.pacFileURL}}) {
    if (Status s = assistant::wire::ReadString(**obj, name, out); !s.ok()) return s.error();
  }
  return std::optional(std::move(p));
}

Result<std::optional<proxyAuthPayload>> ReadAuth(const json::Json& settings) {
  auto obj = assistant::wire::ReadObject(settings, "authInfo");
  if (!obj.ok()) return obj.error();
  if (*obj == nullptr) return std::optional<proxyAuthPayload>();
  proxyAuthPayload p;
  for (auto [name, out] : {std::pair{"type", &p.type}, {"userName", &p.userName}, {"password", &p.password}}) {
    if (Status s = assistant::wire::ReadString(**obj, name, out); !s.ok()) return s.error();
  }
  return std::optional(std::move(p));
}

}  // namespace

Status applyCustomProxySettings(ProxyConfig& config, const std::optional<customProxyPayload>& customProxy,
                                const std::optional<proxyAuthPayload>& authInfo, std::string_view nonce) {
  // Set before anything can fail, so after a port error the config is partly filled and must be
  // dropped, as GetProxyConfig does by returning the error.
  config.UseSystemProxy = false;
  config.Enabled = true;
  if (customProxy) {
    config.ProxyType = ToUpperAscii(customProxy->type);
    config.Server = customProxy->server;
    // An empty port text is no error and leaves config.Port at its earlier value.
    if (!customProxy->port.empty()) {
      auto port = LeadingInteger(customProxy->port);
      if (!port.ok()) {
        return Error::Wrap(fmt::format("parse proxy port {}", log::Quote(customProxy->port)), port.error());
      }
      config.Port = *port;
    }
  }
  if (authInfo && authInfo->type == "basic") {
    config.Username = authInfo->userName;
    if (!authInfo->password.empty()) {
      auto password = DecryptProxyPassword(authInfo->password, nonce);
      if (password.ok()) {
        config.Password = std::move(password).value();
      } else {
        Warnf("KELM: failed to decrypt proxy password: {}", password.error());
      }
    }
  }
  return Ok();
}

Result<std::string> DecryptProxyPassword(std::string_view encrypted, std::string_view nonce) {
  if (encrypted.empty()) return std::string();

  // The nonce goes in as its base64 text, not as decoded bytes. The 32-byte MAC is written as 64
  // lowercase hex characters, and the SHA-256 of that text is the 32-byte AES key, so a change of
  // case or encoding here would yield another key.
  std::string key_material = std::string(nonce) + assistant::GetProtocolTexts().proxy_password_key_text;
  auto mac = assistant::hmacSHA256(assistant::AsBytes(key_material), {});
  Wipe(key_material);
  if (!mac.ok()) return mac.error();
  std::string mac_hex = HexLower(*mac);
  Wipe(*mac);
  auto key = assistant::sha256(assistant::AsBytes(mac_hex));
  Wipe(mac_hex);
  if (!key.ok()) return key.error();

  auto raw = Base64Decode(encrypted);
  if (!raw) {
    Wipe(*key);
    return Error::Wrap("base64 decode encrypted password", Error("illegal base64 data"));
  }
  if (raw->size() < kBlock) {
    Wipe(*key);
    return Error("encrypted payload too short (< 16 bytes)");
  }
  // The first 16 bytes are the IV and the rest must be whole blocks: 48 bytes leave 32 and pass,
  // 40 leave 24 and fail.
  if ((raw->size() - kBlock) % kBlock != 0) {
    Wipe(*key);
    return Error("ciphertext length not a multiple of AES block size");
  }

  ossl::Cipher cipher(EVP_CIPHER_fetch(ossl::LibCtx(), "AES-256-CBC", nullptr));
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Padding is switched off in OpenSSL because the code below strips it itself. The IV is read
  // straight from the start of raw.
  if (!cipher || !ctx || EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key->data(), raw->data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    Wipe(*key);
    return Error::Wrap("create AES cipher", Error(ossl::LastError("AES-256-CBC unavailable")));
  }
  Wipe(*key);
  std::size_t body = raw->size() - kBlock;
  // An IV with no ciphertext counts as an empty password; returning here also keeps plain.back()
  // from being called on an empty buffer.
  if (body == 0) return std::string();

  Bytes plain(body);
  int len = 0;
  int tail = 0;
  bool ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, raw->data() + kBlock, static_cast<int>(body)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    Wipe(plain);
    return Error(ossl::LastError("AES-256-CBC decryption failed"));
  }
  // The last byte is the pad length. With 16 decrypted bytes ending in 6, the password is the
  // first 10; the range check keeps end() - pad inside the buffer, which holds at least 16 bytes.
  std::uint8_t pad = plain.back();
  if (pad < 1 || pad > kBlock) {
    Wipe(plain);
    return Error("invalid PKCS7 padding");
  }
  std::string password(plain.begin(), plain.end() - pad);
  Wipe(plain);
  return password;
}

Result<ProxyConfig> clientImpl::GetProxyConfig(Timeout timeout) {
  if (timeout <= Timeout::zero()) return Error("timeout must be greater than zero");
  if (!IsInitialized()) return Error("KELM client not initialized");
  Infof("KELM: GetProxyConfig started");

  auto nonce = assistant::generateRandomBase64(kCommandNonceBytes);
  if (!nonce.ok()) return Error::Wrap("generate nonce", nonce.error());
  std::string command;
  try {
    json::OrderedJson c;
    c["command"] = kProxyCommand;
    c["parameter"] = json::OrderedJson{{"nonce", *nonce}};
    command = json::Dump(c);
  } catch (const json::Json::exception& e) {
    return Error::Wrap("marshal GetProxyConfig payload", Error(e.what()));
  }
  auto result = Send(command, timeout);
  if (!result.ok()) return Error::Wrap("GetProxyConfig command", result.error());

  auto reply = assistant::wire::Parse(*result);
  // Wiped right after parsing and before the outcome is looked at, so the error returns below
  // leave no reply text behind either.
  Wipe(*result);
  bool success = false;
  std::string echo, failure;
  const json::Json* settings = nullptr;
  std::optional<customProxyPayload> custom;
  std::optional<proxyAuthPayload> auth;
  std::string type;
  // From here each read runs only while s is still ok, so the first failure is the one reported,
  // and *reply is not touched if parsing failed.
  Status s = reply.ok() ? assistant::wire::CheckRecord(*reply) : Status(reply.error());
  if (s.ok()) s = assistant::wire::ReadBool(*reply, "success", &success);
  if (s.ok()) s = assistant::wire::ReadString(*reply, "command", &echo);
  if (s.ok()) s = assistant::wire::ReadString(*reply, "error", &failure);
  if (s.ok()) {
    auto obj = assistant::wire::ReadObject(*reply, "proxySettings");
    if (obj.ok()) {
      settings = *obj;
    } else {
      s = obj.error();
    }
  }
  if (s.ok() && settings != nullptr) s = assistant::wire::ReadString(*settings, "type", &type);
  if (s.ok() && settings != nullptr) {
    auto c = ReadCustomProxy(*settings);
    if (c.ok()) {
      custom = std::move(c).value();
    } else {
      s = c.error();
    }
  }
  if (s.ok() && settings != nullptr) {
    auto a = ReadAuth(*settings);
    if (a.ok()) {
      auth = std::move(a).value();
    } else {
      s = a.error();
    }
  }
  if (!s.ok()) return Error::Wrap("parse GetProxyConfig response", s.error());
  // Tested before the missing-settings check, so a refusal that carries no settings still reports
  // the service's own error text.
  if (!success) return Error(fmt::format("GetProxyConfig failed: {}", failure));
  if (settings == nullptr) return Error("GetProxyConfig: response missing proxySettings");

  ProxyConfig proxy;
  // A type other than "custom" or "system", an empty one included, returns the ProxyConfig as
  // constructed.
  if (type == "custom") {
    Status applied = applyCustomProxySettings(proxy, custom, auth, *nonce);
    // Comes before the status check so that the encrypted password is cleared on failure too.
    if (auth) Wipe(auth->password);
    if (!applied.ok()) return applied.error();
  } else if (type == "system") {
    proxy.UseSystemProxy = true;
    proxy.Enabled = true;
  }
  // The user name and password are left out of this line.
  Infof("KELM: GetProxyConfig completed (enabled={}, useSystemProxy={}, server={}:{})", proxy.Enabled,
        proxy.UseSystemProxy, proxy.Server, proxy.Port);
  return proxy;
}

}  // namespace zorv::kelm
