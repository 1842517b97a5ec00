/*
 * Turns a plug-in path into a driver entry in the configuration store and reports the outcome as
 * an exit status with text. Runners wrap one another: the default one starts from a base chosen by
 * whether the default store opens, and may get a counting layer in front that answers the first
 * calls itself. A caller thus gets a runner in either case and learns of trouble from Add.
 */
#include "platform/ctk/pluginkit.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "platform/ctk/plugin.h"

namespace zorv::platform::ctk {
namespace {

class StoreRunner : public PluginkitRunner {
 public:
  explicit StoreRunner(ConfigurationStore store) : store_(std::move(store)) {}

  PluginkitResult Add(const std::string& path) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {1, fmt::format("pluginkit: no plug-in at {}\n", path)};
    // Loading comes first because the class id is read from the plug-in's descriptor; a library
    // that does not load leaves the store untouched.
    auto plugin = LoadPlugin(path);
    if (!plugin.ok()) return {1, "pluginkit: " + plugin.error().Message() + "\n"};
    Status s = store_.RegisterDriver(plugin->ClassId(), path);
    if (!s.ok()) return {1, "pluginkit: " + s.error().Message() + "\n"};
    return {0, ""};
  }

 private:
  ConfigurationStore store_;
};

class FailingRunner : public PluginkitRunner {
 public:
  FailingRunner(int failures, std::unique_ptr<PluginkitRunner> next) : left_(failures), next_(std::move(next)) {}

  PluginkitResult Add(const std::string& path) override {
    {
      // The lock covers just the counter, so next_->Add runs outside it.
      std::lock_guard lock(mu_);
      if (left_ > 0) {
        --left_;
        return {1, "pluginkit: simulated failure\n"};
      }
    }
    if (!next_) return {1, "pluginkit: no registration available\n"};
    return next_->Add(path);
  }

 private:
  std::mutex mu_;
  int left_;
  std::unique_ptr<PluginkitRunner> next_;
};

// A runner whose store could not be opened: every call says why.
class BrokenRunner : public PluginkitRunner {
 public:
  explicit BrokenRunner(std::string why) : why_(std::move(why)) {}
  PluginkitResult Add(const std::string&) override { return {1, "pluginkit: " + why_ + "\n"}; }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<PluginkitRunner> MakeStorePluginkitRunner(ConfigurationStore store) {
  return std::make_unique<StoreRunner>(std::move(store));
}

std::unique_ptr<PluginkitRunner> MakeFailingPluginkitRunner(int failures, std::unique_ptr<PluginkitRunner> next) {
  return std::make_unique<FailingRunner>(failures, std::move(next));
}

std::unique_ptr<PluginkitRunner> MakeDefaultPluginkitRunner() {
  std::unique_ptr<PluginkitRunner> runner;
  auto store = ConfigurationStore::OpenDefault();
  if (store.ok()) {
    runner = MakeStorePluginkitRunner(std::move(*store));
  } else {
    runner = std::make_unique<BrokenRunner>(store.error().Message());
  }
  if (const char* env = std::getenv("ZORV_PLUGINKIT_FAILURES"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    // The whole text must be a positive number: "3" gives three failures, while "3x", "0" and "-1"
    // leave the runner as it is. The cap of 1000 keeps the cast to int in range.
    if (end != env && *end == '\0' && n > 0) {
      runner = MakeFailingPluginkitRunner(static_cast<int>(n > 1000 ? 1000 : n), std::move(runner));
    }
  }
  return runner;
}

}  // namespace zorv::platform::ctk
