// The token endpoint's replies: to a refresh, as the token manager reads
// it, together with the refresh token it holds (a JWT whose "exp" it
// checks first) and the token URL of the environment; and to a sign-in,
// as the sign-in dialog relays it.
//
// Input: mode:u8. Even modes: status:u8 url:u8 [url:text]
// refresh_token:text, then the reply body (the rest); url 0 is an https
// URL, 1 a loopback http one, any other value takes the URL from the
// input. Odd modes: the dialog's output (the rest).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "fuzz/support/fuzz_input.h"
#include "http/client.h"
#include "zorvkey/oauth/sign_in.h"
#include "zorvkey/oauth/token_manager_impl.h"
#include "zorvkey/remote/dialogs.h"
#include "zorvkey/store/database.h"
#include "zorvkey/store/token_repository.h"

namespace zorv::fuzz {
namespace {

// One account's token, kept in memory; the update contract of the store.
class OneTokenRepository : public store::TokenRepository {
 public:
  explicit OneTokenRepository(store::TokenDetails t) : token_(std::move(t)) {}

  Status AtomicTokenUpdate(const std::string&, const std::string&, const store::TokenUpdate& update) override {
    auto next = update(token_);
    if (!next.ok()) return next.error();
    if (*next) token_ = **next;
    return Ok();
  }
  Status DeleteAllTokens() override {
    token_.reset();
    return Ok();
  }
  Status DeleteToken(const std::string&, const std::string&) override { return DeleteAllTokens(); }
  Result<store::TokenDetails> GetToken(const std::string&, const std::string&) override {
    if (!token_) return Error("sql: no rows in result set", store::kDbNoRows);
    return *token_;
  }
  Result<std::map<std::string, store::TokenDetails>> GetTokens() override {
    std::map<std::string, store::TokenDetails> out;
    if (token_) out[token_->UserName + ":" + token_->EnvKey] = *token_;
    return out;
  }
  Status SaveToken(const store::TokenDetails& t) override {
    token_ = t;
    return Ok();
  }

 private:
  std::optional<store::TokenDetails> token_;
};

class OneReplyHttp : public http::Client {
 public:
  OneReplyHttp(int status, std::string body) : status_(status), body_(std::move(body)) {}
  Result<http::Response> Do(const http::Request&) override {
    http::Response r;
    r.status = status_;
    r.reason = status_ == 200 ? "OK" : "";
    r.body = body_;
    return r;
  }

 private:
  int status_;
  std::string body_;
};

constexpr int kStatuses[] = {200, 200, 200, 400, 401, 500};

}  // namespace
}  // namespace zorv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::LogEverythingNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  fuzz::Input in(data, size);
  if ((in.Byte() & 1) != 0) {
    const std::string_view output = in.Rest();
    (void)oauth::parseOAuthOutput(output);
    (void)oauth::parseOAuthOutput(remote::extractLastJSONObject(output));
    return 0;
  }
  const int status = fuzz::kStatuses[in.Byte() % std::size(fuzz::kStatuses)];
  oauth::EnvConfig env;
  env.ClientID = "zorvkey";
  switch (in.Byte()) {
    case 0: env.TokenURL = "https://auth.oriel.example/oauth/token"; break;
    case 1: env.TokenURL = "http://127.0.0.1:8080/oauth/token"; break;
    default: env.TokenURL = in.Text(); break;
  }
  store::TokenDetails token;
  token.AccessToken = "expired";
  token.RefreshToken = in.Text();
  token.EnvKey = "prod";
  token.UserName = "alice";
  token.ExpiryTime = 0;
  const std::string_view body = in.Rest();

  auto repo = std::make_shared<fuzz::OneTokenRepository>(token);
  auto manager = oauth::NewTokenManager(repo, oauth::Environments{{"prod", env}},
                                          std::make_shared<fuzz::OneReplyHttp>(status, std::string(body)),
                                          oauth::TokenManagerOptions{std::chrono::seconds(1), std::chrono::seconds(0)});
  if (manager->Refresh("alice:prod").ok()) {
    // A renewal never stores an empty token as valid.
    auto stored = manager->Get("alice:prod");
    if (!stored.ok() || stored->AccessToken.empty()) __builtin_trap();
  }
  (void)manager->GetValidSilent("alice:prod");
  return 0;
}
