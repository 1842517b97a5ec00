// Names, paths, ports, time limits, queue labels, notification names and
// system-log categories shared by the agent and the token extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::ferrule::Constants {

// Class identifier of the token driver; also the system-log subsystem of
// the extension and of the agent client.
inline constexpr std::string_view tokenID = "com.velkor.zorv.zorvagent.token";
// The agent's identifier, the system-log subsystem of its classes.
inline constexpr std::string_view zorvagentBundleID = "com.velkor.zorv.zorvagent";
inline constexpr std::uint64_t defaultSlotID = 0;
inline constexpr double defaultSyncInterval = 300;

// The current user's home directory, as the rest of the package finds it
// ($HOME, else the user database); empty when neither knows it.
std::string homeDirectory();

// ~/.scrivane/config/zorvkey.json, worked out from the home directory on
// every call.
std::string pkcs11ConfigFilePath();

namespace EnvKeys {
inline constexpr std::string_view libraryPath = "ZORV_LIBRARY_PATH";
}  // namespace EnvKeys

// Seconds.
namespace Timing {
inline constexpr double ctkInitDelay = 5;
inline constexpr double syncCompletionTimeout = 10;
inline constexpr double pollInterval = 0.5;
inline constexpr double networkWaitTimeout = 60;
inline constexpr double healthCheckTimeout = 5;
}  // namespace Timing

// The agent's local signing server.
namespace HTTP {
inline constexpr std::uint16_t port = 19847;
inline constexpr std::string_view localhost = "127.0.0.1";
// "http://127.0.0.1:19847", from the port on every call.
std::string signingServerBaseURL();
inline constexpr int signingMaxRetries = 2;  // after the first attempt
inline constexpr double signingRetryDelay = 1;
// One request's whole limit, above the agent's own 250 s deadline for a
// signature, so that the agent's answer (a signature or its refusal) always
// arrives; there is no shorter idle limit.
inline constexpr double signingTimeout = 260;
}  // namespace HTTP

// Relative parts, joined with "/" under the home directory.
namespace FilePaths {
inline constexpr std::string_view scrivaneDir = ".scrivane";
inline constexpr std::string_view configSubdir = "config";
inline constexpr std::string_view pkcs11ConfigFileName = "zorvkey.json";
// Relative to the module's base directory; a shared object on this platform.
inline constexpr std::string_view pkcs11DylibRelPath = "lib/zorvkey.so";
inline constexpr std::string_view logSubdir = "logs/ctk";
inline constexpr std::string_view ctkSubdir = "helper/ctk";
inline constexpr std::string_view syncStateFileName = "sync_state.json";
inline constexpr std::string_view syncStateLockFileName = "sync_state.lock";
}  // namespace FilePaths

namespace QueueLabels {
inline constexpr std::string_view pkcs11Bridge = "com.velkor.pkcs11.bridge";
inline constexpr std::string_view syncStateAccess = "com.velkor.zorv.syncstate.queue";
}  // namespace QueueLabels

namespace Notifications {
inline constexpr std::string_view syncStateChanged = "com.velkor.zorv.syncStateChanged";
inline constexpr double syncWaitTimeout = 30;
inline constexpr double initialStateTimeout = 2;
}  // namespace Notifications

// System-log categories.
namespace LogCategories {
inline constexpr std::string_view app = "app";
inline constexpr std::string_view sync = "sync";
inline constexpr std::string_view driver = "driver";
inline constexpr std::string_view token = "token";
inline constexpr std::string_view session = "session";
inline constexpr std::string_view pkcs11 = "pkcs11";
inline constexpr std::string_view tokenConverter = "token-converter";
}  // namespace LogCategories

}  // namespace zorv::ferrule::Constants
