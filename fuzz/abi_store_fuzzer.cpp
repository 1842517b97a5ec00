// The C entry points driven as a host drives them (see host_calls.h), on
// the module's own object service and SQLite object store. The platform
// is a stand-in that lists the credentials the input names and answers
// signature requests as the input scripts, so that searches run as SQL on
// real rows, attribute reads come back from the store, and signatures take
// the whole way through the service (DigestInfo parsing, the curve of an
// EC key, the platform's ECDSA signature form).
//
// Input: count:u8 (at most 4 credentials), each id:len+bytes
// der:len+bytes (a certificate), then a sequence of host calls and
// scripts. The objects of the credentials get handles 1, 2, 3, ... in
// order: certificate, public key, private key. Scripts (operations from
// kHostCalls on):
//   signature   kind:u8: 0 count:u8 texts:len+bytes (the reply's base64
//               strings), 1 bytes:len+bytes (sent base64-encoded), 2 a
//               platform error status:varint body:len+bytes, 3 a transport
//               failure
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "fuzz/support/host_calls.h"
#include "support/fake_service.h"
#include "zorvkey/abi/module.h"
#include "zorvkey/accounts/commands.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/service/service_impl.h"
#include "zorvkey/store/database.h"
#include "zorvkey/store/pkcs11_repo.h"

namespace zorv::fuzz {
namespace {

enum ScriptOp : std::uint8_t { kReplySignature = kHostCalls, kOps };

class ScriptedPlatform : public remote::Client {
 public:
  remote::CertificateListing listing;
  enum class Kind { kSignatures, kError, kTransport } kind = Kind::kSignatures;
  std::vector<std::string> signatures{Base64Encode(Bytes{1, 2, 3})};
  std::int64_t status = 0;
  std::string body;

  void ClearSADCache() override {}
  Result<remote::CertificateListing> GetAllCertificates(const remote::CallContext&,
                                                        const remote::ListQueryOption&) override {
    return listing;
  }
  Result<remote::GetCertificateInfoResponse> GetCertificateInfo(const remote::CallContext&,
                                                                const std::string&) override {
    return Error("not listed");
  }
  Result<remote::ListCredentialIDsResponse> ListCertificates(const remote::CallContext&,
                                                             const remote::ListQueryOption&) override {
    remote::ListCredentialIDsResponse out;
    for (const auto& c : listing.certificates) out.credentialIDs.push_back(c.id);
    return out;
  }
  Result<remote::SignHashResponse> SignUsingCredential(const remote::CallContext&, const std::string&,
                                                       const std::string&, const std::string&, const std::string&,
                                                       const std::string&, const std::vector<std::string>&) override {
    switch (kind) {
      case Kind::kSignatures: return remote::SignHashResponse{signatures};
      case Kind::kError:
        return Error::Wrap("Failed to sign hash", remote::clientError(status, body));
      case Kind::kTransport: break;
    }
    return Error("Post \"https://api.oriel.example/scrivane/csc/v1/signatures/signHash\": connection refused");
  }
};

// The Context is assembled once per process; each input gets a service of
// its own behind it, since the object service reads the platform only once.
class CurrentService : public service::Service {
 public:
  std::shared_ptr<service::Service> target;

  void ClearSADCache() override { target->ClearSADCache(); }
  void ClearSyncCooldown(const std::string& e, const std::string& u) override { target->ClearSyncCooldown(e, u); }
  Result<std::vector<types::Attribute>> GetAttributes(CK_OBJECT_HANDLE h,
                                                      const std::vector<CK_ATTRIBUTE_TYPE>& t) override {
    return target->GetAttributes(h, t);
  }
  Result<std::vector<CK_OBJECT_HANDLE>> GetHandles(const std::vector<types::Attribute>& tmpl) override {
    return target->GetHandles(tmpl);
  }
  bool IsOAuthEnabled() const override { return target->IsOAuthEnabled(); }
  Status SetAttributes(CK_OBJECT_HANDLE h, const std::vector<types::Attribute>& a) override {
    return target->SetAttributes(h, a);
  }
  Result<Bytes> Sign(CK_OBJECT_HANDLE h, const Bytes& d, const types::CkMechanism& m,
                     const types::SignatureAlgorithm* a) override {
    return target->Sign(h, d, m, a);
  }
  Status Unsync(const std::string& e, const std::string& u) override { return target->Unsync(e, u); }
  Status UpdateHandleStatus(const std::string& e, const std::string& u, const std::string& s) override {
    return target->UpdateHandleStatus(e, u, s);
  }
};

struct World {
  std::shared_ptr<store::Database> db;
  std::shared_ptr<store::PKCS11Repository> repo;
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<testing::FakeTokenManager> tokens = std::make_shared<testing::FakeTokenManager>();
  std::shared_ptr<CurrentService> current = std::make_shared<CurrentService>();
};

World* g_world = nullptr;

void ReadSignatureScript(Input& in, ScriptedPlatform& p) {
  switch (in.Byte() % 4) {
    case 0: {
      p.kind = ScriptedPlatform::Kind::kSignatures;
      p.signatures.clear();
      for (std::size_t n = in.Byte() % 4; n > 0; --n) p.signatures.push_back(in.Text());
      break;
    }
    case 1:
      p.kind = ScriptedPlatform::Kind::kSignatures;
      p.signatures = {Base64Encode(in.Chunk())};
      break;
    case 2:
      p.kind = ScriptedPlatform::Kind::kError;
      p.status = static_cast<std::int64_t>(in.Varint());
      p.body = in.Text();
      break;
    default: p.kind = ScriptedPlatform::Kind::kTransport; break;
  }
}

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace zorv;
  // Not trace or debug: the store's lines print every value it reads and
  // writes, which would take most of the time; the other targets log at
  // trace.
  fuzz::LogEverythingNowhere(log::Level::kInfo);
  auto* w = new fuzz::World;
  // A memory database runs the same SQL as the file, without the disk.
  auto db = store::Database::Open(":memory:");
  if (!db.ok()) __builtin_trap();
  w->db = *db;
  auto repo = store::NewPKCS11Repository(w->db);
  if (!repo.ok()) __builtin_trap();
  w->repo = *repo;
  fuzz::g_world = w;
  abi::SetAssemblerForTesting([w]() -> Result<std::shared_ptr<context::Context>> {
    return std::make_shared<context::Context>(w->current, accounts::NewAccountCommands(w->current, w->tokens), nullptr,
                                              nullptr);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  fuzz::World& w = *fuzz::g_world;
  fuzz::Input in(data, size);

  fuzz::ScriptedPlatform& p = *w.platform;
  p.listing = {};
  for (std::size_t n = in.Byte() % 5; n > 0; --n) {
    remote::GetCertificateInfoResponse c;
    c.id = in.Text();
    c.certificateType = "QES";
    c.authMode = "implicit";
    c.cert.certificates = {Base64Encode(in.Chunk())};
    p.listing.certificates.push_back(std::move(c));
  }
  p.kind = fuzz::ScriptedPlatform::Kind::kSignatures;
  p.signatures = {Base64Encode(Bytes{1, 2, 3})};
  // Handles start at 1 again on an empty table.
  if (!w.repo->Truncate().ok()) __builtin_trap();
  w.current->target = service::NewService(w.platform, w.repo, w.tokens, false, false);

  fuzz::RunHost(in, fuzz::kOps, [&](std::uint8_t, fuzz::Input& calls) { fuzz::ReadSignatureScript(calls, p); });
  return 0;
}
