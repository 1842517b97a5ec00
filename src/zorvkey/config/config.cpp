/*
 * Gathers the module's settings from environment variables, a JSON settings file and built-in
 * defaults. Build runs the setters in a fixed order: the home directory leads to the configuration
 * directory, which together with the file name locates the file, and the loaded record then backs
 * the log level and the base path. Where both sources can supply a value, the variable wins. A
 * missing or malformed file does not stop the build. The secrets stay in the file record until
 * GetCredentials extracts them.
 */
#include "zorvkey/config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/file.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/text.h"
#include "log/log.h"

namespace zorv::config {
namespace {

// A variable's value trimmed; nullopt when unset or blank.
std::optional<std::string> Env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return std::nullopt;
  // Returned as a copy, because a later change to the environment may alter the text that getenv
  // points to.
  return std::string(v);
}

// Any other text, such as "yes", "tRUE" or an empty one, is false and raises no error.
bool ParseTruth(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// A whole decimal integer with an optional sign; nullopt otherwise or on
// overflow.
std::optional<std::int64_t> ParseDecimal(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // A digit must follow the one optional sign, which refuses "", "+" and "--5".
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  // Magnitude as unsigned so that the most negative value parses too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  // The error code catches a magnitude beyond 64 bits, the end pointer trailing text: "60s" is
  // refused, not read as 60.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 9223372036854775808 is valid only with a minus sign. It is returned as a constant because
    // int64_t cannot hold the positive value that would have to be negated.
    if (magnitude == kMax + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// stat follows symbolic links, so a link to a regular file passes too.
bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The logger is not configured yet while the settings are read.
void WarnReadFailed(const std::string& path, const Error& err) {
  std::fprintf(stderr, "[zorvkey] WARN: Failed to read config file %s: %s. Using defaults.\n",
               log::Quote(path).c_str(), err.Message().c_str());
  std::fflush(stderr);
}

void WarnParseFailed(const std::string& path, const Error& err) {
  std::fprintf(stderr, "[zorvkey] WARN: Failed to parse config file %s: %s. Using defaults.\n",
               log::Quote(path).c_str(), err.Message().c_str());
  std::fflush(stderr);
}

Result<ZORVPKCS11Config> DecodeSettings(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const json::Json& doc = *parsed;
  ZORVPKCS11Config out;
  // Removes the "info" default, so that an empty level tells LoadZORVConfig that the file gave
  // none.
  out.LogLevel.clear();
  // null reads as an empty record, like an absent member.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Error("the settings must be one JSON object");
  struct Field {
    std::string_view key;
    std::string* target;
  };
  for (const Field& f : {Field{"ZORV_LOG_LEVEL", &out.LogLevel}, Field{"ZORV_P11_BASE_PATH", &out.BasePath},
                         Field{"ZORV_API_KEY", &out.APIKey},
                         Field{"ZORV_CLIENT_CERT_PASSWORD", &out.ClientCertPassword}}) {
    bool type_error = false;
    json::GetString(doc, f.key, f.target, &type_error);
    // One wrong type rejects the whole record, including members already read. The message names
    // the key but not the value, as two of these keys hold secrets.
    if (type_error) return Error("the value of " + log::Quote(f.key) + " is not a string");
  }
  return out;
}

}  // namespace

// Keep the order. The configuration directory, log directory and database path derive from
// HomeDir; loading the file needs ConfigDir and ConfigFileName; the log level and base path read
// FileConfig. APIKey and ClientCertPassword are not set here.
void CliConfiguration::Build() {
  setHomeDir();
  setConfigDir();
  setConfigFileName();
  loadZORVConfig();
  setLogDir();
  setLogLevel();
  setLogOutput();
  setHost();
  setConnTimeout();
  setCAFile();
  useSystemCertPool();
  setPKCS11DSN();
  setPKCS11OfflineMode();
  setClientCertFile();
  setBasePath();
  setUseKELMProxy();
}

std::string CliConfiguration::ConfigFilePath() const { return paths::Join(ConfigDir, ConfigFileName); }

void CliConfiguration::setHomeDir() {
  // ZORV_HOME counts only when it names an existing directory. The fallbacks are neither checked
  // nor created here, and the last one is a relative name, so HomeDir gets a value in every case.
  if (auto v = Env("ZORV_HOME"); v && isValidDirectory(*v)) {
    HomeDir = *v;
  } else if (auto home = paths::UserHomeDir()) {
    HomeDir = paths::Join(*home, types::product::kHomeDirName);
  } else if (auto cwd = paths::WorkingDir()) {
    HomeDir = paths::Join(*cwd, types::product::kFallbackHomeDirName);
  } else {
    HomeDir = std::string(types::product::kFallbackHomeDirName);
  }
}

void CliConfiguration::setConfigDir() {
  // A value that is not an existing directory is passed over without a message.
  if (auto v = Env("ZORV_CONFIG_DIR"); v && isValidDirectory(*v)) {
    ConfigDir = *v;
  } else {
    ConfigDir = paths::Join(HomeDir, "config");
  }
}

void CliConfiguration::setConfigFileName() {
  ConfigFileName = Env("ZORV_CONFIG_FILE_NAME").value_or(std::string(kDefaultConfigFileName));
}

void CliConfiguration::loadZORVConfig() { FileConfig = LoadZORVConfig(ConfigFilePath()); }

void CliConfiguration::setLogDir() {
  if (auto v = Env("ZORV_LOG_DIR"); v && isValidDirectory(*v)) {
    LogDir = *v;
  } else {
    LogDir = paths::Join(HomeDir, "logs", "pkcs11");
  }
}

void CliConfiguration::setLogLevel() {
  // The variable is taken as given: the logger knows more names than the file may use.
  if (auto v = Env("ZORV_LOG_LEVEL")) {
    LogLevel = ToLowerAscii(*v);
  } else {
    LogLevel = sanitiseLogLevel(FileConfig.LogLevel, "info");
  }
}

void CliConfiguration::setLogOutput() {
  // The match is case-sensitive: "STDERR" is not recognised and selects the file, as an unset
  // variable does.
  auto v = Env("ZORV_LOG_OUTPUT").value_or("");
  if (v == "stderr") {
    LogOutput = "stderr";
  } else if (v == "stdout" || v == "console") {
    LogOutput = "stdout";
  } else if (v == "discard" || v == "none" || v == "null") {
    LogOutput = "discard";
  } else {
    LogOutput = "file";
  }
}

void CliConfiguration::setHost() { Host = Env("ZORV_HOST").value_or(std::string(kDefaultHost)); }

void CliConfiguration::setConnTimeout() {
  ConnTimeout = kDefaultConnTimeoutMs;
  if (auto v = Env("ZORV_CONN_TIMEOUT")) {
    // Text such as "30s" leaves the default in place, while zero and negative numbers are stored
    // as given.
    if (auto ms = ParseDecimal(*v)) ConnTimeout = *ms;
  }
}

void CliConfiguration::setCAFile() {
  auto v = Env("ZORV_CA_FILE");
  CAFile = v && IsRegularFile(*v) ? *v : std::string();
}

void CliConfiguration::useSystemCertPool() {
  UseSystemCertPool = ParseTruth(Env("ZORV_USE_SYSTEM_CERT_POOL").value_or(""));
}

void CliConfiguration::setPKCS11DSN() {
  if (auto v = Env("ZORV_PKCS11_DB_DSN")) {
    PKCS11DSN = *v;
  } else {
    PKCS11DSN = paths::Join(HomeDir, "db", "zorvkey.db");
  }
}

void CliConfiguration::setPKCS11OfflineMode() {
  PKCS11OfflineMode = ParseTruth(Env("ZORV_PKCS11_OFFLINE_MODE").value_or(""));
}

void CliConfiguration::setClientCertFile() {
  // Cleared first, so that a repeated Build does not keep an earlier path.
  ClientCertFile.clear();
  auto v = Env("ZORV_CLIENT_CERT_FILE");
  if (!v) return;
  // Shell profiles often keep the path quoted.
  std::string_view s = *v;
  constexpr std::string_view kQuotes = "\"'";
  auto first = s.find_first_not_of(kQuotes);
  if (first == std::string_view::npos) return;
  auto last = s.find_last_not_of(kQuotes);
  // Strips both kinds of quote from both ends, matched or not, and leaves inner ones alone:
  // "'/a/b.p12' and '/a/b.p12 both give /a/b.p12.
  ClientCertFile = std::string(s.substr(first, last - first + 1));
}

void CliConfiguration::setBasePath() {
  if (auto v = Env("ZORV_P11_BASE_PATH")) {
    BasePath = *v;
  } else {
    // Env has already trimmed the variable; the file's text is trimmed here.
    BasePath = std::string(TrimSpace(FileConfig.BasePath));
  }
}

void CliConfiguration::setUseKELMProxy() {
  auto v = ToLowerAscii(Env("ZORV_USE_KELM_PROXY").value_or(""));
  // On unless switched off, the reverse of ParseTruth: an unset variable or "no" leaves it on.
  UseKELMProxy = !(v == "false" || v == "0");
}

ZORVPKCS11Config LoadZORVConfig(const std::string& path) {
  ZORVPKCS11Config defaults;
  auto text = ReadWholeFile(path);
  if (!text.ok()) {
    // A missing file is normal, so ENOENT stays silent; other read failures are reported.
    if (text.error().Code() != ENOENT) WarnReadFailed(path, text.error());
    return defaults;
  }
  auto decoded = DecodeSettings(*text);
  if (!decoded.ok()) {
    WarnParseFailed(path, decoded.error());
    return defaults;
  }
  ZORVPKCS11Config cfg = std::move(decoded).value();
  cfg.LogLevel = cfg.LogLevel.empty() ? "info" : sanitiseLogLevel(cfg.LogLevel, "info");
  return cfg;
}

std::string sanitiseLogLevel(std::string_view level, std::string_view fallback) {
  std::string l = ToLowerAscii(TrimSpace(level));
  if (std::find(validLogLevels.begin(), validLogLevels.end(), l) != validLogLevels.end()) return l;
  // The fallback is not checked against the list, so callers must pass a valid name.
  return ToLowerAscii(TrimSpace(fallback));
}

Result<Credentials> GetCredentials(const ZORVPKCS11Config& file_config) {
  Credentials c{std::string(TrimSpace(file_config.APIKey)),
                std::string(TrimSpace(file_config.ClientCertPassword))};
  // One secret is enough, so a caller must expect either field to be empty on success.
  if (c.ApiKey.empty() && c.ClientCertificatePassword.empty()) {
    return Error("could not find the api key or the certificate password in the property file for credentials");
  }
  return c;
}

// Tests existence and type only, not whether the directory can be read or written.
bool isValidDirectory(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zorv::config
