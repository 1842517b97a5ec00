// The module's assembly: everything the Context needs, built once per
// process by the first C_Initialize.
#pragma once

#include <memory>

#include "common/result.h"
#include "http/client.h"
#include "zorvkey/config/config.h"
#include "zorvkey/context/context.h"
#include "zorvkey/remote/client.h"

namespace zorv::setup {

Result<std::shared_ptr<context::Context>> Setup();

// Fills the API key and the client-certificate password: environment
// first, then the settings file. Neither is ever logged.
void getSecretCredentials(config::CliConfiguration& cfg);

struct ClientBundle {
  std::shared_ptr<remote::Client> rest;
  std::shared_ptr<http::Client> http;
};
Result<ClientBundle> setupClient(const config::CliConfiguration& cfg);

}  // namespace zorv::setup
