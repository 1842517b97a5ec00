// The token configuration store's driver files: any bytes as a driver's
// file, read through every handle of the store. Beyond not crashing, the
// items a file yields write back and read back unchanged, and the dump of
// the store is JSON; certificate items that parse make items again.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <variant>

#include "platform/ctk/store.h"

namespace ctk = zorv::platform::ctk;

namespace {

const std::string& StoreDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/ctk-store-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = StoreDir();
  WriteFile(dir + "/d.json", data, size);
  auto store = ctk::ConfigurationStore::Open(dir);
  if (!store.ok()) std::abort();

  auto dump = store->DumpJson();
  if (dump.ok() && nlohmann::json::parse(*dump, nullptr, false).is_discarded()) std::abort();
  (void)store->DriverConfigurations();

  auto driver = store->Driver("d");
  if (!driver.ok() || !driver->has_value()) return 0;
  auto configs = (*driver)->TokenConfigurations();
  if (!configs.ok()) return 0;
  for (auto& [instance, config] : *configs) {
    (void)config.ConfigurationData();
    auto items = config.KeychainItems();
    if (!items.ok()) continue;
    for (const auto& item : *items) {
      (void)config.Key(ctk::ItemObjectId(item));
      (void)config.Certificate(ctk::ItemObjectId(item));
      // A host makes its key item from the certificate item's bytes.
      if (const auto* c = std::get_if<ctk::KeychainCertificate>(&item)) {
        if (auto cert = ctk::Certificate::FromDer(c->der)) {
          if (!ctk::KeychainCertificate::Make(*cert, c->object_id)) std::abort();
          (void)ctk::KeychainKey::Make(*cert, c->object_id);
        }
      }
    }
    if (!config.SetKeychainItems(*items).ok()) std::abort();
    auto again = config.KeychainItems();
    if (!again.ok() || *again != *items) std::abort();
  }
  return 0;
}
