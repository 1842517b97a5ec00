/*
 * Turns blocked signals into handler calls on a separate thread. Start puts a signalfd and an
 * eventfd into a State shared with the Loop thread, which polls both without a timeout. The
 * destructor sets the stop flag and writes the eventfd to wake that thread. The signals must be
 * blocked before Start, or it returns an error.
 */
#include "platform/app/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <thread>

namespace zorv::platform::app {

// Shared by the watch and its thread, so the descriptors stay open until both have let go, even
// when the thread was detached.
struct SignalWatch::State {
  int sfd = -1;
  int efd = -1;
  Handler handler;
  std::thread thread;
  std::atomic<bool> stopping{false};

  ~State() {
    if (sfd >= 0) ::close(sfd);
    if (efd >= 0) ::close(efd);
  }
};

namespace {

void Loop(std::shared_ptr<SignalWatch::State> s) {
  pollfd fds[2] = {{s->sfd, POLLIN, 0}, {s->efd, POLLIN, 0}};
  while (!s->stopping.load()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop event is tested first, so a signal that is pending at the same moment no longer
    // reaches the handler.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    ssize_t r = ::read(s->sfd, &info, sizeof info);
    if (r != static_cast<ssize_t>(sizeof info)) continue;
    if (s->stopping.load()) return;
    s->handler(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

Status BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // pthread_sigmask returns the error number and does not set errno, hence strerror(rc) below.
  int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return Error(fmt::format("cannot block SIGTERM and SIGINT: {}", std::strerror(rc)));
  return Ok();
}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(Handler handler, std::vector<int> signals) {
  if (signals.empty()) signals = {SIGTERM, SIGINT};
  sigset_t blocked;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) {
    if (sigismember(&blocked, sig) != 1) {
      return Error(fmt::format("signal {} ({}) is not blocked: block it in main before any thread starts", sig,
                               ::strsignal(sig)));
    }
    sigaddset(&set, sig);
  }
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (state->sfd < 0) return Error(fmt::format("signalfd: {}", std::strerror(errno)));
  state->efd = ::eventfd(0, EFD_CLOEXEC);
  if (state->efd < 0) return Error(fmt::format("eventfd: {}", std::strerror(errno)));
  state->thread = std::thread(Loop, state);
  return std::unique_ptr<SignalWatch>(new SignalWatch(std::move(state)));
}

SignalWatch::~SignalWatch() {
  state_->stopping.store(true);
  std::uint64_t one = 1;
  (void)!::write(state_->efd, &one, sizeof one);
  // A thread cannot join itself. When the handler destroys the watch, the thread is detached and
  // Loop ends at its next test of stopping.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

}  // namespace zorv::platform::app
