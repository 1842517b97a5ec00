// One complete request waiting for its reply. The first reply wins
// (answered), whichever queue sends it; the request deadline is cancelled
// by the winner.
#pragma once

#include <atomic>

#include "platform/dispatch/serial_queue.h"
#include "zorvagent/server/signing_http_server.h"

namespace zorv::zorvagent {

struct SigningHTTPServer::Request {
  ConnectionPtr connection;
  std::atomic<bool> answered{false};
  platform::dispatch::ScheduledBlock deadline;
};

}  // namespace zorv::zorvagent
