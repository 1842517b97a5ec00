// The configuration of the certificate load: the process environment, with
// the first usable env file filling in the keys that the environment lacks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::ferrule {

struct CertificateLoaderConfig {
  std::string libraryPath;
  std::uint64_t slotID = 0;
  bool loadPublicKeys = false;
  std::string authenticationMode;
  bool isTestMode = false;
};

class Config {
 public:
  // Built on first use, once, whichever thread asks first.
  static Config& shared();

  // Reads the environment and the env file now, relative to the current
  // working directory.
  Config();
  virtual ~Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // ZORV_LIBRARY_PATH from the live environment when it is set there (even
  // empty), else from the snapshot, else "".
  virtual std::string getLibraryPath() const;
  // SLOT_ID as an unsigned decimal ("+" allowed); 0 when missing or not a
  // number in range.
  virtual std::uint64_t getSlotID() const;
  // LOAD_PUBLIC_KEYS is "true", "yes" or "1" in any letter case.
  virtual bool shouldLoadPublicKeys() const;
  // Declared able to fail, as callers expect; it never does.
  virtual CertificateLoaderConfig createLoaderConfig() const;

  const std::map<std::string, std::string>& env() const { return env_; }

  // The env files tried, in order, relative to the working directory.
  static constexpr std::string_view kEnvFileCandidates[] = {"zorv-config.env", ".env", "../zorv-config.env",
                                                            "../../zorv-config.env"};

  // The key=value lines of one file; nothing when it cannot be read, is not
  // UTF-8, or holds no such line.
  static std::optional<std::map<std::string, std::string>> loadEnvFile(const std::string& path);
  // The same for a file's text.
  static std::optional<std::map<std::string, std::string>> parseEnvFile(std::string_view text);

 private:
  void loadEnvironment();

  std::map<std::string, std::string> env_;
};

}  // namespace zorv::ferrule
