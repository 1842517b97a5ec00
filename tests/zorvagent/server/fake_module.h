// The counting fake module (tests/fakes/p11module) behind the server.
#pragma once

#include <dlfcn.h>

#include "fakep11.h"
#include "server_fixture.h"

namespace zorv::zorvagent::testing {

// Opens the module in the test process beside the server's own load. dlopen of the same file gives
// the same loaded object, so the counters and settings reached here are those the bridge works
// with.
class FakeModuleServer : public ServerTest {
 protected:
  void SetUp() override {
    for (const char* k : {"FAKEP11_RV_C_Sign", "FAKEP11_KEYS", "FAKEP11_SIG_LEN", "FAKEP11_SIGN_DELAY_MS"}) {
      unsetenv(k);
    }
    ServerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // before going on.
    if (HasFatalFailure()) return;
    handle_ = dlopen(FAKEP11_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    calls_ = reinterpret_cast<fakep11_calls_fn>(dlsym(handle_, "fakep11_calls"));
    set_ = reinterpret_cast<fakep11_set_fn>(dlsym(handle_, "fakep11_set"));
    reinterpret_cast<fakep11_reset_fn>(dlsym(handle_, "fakep11_reset"))();
    set("FAKEP11_KEYS", "cred-a,cred-b");
  }
  void TearDown() override {
    // The server goes down while the module is still held here. After dlclose, calls_ and set_
    // must not be used.
    ServerTest::TearDown();
    if (handle_ != nullptr) dlclose(handle_);
  }
  unsigned long signCalls() { return calls_("C_Sign"); }
  void set(const char* name, const char* value) { set_(name, value); }
  void loadModule() {
    bridge_->loadLibrary(FAKEP11_PATH);
    bridge_->initialize();
  }
  // A digest of the right length for "sha256", in base64.
  static std::string digest32() { return "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="; }

  void* handle_ = nullptr;
  fakep11_calls_fn calls_ = nullptr;
  fakep11_set_fn set_ = nullptr;
};

}  // namespace zorv::zorvagent::testing
