// C_Initialize made again from inside the module's own assembly: a PKCS#11
// provider that the host's OpenSSL configuration names can load this module
// from the assembly's first OpenSSL call.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_service.h"
#include "zorvkey/abi/module.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::abi {
namespace {

using testing::FakeService;

TEST(AssemblyReentry, SameThreadIsRefusedAtOnceOtherThreadsWait) {
  auto svc = std::make_shared<FakeService>();
  CK_RV nested = CKR_OK;
  CK_RV nested_info = CKR_OK;
  CK_RV other = CKR_FUNCTION_FAILED;
  std::thread other_thread;
  int runs = 0;
  SetAssemblerForTesting([&]() -> Result<std::shared_ptr<context::Context>> {
    ++runs;
    nested = C_Initialize(nullptr);
    CK_INFO info;
    nested_info = C_GetInfo(&info);
    other_thread = std::thread([&] { other = C_Initialize(nullptr); });
    return std::make_shared<context::Context>(svc, nullptr, nullptr, nullptr);
  });
  CK_RV outer = C_Initialize(nullptr);
  other_thread.join();
  EXPECT_EQ(nested, CKR_FUNCTION_FAILED);
  EXPECT_EQ(nested_info, CKR_CRYPTOKI_NOT_INITIALIZED);
  // One of the two full calls initialises, the other finds it done.
  EXPECT_TRUE((outer == CKR_OK && other == CKR_CRYPTOKI_ALREADY_INITIALIZED) ||
              (outer == CKR_CRYPTOKI_ALREADY_INITIALIZED && other == CKR_OK))
      << outer << " " << other;
  EXPECT_EQ(runs, 1);
  CK_INFO info;
  EXPECT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  // The mark is gone once the assembly is over.
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace zorv::abi
