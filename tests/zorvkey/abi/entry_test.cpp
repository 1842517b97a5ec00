// The entry points driven in-process, with the Context's services faked.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "support/fake_service.h"
#include "support/log_capture.h"
#include "zorvkey/abi/module.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::abi {
namespace {

using testing::FakeService;

struct EntryTest : ::testing::Test {
  testing::ScopedLogCapture logs;
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  void SetUp() override {
    SetAssemblerForTesting([this]() -> Result<std::shared_ptr<context::Context>> {
      return std::make_shared<context::Context>(svc, nullptr, nullptr, nullptr);
    });
  }
  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
};

TEST_F(EntryTest, FailedAssemblyIsNeverRetried) {
  int runs = 0;
  SetAssemblerForTesting([&]() -> Result<std::shared_ptr<context::Context>> {
    ++runs;
    return Error::Wrap("Failed to load OAuth configuration", Error("no such file"));
  });
  EXPECT_EQ(C_Initialize(nullptr), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(logs.sink->Contains(
      "msg=\"pkcs11 initialization failed, nested_error=\\\"Failed to load OAuth configuration: no such file\\\"\""));
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG count = 0;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(runs, 1);
}

TEST_F(EntryTest, ReinitialisationDoesNotAssembleAgain) {
  int runs = 0;
  SetAssemblerForTesting([&]() -> Result<std::shared_ptr<context::Context>> {
    ++runs;
    return std::make_shared<context::Context>(svc, nullptr, nullptr, nullptr);
  });
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(runs, 1);
}

TEST_F(EntryTest, ErrorsThatAreNotP11ErrorsBecomeFunctionFailed) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  svc->get_attributes = [](CK_OBJECT_HANDLE, const auto&) -> Result<std::vector<types::Attribute>> {
    return Error("database_error: disk I/O error");
  };
  CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(h, 5, &a, 1), CKR_FUNCTION_FAILED);
}

TEST_F(EntryTest, ExceptionsStopAtTheBoundary) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  svc->get_handles = [](const auto&) -> Result<std::vector<CK_OBJECT_HANDLE>> {
    throw std::runtime_error("broken invariant");
  };
  EXPECT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(logs.sink->Contains("panic recovered, details=\\\"broken invariant\\\""));
  // The Context is still usable: its lock was released.
  svc->get_handles = [](const auto&) { return std::vector<CK_OBJECT_HANDLE>{4}; };
  EXPECT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
}

TEST_F(EntryTest, AttributeReadBackThroughTheBoundary) {
  svc->get_attributes = [](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>& t) {
    std::vector<types::Attribute> out;
    for (auto type : t) {
      if (type == CKA_LABEL) out.push_back({type, std::string("cred-7"), true});
      else if (type == CKA_CLASS) out.push_back({type, std::int64_t{CKO_CERTIFICATE}, true});
      else out.push_back({type, {}, false});
    }
    return out;
  };
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  CK_OBJECT_CLASS cls = 0;
  char label[32];
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
  EXPECT_EQ(C_GetAttributeValue(h, 1, tmpl, 2), CKR_OK);
  EXPECT_EQ(cls, CKO_CERTIFICATE);
  EXPECT_EQ(std::string(label, tmpl[1].ulValueLen), "cred-7");
  EXPECT_EQ(C_GetAttributeValue(h, 1, nullptr, 2), CKR_FUNCTION_FAILED);
  EXPECT_EQ(C_GetAttributeValue(h, 1, nullptr, 0), CKR_OK);
}

TEST_F(EntryTest, FindObjectsNeverWritesThroughNull) {
  svc->get_handles = [](const auto&) { return std::vector<CK_OBJECT_HANDLE>{1, 2}; };
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  CK_ULONG n = 99;
  EXPECT_EQ(C_FindObjects(h, nullptr, 0, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(C_FindObjects(h, nullptr, 2, &n), CKR_ARGUMENTS_BAD);
  CK_OBJECT_HANDLE objs[4];
  EXPECT_EQ(C_FindObjects(h, objs, 4, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(C_FindObjects(h, objs, 4, &n), CKR_OK);  // nothing was consumed by the refusals
  EXPECT_EQ(n, 2u);
}

TEST_F(EntryTest, InformationFieldsArePaddedAndUtcTimeIsLeftAlone) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO ti;
  std::memset(&ti, 'x', sizeof ti);
  ASSERT_EQ(C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), "Brightseal Vuroriz Signer       ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.utcTime), 16), std::string(16, 'x'));
  CK_INFO info;
  std::memset(&info, 0xFF, sizeof info);
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.cryptokiVersion.major, 3);
  CK_SLOT_INFO si;
  ASSERT_EQ(C_GetSlotInfo(0, &si), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 64).substr(0, 32),
            "Brightseal PKCS#11 Virtual Slot ");
}

TEST_F(EntryTest, LoginTakesTheNullPinAsEmpty) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 8), CKR_OK);
  EXPECT_TRUE(logs.sink->Contains("PIN received for login (length=0)"));
}

}  // namespace
}  // namespace zorv::abi
