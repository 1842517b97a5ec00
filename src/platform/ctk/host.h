// The token host: plays the system's token service and the application
// for one token configuration. It loads the driver's plug-in, makes the
// token and one session, and runs operations the way the system does:
// the key item's capability, the session's Supports, the key's constraint
// for the operation (false refuses, a text asks BeginAuth and Finish, true
// or none goes on), then the operation. A key identifier with no key item
// in the token's keychain contents goes straight to the session, with a
// note.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"
#include "platform/ctk/plugin.h"
#include "platform/ctk/store.h"
#include "platform/ctk/token.h"

namespace zorv::platform::ctk {

struct HostOptions {
  std::string instance_id;
  // The driver; without it, the one registered driver that has the
  // instance (more than one is an error).
  std::optional<std::string> class_id;
  // The plug-in; without it, the path the driver was registered with.
  std::optional<std::string> plugin_path;
};

struct OperationOutcome {
  enum class Kind {
    kDone,         // output holds the result
    kTokenError,   // the session (or its authentication) answered error
    kNotSupported, // the session's Supports answered false
    kNotPermitted, // the key item does not allow the operation
    kPluginFault,  // the plug-in threw
  };
  Kind kind = Kind::kDone;
  Bytes output;
  TokenError error;
  std::string message;              // why, for every kind but kDone
  std::vector<std::string> notes;   // warnings along the way
  bool authenticated = false;       // BeginAuth and Finish ran
};

class TokenHost {
 public:
  // Finds the configuration, loads the plug-in (whose class id must be the
  // driver's), and makes the driver, the token and a session. A token error
  // on the way fails with its Text().
  static Result<std::unique_ptr<TokenHost>> Open(const ConfigurationStore& store, const HostOptions& options);
  ~TokenHost();

  const Plugin& GetPlugin() const { return plugin_; }
  const Token& GetToken() const { return *token_; }
  TokenSession& Session() { return *session_; }

  // The session's answer; false (with a note in *fault) when it threw.
  bool Supports(TokenOperation op, const ObjectId& key, const KeyAlgorithm& algorithm,
                std::string* fault = nullptr);

  // ask_supports false skips the Supports question, to reach the session's
  // own checks.
  OperationOutcome Sign(std::span<const std::uint8_t> data, const ObjectId& key, const KeyAlgorithm& algorithm,
                        bool ask_supports = true);
  OperationOutcome Decrypt(std::span<const std::uint8_t> data, const ObjectId& key, const KeyAlgorithm& algorithm,
                           bool ask_supports = true);

 private:
  TokenHost(Plugin plugin, std::unique_ptr<TokenDriver> driver)
      : plugin_(std::move(plugin)), driver_(std::move(driver)) {}
  OperationOutcome Perform(TokenOperation op, std::span<const std::uint8_t> data, const ObjectId& key,
                           const KeyAlgorithm& algorithm, bool ask_supports);

  Plugin plugin_;
  std::unique_ptr<TokenDriver> driver_;
  std::unique_ptr<Token> token_;
  std::unique_ptr<TokenSession> session_;
};

}  // namespace zorv::platform::ctk
