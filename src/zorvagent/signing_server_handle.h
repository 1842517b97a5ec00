// What start-up and shutdown need of the local signing server: where the
// module lies, start and stop, neither of which fails towards the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zorv::agent {

class SigningServerHandle {
 public:
  virtual ~SigningServerHandle() = default;
  virtual void setDylibPath(std::optional<std::string> path) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Any server with those three operations.
template <class Server>
class SigningServerAdapter final : public SigningServerHandle {
 public:
  explicit SigningServerAdapter(Server& server) : server_(server) {}
  void setDylibPath(std::optional<std::string> path) override { server_.setDylibPath(std::move(path)); }
  void start() override { server_.start(); }
  void stop() override { server_.stop(); }

 private:
  Server& server_;
};

// The agent's signing server, SigningHTTPServer::shared().
SigningServerHandle& signingServer();

}  // namespace zorv::agent
