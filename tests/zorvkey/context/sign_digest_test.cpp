#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "support/fake_service.h"
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"
#include "zorvkey/types/failures.h"

namespace zorv::context {
namespace {

using testing::FakeService;

template <class R>
CK_RV Code(const R& r) {
  return r.ok() ? CKR_OK : ErrorCode(r.error());
}

Bytes B(std::string_view s) { return ToBytes(s); }

struct SignTest : ::testing::Test {
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  Context ctx{svc, nullptr, nullptr, nullptr};
  std::mutex mu;
  std::vector<Bytes> signed_values;
  std::vector<CK_MECHANISM_TYPE> mechanisms;

  void SetUp() override {
    ASSERT_TRUE(ctx.Initialize().ok());
    svc->sign = [this](CK_OBJECT_HANDLE, const Bytes& v, const types::CkMechanism& m) -> Result<Bytes> {
      std::lock_guard l(mu);
      signed_values.push_back(v);
      mechanisms.push_back(m.Mechanism);
      return Bytes{0xAA, static_cast<std::uint8_t>(signed_values.size())};
    };
  }
  CK_SESSION_HANDLE Open() { return *ctx.OpenSession(0, 0, nullptr, nullptr); }
  Status Init(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key = 7) {
    return ctx.SignInit(h, key, m, std::monostate{}, 0);
  }
};

TEST_F(SignTest, OperationStateMachine) {
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(Code(ctx.Sign(h, B("x"))), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.SignUpdate(h, B("x"))), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Code(Init(h, CKM_SHA256)), CKR_MECHANISM_INVALID);  // a digest mechanism
  EXPECT_EQ(Code(Init(h, CKM_SHA3_256_RSA_PKCS, 987654)), CKR_OK);  // not announced, yet accepted; any key
  EXPECT_EQ(Code(Init(h, CKM_RSA_PKCS)), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(Code(ctx.FindObjectsInit(h, {})), CKR_OPERATION_ACTIVE);
  ASSERT_TRUE(ctx.SignFinal(h).ok());
  EXPECT_EQ(Code(ctx.Sign(h, B("x"))), CKR_OPERATION_NOT_INITIALIZED);
  CK_SESSION_HANDLE g = Open();
  ASSERT_TRUE(ctx.FindObjectsInit(g, {}).ok());
  EXPECT_EQ(Code(Init(g, CKM_ECDSA)), CKR_OPERATION_ACTIVE);
}

TEST_F(SignTest, HashedMechanismsSendTheDigestRawOnesTheData) {
  CK_SESSION_HANDLE h = Open();
  ASSERT_TRUE(Init(h, CKM_SHA256_RSA_PKCS).ok());
  ASSERT_TRUE(ctx.Sign(h, B("abc")).ok());
  ASSERT_TRUE(ctx.SignFinal(h).ok());
  ASSERT_TRUE(Init(h, CKM_ECDSA).ok());
  ASSERT_TRUE(ctx.Sign(h, B("abc")).ok());
  ASSERT_TRUE(ctx.SignFinal(h).ok());
  ASSERT_EQ(signed_values.size(), 2u);
  EXPECT_EQ(HexLower(signed_values[0]), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(signed_values[1], B("abc"));
}

TEST_F(SignTest, OneRemoteSignaturePerOperation) {
  CK_SESSION_HANDLE h = Open();
  ASSERT_TRUE(Init(h, CKM_ECDSA).ok());
  auto first = ctx.Sign(h, B("one"));
  auto second = ctx.Sign(h, B("two"));  // the kept signature, whatever the data
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  auto final = ctx.SignFinal(h);
  ASSERT_TRUE(final.ok());
  EXPECT_EQ(*final, *first);
  EXPECT_EQ(signed_values.size(), 1u);
  EXPECT_EQ(Code(ctx.SignFinal(h)), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SignTest, UpdatesThenFinalSignWhatOneSignWould) {
  CK_SESSION_HANDLE h = Open();
  ASSERT_TRUE(Init(h, CKM_SHA384_RSA_PKCS).ok());
  ASSERT_TRUE(ctx.SignUpdate(h, B("ab")).ok());
  ASSERT_TRUE(ctx.SignUpdate(h, B("c")).ok());
  ASSERT_TRUE(ctx.SignFinal(h).ok());
  ASSERT_TRUE(Init(h, CKM_SHA384_RSA_PKCS).ok());
  ASSERT_TRUE(ctx.Sign(h, B("abc")).ok());
  ASSERT_EQ(signed_values.size(), 2u);
  EXPECT_EQ(signed_values[0], signed_values[1]);
}

TEST_F(SignTest, ServiceFailuresMapToReturnCodesAndEndTheOperation) {
  struct Case {
    Error cause;
    CK_RV rv;
  };
  for (const Case& c : {Case{Error("no input received from auth dialog", types::kCancelledByUser), CKR_FUNCTION_CANCELED},
                        Case{Error("status_code=400", types::kWrongPIN), CKR_PIN_INCORRECT},
                        Case{Error("status_code=400", types::kWrongOTP), CKR_NEXT_OTP},
                        // The kind decides, never the text.
                        Case{Error("no input received from auth dialog"), CKR_FUNCTION_FAILED},
                        Case{Error("status_code=500, message=boom, nested_error=<nil>"), CKR_FUNCTION_FAILED}}) {
    svc->sign = [&](CK_OBJECT_HANDLE, const Bytes&, const types::CkMechanism&) -> Result<Bytes> {
      return Error::Wrap("failed to authorize signing", Error::Wrap("hash signing failed", c.cause));
    };
    CK_SESSION_HANDLE h = Open();
    ASSERT_TRUE(Init(h, CKM_ECDSA).ok());
    EXPECT_EQ(Code(ctx.Sign(h, B("x"))), c.rv) << c.cause.Message();
    EXPECT_EQ(Code(ctx.Sign(h, B("x"))), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_TRUE(Init(h, CKM_ECDSA).ok());
    EXPECT_EQ(Code(ctx.SignFinal(h)), c.rv) << c.cause.Message();
    EXPECT_EQ(Code(ctx.SignFinal(h)), CKR_OPERATION_NOT_INITIALIZED);
  }
}

// Holds the remote signature until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  void Enter() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [this] { return released; });
  }
  void AwaitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return entered; });
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(SignTest, ChangesDuringTheRemoteCallDecideTheAnswer) {
  Gate gate;
  svc->sign = [&](CK_OBJECT_HANDLE, const Bytes&, const types::CkMechanism&) -> Result<Bytes> {
    gate.Enter();
    return Bytes{1};
  };
  // A second signing call on the session while the first is under way.
  CK_SESSION_HANDLE h = Open();
  ASSERT_TRUE(Init(h, CKM_ECDSA).ok());
  auto running = std::async(std::launch::async, [&] { return ctx.Sign(h, B("x")); });
  gate.AwaitEntered();
  EXPECT_EQ(Code(ctx.Sign(h, B("y"))), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(Code(ctx.SignFinal(h)), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(Code(ctx.SignUpdate(h, B("z"))), CKR_OPERATION_ACTIVE);
  // Other sessions go on meanwhile: the lock is not held.
  CK_SESSION_HANDLE other = Open();
  EXPECT_TRUE(ctx.GetSessionInfo(other).ok());
  // A logout on the session refuses the signature.
  ASSERT_TRUE(ctx.Logout(h).ok());
  gate.Release();
  EXPECT_EQ(Code(running.get()), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Code(ctx.Sign(h, B("x"))), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SignTest, SessionClosedDuringTheRemoteCall) {
  Gate gate;
  svc->sign = [&](CK_OBJECT_HANDLE, const Bytes&, const types::CkMechanism&) -> Result<Bytes> {
    gate.Enter();
    return Bytes{1};
  };
  CK_SESSION_HANDLE h = Open();
  ASSERT_TRUE(Init(h, CKM_ECDSA).ok());
  auto running = std::async(std::launch::async, [&] { return ctx.SignFinal(h); });
  gate.AwaitEntered();
  ASSERT_TRUE(ctx.CloseSession(h).ok());
  gate.Release();
  EXPECT_EQ(Code(running.get()), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SignTest, ExceptionBelowDoesNotLeaveTheSessionSigning) {
  svc->sign = [](CK_OBJECT_HANDLE, const Bytes&, const types::CkMechanism&) -> Result<Bytes> {
    throw std::runtime_error("broken");
  };
  CK_SESSION_HANDLE h = Open();
  ASSERT_TRUE(Init(h, CKM_ECDSA).ok());
  EXPECT_EQ(Code(ctx.Sign(h, B("x"))), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(Init(h, CKM_ECDSA).ok());
}

TEST_F(SignTest, Digests) {
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(Code(ctx.DigestInit(h, CKM_SHA256_RSA_PKCS, std::monostate{}, 0)), CKR_MECHANISM_INVALID);
  ASSERT_TRUE(ctx.DigestInit(h, CKM_SHA3_512, std::monostate{}, 0).ok());
  EXPECT_EQ(Code(ctx.DigestInit(h, CKM_SHA256, std::monostate{}, 0)), CKR_OPERATION_ACTIVE);
  auto d = ctx.Digest(h, {});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(HexLower(*d),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
  EXPECT_EQ(*ctx.Digest(h, B("other data")), *d);
  EXPECT_EQ(*ctx.DigestFinal(h), *d);
  EXPECT_EQ(Code(ctx.DigestFinal(h)), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_TRUE(ctx.DigestInit(h, CKM_SHA256, std::monostate{}, 0).ok());
  ASSERT_TRUE(ctx.DigestUpdate(h, B("ab")).ok());
  EXPECT_EQ(HexLower(*ctx.Digest(h, B("c"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zorv::context
