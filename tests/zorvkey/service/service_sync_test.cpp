// Credential synchronisation and object access of the object service, on a
// real SQLite object store.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <condition_variable>
#include <thread>

#include "service_fixture.h"

namespace zorv::service::testing {
namespace {

using zorv::testing::ScopedLogCapture;

// The key has the form user:env, the reverse of the argument order in calls such as
// tokens_->Add("prod", "alice", ...). Listings, token lookups and log messages use this form.
const std::string kAlice = "alice:prod";

// Each test starts with one signed-in account, alice in prod, that lists a single RSA credential.
// The service is not created here: a test first adjusts tokens and listings, then calls Make or
// MakeShared itself.
class SyncTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    oauth::EnvConfig prod;
    prod.DisplayName = "Production";
    prod.APIHost = "https://api.prod.example";
    // Staging gets no APIHost on purpose; SyncContextCarriesTheAccountAndItsEnvironment relies on
    // the host staying empty.
    oauth::EnvConfig stage;
    stage.DisplayName = "Staging";
    tokens_->environments = {{"prod", prod}, {"stage", stage}};
    tokens_->Add("prod", "alice", "at-alice");
    client_->SetListing(kAlice, Listing({RsaCredential("cred-1")}));
  }
  // The empty template filters on no attribute, so the size of the result counts all objects that
  // a search still offers. In OAuth mode this call is also what starts a sync cycle.
  Result<std::vector<CK_OBJECT_HANDLE>> Search() { return svc_->GetHandles({}); }
  // The count is cumulative over all accounts and includes listings that fail, so tests compare it
  // with a running total rather than with the calls of one step.
  int Lists() { return static_cast<int>(client_->ListCalls().size()); }
  // Writes the status straight to the store, behind the service's back. New objects start out
  // ACTIVE, so locking them first lets a test tell a sync that set ACTIVE again from one that left
  // the rows alone. The ASSERT returns from this helper only, not from the calling test.
  void Lock(const std::vector<std::string>& ids, const std::string& env = "prod", const std::string& user = "alice") {
    ASSERT_TRUE(repo_->UpdateStatusForCerts(env, user, ids, store::kStatusLocked).ok());
  }
  // There are three entries because one RSA credential yields three objects: certificate, public
  // key and private key.
  const std::vector<std::string> kActive = {"ACTIVE", "ACTIVE", "ACTIVE"};
  const std::vector<std::string> kLocked = {"LOCKED", "LOCKED", "LOCKED"};
  const std::vector<std::string> kExpired = {"EXPIRED", "EXPIRED", "EXPIRED"};

  // Tests advance this clock by hand, which makes ages in log messages exact and lets minutes of
  // cooldown pass without waiting.
  TestClock clock_;
};

// Two limits stack: a global throttle of 10 s between cycles and a cooldown of 5 min per account.
// A search reaches the network only when both have run out.
TEST_F(SyncTest, GlobalThrottleAndAccountCooldown) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(true);

  auto first = Search();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(Lists(), 1);
  EXPECT_TRUE(Logged(cap.sink, "debug", "Triggering sync cycle for handles"));

  // At most 10 s after the last cycle, searches stay off the network.
  for (auto [step, text] : {std::pair{5s, "5s"}, std::pair{5s, "10s"}}) {
    // The steps reach 5 s and then 10 s after the first cycle. The second message says 10s, not
    // 5s, so a skipped cycle does not move the time of the last sync. The throttle still holds at
    // exactly 10 s.
    clock_.Advance(step);
    ASSERT_TRUE(Search().ok());
    EXPECT_EQ(Lists(), 1);
    EXPECT_TRUE(Logged(cap.sink, "debug",
                       fmt::format("Skipping sync cycle: last global sync was {} ago (throttle 10s)", text)));
  }
  EXPECT_EQ(CountLogged(cap.sink, "Triggering sync cycle for handles"), 1);

  // A new cycle runs, but the account synced 11 s ago rests.
  clock_.Advance(1s);
  // Now 11 s have passed: the cycle starts, but the account's own cooldown keeps the listing count
  // at 1.
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(CountLogged(cap.sink, "Triggering sync cycle for handles"), 2);
  EXPECT_EQ(Lists(), 1);
  EXPECT_TRUE(Logged(cap.sink, "debug", "Sync: Skipping sync for alice:prod, last sync was 11s ago (cooldown 5m)"));

  // This makes 311 s since the fetch, beyond the 300 s cooldown, so the account is listed a second
  // time.
  clock_.Advance(5min);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(Lists(), 2);
}

TEST_F(SyncTest, ConcurrentSearchesRunOneCycle) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(true);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the first listing open until release is set. The call is counted before the hook blocks,
  // which is why the wait for Lists() == 1 below can succeed while the fetch is still stuck.
  client_->on_list = [&](const remote::CallContext&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  };

  // Both results start as errors, so a search that never stores its answer fails the final check.
  Result<std::vector<CK_OBJECT_HANDLE>> a = Error("not run"), b = Error("not run");
  std::thread ta([&] { a = Search(); });
  EXPECT_TRUE(WaitUntil([&] { return Lists() == 1; }));
  std::thread tb([&] { b = Search(); });
  // The second searcher has passed the lock-free check while the first
  // cycle is still running, so it must wait on the cycle's lock.
  EXPECT_TRUE(WaitUntil([&] {
    // Each search logs this message once, so a count of two means the second thread has entered
    // GetHandles too.
    return CountLogged(cap.sink, "OAuth mode: GetHandles will trigger sync of tokens and certificates if needed") == 2;
  }));
  // The message comes before the lock is taken, so the pause gives the second thread time to block
  // on it.
  std::this_thread::sleep_for(100ms);
  {
    // The flag changes under the mutex, so the waiting hook cannot miss the notification between
    // testing the flag and going to sleep.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();

  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(b->size(), 3u);
  // Once it gets the lock, the second search finds that a cycle has just run and starts none of
  // its own. Without that repeated check there would be two listings.
  EXPECT_EQ(Lists(), 1);
  EXPECT_EQ(CountLogged(cap.sink, "Triggering sync cycle for handles"), 1);
}

TEST_F(SyncTest, UnrefreshableTokenLocksObjectsAndCoolsDown) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(true);
  ASSERT_TRUE(Search().ok());
  ASSERT_EQ(Statuses("cred-1"), kActive);

  // One second beyond the 5 min cooldown makes the account due again; later tests use the same
  // step for this purpose.
  clock_.Advance(5min + 1s);
  tokens_->FailSilent(kAlice, true);
  auto found = Search();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 3u) << "locked objects are still found";
  EXPECT_EQ(Statuses("cred-1"), kLocked);
  // One silent refresh belongs to the first sync and one to the failed attempt. The refresh comes
  // before the listing, so its failure leaves Lists() at 1.
  EXPECT_EQ(tokens_->SilentCalls(kAlice), 2);
  EXPECT_EQ(Lists(), 1);
  EXPECT_TRUE(Logged(cap.sink, "warning",
                     "Sync: Token for alice:prod is expired and cannot be refreshed, locking certificates"));

  // Not retried within the minute, even once the token works again.
  tokens_->FailSilent(kAlice, false);
  // 11 s is past the global throttle but well inside the minute, so the failure cooldown alone is
  // what stops the refresh here.
  clock_.Advance(11s);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(tokens_->SilentCalls(kAlice), 2);
  EXPECT_TRUE(Logged(cap.sink, "debug",
                     "Sync: Skipping refresh/network for alice:prod due to recent failure (cooldown 1m)"));

  // Without the user name the key names no account.
  svc_->ClearSyncCooldown("prod", "");
  clock_.Advance(11s);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(tokens_->SilentCalls(kAlice), 2);

  // This lifts the failure cooldown but not the global throttle. The next search happens at the
  // same clock time as the previous cycle and is therefore still held back.
  svc_->ClearSyncCooldown("prod", "alice");
  EXPECT_TRUE(Logged(cap.sink, "debug", "Sync: Failure cooldown cleared for alice:prod after successful login"));
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(tokens_->SilentCalls(kAlice), 2) << "the global throttle still applies";
  // Only 33 s have passed since the failed refresh (11 + 11 + 11), less than the minute, so the
  // third silent call is owed to the cleared cooldown and not to its expiry.
  clock_.Advance(11s);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(tokens_->SilentCalls(kAlice), 3);
  EXPECT_EQ(Lists(), 2);
  EXPECT_EQ(Statuses("cred-1"), kActive);
}

TEST_F(SyncTest, FetchFailureKeepsStatusesAndRetriesAfterAMinute) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(true);
  ASSERT_TRUE(Search().ok());
  // A successful sync would turn these rows ACTIVE, so finding them LOCKED afterwards shows that
  // the failed fetch wrote no status.
  Lock({"cred-1"});

  clock_.Advance(5min + 1s);
  client_->SetListing(kAlice, Error("platform down"));
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(Lists(), 2);
  EXPECT_EQ(Statuses("cred-1"), kLocked);
  EXPECT_TRUE(Logged(cap.sink, "error", "Sync: Failed to fetch certs for alice:prod: platform down"));

  // At 30 s the global throttle is over, but the minute after a failure is not. The next step
  // brings the age to 61 s, and the account is fetched again.
  clock_.Advance(30s);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(Lists(), 2);
  clock_.Advance(31s);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(Lists(), 3);
}

// A successful but empty answer is taken at its word and expires the objects, whereas a failed
// fetch leaves them as they are. The two must not be confused, or an outage would expire
// credentials.
TEST_F(SyncTest, EmptyListExpiresEveryObjectOfTheAccount) {
  client_->SetListing(kAlice, Listing({RsaCredential("cred-1"), RsaCredential("cred-2")}));
  Make(true);
  ASSERT_EQ(Search()->size(), 6u);

  clock_.Advance(5min + 1s);
  client_->SetListing(kAlice, Listing({}));
  auto found = Search();
  ASSERT_TRUE(found.ok());
  // Expired objects drop out of searches while their rows stay in the store, as the status checks
  // below show. Locked objects, by contrast, are still found.
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(Statuses("cred-1"), kExpired);
  EXPECT_EQ(Statuses("cred-2"), kExpired);
}

TEST_F(SyncTest, CredentialWhoseDetailsFailedKeepsItsObjectsAndStatus) {
  client_->SetListing(kAlice, Listing({RsaCredential("a"), RsaCredential("b"), RsaCredential("c")}));
  Make(true);
  ASSERT_EQ(Search()->size(), 9u);
  // Locking a and c but not b gives each credential its own role: a must return to ACTIVE, b must
  // stay ACTIVE, and c must keep its lock.
  Lock({"a", "c"});

  clock_.Advance(5min + 1s);
  // The second list names credentials that the platform reports but whose details could not be
  // fetched. Treating c as absent would expire it, and treating it as fetched would unlock it.
  client_->SetListing(kAlice, Listing({RsaCredential("a"), RsaCredential("b")}, {"c"}));
  auto found = Search();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 9u);
  EXPECT_EQ(Statuses("a"), kActive);
  EXPECT_EQ(Statuses("b"), kActive);
  EXPECT_EQ(Statuses("c"), kLocked) << "neither made ACTIVE nor EXPIRED";
  EXPECT_EQ(Rows().size(), 9u);
}

struct UnusableCase {
  // Becomes part of the gtest test name, so it must be unique and consist of letters, digits and
  // underscores.
  std::string name;
  // Damages a valid response in place. The test applies it to a credential that already has stored
  // objects and to a new one.
  std::function<void(remote::GetCertificateInfoResponse&)> spoil;
  std::string error;  // start of the logged parse failure; empty for none
};

// gtest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableCredentialTest : public SyncTest, public ::testing::WithParamInterface<UnusableCase> {};

// A credential that is still listed counts as present even if its certificate cannot be used. Its
// stored objects are unlocked rather than expired, but no objects are created for a new one.
TEST_P(UnusableCredentialTest, GetsNoObjectsButKeepsExistingOnesActive) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(true);
  ASSERT_TRUE(Search().ok());
  Lock({"cred-1"});

  auto old = RsaCredential("cred-1");
  auto fresh = RsaCredential("cred-2");
  GetParam().spoil(old);
  GetParam().spoil(fresh);
  client_->SetListing(kAlice, Listing({old, fresh}));
  clock_.Advance(5min + 1s);
  ASSERT_TRUE(Search().ok());

  EXPECT_EQ(Statuses("cred-1"), kActive);
  EXPECT_TRUE(Statuses("cred-2").empty());
  // The three rows are those of cred-1 from the first sync; neither spoiled credential added any.
  EXPECT_EQ(Rows().size(), 3u);
  if (GetParam().error.empty()) {
    // A credential without certificates is passed over without a parse error, unlike one whose
    // certificate is present but unreadable.
    EXPECT_FALSE(cap.sink->Contains("failed to parse certificate"));
  } else {
    EXPECT_TRUE(cap.sink->Contains("level=\"error\" msg=\"failed to parse certificate cred-2: " + GetParam().error))
        << cap.sink->All();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableCredentialTest,
    ::testing::Values(
        UnusableCase{"EmptyCertificateList", [](auto& c) { c.cert.certificates.clear(); }, ""},
        UnusableCase{"Ed25519",
                     [](auto& c) {
                       // The certificate itself is well formed, so decoding and parsing succeed
                       // and the failure comes from the key type.
                       c.cert.certificates = {Base64Encode(SelfSigned(TestKeys::Get().ed25519.get(), "ed"))};
                     },
                     "unsupported public key type: ED25519"},
        UnusableCase{"NotBase64", [](auto& c) { c.cert.certificates = {"%%%"}; },
                     "failed to decode end-entity certificate: "},
        UnusableCase{"NotDer", [](auto& c) { c.cert.certificates = {Base64Encode(ToBytes("not a certificate"))}; },
                     "failed to parse end-entity certificate: "}),
    [](const auto& p) { return p.param.name; });

// The token is looked up again after the fetch and before the write. Without that second look, an
// account removed in between would get its objects back.
TEST_F(SyncTest, TokenRemovedDuringFetchWritesNothing) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(true);
  ASSERT_TRUE(Search().ok());

  // The platform now lists another credential, which would add its objects
  // and expire the old ones, but the account is gone before the answer can
  // be stored.
  clock_.Advance(5min + 1s);
  client_->SetListing(kAlice, Listing({RsaCredential("cred-2")}));
  client_->on_list = [&](const remote::CallContext&) { tokens_->Remove(kAlice); };
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(Statuses("cred-1"), kActive);
  EXPECT_TRUE(Statuses("cred-2").empty());
  EXPECT_TRUE(Logged(cap.sink, "info",
                     "Sync: Token for alice:prod is no longer available before fetched certificates could be stored "
                     "(err=OAuth token not found for alice:prod); skipping stale sync result"));

  // No stamp was set: the account is synced at the next cycle.
  client_->on_list = nullptr;
  tokens_->Add("prod", "alice", "at-alice");
  // 11 s clears the throttle but lies far inside the 5 min cooldown, so the fetch below proves
  // that the discarded result did not count as a sync.
  clock_.Advance(11s);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(Lists(), 3);
  EXPECT_EQ(Statuses("cred-2"), kActive);
}

TEST_F(SyncTest, SyncContextCarriesTheAccountAndItsEnvironment) {
  tokens_->Add("stage", "bob", "at-bob");
  // This account's environment has no entry in tokens_->environments. It must still be synced,
  // with no configuration in its context.
  tokens_->Add("gone", "carol", "at-carol");
  Make(true);
  ASSERT_TRUE(Search().ok());

  std::map<std::string, remote::CallContext> by_user;
  // Indexing by user makes the checks independent of the order in which accounts are synced. The
  // size check that follows ensures that the lookups below find real entries and do not insert
  // empty ones.
  for (const auto& ctx : client_->ListCalls()) by_user[ctx.oauth_user_name] = ctx;
  ASSERT_EQ(by_user.size(), 3u);

  const auto& alice = by_user["alice"];
  // The suffix shows that the token comes from a silent refresh and is not the stored "at-alice".
  EXPECT_EQ(alice.oauth_access_token, "at-alice-silent");
  EXPECT_EQ(alice.oauth_env_key, "prod");
  EXPECT_EQ(alice.api_host, "https://api.prod.example");
  ASSERT_TRUE(alice.env_config.has_value());
  EXPECT_EQ(alice.env_config->DisplayName, "Production");

  // An environment without its own API host still hands over its
  // configuration.
  const auto& bob = by_user["bob"];
  EXPECT_EQ(bob.api_host, "");
  ASSERT_TRUE(bob.env_config.has_value());
  EXPECT_EQ(bob.env_config->DisplayName, "Staging");

  const auto& carol = by_user["carol"];
  EXPECT_EQ(carol.api_host, "");
  EXPECT_FALSE(carol.env_config.has_value());

  // The refresher never asks the user; the locker locks the account.
  ASSERT_TRUE(alice.token_refresher);
  auto refreshed = alice.token_refresher();
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(*refreshed, "at-alice-silent");
  EXPECT_EQ(tokens_->ValidCalls(kAlice), 0);
  tokens_->FailSilent(kAlice, true);
  EXPECT_FALSE(alice.token_refresher().ok());

  ASSERT_TRUE(alice.cert_locker);
  // The callback is used here after the sync has ended, so it must not depend on anything that
  // lived only during the cycle.
  alice.cert_locker();
  EXPECT_EQ(Statuses("cred-1"), kLocked);
}

// A failed sync is logged but not passed on: the search answers from the objects already stored.
TEST_F(SyncTest, TokenStoreFailureStillAnswersTheSearch) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(true);
  ASSERT_TRUE(Search().ok());
  tokens_->get_all_error = Error("database is locked");
  clock_.Advance(11s);
  auto found = Search();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 3u);
  EXPECT_TRUE(Logged(cap.sink, "error", "Sync: Failed to get tokens from database: database is locked"));
  EXPECT_TRUE(Logged(cap.sink, "warning", "Sync tokens and certificates failed: database is locked"));
}

TEST_F(SyncTest, UnsyncRefusesIncompleteAccounts) {
  Make(true);
  ASSERT_TRUE(Search().ok());
  // The pairs are environment first, user second. Each one must be refused before any token or
  // object is touched.
  for (auto [env, user] : {std::pair{"", "alice"}, std::pair{"prod", ""}, std::pair{"", ""}}) {
    Status s = svc_->Unsync(env, user);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "envKey and userName are required");
  }
  EXPECT_TRUE(tokens_->Has(kAlice));
  EXPECT_TRUE(tokens_->Deleted().empty());
  EXPECT_EQ(Statuses("cred-1"), kActive);
}

TEST_F(SyncTest, UnsyncRemovesTheAccountOnly) {
  ScopedLogCapture cap(log::Level::kDebug);
  tokens_->Add("prod", "bob", "at-bob");
  // Both accounts hold a credential with the same id, so deleting by id alone would also remove
  // bob's objects.
  client_->SetListing("bob:prod", Listing({RsaCredential("cred-1")}));
  Make(true);
  ASSERT_EQ(Search()->size(), 6u);

  ASSERT_TRUE(svc_->Unsync("prod", "alice").ok());
  EXPECT_FALSE(tokens_->Has(kAlice));
  EXPECT_TRUE(Statuses("cred-1").empty());
  EXPECT_EQ(Statuses("cred-1", "prod", "bob"), kActive);
  EXPECT_TRUE(Logged(cap.sink, "info", "Unsync requested for env=prod"));
  EXPECT_TRUE(Logged(cap.sink, "info", "Unsync completed for env=prod"));

  // Signing in again syncs at once: the account's stamps went with it.
  tokens_->Add("prod", "alice", "at-alice");
  clock_.Advance(11s);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(Statuses("cred-1"), kActive);
  EXPECT_EQ(Statuses("cred-1", "prod", "bob"), kActive);
  // Two listings come from the first cycle, one per account, and the third is alice's. Bob synced
  // 11 s ago and is still in his cooldown.
  EXPECT_EQ(Lists(), 3) << "bob rests, alice is fetched";
}

TEST_F(SyncTest, UnsyncStopsWhenTheTokenCannotBeDeleted) {
  Make(true);
  ASSERT_TRUE(Search().ok());
  tokens_->delete_error = Error("database is locked");
  Status s = svc_->Unsync("prod", "alice");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "failed to delete token during unsync for alice:prod: database is locked");
  // The token is deleted before the objects, so an error at that step leaves the account's objects
  // in place and usable.
  EXPECT_EQ(Statuses("cred-1"), kActive);
}

// Unsync still succeeds in API key mode, but the token store is not involved.
TEST_F(SyncTest, ApiKeyModeUnsyncLeavesTokensAlone) {
  Make(false);
  ASSERT_TRUE(svc_->Unsync("prod", "alice").ok());
  EXPECT_TRUE(tokens_->Deleted().empty());
  EXPECT_TRUE(tokens_->Has(kAlice));
}

TEST_F(SyncTest, OAuthModeDefersLoadingToTheFirstSearch) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(true);
  // Reading attributes does not start a sync in OAuth mode, so the call succeeds against a store
  // that has not been filled yet.
  auto attrs = svc_->GetAttributes(1, {CKA_ID});
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(Lists(), 0);
  EXPECT_TRUE(Logged(cap.sink, "info", "OAuth mode enabled, initial sync will be handled during handle search"));
}

TEST_F(SyncTest, SetAttributesChangesNothingAndStatusUpdatesReachTheStore) {
  Make(true);
  ASSERT_TRUE(Search().ok());
  auto handles = *Search();
  // The call reports success but the label stays as it was, so callers cannot take the return
  // value as proof of a change.
  EXPECT_TRUE(svc_->SetAttributes(handles.front(), {{CKA_LABEL, std::string("renamed"), false}}).ok());
  auto label = svc_->GetAttributes(handles.front(), {CKA_LABEL});
  ASSERT_TRUE(label.ok());
  EXPECT_EQ(Text(label->front().V), "cred-1");

  Lock({"cred-1"});
  ASSERT_TRUE(svc_->UpdateHandleStatus("prod", "alice", "ACTIVE").ok());
  EXPECT_EQ(Statuses("cred-1"), kActive);
}

// In API key mode a listing belongs to no account, so it is registered under the empty key. One
// RSA and one P-256 credential give 2 x 3 = 6 objects.
class ApiKeyTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    client_->SetListing("", Listing({RsaCredential("k-1"), Credential("k-2", TestKeys::Get().p256.get())}));
  }
};

TEST_F(ApiKeyTest, LoadsOnceWithoutAccountTags) {
  ScopedLogCapture cap(log::Level::kDebug);
  Make(false);
  auto first = Search();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->size(), 6u);
  ASSERT_EQ(Lists(), 1);
  const auto ctx = client_->ListCalls().front();
  EXPECT_EQ(ctx.oauth_access_token, "");
  EXPECT_FALSE(ctx.token_refresher);
  EXPECT_FALSE(ctx.cert_locker);
  EXPECT_FALSE(ctx.env_config.has_value());
  for (const Row& r : Rows()) {
    EXPECT_EQ(r.env, "<null>");
    EXPECT_EQ(r.user, "<null>");
    EXPECT_EQ(r.status, "ACTIVE");
  }
  EXPECT_TRUE(Logged(cap.sink, "debug", "pkcs11 database initialized with 6 pkcs11 objects"));

  // An hour exceeds every cooldown seen in OAuth mode, yet nothing is listed again: a service in
  // this mode loads once and then serves from the store.
  clock_.Advance(1h);
  ASSERT_TRUE(Search().ok());
  ASSERT_TRUE(svc_->GetAttributes(first->front(), {CKA_ID}).ok());
  EXPECT_EQ(Lists(), 1);

  // Another process on the same database loads again and adds no rows.
  auto other = NewService(client_, repo_, tokens_, false, false);
  auto again = other->GetHandles({});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Lists(), 2);
  // Equal handles, not just equal counts, mean that a repeated load keeps the existing rows
  // instead of replacing them.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(Rows().size(), 6u);
}

TEST_F(ApiKeyTest, FailedFirstLoadIsRetriedAtTheNextCall) {
  Make(false);
  client_->SetListing("", Error("status_code=401, message=bad key, nested_error=<nil>"));
  // Unlike a failed OAuth sync, a failed first load is returned to the caller, since there are no
  // stored objects to answer with.
  auto failed = Search();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "failed to initialize pkcs11 database: status_code=401, message=bad key, nested_error=<nil>");
  EXPECT_TRUE(Rows().empty());

  client_->SetListing("", Listing({RsaCredential("k-1")}));
  // Any first call can trigger the load here, not just a search. The two listings counted below
  // are the failed one and this one.
  auto attrs = svc_->GetAttributes(1, {CKA_ID});
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(Text(attrs->front().V), "k-1");
  EXPECT_EQ(Lists(), 2);
  ASSERT_TRUE(Search().ok());
  EXPECT_EQ(Lists(), 2);
}

// Processes of one store share the success window: a process started
// within it searches the stored objects without a network round.
TEST_F(ApiKeyTest, LoadOfAnotherProcessServesWithinTheWindow) {
  ScopedLogCapture cap(log::Level::kDebug);
  // Each MakeShared call builds a separate service that stands for another process. This one is
  // gone after the statement, so the later ones can learn of its load only through the store.
  auto first = MakeShared(false)->GetHandles({});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(Lists(), 1);

  clock_.Advance(4min);
  auto second = MakeShared(false)->GetHandles({});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Lists(), 1);
  EXPECT_TRUE(Logged(cap.sink, "debug", "Sync: Skipping sync for credentials, synced 4m0s ago in this store (cooldown 5m)"));

  // The age is now exactly 5 min and the load runs again. This window ends at its limit, while the
  // 10 s throttle still holds at its own.
  clock_.Advance(1min);
  ASSERT_TRUE(MakeShared(false)->GetHandles({}).ok());
  EXPECT_EQ(Lists(), 2);
}

// A load under way in another process is waited for, not made twice; one
// that failed, or whose process is gone, does not hold anyone off.
TEST_F(ApiKeyTest, LoadUnderWayElsewhereIsNotStartedTwice) {
  ScopedLogCapture cap;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  client_->on_list = [&](const remote::CallContext&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  };
  auto a = MakeShared(false);
  auto b = MakeShared(false);
  Result<std::vector<CK_OBJECT_HANDLE>> ra = Error("not run"), rb = Error("not run");
  std::thread ta([&] { ra = a->GetHandles({}); });
  ASSERT_TRUE(WaitUntil([&] { return Lists() == 1; }));
  std::thread tb([&] { rb = b->GetHandles({}); });
  EXPECT_TRUE(WaitUntil([&] { return cap.sink->Contains("Waiting for another process that is loading the credentials"); }));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->size(), 6u);
  EXPECT_EQ(*rb, *ra);
  EXPECT_EQ(Lists(), 1);

  // A claim left by a process that is gone, not yet reaped by its parent.
  clock_.Advance(6min);
  pid_t gone = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers or buffered output it
  // inherited from the test process.
  if (gone == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping the child. Its pid therefore still exists, and a
  // plain test for the pid would wrongly take the process for alive.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(gone), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  // The claim carries the dead child's pid and the current time, so it is fresh by age and can be
  // dismissed only because its owner is gone.
  ASSERT_TRUE(db_->Exec("INSERT OR REPLACE INTO CONFIG (key, value) VALUES ('sync_running', ?)",
                        {fmt::format("{} 00 {}", gone, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                           Now().time_since_epoch()).count())})
                  .ok());
  client_->on_list = nullptr;
  client_->SetListing("", Error("down"));
  // The error comes from the listing, not from waiting on the claim: the count rises to 2, so the
  // dead process held nobody off.
  EXPECT_FALSE(MakeShared(false)->GetHandles({}).ok());
  EXPECT_EQ(Lists(), 2);
  client_->SetListing("", Listing({RsaCredential("k-1")}));
  ASSERT_TRUE(MakeShared(false)->GetHandles({}).ok());  // the failed load left no claim
  EXPECT_EQ(Lists(), 3);
  ::waitpid(gone, nullptr, 0);
}

TEST_F(SyncTest, AccountSyncedOrSyncingElsewhereMakesNoNetworkRound) {
  ScopedLogCapture cap(log::Level::kDebug);
  ASSERT_TRUE(MakeShared(true)->GetHandles({}).ok());
  ASSERT_EQ(Lists(), 1);
  // Two minutes is inside the 5 min window that the first service left in the store. The new
  // service has no memory of its own and still makes no listing.
  clock_.Advance(2min);
  auto second = MakeShared(true)->GetHandles({});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->size(), 3u);
  EXPECT_EQ(Lists(), 1);
  EXPECT_TRUE(Logged(cap.sink, "debug", "Sync: Skipping sync for alice:prod, synced 2m0s ago in this store (cooldown 5m)"));

  // After the window, one process syncs while another searches.
  clock_.Advance(4min);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  client_->on_list = [&](const remote::CallContext&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  };
  auto a = MakeShared(true);
  auto b = MakeShared(true);
  std::thread ta([&] { (void)a->GetHandles({}); });
  ASSERT_TRUE(WaitUntil([&] { return Lists() == 2; }));
  Result<std::vector<CK_OBJECT_HANDLE>> during = Error("not run");
  std::thread tb([&] { during = b->GetHandles({}); });
  EXPECT_TRUE(WaitUntil(
      [&] { return Logged(cap.sink, "debug", "Sync: alice:prod is being synced by another process; waiting for it"); }));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->size(), 3u);
  EXPECT_EQ(Lists(), 2);

  // An unsync forgets the account's window everywhere.
  ASSERT_TRUE(MakeShared(true)->Unsync("prod", "alice").ok());
  tokens_->Add("prod", "alice", "at-alice-2");
  client_->on_list = nullptr;
  clock_.Advance(11s);
  ASSERT_TRUE(MakeShared(true)->GetHandles({}).ok());
  // Only 11 s have passed since the unsync, and the last sync was less than 5 min ago, so this
  // listing happens because the unsync dropped the stored window.
  EXPECT_EQ(Lists(), 3);
}

// The vendor tags close each object's attribute list in a fixed order,
// which the store keeps in VALID_ATTRIBUTES.
TEST(ParseCertificateTest, TagsObjectsInOrder) {
  struct Case {
    std::string env, user;
    // The expected last attribute types, in order. The certificate has its own list because its
    // object id comes first, while on the two keys it comes last.
    std::vector<CK_ATTRIBUTE_TYPE> cert_tail, key_tail;
  };
  const CK_ATTRIBUTE_TYPE kApp = CKA_APPLICATION, kUser = types::CKA_CERT_USER_NAME,
                          kStatus = types::CKA_CERT_STATUS, kId = types::OBJECT_ID;
  // Without an environment and user, the application and user name tags are left out altogether;
  // the status and the object id remain.
  for (const Case& c : {Case{"prod", "alice", {kId, kApp, kUser, kStatus}, {kApp, kUser, kStatus, kId}},
                        Case{"", "", {kId, kStatus}, {kStatus, kId}}}) {
    auto objects = parseSingleCertificate(RsaCredential("cred-9"), c.env, c.user);
    ASSERT_TRUE(objects.ok()) << objects.error().Message();
    ASSERT_EQ(objects->size(), 3u);
    std::vector<CK_OBJECT_CLASS> classes;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& attrs = (*objects)[i]->Attributes();
      const auto& want = i == 0 ? c.cert_tail : c.key_tail;
      // Guards the subtraction below: both sizes are unsigned, so a list shorter than the expected
      // tail would wrap around to a huge start index.
      ASSERT_GE(attrs.size(), want.size());
      std::vector<CK_ATTRIBUTE_TYPE> tail;
      // With 10 attributes and 4 expected tags, k runs from 6 to 9 and collects the last four
      // types.
      for (std::size_t k = attrs.size() - want.size(); k < attrs.size(); ++k) tail.push_back(attrs[k].Type);
      EXPECT_EQ(tail, want) << "object " << i << " env=" << c.env;
      for (const auto& a : attrs) {
        if (a.Type == CKA_CLASS) classes.push_back(std::get<std::uint64_t>(a.V));
        if (a.Type == kApp && !c.env.empty()) {
          EXPECT_EQ(std::get<std::string>(a.V), c.env);
        } else if (a.Type == kStatus) {
          EXPECT_EQ(std::get<std::string>(a.V), "ACTIVE");
        } else if (a.Type == kId) {
          EXPECT_EQ(std::get<std::string>(a.V), "cred-9");
        }
      }
    }
    // The order of the objects matters as well, since the loop above takes index 0 to be the
    // certificate.
    EXPECT_EQ(classes, (std::vector<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}));
  }
}

}  // namespace
}  // namespace zorv::service::testing
