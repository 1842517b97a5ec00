// The module's settings: environment variables of the loading process over
// the settings file zorvkey.json in the configuration directory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "zorvkey/types/product.h"

namespace zorv::config {

// Base URL of the signing platform when ZORV_HOST is not set.
inline constexpr std::string_view kDefaultHost = types::product::kDefaultHost;
inline constexpr std::string_view kDefaultConfigFileName = "zorvkey.json";
inline constexpr std::int64_t kDefaultConnTimeoutMs = 60000;

// zorvkey.json: one object of string values, keys spelled like the
// environment variables and matched without regard to case.
struct ZORVPKCS11Config {
  std::string LogLevel = "info";    // "ZORV_LOG_LEVEL"
  std::string BasePath;             // "ZORV_P11_BASE_PATH"
  std::string APIKey;               // "ZORV_API_KEY"
  std::string ClientCertPassword;   // "ZORV_CLIENT_CERT_PASSWORD"
  bool operator==(const ZORVPKCS11Config&) const = default;
};

// The two secrets the settings file may hold.
struct Credentials {
  std::string ApiKey;
  std::string ClientCertificatePassword;
};

// Level names the settings file may give ("warning" is not one of them).
inline constexpr std::array<std::string_view, 7> validLogLevels = {"trace", "debug", "info", "warn",
                                                                   "error", "fatal", "panic"};

struct CliConfiguration {
  std::string HomeDir;
  std::string LogDir;
  std::string LogLevel;
  std::string LogOutput;  // "file", "stdout", "stderr" or "discard"
  std::string Host;
  std::string APIKey;  // filled by the module set-up
  std::int64_t ConnTimeout = 0;  // milliseconds; 0 or less: none
  bool UseSystemCertPool = false;
  std::string CAFile;
  std::string PKCS11DSN;
  bool PKCS11OfflineMode = false;
  std::string ClientCertFile;
  std::string ClientCertPassword;  // filled by the module set-up
  std::string ConfigDir;
  std::string ConfigFileName;
  std::string BasePath;
  bool UseKELMProxy = false;
  ZORVPKCS11Config FileConfig;

  // Fills every field from the environment and the settings file. Never
  // fails; only an unreadable or malformed settings file is reported, on
  // standard error.
  void Build();

  // The settings file: ConfigDir joined with ConfigFileName.
  std::string ConfigFilePath() const;

 private:
  // Called by Build in this order; each may read what the earlier ones set.
  void setHomeDir();
  void setConfigDir();
  void setConfigFileName();
  void loadZORVConfig();
  void setLogDir();
  void setLogLevel();
  void setLogOutput();
  void setHost();
  void setConnTimeout();
  void setCAFile();
  void useSystemCertPool();
  void setPKCS11DSN();
  void setPKCS11OfflineMode();
  void setClientCertFile();
  void setBasePath();
  void setUseKELMProxy();
};

// Reads the settings file. A missing file gives the defaults silently; an
// unreadable or malformed one gives the defaults and a warning on standard
// error.
ZORVPKCS11Config LoadZORVConfig(const std::string& path);

// level trimmed and lower-cased when it is one of validLogLevels, else
// fallback trimmed and lower-cased.
std::string sanitiseLogLevel(std::string_view level, std::string_view fallback);

// The trimmed API key and certificate password of the settings file; an
// error when both are empty.
Result<Credentials> GetCredentials(const ZORVPKCS11Config& file_config);

// True when path exists and is a directory.
bool isValidDirectory(const std::string& path);

}  // namespace zorv::config
