/*
 * Drives a Context over a fake service and checks the PKCS#11 return code or value of each call.
 * Results pass through Code, which reduces them to a CK_RV, and tests steer the outcome by
 * replacing the fake's function hooks. Calls have an order: Initialize comes first, a session
 * handle comes from OpenSession, and a search must be started before it can be read. The fixture
 * also supplies the close and open callbacks for the database and counts their runs. The last test
 * checks the mapping from errors to return codes without a Context.
 */
#include "zorvkey/context/context.h"

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "zorvkey/context/p11_error.h"
#include "zorvkey/types/failures.h"

namespace zorv::context {
namespace {

using testing::FakeService;

CK_RV Code(const Status& s) { return s.ok() ? CKR_OK : ErrorCode(s.error()); }
// Overload for calls that return a value. The value is dropped, so a test that needs it must
// dereference the result itself.
template <class T>
CK_RV Code(const Result<T>& r) {
  return r.ok() ? CKR_OK : ErrorCode(r.error());
}

struct ContextTest : ::testing::Test {
  // The fixture keeps its own reference, so a test can swap hooks on the same object after the
  // Context has been built with it.
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  int closes = 0;
  int opens = 0;
  bool close_fails = false;
  // Declared after the service, the counters and the flag because members are initialised in order
  // and destroyed in reverse. The callbacks reach those members through this, so they have to
  // outlive the Context.
  Context ctx{svc, nullptr,
              [this]() -> Status {
                // Counted before the failure check, so a close that fails is still seen as an
                // attempt.
                ++closes;
                if (close_fails) return Error("disk gone");
                return Ok();
              },
              [this]() -> Status {
                ++opens;
                return Ok();
              }};

  // Dereferences the result unchecked, so it may be used only after Initialize has succeeded.
  CK_SESSION_HANDLE Open() { return *ctx.OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr); }
};

// The initialisation check comes before the others: session 1 does not exist here, yet the answer
// is not CKR_SESSION_HANDLE_INVALID.
TEST_F(ContextTest, EveryOperationAnswersNotInitializedBeforeInitialize) {
  EXPECT_EQ(Code(ctx.Finalize()), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.GetInfo()), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.GetSlotList()), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.GetSlotInfo(0)), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.GetTokenInfo(0)), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.GetMechanismList(0)), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.OpenSession(0, 0, nullptr, nullptr)), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.CloseSession(1)), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.FindObjectsInit(1, {})), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.Login(1, "1234")), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ContextTest, InitializeAndFinalizeTwice) {
  EXPECT_EQ(Code(ctx.Initialize()), CKR_OK);
  EXPECT_EQ(Code(ctx.Initialize()), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(Code(ctx.Finalize()), CKR_OK);
  EXPECT_EQ(Code(ctx.Finalize()), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The refused second Finalize must not run the close callback again.
  EXPECT_EQ(closes, 1);
}

TEST_F(ContextTest, FinalizeClosesTheDatabaseAndInitializeReopensIt) {
  ASSERT_TRUE(ctx.Initialize().ok());
  // The first Initialize does not call the open callback; only one that follows a Finalize does.
  EXPECT_EQ(opens, 0);
  close_fails = true;
  EXPECT_EQ(Code(ctx.Finalize()), CKR_OK);  // a failed close is only logged
  ASSERT_TRUE(ctx.Initialize().ok());
  // The reopening happens even though the close before it reported an error.
  EXPECT_EQ(opens, 1);
}

// Finalize blocks access to sessions but does not discard them. The handle and its running search
// are both usable after the next Initialize, with no new OpenSession or FindObjectsInit.
TEST_F(ContextTest, SessionsSurviveFinalizeAndWorkAgainAfterInitialize) {
  ASSERT_TRUE(ctx.Initialize().ok());
  CK_SESSION_HANDLE h = Open();
  ASSERT_TRUE(ctx.FindObjectsInit(h, {}).ok());
  ASSERT_TRUE(ctx.Finalize().ok());
  EXPECT_EQ(Code(ctx.GetSessionInfo(h)), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_TRUE(ctx.Initialize().ok());
  EXPECT_EQ(Code(ctx.GetSessionInfo(h)), CKR_OK);
  EXPECT_EQ(Code(ctx.FindObjects(h, 1)), CKR_OK);  // the search it had is still active
}

// These values are what a host application sees, so changing one in the code means changing it
// here as well.
TEST_F(ContextTest, FixedInformationRecords) {
  ASSERT_TRUE(ctx.Initialize().ok());
  auto info = *ctx.GetInfo();
  EXPECT_EQ(info.CryptokiVersion.Major, 3);
  EXPECT_EQ(info.CryptokiVersion.Minor, 0);
  EXPECT_EQ(info.ManufacturerID, "Velkor, Inc");
  EXPECT_EQ(info.LibraryDescription, "Brightseal PKCS#11 Library");
  EXPECT_EQ(info.LibraryVersion.Minor, 1);
  auto slot = *ctx.GetSlotInfo(0);
  EXPECT_EQ(slot.SlotDescription, "Brightseal PKCS#11 Virtual Slot");
  EXPECT_EQ(slot.Flags, CKF_TOKEN_PRESENT);
  auto token = *ctx.GetTokenInfo(0);
  EXPECT_EQ(token.Label, "Brightseal Vuroriz Signer");
  EXPECT_EQ(token.SerialNumber, "BSQ0123456789");
  EXPECT_EQ(token.Flags, 0x42Cu);
  EXPECT_EQ(token.SessionCount, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(token.MaxSessionCount, 0u);
  EXPECT_EQ(token.MaxPinLen, 255u);
  EXPECT_EQ(token.MinPinLen, 4u);
  // Open passes only CKF_SERIAL_SESSION and nobody has logged in, yet the state is that of a
  // logged-in read/write session. The record does not follow from the flags or from a login.
  auto session = *ctx.GetSessionInfo(Open());
  EXPECT_EQ(session.State, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(session.Flags, 6u);
  EXPECT_EQ(ctx.GetSlotList()->size(), 1u);
}

// Slot 0 is the only one. OpenSession gets no CKF_SERIAL_SESSION here, and the answer is still the
// slot code.
TEST_F(ContextTest, SlotOtherThanZeroIsInvalid) {
  ASSERT_TRUE(ctx.Initialize().ok());
  EXPECT_EQ(Code(ctx.GetSlotInfo(1)), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(Code(ctx.GetTokenInfo(1)), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(Code(ctx.GetMechanismList(1)), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(Code(ctx.GetMechanismInfo(1, CKM_ECDSA)), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(Code(ctx.OpenSession(1, 0, nullptr, nullptr)), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(Code(ctx.CloseAllSessions(1)), CKR_SLOT_ID_INVALID);
}

TEST_F(ContextTest, MechanismListAndInfo) {
  ASSERT_TRUE(ctx.Initialize().ok());
  // Adding or removing a mechanism changes this count.
  EXPECT_EQ(ctx.GetMechanismList(0)->size(), 31u);
  EXPECT_EQ(ctx.GetMechanismInfo(0, CKM_RSA_PKCS)->Flags, CKF_SIGN | CKF_VERIFY);
  EXPECT_EQ(Code(ctx.GetMechanismInfo(0, CKM_SHA3_256_RSA_PKCS)), CKR_MECHANISM_INVALID);
}

// Handles count up from 1. After 1, 2 and 3 are opened and 2 is closed, the next is 4, and a
// Finalize followed by Initialize continues with 5. A stale handle therefore cannot come to name a
// newer session.
TEST_F(ContextTest, SessionHandlesRiseAndAreNeverReused) {
  ASSERT_TRUE(ctx.Initialize().ok());
  EXPECT_EQ(Open(), 1u);
  EXPECT_EQ(Open(), 2u);
  EXPECT_EQ(Open(), 3u);
  ASSERT_TRUE(ctx.CloseSession(2).ok());
  EXPECT_EQ(Code(ctx.CloseSession(2)), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(Open(), 4u);
  ASSERT_TRUE(ctx.Finalize().ok());
  ASSERT_TRUE(ctx.Initialize().ok());
  EXPECT_EQ(Open(), 5u);
  ASSERT_TRUE(ctx.CloseAllSessions(0).ok());
  // Handle 2 is left out because it was closed on its own earlier.
  for (CK_SESSION_HANDLE h : {1, 3, 4, 5}) EXPECT_EQ(Code(ctx.GetSessionInfo(h)), CKR_SESSION_HANDLE_INVALID);
  // Closing all sessions when none is open is a success, not an error.
  EXPECT_TRUE(ctx.CloseAllSessions(0).ok());
}

// Five handles read two at a time come back as 1 2, then 3 4, then 5, then nothing. The position
// is kept in the session between calls.
TEST_F(ContextTest, SearchWalksTheListInChunks) {
  svc->get_handles = [](const auto&) { return std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4, 5}; };
  ASSERT_TRUE(ctx.Initialize().ok());
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(Code(ctx.FindObjects(h, 2)), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_TRUE(ctx.FindObjectsInit(h, {}).ok());
  EXPECT_EQ(Code(ctx.FindObjectsInit(h, {})), CKR_OPERATION_ACTIVE);
  // Asking for zero handles is allowed and does not move the position, as the next call still
  // begins at 1.
  EXPECT_TRUE(ctx.FindObjects(h, 0)->empty());
  EXPECT_EQ(*ctx.FindObjects(h, 2), (std::vector<CK_OBJECT_HANDLE>{1, 2}));
  EXPECT_EQ(*ctx.FindObjects(h, 2), (std::vector<CK_OBJECT_HANDLE>{3, 4}));
  EXPECT_EQ(*ctx.FindObjects(h, 2), (std::vector<CK_OBJECT_HANDLE>{5}));
  EXPECT_TRUE(ctx.FindObjects(h, 2)->empty());
  // An exhausted search stays active until it is ended here. Only after that do further reads
  // answer CKR_OPERATION_NOT_INITIALIZED.
  EXPECT_TRUE(ctx.FindObjectsFinal(h).ok());
  EXPECT_EQ(Code(ctx.FindObjectsFinal(h)), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.FindObjects(h, 1)), CKR_OPERATION_NOT_INITIALIZED);
}

// A search may be marked active only if the service delivered its list. Otherwise the retry would
// answer CKR_OPERATION_ACTIVE and the session would be stuck until FindObjectsFinal.
TEST_F(ContextTest, FailedSearchLeavesNoOperation) {
  bool fail = true;
  svc->get_handles = [&](const auto&) -> Result<std::vector<CK_OBJECT_HANDLE>> {
    if (fail) return Error("database_error: locked");
    return std::vector<CK_OBJECT_HANDLE>{};
  };
  ASSERT_TRUE(ctx.Initialize().ok());
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(Code(ctx.FindObjectsInit(h, {})), CKR_FUNCTION_FAILED);
  fail = false;
  // An empty list still starts a search successfully; finding nothing is not a failure.
  EXPECT_TRUE(ctx.FindObjectsInit(h, {}).ok());
}

// Reading and setting attributes need a valid session but do not count as an operation, so a
// running search does not block them.
TEST_F(ContextTest, AttributesAreReadWhateverOperationIsActive) {
  svc->get_attributes = [](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>& t) {
    std::vector<types::Attribute> out;
    for (auto type : t) out.push_back({type, std::string("x"), true});
    return out;
  };
  ASSERT_TRUE(ctx.Initialize().ok());
  CK_SESSION_HANDLE h = Open();
  ASSERT_TRUE(ctx.FindObjectsInit(h, {}).ok());
  auto attrs = ctx.GetAttributeValue(h, 9, {CKA_LABEL});
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->size(), 1u);
  EXPECT_EQ(Code(ctx.GetAttributeValue(77, 9, {CKA_LABEL})), CKR_SESSION_HANDLE_INVALID);
  EXPECT_TRUE(ctx.SetAttributeValue(h, 9, {types::Attribute{CKA_LABEL, std::string("y"), false}}).ok());

  svc->get_attributes = [](CK_OBJECT_HANDLE, const auto&) -> Result<std::vector<types::Attribute>> {
    return Error("database_error");
  };
  // A service error without a known kind ends as the general failure code.
  EXPECT_EQ(Code(ctx.GetAttributeValue(h, 9, {CKA_LABEL})), CKR_FUNCTION_FAILED);
}

TEST_F(ContextTest, AttributesOfAHandleThatNamesNoObject) {
  ASSERT_TRUE(ctx.Initialize().ok());
  CK_SESSION_HANDLE h = Open();
  std::vector<CK_OBJECT_HANDLE> asked;
  // Records each handle asked about, so the test can tell whether the existence question was put
  // at all, and says that only object 5 exists.
  svc->has_object = [&](CK_OBJECT_HANDLE oh) {
    asked.push_back(oh);
    return Result<bool>(oh == 5);
  };
  // Nothing held: the handle decides between "no such object" and an
  // object that lacks what was asked for.
  EXPECT_EQ(Code(ctx.GetAttributeValue(h, 404, {CKA_MODULUS})), CKR_OBJECT_HANDLE_INVALID);
  // The object exists but lacks the attribute, and at this level that is a success.
  EXPECT_EQ(Code(ctx.GetAttributeValue(h, 5, {CKA_MODULUS})), CKR_OK);
  EXPECT_EQ(asked, (std::vector<CK_OBJECT_HANDLE>{404, 5}));
  // Something held: no extra question.
  svc->get_attributes = [](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>& t) {
    std::vector<types::Attribute> out;
    for (auto type : t) out.push_back({type, std::string("x"), true});
    return out;
  };
  // Handle 404 would fail the existence check, yet the call succeeds because the returned
  // attribute already settles the matter.
  EXPECT_EQ(Code(ctx.GetAttributeValue(h, 404, {CKA_LABEL})), CKR_OK);
  EXPECT_EQ(asked.size(), 2u);
  svc->get_attributes = [](CK_OBJECT_HANDLE, const auto&) { return std::vector<types::Attribute>{}; };
  svc->has_object = [](CK_OBJECT_HANDLE) -> Result<bool> { return Error("database_error"); };
  // If the existence question itself fails, the answer is a general failure and not a claim that
  // the object is missing.
  EXPECT_EQ(Code(ctx.GetAttributeValue(h, 404, {CKA_LABEL})), CKR_FUNCTION_FAILED);
}

// An empty PIN is accepted, and a second Logout succeeds instead of reporting that no user is
// logged in. Each of the two clears the cache, hence the count of 2.
TEST_F(ContextTest, LogoutRaisesNothingVisibleButClearsTheActivationCache) {
  ASSERT_TRUE(ctx.Initialize().ok());
  CK_SESSION_HANDLE h = Open();
  EXPECT_TRUE(ctx.Login(h, "").ok());
  EXPECT_TRUE(ctx.Login(h, "1234").ok());
  EXPECT_TRUE(ctx.Logout(h).ok());
  EXPECT_TRUE(ctx.Logout(h).ok());
  EXPECT_EQ(svc->clear_sad_calls, 2);
  EXPECT_EQ(Code(ctx.Logout(99)), CKR_SESSION_HANDLE_INVALID);
}

// The return code is found through any wrapping: a PKCS#11 code first,
// then the facts the table knows; everything else fails plainly.
TEST(ErrorCodeTable, KindsAreFoundThroughWrapping) {
  // A kind is found even two wraps deep, as in the row with "a" and "b". The last row names a
  // PKCS#11 code only in its message and still gives CKR_FUNCTION_FAILED, so the text of an error
  // never decides the code.
  struct Case {
    Error error;
    CK_RV rv;
  } cases[] = {
      {Error::Wrap("while signing", OperationNotInitializedErr), CKR_OPERATION_NOT_INITIALIZED},
      {Error::Wrap("a", Error::Wrap("b", Error("closed", types::kCancelledByUser))), CKR_FUNCTION_CANCELED},
      {Error::Wrap("a", Error("refused", types::kWrongPIN)), CKR_PIN_INCORRECT},
      {Error::Wrap("a", Error("refused", types::kWrongOTP)), CKR_NEXT_OTP},
      {Error::Wrap("user", Error::Wrap("p11", InvalidSessionErr)), CKR_SESSION_HANDLE_INVALID},
      {Error("CKR_PIN_INCORRECT no input received from auth dialog"), CKR_FUNCTION_FAILED},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.error), c.rv) << c.error.Message();
}

}  // namespace
}  // namespace zorv::context
