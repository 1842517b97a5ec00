/*
 * Runs the host's two commands: version prints a constant, while sync gets the extension
 * registered and then publishes the assistant's certificates. For sync, main fills one Environment
 * and passes it by reference through registration and publishing, so both work on the same
 * configuration store. Registration must come first, because initialize gives up when the driver
 * configuration is absent from the store. The certificates are fetched and filtered by
 * loadCertificate, turned into keychain items by ItemsFor and set on the token configuration in a
 * single call. A failed step returns false or nullopt, which main turns into exit status 1.
 */
#include "ovra/host/ovra_token_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <thread>

#include "ovra/extension/ovra_token.h"
#include "ovra/log.h"
#include "platform/ctk/items.h"

namespace QV::OvraTokenHost {
namespace {

namespace ctk = zorv::platform::ctk;

void Pause(const Environment& env) { std::this_thread::sleep_for(std::chrono::seconds(env.pause_seconds)); }

// A certificate yields a certificate item followed by a key item, both made with its mid, or
// nothing when the mid is empty or the pem unusable. Three certificates of which one has an empty
// mid thus give at most four items.
std::vector<ctk::KeychainItem> ItemsFor(const std::vector<Certificate>& certificates) {
  std::vector<ctk::KeychainItem> items;
  for (const Certificate& c : certificates) {
    // A pem with anything but the Base64 of one DER certificate (line
    // breaks included) gives no items for that certificate.
    auto der = Base64::decodeStrict(c.pem);
    const std::string& name = c.mid;
    std::optional<ctk::Certificate> cert = der ? ctk::Certificate::FromDer(*der) : std::nullopt;
    Log().info("certificates name = " + name);
    if (name.empty() || !cert) continue;
    auto cert_item = ctk::KeychainCertificate::Make(*cert, name);
    if (!cert_item) continue;
    cert_item->label = name;
    items.emplace_back(std::move(*cert_item));
    auto key = ctk::KeychainKey::Make(*cert, name);
    // The certificate item is already in the list here, so a certificate for which no key can be
    // made is still published alone.
    if (!key) continue;
    key->label = name;
    // Signing and decryption only: the token performs no key exchange and
    // checks no PIN, so nothing may ask the user for one at login.
    key->can_sign = true;
    key->can_decrypt = true;
    key->can_perform_key_exchange = false;
    key->suitable_for_login = false;
    key->constraints = {{ctk::TokenOperation::kSignData, true}, {ctk::TokenOperation::kDecryptData, true}};
    items.emplace_back(std::move(*key));
  }
  return items;
}

}  // namespace

// The kernel's link names the running binary whatever the working directory or argv[0]:
// /opt/a/Contents/bin/tool leads to /opt/a/Contents/PlugIns/OvraExtension.appex.
std::string ExtensionPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / "PlugIns" / "OvraExtension.appex").string();
}

bool isExtensionRegistered(Environment& env) {
  auto drivers = env.store.DriverConfigurations();
  // A store that cannot be read counts as not registered, which makes ensureExtensionRegistered
  // try to register.
  if (drivers.ok() && drivers->count(kExtensionClassId) > 0) {
    Log().info("Extension is registered via TKTokenDriverConfiguration");
    return true;
  }
  Log().info("Extension is NOT registered (not in driverConfigurations)");
  return false;
}

bool registerExtension(Environment& env) {
  Log().info("Attempting to register extension...");
  Log().info("Extension path: " + env.extension_path);
  struct stat st{};
  if (::stat(env.extension_path.c_str(), &st) != 0) {
    Log().error("ERROR: Extension not found at path: " + env.extension_path);
    return false;
  }
  ctk::PluginkitResult r = env.pluginkit->Add(env.extension_path);
  if (r.exit_code != 0) {
    Log().error(fmt::format("Failed to register extension. Exit code: {}, Output: {}", r.exit_code, r.output));
    return false;
  }
  Log().info("Extension registered successfully");
  Pause(env);
  // Exit code 0 is not enough: the driver must also show up in the store after the pause, or the
  // attempt counts as failed.
  return isExtensionRegistered(env);
}

// Costs neither a pluginkit call nor a pause when the driver is already there. With the default 2
// seconds, three attempts that add the extension but do not find it in the store sleep 3 times
// after adding and 2 times between attempts, 10 seconds in all.
bool ensureExtensionRegistered(Environment& env) {
  Log().info("Ensuring extension is registered...");
  if (isExtensionRegistered(env)) {
    Log().info("Extension already registered");
    return true;
  }
  Log().info("Extension not registered, attempting to register...");
  for (int k = 1; k <= 3; ++k) {
    Log().info(fmt::format("Registration attempt {} of 3", k));
    if (registerExtension(env)) {
      Log().info(fmt::format("Successfully registered extension on attempt {}", k));
      return true;
    }
    if (k < 3) {
      Log().info("Registration failed, waiting before retry...");
      Pause(env);
    }
  }
  Log().error("Failed to register extension after 3 attempts");
  return false;
}

std::optional<std::vector<Certificate>> loadCertificate() {
  auto client = APIClientImpl::create(kLivenessTimeoutMs);
  if (!client) {
    std::printf("FAILURE: Cannot initialize APIClient\n");
    return std::nullopt;
  }
  auto list = client->fetchCertificates();
  if (!list || list->empty()) {
    std::printf("FAILURE: Cannot Get Certificates\n");
    // Both cases print the same line but differ for initialize: nullopt leaves the published items
    // alone, while an empty list goes on to be set.
    if (!list) return std::nullopt;
    return std::vector<Certificate>{};
  }
  std::vector<Certificate> kept;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    Certificate& c = (*list)[i];
    // The first entry of a mid wins. The index printed below counts the fetched list, so non-PQC
    // mids A, A, B show as CRT[0] and CRT[2].
    if (!seen.insert(c.mid).second) continue;
    if (c.keyType == "ML-DSA" || c.keyType == "SLH-DSA") {
      std::printf("CRT[%d]:%s is PQC (%s) certificate, skipping...\n", static_cast<int>(i), c.mid.c_str(),
                  c.keyType.c_str());
      continue;
    }
    std::printf("CRT[%d]:%s is %s certificate, adding to token...\n", static_cast<int>(i), c.mid.c_str(),
                c.keyType.c_str());
    kept.push_back(std::move(c));
  }
  std::fflush(stdout);
  return kept;
}

bool initialize(Environment& env) {
  Log().info("ENTER");
  auto drivers = env.store.DriverConfigurations();
  if (!drivers.ok() || drivers->empty()) {
    Log().error("Token driver configuration not found!!");
    Log().error("Token configuration not found!!");
    return false;
  }
  std::optional<ctk::DriverConfiguration> driver;
  for (auto& [id, d] : *drivers) {
    Log().info(fmt::format("tkdconf[{}]={}", id, d.PluginPath().value_or("")));
    if (id == kExtensionClassId) {
      driver = d;
      break;
    }
  }
  if (!driver) {
    Log().error("Token configuration not found!!");
    return false;
  }
  // The certificates first: when the service cannot be asked, what was
  // published stays as it is.
  auto certificates = loadCertificate();
  if (!certificates) {
    Log().error("certificates could not be loaded; the published items are kept");
    return false;
  }
  auto existing = driver->TokenConfigurationFor(kInstanceId);
  // An unreadable configuration is an error, while one that is merely absent is added below;
  // treating the two alike would add a configuration where one may already exist.
  if (!existing.ok()) {
    Log().error("token configuration not readable: " + existing.error().Message());
    return false;
  }
  std::optional<ctk::TokenConfiguration> config = *existing;
  if (!config) {
    auto added = driver->AddTokenConfiguration(kInstanceId);
    if (!added.ok()) {
      Log().error("token configuration not added: " + added.error().Message());
      return false;
    }
    config = *added;
    Log().info(fmt::format("added tkconfig[{}]", kInstanceId));
  }
  if (!certificates->empty()) Log().info(fmt::format("certificates count = {}", certificates->size()));
  zorv::Status s = config->SetKeychainItems(ItemsFor(*certificates));
  if (!s.ok()) {
    Log().error("keychain items not set: " + s.error().Message());
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  // Exceptions from any step end here: both handlers log and fall through to status 1.
  try {
    if (argc < 2 || argv[1] == nullptr) {
      std::printf("%s\n", kUsage);
      return 1;
    }
    std::string command = argv[1];
    // Answered before the store is opened, so it works even where no store can be opened.
    if (command == "version") {
      std::printf("%s\n", kVersion);
      return 0;
    }
    if (command != "sync") return 1;
    auto store = ctk::ConfigurationStore::OpenDefault();
    if (!store.ok()) {
      Log().error("token configuration store: " + store.error().Message());
      return 1;
    }
    Environment env{std::move(*store), ctk::MakeDefaultPluginkitRunner(), ExtensionPath()};
    if (!ensureExtensionRegistered(env)) {
      Log().error("Failed to ensure extension is registered, cannot sync");
      return 1;
    }
    return initialize(env) ? 0 : 1;
  } catch (const std::exception& e) {
    Log().error(std::string("OvraToken: ") + e.what());
  } catch (...) {
    Log().error("OvraToken: unknown failure");
  }
  return 1;
}

}  // namespace QV::OvraTokenHost
