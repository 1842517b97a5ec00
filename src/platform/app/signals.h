// Termination signals read from one place.
//
// main blocks SIGTERM and SIGINT before any thread starts (every thread
// inherits the mask), then a SignalWatch reads them from a signalfd on a
// thread of its own, so a handler may take locks, log and block, which a
// signal handler may not.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/result.h"

namespace zorv::platform::app {

// Blocks SIGTERM and SIGINT in the calling thread. Call first in main.
Status BlockTerminationSignals();

class SignalWatch {
 public:
  using Handler = std::function<void(int signal)>;

  // Watches the signals (SIGTERM and SIGINT when empty), calling handler on
  // the watch's thread once per delivered signal, in order. Fails when a
  // signal is not blocked in the calling thread: it would then end the
  // process before the watch could see it.
  static Result<std::unique_ptr<SignalWatch>> Start(Handler handler, std::vector<int> signals = {});

  // Stops the thread after a running handler returns; from inside the
  // handler it only stops the watch.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  struct State;

 private:
  explicit SignalWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorv::platform::app
