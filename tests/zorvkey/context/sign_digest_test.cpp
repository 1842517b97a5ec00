#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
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

  // The private keys: 7 RSA, 8 EC, 9 Edwards; 10 an RSA public key and 11
  // a certificate. Other handles name no object.
  static constexpr CK_OBJECT_HANDLE kRsa = 7, kEc = 8, kEd = 9, kRsaPublic = 10, kCertificate = 11;

  void SetUp() override {
    ASSERT_TRUE(ctx.Initialize().ok());
    svc->get_attributes = [](CK_OBJECT_HANDLE h, const std::vector<CK_ATTRIBUTE_TYPE>& t) {
      static const std::map<CK_OBJECT_HANDLE, std::pair<CK_OBJECT_CLASS, CK_KEY_TYPE>> objects = {
          {kRsa, {CKO_PRIVATE_KEY, CKK_RSA}},       {kEc, {CKO_PRIVATE_KEY, CKK_EC}},
          {kEd, {CKO_PRIVATE_KEY, CKK_EC_EDWARDS}}, {kRsaPublic, {CKO_PUBLIC_KEY, CKK_RSA}},
          {kCertificate, {CKO_CERTIFICATE, CKK_RSA}}};
      std::vector<types::Attribute> out;
      auto it = objects.find(h);
      for (auto type : t) {
        types::AttrValue v;
        if (it != objects.end() && type == CKA_CLASS) v = std::uint64_t{it->second.first};
        if (it != objects.end() && type == CKA_KEY_TYPE) v = std::uint64_t{it->second.second};
        out.push_back({type, v, false});
      }
      return Result<std::vector<types::Attribute>>(out);
    };
    svc->sign = [this](CK_OBJECT_HANDLE, const Bytes& v, const types::CkMechanism& m) -> Result<Bytes> {
      std::lock_guard l(mu);
      signed_values.push_back(v);
      mechanisms.push_back(m.Mechanism);
      return Bytes{0xAA, static_cast<std::uint8_t>(signed_values.size())};
    };
  }
  CK_SESSION_HANDLE Open() { return *ctx.OpenSession(0, 0, nullptr, nullptr); }
  // Without a key: the private key of the mechanism's key type.
  Status Init(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key = 0) {
    if (key == 0) {
      const types::SignatureAlgorithm* row = types::SigAlgFromPKCS11Mechanism(m, std::monostate{}, 0);
      CK_KEY_TYPE kt = row == nullptr ? CKK_RSA : row->KeyAlgorithm.KeyType;
      key = kt == CKK_EC ? kEc : kt == CKK_EC_EDWARDS ? kEd : kRsa;
    }
    return ctx.SignInit(h, key, m, std::monostate{}, 0);
  }
};

TEST_F(SignTest, OperationStateMachine) {
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(Code(ctx.Sign(h, B("x"))), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Code(ctx.SignUpdate(h, B("x"))), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Code(Init(h, CKM_SHA256)), CKR_MECHANISM_INVALID);  // a digest mechanism
  EXPECT_EQ(Code(Init(h, CKM_SHA3_256_RSA_PKCS)), CKR_OK);  // not announced, yet accepted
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

// The key is checked before anything is signed: a handle that names no
// private key, or a key of another type than the mechanism's, starts no
// operation and reaches nothing below.
TEST_F(SignTest, SignInitChecksTheKey) {
  struct Case {
    CK_OBJECT_HANDLE key;
    CK_MECHANISM_TYPE mech;
    CK_RV rv;
  };
  for (const Case& c : {Case{0, CKM_SHA256_RSA_PKCS, CKR_KEY_HANDLE_INVALID},
                        Case{987654, CKM_SHA256_RSA_PKCS, CKR_KEY_HANDLE_INVALID},
                        Case{kCertificate, CKM_SHA256_RSA_PKCS, CKR_KEY_HANDLE_INVALID},
                        Case{kRsaPublic, CKM_SHA256_RSA_PKCS, CKR_KEY_HANDLE_INVALID},
                        Case{kRsa, CKM_ECDSA, CKR_KEY_TYPE_INCONSISTENT},
                        Case{kRsa, CKM_EDDSA, CKR_KEY_TYPE_INCONSISTENT},
                        Case{kEc, CKM_SHA256_RSA_PKCS, CKR_KEY_TYPE_INCONSISTENT},
                        Case{kEc, CKM_RSA_PKCS_PSS, CKR_KEY_TYPE_INCONSISTENT},
                        Case{kEd, CKM_ECDSA_SHA256, CKR_KEY_TYPE_INCONSISTENT},
                        Case{kRsa, CKM_RSA_PKCS_PSS, CKR_OK},
                        Case{kEc, CKM_ECDSA_SHA384, CKR_OK},
                        Case{kEd, CKM_EDDSA, CKR_OK}}) {
    CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(Code(ctx.SignInit(h, c.key, c.mech, std::monostate{}, 0)), c.rv)
        << "key " << c.key << " mechanism " << c.mech;
    // A refusal leaves no operation behind.
    if (c.rv != CKR_OK) {
      EXPECT_TRUE(Init(h, CKM_ECDSA).ok());
    }
  }
  svc->get_attributes = [](CK_OBJECT_HANDLE, const auto&) -> Result<std::vector<types::Attribute>> {
    return Error("database_error: disk I/O error");
  };
  EXPECT_EQ(Code(Init(Open(), CKM_ECDSA)), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(signed_values.empty());
}

// An empty value is no signature: the operation ends, and no later call
// signs again.
TEST_F(SignTest, EmptySignatureFailsAndEndsTheOperation) {
  svc->sign = [this](CK_OBJECT_HANDLE, const Bytes& v, const types::CkMechanism&) -> Result<Bytes> {
    signed_values.push_back(v);
    return Bytes{};
  };
  for (bool final : {false, true}) {
    CK_SESSION_HANDLE h = Open();
    ASSERT_TRUE(Init(h, CKM_ECDSA).ok());
    EXPECT_EQ(Code(final ? ctx.SignFinal(h) : ctx.Sign(h, B("x"))), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Code(ctx.SignFinal(h)), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_TRUE(Init(h, CKM_ECDSA).ok());
  }
  EXPECT_EQ(signed_values.size(), 2u);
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
