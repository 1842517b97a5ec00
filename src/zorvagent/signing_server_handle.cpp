#include "zorvagent/signing_server_handle.h"

#include "ferrule/logger.h"

namespace zorv::agent {

namespace {

// Stands in until the signing server joins the agent: it says so in the
// log and serves nothing.
class AbsentSigningServer final : public SigningServerHandle {
 public:
  void setDylibPath(std::optional<std::string>) override {}
  void start() override {
    ferrule::Logger::shared()->warning("  ⚠️ Signing server not built into this agent - not serving",
                                       ferrule::Logger::Module::zorvagent);
  }
  void stop() override {}
};

}  // namespace

SigningServerHandle& signingServer() {
  static auto* server = new AbsentSigningServer();
  return *server;
}

}  // namespace zorv::agent
