// The entry points driven in-process, with the Context's services faked.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "support/fake_service.h"
#include "support/log_capture.h"
#include "zorvkey/abi/function_table.h"
#include "zorvkey/abi/module.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::abi {
namespace {

using testing::FakeService;

// Runs the C entry points against a FakeService whose callbacks each test replaces as needed. The
// log capture covers the whole life of the fixture.
struct EntryTest : ::testing::Test {
  testing::ScopedLogCapture logs;
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  void SetUp() override {
    // The assembler captures this fixture, so it is valid no longer than the test; the next SetUp
    // installs a new one. Besides svc the Context gets null for its other three arguments, so
    // these tests must stay with calls that svc can answer.
    SetAssemblerForTesting([this]() -> Result<std::shared_ptr<context::Context>> {
      return std::make_shared<context::Context>(svc, nullptr, nullptr, nullptr);
    });
  }
  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. A failed open therefore returns the initial 0.
    EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
};

// A 3.0 host takes the interface from the table's own entries (the
// symbols are not exported) and calls through its function list, before
// C_Initialize.
TEST(InterfaceTest, TheTableAnswersWithItsOneInterface) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
  // Checked before the cast below. Reading the list as the larger 3.0 table makes sense only when
  // the version says 3, since the older layout ends before the interface entries.
  ASSERT_EQ(list->version.major, 3);
  auto* table = reinterpret_cast<FunctionList30*>(list);

  CK_ULONG count = 0;
  EXPECT_EQ(table->C_GetInterfaceList(nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // A null list with a valid count pointer is a size query, the usual PKCS#11 way to learn how
  // much room is needed.
  ASSERT_EQ(table->C_GetInterfaceList(nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  Interface got[2] = {};
  count = 0;
  // A capacity of 0 with a real buffer is too small, unlike the null buffer above. The needed
  // count is still written back, so the host can try again.
  EXPECT_EQ(table->C_GetInterfaceList(got, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 2;
  // The count goes in as the capacity, 2, and comes back as the number of entries written, 1.
  ASSERT_EQ(table->C_GetInterfaceList(got, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(got[0].pInterfaceName), "PKCS 11");
  EXPECT_EQ(got[0].pFunctionList, static_cast<void*>(table));
  EXPECT_EQ(got[0].flags, 0u);

  CK_UTF8CHAR standard[] = "PKCS 11";
  CK_UTF8CHAR other[] = "Vendor X";
  CK_VERSION v30{3, 0};
  CK_VERSION v240{2, 40};
  struct Case {
    CK_UTF8CHAR* name;
    CK_VERSION* version;
    CK_FLAGS flags;
    CK_RV rv;
  };
  // A null name or version means the host has no preference. A name or version that is given must
  // match exactly, so 2.40 is refused, and so is a request for a flag the interface doesn't have.
  for (const Case& c : {Case{nullptr, nullptr, 0, CKR_OK}, Case{standard, &v30, 0, CKR_OK},
                        Case{standard, nullptr, 0, CKR_OK}, Case{other, nullptr, 0, CKR_ARGUMENTS_BAD},
                        Case{standard, &v240, 0, CKR_ARGUMENTS_BAD},
                        Case{nullptr, nullptr, 1 /* CKF_INTERFACE_FORK_SAFE */, CKR_ARGUMENTS_BAD}}) {
    void* found = nullptr;
    EXPECT_EQ(table->C_GetInterface(c.name, c.version, &found, c.flags), c.rv);
    // The refused cases end here, because they have no interface to inspect.
    if (c.rv != CKR_OK) continue;
    ASSERT_NE(found, nullptr);
    const auto* iface = static_cast<const Interface*>(found);
    EXPECT_STREQ(reinterpret_cast<const char*>(iface->pInterfaceName), "PKCS 11");
    auto* functions = static_cast<CK_FUNCTION_LIST_PTR>(iface->pFunctionList);
    EXPECT_EQ(functions->version.major, 3);
    EXPECT_EQ(functions->version.minor, 0);
    // Equal function pointers show that both routes lead to the same entry point.
    EXPECT_EQ(functions->C_GetInfo, list->C_GetInfo);
  }
  EXPECT_EQ(table->C_GetInterface(nullptr, nullptr, nullptr, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(EntryTest, FailedAssemblyIsNeverRetried) {
  int runs = 0;
  // Replaces the assembler from SetUp with one that counts its runs.
  SetAssemblerForTesting([&]() -> Result<std::shared_ptr<context::Context>> {
    ++runs;
    return Error::Wrap("Failed to load OAuth configuration", Error("no such file"));
  });
  EXPECT_EQ(C_Initialize(nullptr), CKR_FUNCTION_FAILED);
  // The nested error is quoted inside msg, which is quoted itself, so its quotes appear escaped in
  // the captured line.
  EXPECT_TRUE(logs.sink->Contains(
      "msg=\"pkcs11 initialization failed, nested_error=\\\"Failed to load OAuth configuration: no such file\\\"\""));
  // The second call gets a different code from the first, and runs stays at 1: the failure is
  // remembered and the assembler is not called again.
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
  // One run for two successful initialisations, so the assembled Context is kept across
  // C_Finalize.
  EXPECT_EQ(runs, 1);
}

TEST_F(EntryTest, ErrorsThatAreNotP11ErrorsBecomeFunctionFailed) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  svc->get_attributes = [](CK_OBJECT_HANDLE, const auto&) -> Result<std::vector<types::Attribute>> {
    // A plain Error carries text but no PKCS#11 code, so the boundary has to choose a general one.
    return Error("database_error: disk I/O error");
  };
  CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(h, 5, &a, 1), CKR_FUNCTION_FAILED);
}

TEST_F(EntryTest, ExceptionsStopAtTheBoundary) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  // An exception must not unwind into a C host, so the entry point has to turn it into a return
  // value.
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
  // Answers in the order asked and marks types it doesn't know as not valid, so a reply has one
  // entry per requested type.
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
  // The length was 32 on the way in and is 6 now. No terminator is written, so the string has to
  // be built from the length.
  EXPECT_EQ(std::string(label, tmpl[1].ulValueLen), "cred-7");
  // A null template is an error only when the count promises entries; with a count of 0 there is
  // nothing to read.
  EXPECT_EQ(C_GetAttributeValue(h, 1, nullptr, 2), CKR_FUNCTION_FAILED);
  EXPECT_EQ(C_GetAttributeValue(h, 1, nullptr, 0), CKR_OK);
}

TEST_F(EntryTest, FindObjectsNeverWritesThroughNull) {
  svc->get_handles = [](const auto&) { return std::vector<CK_OBJECT_HANDLE>{1, 2}; };
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  CK_ULONG n = 99;
  // Null is accepted with a maximum of 0, since nothing has to be stored. The count still changes
  // from 99 to 0.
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
  // Filled with a visible byte first, so a field the call skips can be told from one it wrote.
  std::memset(&ti, 'x', sizeof ti);
  ASSERT_EQ(C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), "Brightseal Vuroriz Signer       ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.utcTime), 16), std::string(16, 'x'));
  CK_INFO info;
  // All bits are set beforehand, so flags can be 0 only if the call writes it.
  std::memset(&info, 0xFF, sizeof info);
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.cryptokiVersion.major, 3);
  CK_SLOT_INFO si;
  ASSERT_EQ(C_GetSlotInfo(0, &si), CKR_OK);
  // The field is 64 bytes wide and has no terminator. The first half is compared, which includes
  // the blank after the last word.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 64).substr(0, 32),
            "Brightseal PKCS#11 Virtual Slot ");
}

TEST_F(EntryTest, LoginTakesTheNullPinAsEmpty) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = Open();
  // The length says 8 but the pointer is null. The length must be dropped with it, or the call
  // would read 8 bytes from address zero.
  EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 8), CKR_OK);
  EXPECT_TRUE(logs.sink->Contains("PIN received for login (length=0)"));
}

}  // namespace
}  // namespace zorv::abi
