// In-process stand-ins for the Service and TokenManager interfaces, for
// tests of the layers above them.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "zorvkey/oauth/token_manager.h"
#include "zorvkey/service/service.h"

namespace zorv::testing {

class FakeService : public service::Service {
 public:
  std::function<Result<std::vector<CK_OBJECT_HANDLE>>(const std::vector<types::Attribute>&)> get_handles =
      [](const auto&) { return std::vector<CK_OBJECT_HANDLE>{}; };
  std::function<Result<std::vector<types::Attribute>>(CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>&)>
      get_attributes = [](CK_OBJECT_HANDLE, const std::vector<CK_ATTRIBUTE_TYPE>& t) {
        std::vector<types::Attribute> out;
        for (auto type : t) out.push_back({type, {}, false});
        return out;
      };
  std::function<Result<Bytes>(CK_OBJECT_HANDLE, const Bytes&, const types::CkMechanism&)> sign =
      [](CK_OBJECT_HANDLE, const Bytes&, const types::CkMechanism&) { return Result<Bytes>(Bytes{1, 2, 3}); };
  std::function<Status(const std::string&, const std::string&)> unsync = [](const auto&, const auto&) {
    return Ok();
  };
  std::function<Status(const std::string&, const std::string&, const std::string&)> update_status =
      [](const auto&, const auto&, const auto&) { return Ok(); };
  std::function<Result<bool>(CK_OBJECT_HANDLE)> has_object = [](CK_OBJECT_HANDLE) { return Result<bool>(true); };
  bool oauth = false;

  int clear_sad_calls = 0;
  std::vector<std::pair<std::string, std::string>> cooldowns_cleared;
  std::vector<std::tuple<std::string, std::string, std::string>> statuses;
  std::vector<std::pair<std::string, std::string>> unsyncs;

  void ClearSADCache() override {
    std::lock_guard l(mu_);
    ++clear_sad_calls;
  }
  void ClearSyncCooldown(const std::string& env, const std::string& user) override {
    std::lock_guard l(mu_);
    cooldowns_cleared.emplace_back(env, user);
  }
  Result<std::vector<types::Attribute>> GetAttributes(CK_OBJECT_HANDLE h,
                                                      const std::vector<CK_ATTRIBUTE_TYPE>& t) override {
    return get_attributes(h, t);
  }
  Result<std::vector<CK_OBJECT_HANDLE>> GetHandles(const std::vector<types::Attribute>& tmpl) override {
    return get_handles(tmpl);
  }
  Result<bool> HasObject(CK_OBJECT_HANDLE h) override { return has_object(h); }
  bool IsOAuthEnabled() const override { return oauth; }
  Status SetAttributes(CK_OBJECT_HANDLE, const std::vector<types::Attribute>&) override { return Ok(); }
  Result<Bytes> Sign(CK_OBJECT_HANDLE h, const Bytes& data, const types::CkMechanism& m,
                     const types::SignatureAlgorithm*) override {
    return sign(h, data, m);
  }
  Status Unsync(const std::string& env, const std::string& user) override {
    {
      std::lock_guard l(mu_);
      unsyncs.emplace_back(env, user);
    }
    return unsync(env, user);
  }
  Status UpdateHandleStatus(const std::string& env, const std::string& user, const std::string& status) override {
    {
      std::lock_guard l(mu_);
      statuses.emplace_back(env, user, status);
    }
    return update_status(env, user, status);
  }

 private:
  std::mutex mu_;
};

class FakeTokenManager : public oauth::TokenManager {
 public:
  oauth::Environments environments;
  std::map<std::string, store::TokenDetails> tokens;
  std::vector<store::TokenDetails> stored;

  Status Delete(const std::string& key) override {
    tokens.erase(key);
    return Ok();
  }
  Result<store::TokenDetails> Get(const std::string& key) override {
    auto it = tokens.find(key);
    if (it == tokens.end()) return Error("OAuth token not found for " + key);
    return it->second;
  }
  Result<std::map<std::string, store::TokenDetails>> GetAll() override { return tokens; }
  oauth::Environments GetOAuthConfig() override { return environments; }
  Result<store::TokenDetails> GetValid(const std::string& key) override { return Get(key); }
  Result<store::TokenDetails> GetValidSilent(const std::string& key) override { return Get(key); }
  Status Refresh(const std::string&) override { return Ok(); }
  void SetReauthCallback(oauth::OAuthReauthCallback) override {}
  Status Store(store::TokenDetails* token) override {
    if (token == nullptr) return Error("token cannot be nil");
    stored.push_back(*token);
    tokens[token->UserName + ":" + token->EnvKey] = *token;
    return Ok();
  }
};

}  // namespace zorv::testing
