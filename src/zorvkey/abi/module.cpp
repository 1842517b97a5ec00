#include "zorvkey/abi/module.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "zorvkey/setup/setup.h"

namespace zorv::abi {
namespace {

enum class SetupState { kNotRun, kDone };

struct State {
  // The state a forked child replaced; kept reachable, never used again.
  State* previous = nullptr;
  std::vector<std::shared_ptr<context::Context>> abandoned;
  std::mutex mu;
  SetupState setup = SetupState::kNotRun;
  pid_t pid = 0;
  std::shared_ptr<context::Context> owner;
  Assembler assembler;
};

// Leaked on purpose: the Context lives until the process ends, and a forked
// child replaces the whole state without touching the parent's.
State* g_state = new State;
std::atomic<context::Context*> g_context{nullptr};

// A child inherits the parent's Context with its open connections; it must
// set itself up afresh, as a new process does.
void ForgetAfterFork() {
  Assembler assembler = g_state->assembler;
  g_context.store(nullptr, std::memory_order_release);
  auto* fresh = new State;
  fresh->previous = g_state;
  fresh->assembler = std::move(assembler);
  g_state = fresh;
  log::Reset();
}

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, ForgetAfterFork);

// Set while this thread runs the assembly. Our first OpenSSL call there may
// load the host's OpenSSL configuration, and a PKCS#11 provider it names can
// initialise this very module from inside that call.
thread_local bool t_assembling = false;

}  // namespace

context::Context* ModuleContext() {
  context::Context* ctx = g_context.load(std::memory_order_acquire);
  if (ctx != nullptr && g_state->pid != ::getpid()) return nullptr;
  return ctx;
}

context::Context* EnsureAssembled(bool* failed_now) {
  *failed_now = false;
  if (t_assembling) {
    // Waiting for the lock this thread holds would never end.
    *failed_now = true;
    return nullptr;
  }
  State* st = g_state;
  std::lock_guard lock(st->mu);
  if (st->setup == SetupState::kDone && st->pid != ::getpid()) {
    // A process change that bypassed the fork handler.
    g_context.store(nullptr, std::memory_order_release);
    st->setup = SetupState::kNotRun;
    // Never tear down what belongs to the parent.
    st->abandoned.push_back(std::move(st->owner));
  }
  if (st->setup == SetupState::kDone) return g_context.load(std::memory_order_acquire);
  st->setup = SetupState::kDone;
  st->pid = ::getpid();
  struct Assembling {
    Assembling() { t_assembling = true; }
    ~Assembling() { t_assembling = false; }
  };
  auto assembled = [st] {
    Assembling mark;
    return st->assembler ? st->assembler() : setup::Setup();
  }();
  if (!assembled.ok()) {
    log::Errorf("pkcs11 initialization failed, nested_error=\"{}\"", assembled.error());
    *failed_now = true;
    return nullptr;
  }
  st->owner = std::move(assembled).value();
  g_context.store(st->owner.get(), std::memory_order_release);
  return st->owner.get();
}

void SetAssemblerForTesting(Assembler assembler) {
  std::lock_guard lock(g_state->mu);
  g_state->assembler = std::move(assembler);
  g_state->setup = SetupState::kNotRun;
  g_state->owner.reset();
  g_context.store(nullptr, std::memory_order_release);
}

}  // namespace zorv::abi
