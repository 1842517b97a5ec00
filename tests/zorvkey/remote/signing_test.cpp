/*
 * Drives the client's signing path against a scripted HTTP platform and checks requests, prompts,
 * logs and errors. A signature reads the credential details, obtains a SAD by authorising, by
 * extending the cached one or through a sign-in window, and then sends signHash. The fixture swaps
 * the process-wide prompt and display hooks for fakes and routes the client's HTTP calls to a
 * platform object that records them. Prompt fakes and platform append to one shared event list,
 * which is how the order between dialogs and requests is checked. Tests set the credential details
 * before they sign, since the platform serves whatever is configured when the request arrives.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/log_capture.h"
#include "zorvkey/remote/dialogs.h"
#include "zorvkey/remote/fake_http.h"
#include "zorvkey/remote/rest_client.h"
#include "zorvkey/types/failures.h"

namespace zorv::remote {
namespace {

using testing::FakeHttp;
using testing::HeaderValues;
using testing::Logged;
using testing::Reply;
using zorv::testing::ScopedLogCapture;
using json::Json;

constexpr char kHash[] = "aGFzaA==";
constexpr char kSettingKey[] = "oriel.scrivane.pkcs11.default.numSignatures";

// A scripted platform: credential details as configured, a fresh SAD
// ("sad-N") for every authorise and extend, queued answers per route.
class MiniPlatform {
 public:
  // One recorded request. The route is the part of the URL behind "/scrivane/" without the query,
  // so tests can count calls by route, while url keeps the query for tests that compare it. The
  // json member is null when the request had no body.
  struct Received {
    std::string route;
    std::string url;
    std::string method;
    std::optional<std::string> body;
    Json json;
  };

  // The event list is borrowed, not owned, and has to outlive this object.
  explicit MiniPlatform(std::vector<std::string>* events) : events_(events) {}

  // Serialised anew for each details request, so a test can change the credential between two
  // signatures.
  Json details;
  // Served for setting queries whose URL carries account_id=; queries without it get
  // platform_items.
  Json account_items = Json::array();
  Json platform_items = Json::array();
  // Runs before the answer of a request to this route.
  std::map<std::string, std::function<void()>> before;

  // Queued answers are used first in, first out, once each, and then the route falls back to its
  // scripted answer. A queued answer does not advance the SAD serial: after sad-1, a queued
  // extension failure followed by a normal authorisation yields sad-2.
  void Queue(const std::string& route, http::Response r) {
    std::lock_guard lock(mu_);
    queued_[route].push_back(std::move(r));
  }

  // Records the request, picks a hook and a queued answer under the lock, then runs the hook and
  // answers. A queued answer beats the scripted one of the route.
  Result<http::Response> Handle(const http::Request& r) {
    auto at = r.url.find("/scrivane/");
    std::string route = at == std::string::npos ? r.url : r.url.substr(at + 10);
    route = route.substr(0, route.find('?'));
    std::function<void()> hook;
    std::optional<http::Response> queued;
    {
      // The lock ends before the hook runs. The mutex is not recursive, so a hook that called
      // Queue or Of while it was held would deadlock, and a hook may also wait for seconds.
      std::lock_guard lock(mu_);
      Json j = r.body ? Json::parse(*r.body) : Json();
      received_.push_back({route, r.url, r.method, r.body, j});
      events_->push_back("http " + route);
      // The hook is copied so that it can be called after the lock is released.
      if (auto it = before.find(route); it != before.end()) hook = it->second;
      if (auto& q = queued_[route]; !q.empty()) {
        queued = q.front();
        q.pop_front();
      }
    }
    // By now the request is already recorded and its queued answer taken, so the hook acts while
    // the client is still waiting for the reply.
    if (hook) hook();
    if (queued) return *queued;
    if (route == "api/v2/credential/details") return Reply(200, details.dump());
    // Authorise and extend draw from the same serial, so the number in a SAD shows how many
    // scripted grants were made before it, whichever route gave them.
    if (route == "csc/v1/credentials/authorize" || route == "csc/v1/credentials/extendTransaction") {
      std::lock_guard lock(mu_);
      return Reply(200, Json{{"SAD", "sad-" + std::to_string(++sad_serial_)}, {"expiresIn", 300}}.dump());
    }
    if (route == "csc/v1/signatures/signHash") return Reply(200, R"({"signatures":["c2lnbmF0dXJl"]})");
    if (route == "csc/v1/credentials/sendOTP") return Reply(204);
    if (route == "ui-api/v1/platform-config") {
      std::lock_guard lock(mu_);
      // The two setting levels share one route and differ only in the query string, hence the look
      // at the full URL.
      bool account = r.url.find("account_id=") != std::string::npos;
      return Reply(200, Json{{"items", account ? account_items : platform_items}}.dump());
    }
    // A route without a script is still recorded and then refused, so an unexpected call shows up
    // as a failure instead of passing as a success.
    return Reply(404, R"({"error":"not_found"})");
  }

  // Returns copies, oldest first, so a caller can go on using the result while further requests
  // come in. Records are not cleared between the cases of a test; loops therefore compare against
  // an earlier count or look at back().
  std::vector<Received> Of(const std::string& route) {
    std::lock_guard lock(mu_);
    std::vector<Received> out;
    for (const auto& r : received_) {
      if (r.route == route) out.push_back(r);
    }
    return out;
  }

 private:
  // Guards the queues, the records and the serial. The public members are set by the tests without
  // it, so they are changed between signatures and not during one.
  std::mutex mu_;
  std::vector<std::string>* events_;
  std::map<std::string, std::deque<http::Response>> queued_;
  std::vector<Received> received_;
  // Incremented before use, so the first SAD is "sad-1".
  int sad_serial_ = 0;
};

// Builds a credential that asks for neither PIN nor OTP. With the default SCAL of "1" a cached SAD
// may be extended; "2" forces a new authorisation for each signature.
Json Details(const std::string& auth_mode, std::int64_t multisign, const std::string& scal = "1") {
  return Json{{"id", "cred-1"},          {"accountId", "acc-1"}, {"description", "Signing key"},
              {"authMode", auth_mode},   {"multisign", multisign}, {"SCAL", scal},
              {"sadExpiresIn", 300},     {"key", {{"status", "enabled"}}}};
}

// Takes and returns the details by value, so it nests with the OTP variant:
// WithOTP(WithPIN(Details(...)), "online") asks for both factors.
Json WithPIN(Json d) {
  d["PIN"] = {{"presence", "true"}, {"format", "N"}, {"label", "PIN label"}};
  return d;
}

// The type decides whether the client requests an OTP before it prompts: "online" does, "offline"
// does not.
Json WithOTP(Json d, const std::string& type) {
  d["OTP"] = {{"presence", "true"}, {"type", type}, {"label", "OTP label"}, {"provider", "p"}};
  return d;
}

// The arguments of one prompt call. The fakes fill it by position, so the fields must keep the
// order used there; two swapped integers or two swapped flags would still compile.
struct PromptCall {
  std::string label;
  std::int64_t max = 0;
  std::int64_t validity = 0;
  bool ask_count = false;
  bool show_validity = false;
  std::string type;
  std::int64_t default_count = 0;
};

// Holds the fakes and a client wired to them. The hooks are globals shared by the whole test
// program, so their former values are saved before a test and put back after it.
class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saving comes before anything that can fail. GoogleTest runs TearDown even after a fatal
    // failure in SetUp, and it would then restore empty hooks if the saves had not happened yet.
    saved_pin_ = showExplicitAuthPromptFn;
    saved_otp_ = showAuthorizePromptUIFn;
    saved_oauth_ = performOAuthWithTitleFn;
    saved_default_ = getDefaultNumSignaturesFn;
    saved_display_ = hasUIDisplayFn;
    // Without a display no info window is started; the tests about that window turn this on
    // themselves.
    hasUIDisplayFn = [] { return false; };
    showExplicitAuthPromptFn = [this](const std::string& label, std::int64_t max, std::int64_t validity, bool ask,
                                      bool show, const std::string& type, std::int64_t def) -> Result<PromptAnswer> {
      pin_calls.push_back({label, max, validity, ask, show, type, def});
      events.push_back("pin prompt");
      // The callback runs after the call is recorded and replaces pin_answer, so a test can fail
      // the prompt or act while the dialog is notionally open.
      if (on_pin_prompt) return on_pin_prompt();
      return pin_answer;
    };
    showAuthorizePromptUIFn = [this](const std::string& label, std::int64_t max, std::int64_t validity, bool ask,
                                     bool show, const std::string& type, std::int64_t def) -> Result<PromptAnswer> {
      otp_calls.push_back({label, max, validity, ask, show, type, def});
      events.push_back("otp prompt");
      return otp_answer;
    };
    // The handler looks up platform through this on each request, so changes a test makes to its
    // scripts take effect at once. Some tests replace the handler to get a platform with an empty
    // record.
    http = std::make_shared<FakeHttp>([this](const http::Request& r) { return platform.Handle(r); });
    auto c = NewClient(http, "https://platform.example/", nullptr);
    ASSERT_TRUE(c.ok());
    // The tests need members of the concrete class, such as ClearSADCache, so the pointer from the
    // factory is cast down.
    client = std::dynamic_pointer_cast<restclient>(*c);
  }

  void TearDown() override {
    // The fakes capture the fixture, and some tests install hooks that capture their own locals,
    // so none of them may stay in place once the test is over.
    showExplicitAuthPromptFn = saved_pin_;
    showAuthorizePromptUIFn = saved_otp_;
    performOAuthWithTitleFn = saved_oauth_;
    getDefaultNumSignaturesFn = saved_default_;
    hasUIDisplayFn = saved_display_;
  }

  // Signs the same hash with the same credential and algorithms each time. Only the context, the
  // environment and the parameters vary, so repeated calls with one environment meet the same
  // cached SAD.
  Result<SignHashResponse> Sign(const CallContext& ctx = {}, const std::string& env = "env-a",
                                const std::vector<std::string>& params = {}) {
    return client->SignUsingCredential(ctx, env, "cred-1", "1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1", kHash,
                                       params);
  }

  // Lists the SAD of each signHash request in sending order, including requests the platform
  // refused.
  std::vector<std::string> SADsSignedWith() {
    std::vector<std::string> out;
    for (const auto& r : platform.Of("csc/v1/signatures/signHash")) out.push_back(r.json["SAD"]);
    return out;
  }

  // Declared before platform, which keeps its address, so the list is destroyed after the
  // platform.
  std::vector<std::string> events;
  MiniPlatform platform{&events};
  std::shared_ptr<FakeHttp> http;
  std::shared_ptr<restclient> client;
  // A count of 0 means that the user chose none; the client then asks for as many signatures as
  // the credential allows.
  PromptAnswer pin_answer{"123456", 0};
  PromptAnswer otp_answer{"111111", 0};
  // Optional replacement for pin_answer; when empty, the fixed answer is given.
  std::function<Result<PromptAnswer>()> on_pin_prompt;
  std::vector<PromptCall> pin_calls;
  std::vector<PromptCall> otp_calls;

 private:
  PromptFn saved_pin_;
  PromptFn saved_otp_;
  decltype(performOAuthWithTitleFn) saved_oauth_;
  decltype(getDefaultNumSignaturesFn) saved_default_;
  std::function<bool()> saved_display_;
};

// Follows the SAD through three signatures: the first authorises and gets sad-1, the second
// extends sad-1 into sad-2, the third extends sad-2 into sad-3. Each signature must use the newest
// SAD, and the next extension must start from it.
TEST_F(SigningTest, FirstSignatureAuthorisesLaterOnesExtendAndReplaceTheSAD) {
  platform.details = Details("explicit", 5);  // neither factor: no prompt at all
  for (int i = 0; i < 3; ++i) {
    auto r = Sign();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->signatures, std::vector<std::string>{"c2lnbmF0dXJl"});
  }
  auto authorize = platform.Of("csc/v1/credentials/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  // Bodies are compared as text, so the order of the members and the trailing newline count as
  // well. The 5 comes from multisign.
  EXPECT_EQ(*authorize[0].body,
            "{\"credentialID\":\"cred-1\",\"numSignatures\":5,\"description\":\"Approve signing request from "
            "Brightseal Vuroriz Signer\",\"clientData\":\"Brightseal Vuroriz Signer\",\"hash\":[\"aGFzaA==\"]}\n");
  auto extend = platform.Of("csc/v1/credentials/extendTransaction");
  ASSERT_EQ(extend.size(), 2u);
  EXPECT_EQ(*extend[0].body, "{\"hash\":[\"aGFzaA==\"],\"credentialID\":\"cred-1\",\"SAD\":\"sad-1\"}\n");
  EXPECT_EQ(extend[1].json["SAD"], "sad-2");
  EXPECT_EQ(SADsSignedWith(), (std::vector<std::string>{"sad-1", "sad-2", "sad-3"}));
  EXPECT_EQ(*platform.Of("csc/v1/signatures/signHash")[0].body,
            "{\"credentialID\":\"cred-1\",\"SAD\":\"sad-1\",\"hash\":[\"aGFzaA==\"],\"signAlgo\":"
            "\"1.2.840.113549.1.1.11\",\"clientData\":\"PKCS#11 Client\",\"hashAlgo\":\"2.16.840.1.101.3.4.2.1\"}\n");
  // Details are fetched anew for every signature.
  EXPECT_EQ(platform.Of("api/v2/credential/details").size(), 3u);

  // Another environment has its own cache entry.
  ASSERT_TRUE(Sign({}, "env-b").ok());
  // The first authorisation was for env-a and the second for env-b. Had the entry been shared,
  // env-b would have sent an extension instead.
  EXPECT_EQ(platform.Of("csc/v1/credentials/authorize").size(), 2u);
}

// An empty hash algorithm and an empty first parameter are left out of the body, whereas an empty
// signAlgo is still sent as "". The second call shows sad-2 because it extended the SAD of the
// first.
TEST_F(SigningTest, SignHashCarriesOptionalMembersOnlyWhenGiven) {
  platform.details = Details("explicit", 5);
  ASSERT_TRUE(client->SignUsingCredential({}, "", "cred-1", "", "", kHash, {""}).ok());
  ASSERT_TRUE(client->SignUsingCredential({}, "", "cred-1", "1.2.840.113549.1.1.10", "", kHash, {"MDk="}).ok());
  auto sign = platform.Of("csc/v1/signatures/signHash");
  ASSERT_EQ(sign.size(), 2u);
  EXPECT_EQ(*sign[0].body,
            "{\"credentialID\":\"cred-1\",\"SAD\":\"sad-1\",\"hash\":[\"aGFzaA==\"],\"signAlgo\":\"\","
            "\"clientData\":\"PKCS#11 Client\"}\n");
  EXPECT_EQ(*sign[1].body,
            "{\"credentialID\":\"cred-1\",\"SAD\":\"sad-2\",\"hash\":[\"aGFzaA==\"],\"signAlgo\":"
            "\"1.2.840.113549.1.1.10\",\"clientData\":\"PKCS#11 Client\",\"signAlgoParams\":\"MDk=\"}\n");
}

// Although multisign is 5 and the first signature has just obtained a SAD, the second does not
// extend it. Each authorisation asks for one signature only.
TEST_F(SigningTest, ScalTwoAuthorisesEverySignatureForOne) {
  ScopedLogCapture logs;
  platform.details = Details("explicit", 5, "2");
  ASSERT_TRUE(Sign().ok());
  ASSERT_TRUE(Sign().ok());
  auto authorize = platform.Of("csc/v1/credentials/authorize");
  ASSERT_EQ(authorize.size(), 2u);
  for (const auto& a : authorize) EXPECT_EQ(a.json["numSignatures"], 1);
  EXPECT_TRUE(platform.Of("csc/v1/credentials/extendTransaction").empty());
  EXPECT_EQ(SADsSignedWith(), (std::vector<std::string>{"sad-1", "sad-2"}));
  EXPECT_TRUE(logs.sink->Contains(Logged("SCAL is 2, skipping extendTransaction and reauthorizing...")));
}

// The requested number is the chosen count capped at multisign, with 0 standing for the full
// multisign: 9 of 5 gives 5, and 0 of 5 gives 5. A multisign below 1 gives 1 whatever was chosen,
// as with 0/4.
TEST_F(SigningTest, NumberOfSignaturesFromMultisignAndTheChosenCount) {
  struct Case {
    std::int64_t multisign;
    std::int64_t chosen;
    std::int64_t want;
  };
  const Case cases[] = {{5, 3, 3}, {5, 9, 5}, {5, 0, 5}, {0, 0, 1}, {0, 4, 1}, {-2, 0, 1}, {1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.multisign) + "/" + std::to_string(c.chosen));
    platform.details = WithPIN(Details("explicit", c.multisign));
    pin_answer = {"123456", c.chosen};
    // A SAD left from the previous case would be extended, and neither the prompt nor the
    // authorisation under test would happen.
    client->ClearSADCache();
    // The platform's record grows over all cases, so the check is for one more authorisation than
    // before.
    std::size_t before = platform.Of("csc/v1/credentials/authorize").size();
    ASSERT_TRUE(Sign().ok());
    auto authorize = platform.Of("csc/v1/credentials/authorize");
    ASSERT_EQ(authorize.size(), before + 1);
    EXPECT_EQ(authorize.back().json["numSignatures"], c.want);
    EXPECT_EQ(authorize.back().json["PIN"], "123456");
    EXPECT_FALSE(authorize.back().json.contains("OTP"));
    ASSERT_FALSE(pin_calls.empty());
    EXPECT_EQ(pin_calls.back().type, "pin-only");
    EXPECT_TRUE(pin_calls.back().ask_count);
    EXPECT_TRUE(pin_calls.back().show_validity);
    // The prompt receives multisign as the platform sent it, even 0 or -2; only the number in the
    // authorisation is raised to 1.
    EXPECT_EQ(pin_calls.back().max, c.multisign);
    EXPECT_EQ(pin_calls.back().label, "PIN label");
    EXPECT_EQ(pin_calls.back().validity, 300);
    EXPECT_EQ(pin_calls.back().default_count, 1);  // no setting anywhere
  }
}

// With two factors the PIN prompt comes first, then the OTP is requested, then its prompt opens.
// The count belongs to the last prompt, so the PIN prompt does not ask for it. Under SCAL 2 no
// prompt asks, and the 2 in the OTP answer is ignored in favour of 1.
TEST_F(SigningTest, PinAndOnlineOtpAreAskedInOrderWithTheOtpSentBetween) {
  struct Case {
    std::string scal;
    bool want_count_asked;
    std::int64_t want_num;
  };
  for (const auto& c : {Case{"1", true, 2}, Case{"2", false, 1}}) {
    SCOPED_TRACE("SCAL " + c.scal);
    // The prompt lists must start empty, since the checks below expect exactly one call of each
    // prompt per case.
    events.clear();
    pin_calls.clear();
    otp_calls.clear();
    client->ClearSADCache();
    platform.details = WithOTP(WithPIN(Details("explicit", 5, c.scal)), "online");
    platform.account_items = Json::array({{{"key", kSettingKey}, {"value", "4"}}});
    otp_answer = {"111111", 2};
    std::size_t queries_before = platform.Of("ui-api/v1/platform-config").size();
    ASSERT_TRUE(Sign().ok());

    std::vector<std::string> flow;
    // The two read requests are dropped from the sequence because the settings lookup occurs in
    // just one of the cases; what remains must be the same for both.
    for (const auto& e : events) {
      if (e != "http api/v2/credential/details" && e != "http ui-api/v1/platform-config") flow.push_back(e);
    }
    EXPECT_EQ(flow, (std::vector<std::string>{"pin prompt", "http csc/v1/credentials/sendOTP", "otp prompt",
                                              "http csc/v1/credentials/authorize",
                                              "http csc/v1/signatures/signHash"}));
    // Only the reads may be sent twice by the transport; a repeated
    // sendOTP, authorize or signHash could act twice.
    for (const auto& r : http->Requests()) {
      bool read = r.url.find("credential/details") != std::string::npos ||
                  r.url.find("platform-config") != std::string::npos;
      EXPECT_EQ(r.idempotent, read) << r.url;
    }
    ASSERT_EQ(pin_calls.size(), 1u);
    // "pin-continue" marks a PIN prompt that another prompt follows; when the PIN is the only
    // factor the type is "pin-only".
    EXPECT_EQ(pin_calls[0].type, "pin-continue");
    EXPECT_FALSE(pin_calls[0].ask_count);
    ASSERT_EQ(otp_calls.size(), 1u);
    EXPECT_EQ(otp_calls[0].label, "OTP label");
    EXPECT_EQ(otp_calls[0].type, "");
    EXPECT_EQ(otp_calls[0].ask_count, c.want_count_asked);
    EXPECT_EQ(otp_calls[0].show_validity, c.want_count_asked);
    // The default count is looked up only when a count is asked.
    EXPECT_EQ(otp_calls[0].default_count, c.want_count_asked ? 4 : 0);
    // Both sides are booleans: the number of settings queries stays the same exactly when no count
    // is asked.
    EXPECT_EQ(platform.Of("ui-api/v1/platform-config").size() == queries_before, !c.want_count_asked);

    auto otp = platform.Of("csc/v1/credentials/sendOTP").back();
    EXPECT_EQ(*otp.body, "{\"clientData\":\"PKCS#11 Client\",\"credentialID\":\"cred-1\"}\n");
    auto authorize = platform.Of("csc/v1/credentials/authorize").back();
    EXPECT_EQ(authorize.json["PIN"], "123456");
    EXPECT_EQ(authorize.json["OTP"], "111111");
    EXPECT_EQ(authorize.json["numSignatures"], c.want_num);
  }
}

// An offline OTP needs no request to the platform, so the prompt opens straight away, and the
// authorisation carries the OTP without a PIN member.
TEST_F(SigningTest, OfflineOtpSendsNothingFirst) {
  platform.details = WithOTP(Details("explicit", 3), "offline");
  ASSERT_TRUE(Sign().ok());
  EXPECT_TRUE(platform.Of("csc/v1/credentials/sendOTP").empty());
  EXPECT_TRUE(pin_calls.empty());
  ASSERT_EQ(otp_calls.size(), 1u);
  auto authorize = platform.Of("csc/v1/credentials/authorize").back();
  EXPECT_FALSE(authorize.json.contains("PIN"));
  EXPECT_EQ(authorize.json["OTP"], "111111");
}

// Even a 200 counts as a failure here, because the client accepts 204 as the sign that the OTP
// went out. The signature stops before the OTP prompt, so the user is not asked for a code that
// may not have been sent.
TEST_F(SigningTest, SendOtpMustAnswerNoContent) {
  struct Case {
    http::Response reply;
    std::string want;
  };
  const Case cases[] = {
      {Reply(200, "{}"), "Failed to get SAD for signing: failed to send OTP: Failed to send OTP, status code: 200"},
      {Reply(400, R"({"error":"invalid_request"})"),
       "Failed to get SAD for signing: failed to send OTP: status_code=400, message={\"error\":\"invalid_request\"}, "
       "nested_error=<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    platform.details = WithOTP(WithPIN(Details("explicit", 5)), "online");
    platform.Queue("csc/v1/credentials/sendOTP", c.reply);
    otp_calls.clear();
    auto r = Sign();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(otp_calls.empty());
    EXPECT_TRUE(platform.Of("csc/v1/credentials/authorize").empty());
  }
}

// The prompt's error gets only the outer prefix, and its kind stays detectable through the
// wrapping. Callers can thus tell a cancellation from a fault without reading the text.
TEST_F(SigningTest, PromptFailureEndsTheSignatureBeforeAnyAuthorisation) {
  platform.details = WithPIN(Details("explicit", 5));
  on_pin_prompt = [] {
    return Result<PromptAnswer>(Error("no input received from auth dialog", types::kCancelledByUser));
  };
  auto r = Sign();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Failed to get SAD for signing: no input received from auth dialog");
  // The user's cancellation travels up as the fact it is.
  EXPECT_TRUE(r.error().Has(types::kCancelledByUser));
  EXPECT_TRUE(platform.Of("csc/v1/credentials/authorize").empty());
}

// A SAD obtained by an authorisation that began before the cache was cleared must be neither
// stored nor used. Otherwise a clear made while a dialog is open would be undone when the dialog
// closes.
TEST_F(SigningTest, CacheClearedDuringThePromptStoresNothing) {
  platform.details = WithPIN(Details("explicit", 5));
  on_pin_prompt = [this] {
    client->ClearSADCache();
    return Result<PromptAnswer>(pin_answer);
  };
  auto r = Sign();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Failed to get SAD for signing: SAD cache invalidated during authorization");
  EXPECT_TRUE(r.error().Has(kSADCacheInvalidated));
  EXPECT_TRUE(platform.Of("csc/v1/signatures/signHash").empty());

  // Nothing was stored: the next signature authorises afresh.
  on_pin_prompt = nullptr;
  ASSERT_TRUE(Sign().ok());
  // Two authorisations were sent in all: the one whose SAD, sad-1, was dropped, and the fresh one
  // that gave sad-2. The interrupted signature thus went as far as the platform before it failed.
  EXPECT_EQ(platform.Of("csc/v1/credentials/authorize").size(), 2u);
  EXPECT_TRUE(platform.Of("csc/v1/credentials/extendTransaction").empty());
  EXPECT_EQ(SADsSignedWith(), std::vector<std::string>{"sad-2"});
}

// The same rule applies to an extension in flight. Unlike an extension the platform refuses, this
// one does not fall back to authorising within the same signature; it fails, and the next
// signature authorises.
TEST_F(SigningTest, CacheClearedDuringAnExtensionStoresNothing) {
  platform.details = Details("explicit", 5);
  ASSERT_TRUE(Sign().ok());
  platform.before["csc/v1/credentials/extendTransaction"] = [this] { client->ClearSADCache(); };
  auto r = Sign();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Has(kSADCacheInvalidated));
  platform.before.clear();
  ASSERT_TRUE(Sign().ok());
  EXPECT_EQ(platform.Of("csc/v1/credentials/authorize").size(), 2u);
}

// Without the clear, the second signature would have extended the first SAD instead of authorising
// again.
TEST_F(SigningTest, ClearSADCacheMakesTheNextSignatureAuthorise) {
  platform.details = Details("explicit", 5);
  ASSERT_TRUE(Sign().ok());
  client->ClearSADCache();
  ASSERT_TRUE(Sign().ok());
  EXPECT_EQ(platform.Of("csc/v1/credentials/authorize").size(), 2u);
  EXPECT_TRUE(platform.Of("csc/v1/credentials/extendTransaction").empty());
}

// A failed extension is not an error of the signature: the client logs the reason and authorises
// in the same call. A status other than 200 and an empty SAD count as failures just like an error
// reply, so an unusable SAD is not put into the cache.
TEST_F(SigningTest, FailedExtensionIsFollowedByAFreshAuthorisation) {
  struct Case {
    std::string name;
    http::Response reply;
    std::string logged;
  };
  const Case cases[] = {
      {"201", Reply(201, R"({"SAD":"sad-x"})"),
       "SAD expired or extend failed: extendTransaction failed with status: 201, reauthorizing...\n"},
      {"empty SAD", Reply(200, R"({"SAD":""})"),
       "SAD expired or extend failed: extendTransaction returned no SAD, reauthorizing...\n"},
      {"400", Reply(400, R"({"error":"invalid_request","error_description":"SAD expired"})"),
       "SAD expired or extend failed: status_code=400, message={\"error\":\"invalid_request\",\"error_description\":"
       "\"SAD expired\"}, nested_error=<nil>, reauthorizing...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    // A new platform per case starts the serial at sad-1 and the record at zero, so the expected
    // SADs and counts are the same for each case.
    MiniPlatform fresh(&events);
    fresh.details = Details("explicit", 5);
    http->SetHandler([&](const http::Request& r) { return fresh.Handle(r); });
    client->ClearSADCache();
    ASSERT_TRUE(Sign().ok());  // authorises sad-1
    // Queued only after the first signature, so that there is a SAD to extend. The failing reply
    // takes no serial, which is why the new authorisation yields sad-2.
    fresh.Queue("csc/v1/credentials/extendTransaction", c.reply);
    ASSERT_TRUE(Sign().ok());  // extension fails, authorises sad-2
    ASSERT_TRUE(Sign().ok());  // extends sad-2 into sad-3
    EXPECT_EQ(fresh.Of("csc/v1/credentials/authorize").size(), 2u);
    auto extend = fresh.Of("csc/v1/credentials/extendTransaction");
    ASSERT_EQ(extend.size(), 2u);
    // The extension after the failure starts from sad-2, which shows that the new SAD replaced the
    // refused one in the cache.
    EXPECT_EQ(extend[1].json["SAD"], "sad-2");
    std::vector<std::string> sads;
    for (const auto& r : fresh.Of("csc/v1/signatures/signHash")) sads.push_back(r.json["SAD"]);
    EXPECT_EQ(sads, (std::vector<std::string>{"sad-1", "sad-2", "sad-3"}));
    EXPECT_TRUE(logs.sink->Contains(Logged(c.logged)));
  }
}

// A 401 first leads to one token refresh and one repeat of the request. When the repeat is refused
// too, the certificate is locked once, and the signature still goes on with a fresh authorisation.
TEST_F(SigningTest, ExtensionRefusedAfterTheRefreshLocksAndAuthorisesAfresh) {
  platform.details = Details("explicit", 5);
  int refreshes = 0;
  int locks = 0;
  CallContext ctx;
  ctx.oauth_access_token = "t0";
  ctx.token_refresher = [&]() -> Result<std::string> { return "t" + std::to_string(++refreshes); };
  ctx.cert_locker = [&] { ++locks; };
  ASSERT_TRUE(Sign(ctx).ok());
  // Two refusals are needed, one for the request and one for its repeat. With a single one the
  // repeat would get a scripted SAD, and neither the lock nor the authorisation would follow.
  platform.Queue("csc/v1/credentials/extendTransaction", Reply(401, R"({"error":"invalid_token"})"));
  platform.Queue("csc/v1/credentials/extendTransaction", Reply(401, R"({"error":"invalid_token"})"));
  auto r = Sign(ctx);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(locks, 1);
  auto extend = platform.Of("csc/v1/credentials/extendTransaction");
  ASSERT_EQ(extend.size(), 2u);
  EXPECT_EQ(platform.Of("csc/v1/credentials/authorize").size(), 2u);
  EXPECT_EQ(SADsSignedWith(), (std::vector<std::string>{"sad-1", "sad-2"}));
}

// A 200 alone is not enough; the reply must hold a SAD. Nothing is cached from the failed attempt,
// so the next signature authorises instead of extending.
TEST_F(SigningTest, AuthorisationReplyWithoutSADFailsAndIsNotCached) {
  platform.details = Details("explicit", 5);
  platform.Queue("csc/v1/credentials/authorize", Reply(200, R"({"expiresIn":300})"));
  auto r = Sign();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Failed to get SAD for signing: failed to authorize signing: the authorization reply holds no SAD");
  EXPECT_TRUE(platform.Of("csc/v1/signatures/signHash").empty());
  ASSERT_TRUE(Sign().ok());
  EXPECT_TRUE(platform.Of("csc/v1/credentials/extendTransaction").empty());
  EXPECT_EQ(platform.Of("csc/v1/credentials/authorize").size(), 2u);
}

// The wrapping names the factor at fault. The PIN case carries the general code invalid_request,
// so it is the description that identifies it; the OTP case matches by both code and description.
// A 500 belongs to neither factor and gets no such label.
TEST_F(SigningTest, AuthorisationFailuresAreWrappedByKind) {
  struct Case {
    http::Response reply;
    std::string want_prefix;
    bool pin_error;
    bool otp_error;
  };
  const Case cases[] = {
      {Reply(400, R"({"error":"invalid_request","error_description":"The PIN is invalid"})"),
       "Failed to get SAD for signing: failed to authorize signing: PIN: status_code=400, ", true, false},
      {Reply(400, R"({"error":"invalid_otp","error_description":"The OTP is invalid"})"),
       "Failed to get SAD for signing: failed to authorize signing: OTP: status_code=400, ", false, true},
      {Reply(500, "down"), "Failed to get SAD for signing: failed to authorize signing: status_code=500, ", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    // No case leaves a SAD in the cache, so each one reaches the authorisation without a clear in
    // between.
    platform.details = WithPIN(Details("explicit", 5));
    platform.Queue("csc/v1/credentials/authorize", c.reply);
    auto r = Sign();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
    EXPECT_EQ(hasCSCAuthenticationError(r.error(), "invalid_pin", "The PIN is invalid"), c.pin_error);
    EXPECT_EQ(hasCSCAuthenticationError(r.error(), "invalid_otp", "The OTP is invalid"), c.otp_error);
    // Learned from the platform's answer, and found through the wrapping.
    EXPECT_EQ(r.error().Has(types::kWrongPIN), c.pin_error);
    EXPECT_EQ(r.error().Has(types::kWrongOTP), c.otp_error);
  }
}

// Each prefix names the step that failed: reading the credential, getting the SAD or signing the
// hash. An auth mode the client does not know fails in the second step, without a reply having to
// be scripted.
TEST_F(SigningTest, OtherFailuresOfTheSignature) {
  struct Case {
    std::string name;
    Json details;
    std::string route;
    http::Response reply;
    std::string want;
  };
  const Case cases[] = {
      {"details", Details("explicit", 1), "api/v2/credential/details", Reply(404, "nope"),
       "Failed to get credential info for signing: failed to get certificate info: status_code=404, message=nope, "
       "nested_error=<nil>"},
      {"sign hash", Details("explicit", 1), "csc/v1/signatures/signHash", Reply(400, "bad hash"),
       "Failed to sign hash: status_code=400, message=bad hash, nested_error=<nil>"},
      {"auth mode", Details("biometric", 1), "", {},
       "Failed to get SAD for signing: Unsupported Auth Mode: biometric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.details = c.details;
    // The auth mode case has no route, because its failure comes from the details themselves.
    if (!c.route.empty()) platform.Queue(c.route, c.reply);
    // The signHash case fails after a SAD was granted, so each case starts from an empty cache and
    // has to obtain its SAD anew.
    client->ClearSADCache();
    auto r = Sign();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// In this mode the access token from the sign-in window serves as the SAD and no authorise request
// is sent. The environment for the window takes its URLs, client id and redirect from the caller's
// context, but its display name, scope and extra parameters from the signing request. The count
// follows the usual rule and is sent as text: -1 becomes "1", and 4 under SCAL 2 becomes "1".
TEST_F(SigningTest, OAuth2CodeApprovesThroughTheSignInWindow) {
  struct Case {
    std::int64_t multisign;
    std::string scal;
    std::string want_count;
  };
  for (const auto& c : {Case{2, "1", "2"}, Case{0, "1", "1"}, Case{-1, "1", "1"}, Case{4, "2", "1"}}) {
    SCOPED_TRACE(std::to_string(c.multisign) + " SCAL " + c.scal);
    oauth::Environments seen;
    // Starts as "unset" so that the empty hint expected below can only come from a real call of
    // the hook.
    std::string seen_hint = "unset";
    std::string seen_title;
    performOAuthWithTitleFn = [&](const oauth::Environments& envs, const std::string& hint,
                                  const std::string& title) -> Result<OAuthResult> {
      seen = envs;
      seen_hint = hint;
      seen_title = title;
      OAuthResult out;
      out.access_token = "approval-token";
      return out;
    };
    platform.details = Details("oauth2code", c.multisign, c.scal);
    CallContext ctx;
    ctx.env_config = oauth::EnvConfig{"Env display", "https://api.example", "https://idp/authorize",
                                       "https://idp/token", "client-1", "http://127.0.0.1/cb", "openid", {}};
    // A token kept from the previous case would be extended, and the window under test would not
    // open.
    client->ClearSADCache();
    ASSERT_TRUE(Sign(ctx).ok());
    EXPECT_EQ(seen_hint, "");
    EXPECT_EQ(seen_title, "Authorize Signature");
    ASSERT_EQ(seen.size(), 1u);
    const oauth::EnvConfig& env = seen.at("oauth2code");
    EXPECT_EQ(env.DisplayName, "Signing key");
    EXPECT_EQ(env.APIHost, "");
    EXPECT_EQ(env.AuthURL, "https://idp/authorize");
    EXPECT_EQ(env.TokenURL, "https://idp/token");
    EXPECT_EQ(env.ClientID, "client-1");
    EXPECT_EQ(env.RedirectURI, "http://127.0.0.1/cb");
    EXPECT_EQ(env.Scope, "credential");
    EXPECT_EQ(env.CustomAuthParams, (std::map<std::string, std::string>{
                                        {"description", "Brightseal Vuroriz Signer Signing Request"},
                                        {"credentialID", "cred-1"},
                                        {"hash", kHash},
                                        {"numSignatures", c.want_count}}));
    EXPECT_TRUE(platform.Of("csc/v1/credentials/authorize").empty());
    EXPECT_EQ(SADsSignedWith().back(), "approval-token");
  }
}

// Without an environment in the context the signature fails before any window opens. With one, the
// error of the sign-in is wrapped, and no hash is sent in either case.
TEST_F(SigningTest, OAuth2CodeFailures) {
  platform.details = Details("oauth2code", 1);
  auto r = Sign();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Failed to get SAD for signing: OAuth environment config not available in context for oauth2code "
            "authorization");

  performOAuthWithTitleFn = [](const oauth::Environments&, const std::string&, const std::string&) {
    return Result<OAuthResult>(Error("OAuth flow failed: access_denied"));
  };
  CallContext ctx;
  // A blank environment is enough here: its presence is what gets the client as far as the sign-in
  // hook.
  ctx.env_config = oauth::EnvConfig{};
  r = Sign(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Failed to get SAD for signing: OAuth2code authorization failed: OAuth flow failed: access_denied");
  EXPECT_TRUE(platform.Of("csc/v1/signatures/signHash").empty());
}

// The account level is asked first, and a matching key there settles the result even when its
// value is unusable: "abc" or "0" gives 1, not the 7 of the platform level. The platform level is
// asked only when the account has no such item or no account id is known, and 1 is the last
// resort.
TEST_F(SigningTest, DefaultNumberOfSignaturesFromTheSettings) {
  auto item = [](const std::string& value) { return Json{{"key", kSettingKey}, {"value", value}}; };
  struct Case {
    std::string name;
    std::string account_id;
    Json account_items;
    Json platform_items;
    std::int64_t want;
    std::size_t want_queries;
  };
  const Case cases[] = {
      {"account wins", "acc-1", Json::array({item("3")}), Json::array({item("7")}), 3, 1},
      {"platform level", "acc-1", Json::array(), Json::array({item("7")}), 7, 2},
      {"neither", "acc-1", Json::array(), Json::array(), 1, 2},
      {"account value not a number", "acc-1", Json::array({item("abc")}), Json::array({item("7")}), 1, 1},
      {"account value zero", "acc-1", Json::array({item("0")}), Json::array({item("7")}), 1, 1},
      {"account value negative", "acc-1", Json::array({item("-4")}), Json::array({item("7")}), 1, 1},
      {"value with a sign", "acc-1", Json::array({item("+6")}), Json::array(), 6, 1},
      {"other keys ignored, first match wins", "acc-1",
       Json::array({{{"key", "other"}, {"value", "9"}}, item("2"), item("8")}), Json::array(), 2, 1},
      {"no account id", "", Json::array({item("3")}), Json::array({item("7")}), 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    // A new platform per case lets the queries be counted from zero.
    MiniPlatform fresh(&events);
    fresh.account_items = c.account_items;
    fresh.platform_items = c.platform_items;
    http->SetHandler([&](const http::Request& r) { return fresh.Handle(r); });
    CallContext ctx;
    ctx.credential_account_id = c.account_id;
    // The queries go to this host and not to the address the client was created with, as the
    // expected URLs show.
    ctx.api_host = "https://api.example";
    auto n = client->GetDefaultNumSignatures(ctx);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, c.want);
    auto queries = fresh.Of("ui-api/v1/platform-config");
    ASSERT_EQ(queries.size(), c.want_queries);
    for (const auto& q : queries) {
      EXPECT_EQ(q.method, "GET");
      EXPECT_FALSE(q.body.has_value());
    }
    std::string base = "https://api.example/scrivane/ui-api/v1/platform-config?";
    if (!c.account_id.empty()) {
      EXPECT_EQ(queries[0].url, base + "account_id=acc-1&key=oriel.scrivane.pkcs11.default.numSignatures");
    } else {
      EXPECT_TRUE(logs.sink->Contains(Logged("Credential account ID unavailable; skipping account override lookup")));
    }
    // The last query is the platform one in two situations: both levels were asked, or the account
    // level was skipped. In the remaining cases the account answer ended the lookup.
    if (c.want_queries == 2 || c.account_id.empty()) {
      EXPECT_EQ(queries.back().url, base + "key=oriel.scrivane.pkcs11.default.numSignatures&platform_level=true");
    }
  }
}

// The whole value has to be a number: the leading 4 is not used, and the result is 1. The quotes
// inside the value are escaped in the log, so its end stays recognisable.
TEST_F(SigningTest, InvalidSettingValueIsLoggedQuoted) {
  ScopedLogCapture logs;
  platform.account_items = Json::array({{{"key", kSettingKey}, {"value", "4 \"x\""}}});
  CallContext ctx;
  ctx.credential_account_id = "acc-1";
  ASSERT_EQ(*client->GetDefaultNumSignatures(ctx), 1);
  EXPECT_TRUE(logs.sink->Contains(
      Logged("Invalid PKCS#11 default number of signatures value \"4 \\\"x\\\"\", falling back to 1")));
  EXPECT_TRUE(logs.sink->Contains(Logged(
      "Received PKCS#11 platform setting response: key=oriel.scrivane.pkcs11.default.numSignatures "
      "scope=account_override status=200 items=1")));
}

// The default count is only a convenience for the prompt, so a refused lookup must neither lock
// the certificate nor fail the signature. The token is still refreshed once, and the prompt gets 0
// as its default.
TEST_F(SigningTest, RefusedSettingsQueryNeverLocksAndOnlyDropsTheDefault) {
  ScopedLogCapture logs;
  platform.details = WithPIN(Details("explicit", 5));
  // One refusal for the query and one for its repeat after the refresh.
  for (int i = 0; i < 2; ++i) platform.Queue("ui-api/v1/platform-config", Reply(403, R"({"error":"forbidden"})"));
  int refreshes = 0;
  int locks = 0;
  CallContext ctx;
  ctx.token_refresher = [&]() -> Result<std::string> { return "t" + std::to_string(++refreshes); };
  ctx.cert_locker = [&] { ++locks; };
  auto r = Sign(ctx);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(locks, 0);
  ASSERT_EQ(pin_calls.size(), 1u);
  EXPECT_EQ(pin_calls[0].default_count, 0);
  EXPECT_TRUE(logs.sink->Contains(Logged(
      "Failed to fetch PKCS#11 default number of signatures: failed to get PKCS#11 default number of signatures: "
      "status_code=403, message={\"error\":\"forbidden\"}, nested_error=<nil>")));
  // The caller's locker still guards the platform's other calls.
  platform.Queue("csc/v1/signatures/signHash", Reply(403, "{}"));
  // Again two refusals, since the first is answered by a refresh and a repeat. This time the
  // second one locks, because the call is a signature and not a settings query.
  platform.Queue("csc/v1/signatures/signHash", Reply(403, "{}"));
  EXPECT_FALSE(Sign(ctx).ok());
  EXPECT_EQ(locks, 1);
}

// A pinsheet stand-in whose "info" window stays open until it is killed
// and tells the test its process id.
class InfoWindow {
 public:
  // Builds a base directory whose Resources/pinsheet is a shell script and points the client at
  // it. mkdtemp overwrites the X characters in place, so the template has to be a writable array.
  InfoWindow() {
    char tmpl[] = "/tmp/zorv-info-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "Resources");
    auto script = dir_ / "Resources" / "pinsheet";
    // The pid is written to a temporary name and then moved, so a reader sees either no file or a
    // complete one. With exec, sleep takes over the shell's process, so the recorded pid is that
    // of the open window. The stream is closed at the end of this statement, before the script can
    // be run.
    std::ofstream(script) << "#!/bin/sh\necho $$ > \"" << (dir_ / "info.pid").string() << ".tmp\"\nmv \""
                          << (dir_ / "info.pid").string() << ".tmp\" \"" << (dir_ / "info.pid").string()
                          << "\"\nexec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    SetBasePath(dir_.string());
  }
  // The base path is reset before the directory goes, so later code is not pointed at a helper
  // that no longer exists.
  ~InfoWindow() {
    SetBasePath("");
    std::filesystem::remove_all(dir_);
  }
  // Waits for the window to be up; its pid, or 0.
  pid_t WaitOpen() {
    // At most 500 tries with 10 ms between them, so about five seconds before giving up with 0.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(dir_ / "info.pid");
      pid_t pid = 0;
      if (in >> pid) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
  // but was not yet waited for still exists, so false also means that it was reaped.
  static bool Running(pid_t pid) { return ::kill(pid, 0) == 0; }

 private:
  std::filesystem::path dir_;
};

// In this mode the approval happens outside the client, so no prompt opens and the body has
// neither PIN nor OTP. The info window has to be up while the authorisation is pending and gone
// once the signature returns, after a 500 or 400 just as after a 200.
TEST_F(SigningTest, ImplicitSendsNoFactorsAndClosesTheInfoWindowWhateverTheOutcome) {
  struct Case {
    std::int64_t multisign;
    std::string scal;
    int status;
    std::int64_t want_num;
  };
  const Case cases[] = {{5, "1", 200, 5}, {0, "1", 200, 1}, {5, "2", 200, 1}, {5, "1", 500, 5}, {3, "1", 400, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.multisign) + " " + c.scal + " " + std::to_string(c.status));
    InfoWindow window;
    hasUIDisplayFn = [] { return true; };
    pid_t open_during_authorise = 0;
    bool running_during_authorise = false;
    // The hook holds back the reply until the window has reported its pid, which makes the check
    // independent of how fast the script starts.
    platform.before["csc/v1/credentials/authorize"] = [&] {
      open_during_authorise = window.WaitOpen();
      running_during_authorise = open_during_authorise > 0 && InfoWindow::Running(open_during_authorise);
    };
    // A 200 is left to the scripted answer, which supplies a SAD; the "{}" body is used for the
    // failures only.
    if (c.status != 200) platform.Queue("csc/v1/credentials/authorize", Reply(c.status, "{}"));
    platform.details = Details("implicit", c.multisign, c.scal);
    client->ClearSADCache();
    auto r = Sign();
    EXPECT_EQ(r.ok(), c.status == 200);
    // Stops here if no window was seen, since kill with pid 0 addresses the test's own process
    // group and would report a running window.
    ASSERT_GT(open_during_authorise, 0);
    EXPECT_TRUE(running_during_authorise);
    EXPECT_FALSE(InfoWindow::Running(open_during_authorise));
    auto authorize = platform.Of("csc/v1/credentials/authorize").back().json;
    EXPECT_FALSE(authorize.contains("PIN"));
    EXPECT_FALSE(authorize.contains("OTP"));
    EXPECT_EQ(authorize["numSignatures"], c.want_num);
    EXPECT_TRUE(pin_calls.empty());
    EXPECT_TRUE(otp_calls.empty());
  }
}

// The window is only information for the user. When its helper cannot be located because no base
// path is set, the client logs the reason and completes the signature.
TEST_F(SigningTest, ImplicitGoesOnWhenTheInfoWindowCannotStart) {
  ScopedLogCapture logs;
  hasUIDisplayFn = [] { return true; };
  SetBasePath("");
  platform.details = Details("implicit", 1);
  ASSERT_TRUE(Sign().ok());
  EXPECT_TRUE(logs.sink->Contains(Logged(
      "Failed to show info dialog: failed to locate pin-dialog helper: base path is not configured: please set "
      "ZORV_P11_BASE_PATH in zorvkey.json")));
}

}  // namespace
}  // namespace zorv::remote
