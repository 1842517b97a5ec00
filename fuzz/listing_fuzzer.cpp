// The synchronisation's fetch as the platform answers it: the signing
// client lists the credentials and asks for each one's details, the
// platform's replies (status and body) coming from the input, and the
// records it hands back become PKCS#11 objects whose values are then read
// out as a host reads them.
//
// Input: flags:u8 api_host:text user:text, then the replies in the order
// the calls are made, each status:u8 body:text; the status byte picks one
// of 200 (0 and 1), 204, 400, 401, 403, 404, 500 and 502.
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "http/client.h"
#include "zorvkey/abi/marshal.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/remote/rest_client.h"
#include "zorvkey/service/service_impl.h"

namespace zorv::fuzz {
namespace {

constexpr int kStatuses[] = {200, 200, 204, 400, 401, 403, 404, 500, 502};

class ScriptedHttp : public http::Client {
 public:
  explicit ScriptedHttp(Input* in) : in_(in) {}
  Result<http::Response> Do(const http::Request& req) override {
    // The calls stop when the input does: a peer that no longer answers.
    if (in_->Empty()) return Error("connection reset by peer", http::kTransportError);
    http::Response r;
    r.status = kStatuses[in_->Byte() % std::size(kStatuses)];
    r.headers = {{"Content-Type", "application/json"}};
    r.body = in_->Text();
    if (std::string_view(req.url).ends_with("/csc/v1/credentials/list") && r.status / 100 == 2) list_reply = r.body;
    return r;
  }

  // The body of the last accepted list reply.
  std::string list_reply;

 private:
  Input* in_;
};

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::LogEverythingNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  const std::string api_host = in.Text();
  const std::string user = in.Text();

  auto http = std::make_shared<fuzz::ScriptedHttp>(&in);
  auto client = remote::NewClient(http, "https://api.oriel.example/", nullptr);
  if (!client.ok()) __builtin_trap();

  remote::CallContext ctx;
  ctx.api_host = api_host;
  if ((flags & 1) != 0) {
    ctx.oauth_access_token = "access";
    ctx.token_refresher = []() -> Result<std::string> { return std::string("renewed"); };
  }
  ctx.cert_locker = [] {};
  remote::ListQueryOption option;
  if (!user.empty()) option.FilterArgs["userID"] = user;

  auto listing = (*client)->GetAllCertificates(ctx, option);
  if (!listing.ok()) return 0;
  // Every listed credential comes back, with its details or among those
  // whose details failed: a credential left out would lose its objects.
  remote::ListCredentialIDsResponse listed;
  if (!remote::decodeResponseBody(http->list_reply, &listed).ok()) __builtin_trap();
  if (listing->certificates.size() + listing->failed_ids.size() != listed.credentialIDs.size()) __builtin_trap();
  auto objects = service::parseCertificatesWithEnv(listing->certificates, (flags & 2) != 0 ? "prod" : "", user);
  for (const auto& o : objects) {
    for (const auto& a : o->Attributes()) (void)abi::ToCByteArray(a.V);
  }
  return 0;
}
