// The token configuration store: the user's registry of token drivers, the
// token configurations each driver serves, and their data and keychain
// items.
//
// One JSON file per driver class id, "<class id>.json", in a per-user
// directory made with mode 0700. Every change is a read-modify-write under
// an exclusive flock on "<class id>.lock", written to a temporary file that
// is fsynced and renamed over the old one, so readers (which take no lock)
// always see a whole file, and two processes changing one driver at once
// lose neither change. Every handle below reads the file anew on each call;
// nothing is cached in the process.
//
// Drivers are registered by "the system" (ctksim, the plug-in registration
// runner), never by the programs that publish tokens.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"
#include "platform/ctk/items.h"

namespace zorv::platform::ctk {

// A driver that is not registered, or a token configuration that is gone.
extern const ErrorKind kNotFound;
// A class id that cannot name a file: empty, longer than 200 characters,
// starting with ".", or holding a character outside [A-Za-z0-9._-].
extern const ErrorKind kBadClassId;

class ConfigurationStore;

// One token configuration of one driver, by instance id.
class TokenConfiguration {
 public:
  const std::string& ClassId() const { return class_id_; }
  const std::string& InstanceId() const { return instance_id_; }

  // nullopt when the configuration carries no data.
  Result<std::optional<Bytes>> ConfigurationData() const;
  Status SetConfigurationData(std::optional<Bytes> data);

  // The items in the order they were set.
  Result<std::vector<KeychainItem>> KeychainItems() const;
  // Replaces the whole list.
  Status SetKeychainItems(const std::vector<KeychainItem>& items);

  // The first key or certificate item with this object id, or nullopt.
  Result<std::optional<KeychainKey>> Key(const ObjectId& id) const;
  Result<std::optional<KeychainCertificate>> Certificate(const ObjectId& id) const;

  // Setters and getters fail with kNotFound once the configuration or its
  // driver has been removed.

 private:
  friend class DriverConfiguration;
  TokenConfiguration(std::string dir, std::string class_id, std::string instance_id)
      : dir_(std::move(dir)), class_id_(std::move(class_id)), instance_id_(std::move(instance_id)) {}
  std::string dir_;
  std::string class_id_;
  std::string instance_id_;
};

// The configuration of one registered driver.
class DriverConfiguration {
 public:
  const std::string& ClassId() const { return class_id_; }
  // The plug-in the driver was registered with, when it was.
  const std::optional<std::string>& PluginPath() const { return plugin_path_; }

  Result<std::map<std::string, TokenConfiguration>> TokenConfigurations() const;
  Result<std::optional<TokenConfiguration>> TokenConfigurationFor(const std::string& instance_id) const;
  // Adds a new, empty token configuration; one with the same instance id is
  // replaced by it.
  Result<TokenConfiguration> AddTokenConfiguration(const std::string& instance_id);
  // Does nothing when there is no such configuration.
  Status RemoveTokenConfiguration(const std::string& instance_id);

 private:
  friend class ConfigurationStore;
  DriverConfiguration(std::string dir, std::string class_id, std::optional<std::string> plugin_path)
      : dir_(std::move(dir)), class_id_(std::move(class_id)), plugin_path_(std::move(plugin_path)) {}
  std::string dir_;
  std::string class_id_;
  std::optional<std::string> plugin_path_;
};

class ConfigurationStore {
 public:
  // $ZORV_CTK_STORE when set and not empty; else $XDG_DATA_HOME/zorv/ctk
  // when that is an absolute path; else ~/.local/share/zorv/ctk.
  static Result<std::string> DefaultDirectory();
  static Result<ConfigurationStore> OpenDefault();
  // Creates the directory (and missing parents) with mode 0700.
  static Result<ConfigurationStore> Open(const std::string& directory);

  const std::string& Directory() const { return dir_; }

  // Every registered driver, by class id.
  Result<std::map<std::string, DriverConfiguration>> DriverConfigurations() const;
  Result<std::optional<DriverConfiguration>> Driver(const std::string& class_id) const;

  // The system's side. Registering again keeps the driver's token
  // configurations and replaces its plug-in path; unregistering removes the
  // driver with everything it holds, and does nothing for an unknown one.
  Status RegisterDriver(const std::string& class_id, std::optional<std::string> plugin_path);
  Status UnregisterDriver(const std::string& class_id);

  // The whole store as one JSON document: {"directory": ..., "drivers":
  // {class id: driver file}}, where each token configuration whose data is
  // JSON text also shows it parsed, as "configurationDataJSON".
  Result<std::string> DumpJson() const;

 private:
  explicit ConfigurationStore(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// kBadClassId unless the class id can name a driver file.
Status CheckClassId(const std::string& class_id);

}  // namespace zorv::platform::ctk
