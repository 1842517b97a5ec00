// The agent's start-up in nine steps, the network wait, the start of the
// synchronisation and the orderly shutdown.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ferrule/logger.h"
#include "platform/app/main_loop.h"
#include "platform/app/path_monitor.h"
#include "platform/app/signals.h"
#include "platform/syslog/system_log.h"
#include "zorvagent/certificate_sync_service.h"
#include "zorvagent/signing_server_handle.h"

namespace zorv::agent {

class AppDelegate : public platform::app::ApplicationDelegate {
 public:
  explicit AppDelegate(SigningServerHandle& server);

  void DidFinishLaunching() override;
  void WillTerminate() override;

  // Once per process; ends it with _exit(exitStatus) after the last line
  // is on disk, so that no static destructor runs under live threads.
  void performShutdown(const std::string& reason);

 private:
  void installSignalHandlers();
  void printAppInfo();
  void cleanupStaleDataOnStartup();
  SyncConfiguration loadConfiguration();
  void waitForNetworkThenStartSync(double interval);
  void startSyncService(double interval);
  void removeTokenConfiguration();
  void showFatalError(const std::string& title, const std::string& message);

  const std::string kLogSeparator;
  std::shared_ptr<CertificateSyncService> syncService;
  SigningServerHandle& httpServer;
  platform::syslog::SystemLog logger;
  std::shared_ptr<ferrule::Logger> fileLogger;
  static constexpr ferrule::Logger::Module logModule = ferrule::Logger::Module::zorvagent;

  std::mutex networkMutex;  // the started flag, the monitor and the timeout
  bool networkStarted = false;
  std::unique_ptr<platform::app::PathMonitor> networkMonitor;
  platform::app::ScheduledTask networkTimeout;

  std::unique_ptr<platform::app::SignalWatch> signalWatch;
  std::mutex shutdownLock;
  bool isShuttingDown = false;
  std::mutex serviceMutex;  // syncService between the main thread and shutdown
  int exitStatus = 0;
};

}  // namespace zorv::agent
