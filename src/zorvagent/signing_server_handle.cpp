/*
 * Provides one process-wide adapter around the shared signing server, built on first use.
 */
#include "zorvagent/signing_server_handle.h"

#include "zorvagent/server/signing_http_server.h"

namespace zorv::agent {

SigningServerHandle& signingServer() {
  static SigningServerAdapter server(zorvagent::SigningHTTPServer::shared());
  return server;
}

}  // namespace zorv::agent
