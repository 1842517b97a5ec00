// The host program of the assistant-backed token: it makes sure the token
// extension is registered, then publishes the assistant's certificates as
// the keychain items of the token configuration "ovratoken".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovra/apiclient.h"
#include "platform/ctk/pluginkit.h"
#include "platform/ctk/store.h"

namespace QV::OvraTokenHost {

inline constexpr const char* kVersion = "1.1.3";
inline constexpr const char* kUsage = "Usage: OvraToken version | sync";
inline constexpr const char* kInstanceId = "ovratoken";

struct Environment {
  zorv::platform::ctk::ConfigurationStore store;
  std::unique_ptr<zorv::platform::ctk::PluginkitRunner> pluginkit;
  std::string extension_path;
  // Seconds slept after a registration and between attempts.
  unsigned pause_seconds = 2;
};

// Contents/PlugIns/OvraExtension.appex two levels above the executable.
std::string ExtensionPath();

bool isExtensionRegistered(Environment& env);
bool registerExtension(Environment& env);
bool ensureExtensionRegistered(Environment& env);

// The certificates to publish, deduplicated by mid and without the PQC
// ones; nullopt when the service could not be asked.
std::optional<std::vector<Certificate>> loadCertificate();
bool initialize(Environment& env);

int main(int argc, char** argv);

}  // namespace QV::OvraTokenHost
