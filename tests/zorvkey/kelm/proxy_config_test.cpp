// The proxy decision: how settings become a decision, where they come
// from (the store, the local assistant at start and on refresh), the
// environment's proxy, and stopping the background work.
#include "zorvkey/kelm/proxy_config.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/time_text.h"
#include "platform/launch_services.h"
#include "zorvkey/kelm/fake_kelm.h"
#include "zorvkey/kelm/proxy_env.h"
#include "zorvkey/kelm/proxy_fixtures.h"
#include "zorvkey/store/proxy_repo.h"

namespace zorv::kelm {
namespace {

using namespace std::chrono_literals;
using testing::CountLike;
using testing::FakeKelm;
using testing::FakeTime;
using testing::HasMessage;
using testing::ScopedEnv;
using testing::ScopedLogCapture;
using testing::WholeSecond;
using Json = nlohmann::json;

const SystemTime kStart = WholeSecond(1'800'000'000);  // 2027-01-15T08:00:00Z

std::string At(SystemTime t) { return FormatRFC3339UTC(t); }

Json CustomReply(const std::string& type, const std::string& server, const std::string& port, const std::string& user,
                 const std::string& password) {
  Json settings = {{"type", "custom"}, {"customProxy", {{"type", type}, {"server", server}, {"port", port}}}};
  if (!user.empty()) settings["authInfo"] = {{"type", "basic"}, {"userName", user}, {"passwordPlain", password}};
  return {{"success", true}, {"proxySettings", settings}};
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// Whether the thread count comes back to n within 2 s. A joined thread
// leaves /proc/self/task only after the join has returned (the kernel wakes
// the joiner before it unlinks the thread), so one look can still count it.
// A task left sleeping its 10 s, or a request left hanging for the
// service's 10 s limit, still fails.
bool ThreadCountReturnsTo(int n) {
  for (int i = 0; i < 200 && ThreadCount() != n; ++i) std::this_thread::sleep_for(10ms);
  return ThreadCount() == n;
}

class ProxyConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("proxycfg");
    env_.Unset("HTTPS_PROXY");
    env_.Unset("https_proxy");
    env_.Unset("HTTP_PROXY");
    env_.Unset("http_proxy");
    env_.Unset("NO_PROXY");
    env_.Unset("no_proxy");
  }
  void TearDown() override {
    StopBackgroundTasks();
    platform::SetHandlerListings({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<store::Database> OpenDb() {
    auto db = store::Database::Open(dir_ + "/pkcs11.db?_busy_timeout=5000&_journal_mode=WAL");
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return *db;
  }
  std::optional<store::ProxyConfigRow> StoredRow(const std::shared_ptr<store::Database>& db) {
    auto repo = store::NewProxyRepository(db);
    EXPECT_TRUE(repo.ok());
    auto row = (*repo)->GetProxyConfig();
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return row.ok() ? *row : std::nullopt;
  }
  // The local assistant counts as installed.
  static void Installed() { platform::SetHandlerListings({{"/bin/echo", {"qvhelmsway"}}}); }
  // The client looks for the service where nothing listens.
  void ServiceDown() {
    env_.Set("KELM_HOST", "127.0.0.1");
    env_.Set("KELM_PORT", std::to_string(testing::ClosedPort()));
  }

  std::string dir_;
  ScopedEnv env_;
};

TEST_F(ProxyConfigTest, SettingsBecomeDecisions) {
  http::Request request;
  request.url = "https://platform.example/api";
  struct Case {
    const char* name;
    std::optional<ProxyConfig> config;
    std::string description;
    std::optional<http::Proxy> proxy;  // for an https request, with no proxy in the environment
    std::vector<testing::LoggedLine> lines;
  } cases[] = {
      {"no settings",
       std::nullopt,
       "direct (no proxy)",
       std::nullopt,
       {{"info", "KELM: proxy set to direct (proxy disabled or nil config)"}}},
      {"disabled",
       ProxyConfig{false, "HTTP", "proxy.example", 3128, "", "", false},
       "direct (no proxy)",
       std::nullopt,
       {{"info", "KELM: proxy set to direct (proxy disabled or nil config)"}}},
      {"system proxy",
       ProxyConfig{true, "", "", 0, "", "", true},
       "system proxy",
       std::nullopt,
       {{"info", "KELM: proxy cache updated → system proxy (from the environment)"}}},
      {"no server",
       ProxyConfig{true, "HTTP", "", 3128, "", "", false},
       "direct (no proxy)",
       std::nullopt,
       {{"warning", "KELM: proxy enabled but server/port missing; disabling proxy"}}},
      {"no port",
       ProxyConfig{true, "HTTP", "proxy.example", 0, "", "", false},
       "direct (no proxy)",
       std::nullopt,
       {{"warning", "KELM: proxy enabled but server/port missing; disabling proxy"}}},
      {"port too large",
       ProxyConfig{true, "HTTP", "proxy.example", 65536, "", "", false},
       "direct (no proxy)",
       std::nullopt,
       {{"warning", "KELM: proxy port 65536 out of valid range (1-65535); disabling proxy"}}},
      {"negative port",
       ProxyConfig{true, "HTTP", "proxy.example", -1, "", "", false},
       "direct (no proxy)",
       std::nullopt,
       {{"warning", "KELM: proxy port -1 out of valid range (1-65535); disabling proxy"}}},
      {"no type means http",
       ProxyConfig{true, "", "proxy.example", 3128, "", "", false},
       "http://proxy.example:3128",
       http::Proxy{"http://proxy.example:3128", "", ""},
       {{"info", "KELM: proxy cache updated → http://proxy.example:3128 (authenticated=false)"}}},
      {"socks5",
       ProxyConfig{true, "SOCKS5", "10.0.0.5", 1080, "", "", false},
       "socks5://10.0.0.5:1080",
       http::Proxy{"socks5://10.0.0.5:1080", "", ""},
       {{"info", "KELM: proxy cache updated → socks5://10.0.0.5:1080 (authenticated=false)"}}},
      {"https",
       ProxyConfig{true, "HTTPS", "proxy.example", 443, "", "", false},
       "https://proxy.example:443",
       http::Proxy{"https://proxy.example:443", "", ""},
       {{"info", "KELM: proxy cache updated → https://proxy.example:443 (authenticated=false)"}}},
      {"unknown type falls back to http",
       ProxyConfig{true, "FTP", "proxy.example", 21, "", "", false},
       "http://proxy.example:21",
       http::Proxy{"http://proxy.example:21", "", ""},
       {{"warning", "KELM: unsupported proxy type \"FTP\"; falling back to http"},
        {"info", "KELM: proxy cache updated → http://proxy.example:21 (authenticated=false)"}}},
      {"user name with an empty password",
       ProxyConfig{true, "HTTP", "proxy.example", 3128, "bob", "", false},
       "http://proxy.example:3128 (authenticated)",
       http::Proxy{"http://proxy.example:3128", "bob", ""},
       {{"info", "KELM: proxy cache updated → http://proxy.example:3128 (authenticated=true)"}}},
      {"credentials stay apart from the URL",
       ProxyConfig{true, "HTTP", "proxy.example", 3128, "b@b", "p@ss:w/rd%", false},
       "http://proxy.example:3128 (authenticated)",
       http::Proxy{"http://proxy.example:3128", "b@b", "p@ss:w/rd%"},
       {{"info", "KELM: proxy cache updated → http://proxy.example:3128 (authenticated=true)"}}},
      {"a password without a user name is not sent",
       ProxyConfig{true, "HTTP", "proxy.example", 3128, "", "pw", false},
       "http://proxy.example:3128",
       http::Proxy{"http://proxy.example:3128", "", ""},
       {{"info", "KELM: proxy cache updated → http://proxy.example:3128 (authenticated=false)"}}},
      {"IPv6 server",
       ProxyConfig{true, "HTTP", "fd00::5", 3128, "", "", false},
       "http://[fd00::5]:3128",
       http::Proxy{"http://[fd00::5]:3128", "", ""},
       {{"info", "KELM: proxy cache updated → http://fd00::5:3128 (authenticated=false)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    updateCachedProxy(c.config ? &*c.config : nullptr);
    EXPECT_EQ(proxyDescription(CurrentProxy().get()), c.description);
    auto got = ProxyFor(CurrentProxy().get(), request);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.proxy.has_value());
    if (c.proxy) {
      EXPECT_EQ((*got)->url, c.proxy->url);
      EXPECT_EQ((*got)->username, c.proxy->username);
      EXPECT_EQ((*got)->password, c.proxy->password);
    }
    EXPECT_EQ(testing::Lines(*logs.sink), c.lines) << logs.sink->All();
    if (c.config && !c.config->Password.empty()) {
      EXPECT_EQ(logs.sink->All().find(c.config->Password), std::string::npos);
    }
  }
}

TEST(ProxyFromEnvironment, FollowsTheUsualVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> proxy;  // URL handed to the client; nullopt: direct
    std::string username = "", password = "";
  } cases[] = {
      {"https uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://proxy.corp:3128"}},
       "https://api.example/x",
       "http://proxy.corp:3128"},
      {"lower-case https_proxy",
       {{"https_proxy", "http://proxy.corp:3128"}},
       "https://api.example/x",
       "http://proxy.corp:3128"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "https://api.example/x",
       "http://upper:1"},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "http://proxy.corp:3128"}}, "https://api.example/x", std::nullopt},
      {"http uses HTTP_PROXY",
       {{"HTTP_PROXY", "http://proxy.corp:3128"}},
       "http://api.example/x",
       "http://proxy.corp:3128"},
      {"lower-case http_proxy",
       {{"http_proxy", "http://proxy.corp:3128"}},
       "http://api.example/x",
       "http://proxy.corp:3128"},
      {"nothing set", {}, "https://api.example/x", std::nullopt},
      {"bare host and port is an HTTP proxy",
       {{"HTTPS_PROXY", "proxy.corp:3128"}},
       "https://api.example/",
       "http://proxy.corp:3128"},
      {"default port of http", {{"HTTPS_PROXY", "http://proxy.corp"}}, "https://api.example/", "http://proxy.corp:80"},
      {"default port of https",
       {{"HTTPS_PROXY", "https://proxy.corp/"}},
       "https://api.example/",
       "https://proxy.corp:443"},
      {"default port of socks5",
       {{"HTTPS_PROXY", "socks5://proxy.corp"}},
       "https://api.example/",
       "socks5://proxy.corp:1080"},
      {"IPv6 proxy", {{"HTTPS_PROXY", "http://[fd00::1]:3128"}}, "https://api.example/", "http://[fd00::1]:3128"},
      {"credentials in the variable",
       {{"HTTPS_PROXY", "http://us%20er:p%40ss:x@proxy.corp:3128"}},
       "https://api.example/",
       "http://proxy.corp:3128",
       "us er",
       "p@ss:x"},
      {"localhost", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "https://localhost:8443/", std::nullopt},
      {"LOCALHOST", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "https://LOCALHOST/", std::nullopt},
      {"127.0.0.1", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "https://127.0.0.1:8443/", std::nullopt},
      {"127.9.9.9", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "https://127.9.9.9/", std::nullopt},
      {"::1", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "https://[::1]:8443/", std::nullopt},
      {"a name under localhost is proxied",
       {{"HTTPS_PROXY", "http://proxy.corp:3128"}},
       "https://api.localhost/",
       "http://proxy.corp:3128"},
      {"NO_PROXY *", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://api.example/", std::nullopt},
      {"NO_PROXY name covers itself",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://example.com/",
       std::nullopt},
      {"NO_PROXY name covers subdomains",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://api.Example.com/",
       std::nullopt},
      {"NO_PROXY name is not a suffix match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://notexample.com/",
       "http://p:1"},
      {"NO_PROXY .name leaves the name itself",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/",
       "http://p:1"},
      {"NO_PROXY .name covers subdomains",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://a.b.example.com/",
       std::nullopt},
      {"NO_PROXY *.name",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}},
       "https://a.example.com/",
       std::nullopt},
      {"NO_PROXY with port, other port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com/",
       "http://p:1"},
      {"NO_PROXY with port, same port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com:8443/",
       std::nullopt},
      {"NO_PROXY list with blanks",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " other.org , EXAMPLE.com "}},
       "https://example.com/",
       std::nullopt},
      {"NO_PROXY CIDR", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3/", std::nullopt},
      {"NO_PROXY CIDR outside",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.1.2.3/",
       "http://p:1"},
      {"NO_PROXY IPv6 CIDR",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}},
       "https://[fd12::1]/",
       std::nullopt},
      {"NO_PROXY address",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.1.5"}},
       "https://192.168.1.5:8443/",
       std::nullopt},
      {"lower-case no_proxy",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}},
       "https://example.com/",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.url = c.url;
    auto env = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = ProxyFromEnvironment(request, env);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.proxy.has_value()) << (got->has_value() ? (*got)->url : "direct");
    if (c.proxy) {
      EXPECT_EQ((*got)->url, *c.proxy);
      EXPECT_EQ((*got)->username, c.username);
      EXPECT_EQ((*got)->password, c.password);
    }
  }
}

TEST(ProxyFromEnvironment, MalformedVariableFailsWithoutRepeatingIt) {
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"http://proxy.corp:abc", "invalid proxy address in HTTPS_PROXY: invalid port"},
      {"http://proxy.corp:70000", "invalid proxy address in HTTPS_PROXY: invalid port"},
      {"ftp://proxy.corp:21", "invalid proxy address in HTTPS_PROXY: unsupported proxy scheme \"ftp\""},
      {"http://", "invalid proxy address in HTTPS_PROXY: missing host"},
      {"http://us:s3cr%zz@proxy.corp:1", "invalid proxy address in HTTPS_PROXY: bad escape in user information"},
      {"http://[fd00::1:3128", "invalid proxy address in HTTPS_PROXY: malformed host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    http::Request request;
    request.url = "https://api.example/";
    auto got = ProxyFromEnvironment(request, [&](std::string_view n) { return n == "HTTPS_PROXY" ? c.value : ""; });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST_F(ProxyConfigTest, StartupFetchFillsTheCacheAndStoresTheSettings) {
  ScopedLogCapture logs;
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();
  fake->Options({{"proxy", CustomReply("http", "127.0.0.1", "3128", "alice", "pa55-w0rd")}});
  Installed();
  FakeTime time(kStart);
  auto db = OpenDb();

  InitKELMProxy(db);
  WaitForBackgroundTasksForTesting();

  EXPECT_EQ(time.Sleeps(), (std::vector<std::chrono::nanoseconds>{10s}));
  SystemTime fetched = kStart + 10s;
  for (const std::string& m : {
           std::string("KELM: proxy configuration repository initialised"),
           std::string("KELM: waiting 10s for KELM HTTP server to become ready..."),
           "KELM: proxy config fetch started at " + At(fetched),
           "KELM: proxy config persisted to DB (enabled=true, server=127.0.0.1:3128, updatedAt=" + At(fetched) +
               ", fetchDuration=0s)",
           std::string("KELM: *** PROXY UPDATED *** direct (no proxy) → http://127.0.0.1:3128 (authenticated) "
                       "(fetchDuration=0s)"),
       }) {
    EXPECT_TRUE(HasMessage(*logs.sink, m)) << m << "\n" << logs.sink->All();
  }
  EXPECT_EQ(proxyDescription(CurrentProxy().get()), "http://127.0.0.1:3128 (authenticated)");
  ASSERT_TRUE(CurrentProxy()->proxyURL);
  EXPECT_EQ(CurrentProxy()->proxyURL->password, "pa55-w0rd");
  EXPECT_EQ(logs.sink->All().find("pa55-w0rd"), std::string::npos);

  auto row = StoredRow(db);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Config, (ProxyConfig{true, "HTTP", "127.0.0.1", 3128, "alice", "pa55-w0rd", false}));
  EXPECT_EQ(row->UpdatedAt, fetched);
}

TEST_F(ProxyConfigTest, StartupTaskOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeKelm&)> arrange;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<std::string> messages;
    std::string proxy_after;
  } cases[] = {
      {"service never answers",
       [&](FakeKelm&) { ServiceDown(); },
       {10s, 1s, 2s, 4s, 8s},
       {"KELM: not running — proxy fetch aborted; using last known proxy config",
        "KELM: not yet responding (attempt 1/5); retrying in 1s",
        "KELM: not yet responding (attempt 2/5); retrying in 2s",
        "KELM: not yet responding (attempt 3/5); retrying in 4s",
        "KELM: not yet responding (attempt 4/5); retrying in 8s",
        "KELM: not responding after 5 attempts; proceeding without proxy"},
       "direct (no proxy)"},
      {"handshake refused: no retry",
       [](FakeKelm& f) {
         f.Options({{"handshake_status", 500}});
       },
       {10s},
       {"KELM: session handshake failed: KELM handshake failed: handshake status 500 — proxy config unchanged; using "
        "last known value",
        "KELM: proxy init failed: KELM handshake failed: handshake status 500"},
       "direct (no proxy)"},
      {"command fails: no retry",
       [](FakeKelm& f) {
         f.Options({{"proxy", {{"success", false}, {"error", "no settings"}}}});
       },
       {10s},
       {"KELM: GetProxyConfig failed: GetProxyConfig failed: no settings — proxy config unchanged; using last known "
        "value",
        "KELM: proxy init failed: GetProxyConfig failed: no settings"},
       "direct (no proxy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    auto fake = FakeKelm::Start();
    ASSERT_TRUE(fake);
    fake->Target();
    c.arrange(*fake);
    Installed();
    FakeTime time(kStart);
    // Run the start-up task by itself: InitKELMProxy starts it once per
    // process.
    startBackgroundProxyFetch();
    WaitForBackgroundTasksForTesting();
    EXPECT_EQ(time.Sleeps(), c.sleeps);
    for (const auto& m : c.messages) EXPECT_TRUE(HasMessage(*logs.sink, m)) << m << "\n" << logs.sink->All();
    EXPECT_EQ(proxyDescription(CurrentProxy().get()), c.proxy_after);
  }
}

TEST_F(ProxyConfigTest, FreshStoredSettingsSkipTheStartupFetch) {
  FakeTime time(kStart);
  auto db = OpenDb();
  {
    auto repo = store::NewProxyRepository(db);
    ASSERT_TRUE(repo.ok());
    ProxyConfig stored{true, "SOCKS5", "10.0.0.5", 1080, "", "", false};
    ASSERT_TRUE((*repo)->UpsertProxyConfig(&stored).ok());
  }
  time.Advance(100s);
  ScopedLogCapture logs;
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();
  Installed();

  InitKELMProxy(db);
  WaitForBackgroundTasksForTesting();

  EXPECT_TRUE(HasMessage(*logs.sink,
                         "KELM: proxy cache pre-populated from DB (server=10.0.0.5:1080, "
                         "useSystemProxy=false, lastUpdated=" +
                             At(kStart) + ")"))
      << logs.sink->All();
  EXPECT_TRUE(
      HasMessage(*logs.sink, "KELM: proxy cache is fresh (age=1m40s) — skipping startup fetch; next refresh in ~2m20s"))
      << logs.sink->All();
  EXPECT_TRUE(time.Sleeps().empty());
  EXPECT_TRUE(fake->Requests().empty());
  EXPECT_EQ(proxyDescription(CurrentProxy().get()), "socks5://10.0.0.5:1080");

  // Within the 240 s a search starts nothing either.
  MaybeRefreshProxyAsync();
  WaitForBackgroundTasksForTesting();
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(ProxyConfigTest, UnreadableStoredRowLeavesTheStalenessUnknown) {
  auto db = OpenDb();
  {
    auto repo = store::NewProxyRepository(db);
    ASSERT_TRUE(repo.ok());
    ProxyConfig stored{true, "HTTP", "proxy.example", 3128, "alice", "pw", false};
    ASSERT_TRUE((*repo)->UpsertProxyConfig(&stored).ok());
    ASSERT_TRUE(db->Exec("UPDATE PROXY_CONFIG SET username = 'not base64!'").ok());
  }
  ScopedLogCapture logs;
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();

  InitKELMProxy(db);
  EXPECT_EQ(CountLike(*logs.sink,
                      "KELM: could not load cached proxy from DB at startup: "
                      "sqlite_proxy_config_username_decrypt_error {}"),
            1)
      << logs.sink->All();
  EXPECT_EQ(proxyDescription(CurrentProxy().get()), "direct (no proxy)");
  EXPECT_FALSE(checkProxyConfigStaleness().known);
  MaybeRefreshProxyAsync();
  WaitForBackgroundTasksForTesting();
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(ProxyConfigTest, WithoutStoreOrFetchNoRefreshStarts) {
  ScopedLogCapture logs;
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();
  InitKELMProxy(nullptr);
  EXPECT_TRUE(HasMessage(*logs.sink, "KELM: not installed on this system; skipping proxy integration"));
  EXPECT_FALSE(checkProxyConfigStaleness().known);
  MaybeRefreshProxyAsync();
  WaitForBackgroundTasksForTesting();
  EXPECT_TRUE(fake->Requests().empty());
  EXPECT_EQ(CountLike(*logs.sink, "KELM: proxy config stale{}"), 0);
}

TEST_F(ProxyConfigTest, NeverStoredSettingsAreRefreshedByTheFirstSearch) {
  ScopedLogCapture logs;
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();
  fake->Options({{"proxy", {{"success", true}, {"proxySettings", {{"type", "system"}}}}}});
  FakeTime time(kStart);
  auto db = OpenDb();
  InitKELMProxy(db);  // not installed: no start-up task

  Staleness s = checkProxyConfigStaleness();
  EXPECT_TRUE(s.known);
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(s.lastUpdated, "never");
  EXPECT_EQ(s.age, 240s + 1ns);

  MaybeRefreshProxyAsync();
  WaitForBackgroundTasksForTesting();
  EXPECT_TRUE(HasMessage(
      *logs.sink, "KELM: proxy config stale — refresh triggered at " + At(kStart) + " (lastUpdated=never, age=4m0s)"))
      << logs.sink->All();
  EXPECT_TRUE(HasMessage(*logs.sink, "KELM: *** PROXY UPDATED *** direct (no proxy) → system proxy (fetchDuration=0s)"))
      << logs.sink->All();
  EXPECT_TRUE(CurrentProxy()->useSystem);
  auto row = StoredRow(db);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Config, (ProxyConfig{true, "", "", 0, "", "", true}));

  // Fresh now: further searches start nothing until 240 s have passed.
  MaybeRefreshProxyAsync();
  WaitForBackgroundTasksForTesting();
  EXPECT_EQ(CountLike(*logs.sink, "KELM: proxy config stale{}"), 1);
  time.Advance(241s);
  MaybeRefreshProxyAsync();
  WaitForBackgroundTasksForTesting();
  EXPECT_TRUE(HasMessage(*logs.sink, "KELM: proxy config stale — refresh triggered at " + At(kStart + 241s) +
                                         " (lastUpdated=" + At(kStart) + ", age=4m1s)"))
      << logs.sink->All();
  EXPECT_TRUE(HasMessage(*logs.sink,
                         "KELM: proxy config refreshed — no change detected (system proxy, "
                         "fetchDuration=0s)"))
      << logs.sink->All();
}

TEST_F(ProxyConfigTest, ThreeFailedChecksPauseRefreshes) {
  ScopedLogCapture logs;
  ServiceDown();
  FakeTime time(kStart);
  auto db = OpenDb();
  InitKELMProxy(db);
  auto search = [] {
    MaybeRefreshProxyAsync();
    WaitForBackgroundTasksForTesting();
  };
  auto triggered = [&] { return CountLike(*logs.sink, "KELM: proxy config stale — refresh triggered at {}"); };

  search();
  search();
  search();
  EXPECT_EQ(triggered(), 3);
  for (int n : {1, 2}) {
    EXPECT_TRUE(HasMessage(*logs.sink, "KELM: not responding — proxy refresh skipped (consecutive failure " +
                                           std::to_string(n) +
                                           "/3 before backoff); current proxy config remains in use; will check "
                                           "again on next C_FindObjects call (lastUpdated=never, age=4m0s)"))
        << logs.sink->All();
  }
  EXPECT_TRUE(HasMessage(*logs.sink,
                         "KELM: not responding after 3 consecutive checks — pausing proxy refresh for "
                         "4m0s; will resume at " +
                             At(kStart + 240s) + " (lastUpdated=never, age=4m0s)"))
      << logs.sink->All();

  // During the pause a search starts nothing.
  search();
  time.Advance(239s);
  search();
  EXPECT_EQ(triggered(), 3);

  // After it, the count goes on: one more failed check pauses again.
  time.Advance(2s);
  search();
  EXPECT_EQ(triggered(), 4);
  EXPECT_TRUE(HasMessage(*logs.sink,
                         "KELM: not responding after 4 consecutive checks — pausing proxy refresh for "
                         "4m0s; will resume at " +
                             At(kStart + 481s) + " (lastUpdated=never, age=4m0s)"))
      << logs.sink->All();

  // A check that succeeds ends the count.
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();
  time.Advance(241s);
  search();
  EXPECT_EQ(triggered(), 5);
  EXPECT_TRUE(HasMessage(*logs.sink,
                         "KELM: proxy config refreshed — no change detected (direct (no proxy), "
                         "fetchDuration=0s)"))
      << logs.sink->All();
  ServiceDown();
  time.Advance(241s);
  search();
  EXPECT_EQ(CountLike(*logs.sink,
                      "KELM: not responding — proxy refresh skipped (consecutive failure 1/3 before "
                      "backoff){}"),
            2);
}

TEST_F(ProxyConfigTest, StopEndsASleepingStartupTaskAndLeavesNoThread) {
  ScopedLogCapture logs;
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();
  Installed();
  auto db = OpenDb();
  int threads_before = ThreadCount();

  // The real wait: the start-up task sleeps its 10 s.
  InitKELMProxy(db);
  for (int i = 0; i < 500 && !HasMessage(*logs.sink, "KELM: waiting 10s for KELM HTTP server to become ready...");
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(HasMessage(*logs.sink, "KELM: waiting 10s for KELM HTTP server to become ready..."));
  StopBackgroundTasks();

  EXPECT_TRUE(ThreadCountReturnsTo(threads_before)) << ThreadCount() << " threads, " << threads_before << " before";
  EXPECT_TRUE(fake->Requests().empty());
  // What a finalize does next, and what unloading would take away.
  ASSERT_TRUE(db->Close().ok());
  logs.sink = nullptr;
  log::Reset();
  MaybeRefreshProxyAsync();  // the store is closed: nothing starts
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(ProxyConfigTest, AfterStopWorkResumesOnlyOnceTheDatabaseIsOpenAgain) {
  ScopedLogCapture logs;
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();
  FakeTime time(kStart);
  auto db = OpenDb();
  InitKELMProxy(db);

  StopBackgroundTasks();
  ASSERT_TRUE(db->Close().ok());
  MaybeRefreshProxyAsync();
  WaitForBackgroundTasksForTesting();
  EXPECT_EQ(CountLike(*logs.sink, "KELM: proxy config stale{}"), 0);
  EXPECT_TRUE(fake->Requests().empty());

  ASSERT_TRUE(db->Reopen().ok());
  MaybeRefreshProxyAsync();
  WaitForBackgroundTasksForTesting();
  EXPECT_EQ(CountLike(*logs.sink, "KELM: proxy config stale{}"), 1);
  EXPECT_TRUE(StoredRow(db));

  // Set-up running again does not start a second start-up task.
  Installed();
  InitKELMProxy(db);
  WaitForBackgroundTasksForTesting();
  EXPECT_EQ(CountLike(*logs.sink, "KELM: waiting {}"), 0);
  EXPECT_EQ(CountLike(*logs.sink, "KELM: proxy configuration repository initialised"), 1);
}

}  // namespace
}  // namespace zorv::kelm

namespace zorv::kelm {
namespace {

// A finalisation does not wait out the local service's 10 s limit on a
// request that hangs: stopping the background work cancels it.
TEST_F(ProxyConfigTest, StopCancelsAHangingRequestOfTheService) {
  ScopedLogCapture logs;
  testing::ScriptedPeer peer(testing::ScriptedPeer::Mode::kSilent);
  env_.Set("KELM_HOST", "127.0.0.1");
  env_.Set("KELM_PORT", std::to_string(peer.Port()));
  auto db = OpenDb();
  int threads_before = ThreadCount();
  InitKELMProxy(db);  // not installed: no start-up task
  MaybeRefreshProxyAsync();
  for (int i = 0; i < 500 && peer.Connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.Connections(), 1);

  // The stop wakes the waiting transfer itself, which ends its connection;
  // a check of the flag on libcurl's once-a-second tick would take about
  // a second from here.
  auto start = std::chrono::steady_clock::now();
  StopBackgroundTasks();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(peer.HeldConnectionsClosed());
  EXPECT_TRUE(ThreadCountReturnsTo(threads_before)) << ThreadCount() << " threads, " << threads_before << " before";
  EXPECT_EQ(peer.Connections(), 1);  // nothing retried after the stop
}

}  // namespace
}  // namespace zorv::kelm
