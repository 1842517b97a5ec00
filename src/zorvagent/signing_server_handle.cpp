#include "zorvagent/signing_server_handle.h"

#include "ferrule/logger.h"

namespace zorv::agent {

namespace {

// Stands in until the signing server joins the agent: it says so in the
// log and serves nothing.
class AbsentSigningServer {
 public:
  void setDylibPath(std::optional<std::string>) {}
  void start() {
    ferrule::Logger::shared()->warning("  ⚠️ Signing server not built into this agent - not serving",
                                       ferrule::Logger::Module::zorvagent);
  }
  void stop() {}
};

}  // namespace

SigningServerHandle& signingServer() {
  // Connecting the server is this line, with its include and library:
  //   static SigningServerAdapter server(zorvagent::SigningHTTPServer::shared());
  static AbsentSigningServer absent;
  static SigningServerAdapter server(absent);
  return server;
}

}  // namespace zorv::agent
