/*
 * Opens a token through its driver's plug-in and runs signing and decryption on it. Open settles
 * on one driver configuration, loads the plug-in, then makes driver, token and session, each from
 * the one before. Sign and Decrypt both go through Perform, which asks the key item and the
 * session before it runs the operation. Exceptions from making these objects and from the session
 * calls are caught and become an Error or an outcome, with What supplying the text.
 */
#include "platform/ctk/host.h"

#include <fmt/format.h>

#include <exception>

namespace zorv::platform::ctk {
namespace {

// Rethrows the exception to learn its type: one derived from std::exception gives its own text,
// anything else a fixed one. The pointer must not be null, which holds for the callers because
// they pass current_exception() from inside a catch block.
std::string What(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The driver configuration that holds the instance.
Result<DriverConfiguration> FindDriver(const ConfigurationStore& store, const HostOptions& options) {
  // A named driver is only checked for being registered. Whether it has the instance is left to
  // Open.
  if (options.class_id) {
    auto driver = store.Driver(*options.class_id);
    if (!driver.ok()) return driver.error();
    if (!driver->has_value()) return Error(fmt::format("token driver {} is not registered", *options.class_id));
    return std::move(**driver);
  }
  auto drivers = store.DriverConfigurations();
  if (!drivers.ok()) return drivers.error();
  std::vector<DriverConfiguration> found;
  // Goes through all drivers and does not stop at the first match, so that an ambiguous instance
  // is noticed: one match is returned, two give the error below. A configuration that cannot be
  // read ends the search with its error.
  for (auto& [id, driver] : *drivers) {
    auto config = driver.TokenConfigurationFor(options.instance_id);
    if (!config.ok()) return config.error();
    if (config->has_value()) found.push_back(driver);
  }
  if (found.empty()) {
    return Error(fmt::format("no registered token driver has the token configuration {:?}", options.instance_id));
  }
  if (found.size() > 1) {
    return Error(fmt::format("more than one token driver has the token configuration {:?}; name the driver",
                             options.instance_id));
  }
  return std::move(found.front());
}

// Operations without a capability flag of their own count as allowed.
bool Capable(const KeychainKey& k, TokenOperation op) {
  switch (op) {
    case TokenOperation::kSignData:
      return k.can_sign;
    case TokenOperation::kDecryptData:
      return k.can_decrypt;
    case TokenOperation::kPerformKeyExchange:
      return k.can_perform_key_exchange;
    default:
      return true;
  }
}

// Goes with Capable: an operation that gets a flag there needs its name here too, or the refusal
// message would say "none is false".
std::string_view CapabilityName(TokenOperation op) {
  switch (op) {
    case TokenOperation::kSignData:
      return "canSign";
    case TokenOperation::kDecryptData:
      return "canDecrypt";
    case TokenOperation::kPerformKeyExchange:
      return "canPerformKeyExchange";
    default:
      return "none";
  }
}

}  // namespace

Result<std::unique_ptr<TokenHost>> TokenHost::Open(const ConfigurationStore& store, const HostOptions& options) {
  auto driver_config = FindDriver(store, options);
  if (!driver_config.ok()) return driver_config.error();
  // Needed although FindDriver may have looked already: when the caller named the driver, this is
  // the first time the instance is looked up.
  auto config = driver_config->TokenConfigurationFor(options.instance_id);
  if (!config.ok()) return config.error();
  if (!config->has_value()) {
    return Error(fmt::format("token driver {} has no token configuration {:?}", driver_config->ClassId(),
                             options.instance_id));
  }
  // A path in the options wins over the one the driver was registered with.
  std::string path;
  if (options.plugin_path) {
    path = *options.plugin_path;
  } else if (driver_config->PluginPath()) {
    path = *driver_config->PluginPath();
  } else {
    return Error(fmt::format(
        "token driver {} was registered without a plug-in path: register it with one (ctksim register --plugin) or "
        "name the plug-in (--plugin)",
        driver_config->ClassId()));
  }
  auto plugin = LoadPlugin(path);
  if (!plugin.ok()) return plugin.error();
  // Without this test, a wrong path could hand one driver's token configuration to another driver.
  if (plugin->ClassId() != driver_config->ClassId()) {
    return Error(fmt::format("token plug-in {} serves driver {}, but the token configuration belongs to driver {}",
                             path, plugin->ClassId(), driver_config->ClassId()));
  }
  std::unique_ptr<TokenHost> host;
  try {
    // The constructor is private, so make_unique cannot be used here. CreateDriver runs plug-in
    // code, which may throw.
    host.reset(new TokenHost(*plugin, plugin->CreateDriver()));
  } catch (...) {
    return Error(fmt::format("token plug-in {}: making the driver threw: {}", path, What(std::current_exception())));
  }
  if (!host->driver_) return Error(fmt::format("token plug-in {} made no driver", path));
  try {
    auto token = host->driver_->TokenForConfiguration(**config);
    if (!token.ok()) return Error("tokenForConfiguration failed: " + token.error().Text());
    host->token_ = std::move(*token);
    // Success with a null pointer is refused as well, here and for the session. A host that Open
    // returns therefore has all three objects, and GetToken and Session can dereference them
    // without a test.
    if (!host->token_) return Error("tokenForConfiguration gave no token");
    auto session = host->token_->CreateSession();
    if (!session.ok()) return Error("createSession failed: " + session.error().Text());
    host->session_ = std::move(*session);
    if (!host->session_) return Error("createSession gave no session");
  } catch (...) {
    return Error(fmt::format("token plug-in {} threw: {}", path, What(std::current_exception())));
  }
  return host;
}

// Also runs for a host that Open gives up on halfway, where the session or the token may still be
// null; reset accepts that.
TokenHost::~TokenHost() {
  // In the order the system releases them: session, token, driver.
  session_.reset();
  token_.reset();
  driver_.reset();
}

// A refusal and a throw both return false. Only a throw writes to *fault, which is how Perform
// tells kNotSupported from kPluginFault, so the caller should pass an empty string.
bool TokenHost::Supports(TokenOperation op, const ObjectId& key, const KeyAlgorithm& algorithm, std::string* fault) {
  try {
    return session_->Supports(op, key, algorithm);
  } catch (...) {
    if (fault != nullptr) *fault = "supports threw: " + What(std::current_exception());
    return false;
  }
}

OperationOutcome TokenHost::Sign(std::span<const std::uint8_t> data, const ObjectId& key,
                                 const KeyAlgorithm& algorithm, bool ask_supports) {
  return Perform(TokenOperation::kSignData, data, key, algorithm, ask_supports);
}

OperationOutcome TokenHost::Decrypt(std::span<const std::uint8_t> data, const ObjectId& key,
                                    const KeyAlgorithm& algorithm, bool ask_supports) {
  return Perform(TokenOperation::kDecryptData, data, key, algorithm, ask_supports);
}

// The first step that refuses ends the call, and output is filled only after all of them have
// passed. op has to be kSignData or kDecryptData, because whatever is not signing goes to
// DecryptData.
OperationOutcome TokenHost::Perform(TokenOperation op, std::span<const std::uint8_t> data, const ObjectId& key,
                                    const KeyAlgorithm& algorithm, bool ask_supports) {
  OperationOutcome out;
  // Completes out and returns a copy of it, so notes and error set earlier are kept. That is why
  // out.error is assigned before fail is called.
  auto fail = [&](OperationOutcome::Kind kind, std::string message) {
    out.kind = kind;
    out.message = std::move(message);
    return out;
  };
  // A missing item is not a refusal. item stays null from here on, so the capability and
  // constraint steps are skipped and the session decides.
  const KeychainKey* item = token_->Keychain().Key(key);
  if (item == nullptr) {
    out.notes.push_back(fmt::format("no key item with object id {} ({}) in the token's keychain contents",
                                    ObjectIdText(key), ObjectIdTypeName(key)));
  } else if (!Capable(*item, op)) {
    return fail(OperationOutcome::Kind::kNotPermitted,
                fmt::format("key {} does not offer {} ({} is false)", ObjectIdText(key), OperationName(op),
                            CapabilityName(op)));
  }
  if (ask_supports) {
    std::string fault;
    if (!Supports(op, key, algorithm, &fault)) {
      if (!fault.empty()) return fail(OperationOutcome::Kind::kPluginFault, fault);
      return fail(OperationOutcome::Kind::kNotSupported,
                  fmt::format("the token does not support {} with {}", OperationName(op), algorithm.Description()));
    }
  }
  try {
    if (item != nullptr) {
      auto c = item->constraints.find(op);
      if (c != item->constraints.end()) {
        // get_if gives null when the constraint is not a bool, so a text is not mistaken for
        // false. With false the call ends here; true matches neither this test nor the next and
        // goes on to the operation.
        if (const bool* allowed = std::get_if<bool>(&c->second); allowed != nullptr && !*allowed) {
          return fail(OperationOutcome::Kind::kNotPermitted,
                      fmt::format("key {} never allows {} (constraint false)", ObjectIdText(key), OperationName(op)));
        }
        if (std::holds_alternative<std::string>(c->second)) {
          auto auth = session_->BeginAuth(op, c->second);
          if (!auth.ok()) {
            out.error = auth.error();
            return fail(OperationOutcome::Kind::kTokenError, "beginAuth failed: " + auth.error().Text());
          }
          // BeginAuth may succeed without giving an operation object; then there is no Finish to
          // call. Finish returns an error only on failure, so an empty result lets the operation
          // go ahead.
          if (*auth) {
            if (auto err = (*auth)->Finish()) {
              out.error = *err;
              return fail(OperationOutcome::Kind::kTokenError, "authentication failed: " + err->Text());
            }
          }
          out.authenticated = true;
        }
      }
    }
    auto result = op == TokenOperation::kSignData ? session_->SignData(data, key, algorithm)
                                                  : session_->DecryptData(data, key, algorithm);
    if (!result.ok()) {
      out.error = result.error();
      return fail(OperationOutcome::Kind::kTokenError,
                  fmt::format("{} failed: {}", OperationName(op), result.error().Text()));
    }
    out.output = std::move(*result);
    return out;
  } catch (...) {
    return fail(OperationOutcome::Kind::kPluginFault,
                fmt::format("{} threw: {}", OperationName(op), What(std::current_exception())));
  }
}

}  // namespace zorv::platform::ctk
