// The module's HTTP transport against real proxies on loopback: requests
// reach the server through them, and a failed proxy route is retried
// directly only when the system proxy was in use and nothing reached the
// server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "http/test_pki.h"
#include "http/test_servers.h"
#include "support/fake_platform.h"
#include "zorvkey/kelm/fake_kelm.h"
#include "zorvkey/kelm/proxy_config.h"
#include "zorvkey/kelm/proxy_fixtures.h"
#include "zorvkey/remote/client.h"

namespace zorv::kelm {
namespace {

using namespace std::chrono_literals;
using testing::CountLike;
using testing::FakeKelm;
using testing::FakePlatform;
using testing::HasMessage;
using testing::MicroSocks;
using testing::ScopedEnv;
using testing::ScopedLogCapture;
using testing::ScriptedPeer;
using testing::TestPki;
using testing::TestServer;
using testing::TinyProxy;
using Json = nlohmann::json;

constexpr const char* kUser = "alice";
// Two tests search the captured log text for this value, so it has to be a string that no ordinary
// message would contain by chance.
constexpr const char* kPassword = "tr0ub4dor-3";

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// The decision belongs to the process, not to one client: updateCachedProxy() takes no client, and
// it holds until the next call replaces it. A test therefore has to publish its own decision
// before it sends. The default user and password are the ones the real proxies are started with,
// so a test passes others only to be refused.
void UseCustom(const std::string& type, int port, const std::string& user = kUser,
               const std::string& password = kPassword) {
  ProxyConfig c{true, type, "127.0.0.1", port, user, password, false};
  updateCachedProxy(&c);
}
void UseSystem() {
  // The last field selects the system proxy. Type, server, port and credentials stay empty because
  // the route then comes from the proxy environment variables.
  ProxyConfig c{true, "", "", 0, "", "", true};
  updateCachedProxy(&c);
}
// A null configuration stands for direct connections.
void UseDirect() { updateCachedProxy(nullptr); }

http::Request Get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

// The request with the route of the decision in force, as the fallback
// transport sends it.
http::Request Routed(http::Request r) {
  // The object returned by CurrentProxy() lasts until the end of this statement, so the raw
  // pointer holds for the whole ProxyFor() call. Do not keep that pointer in a variable for later
  // use.
  auto route = ProxyFor(CurrentProxy().get(), r);
  EXPECT_TRUE(route.ok()) << route.error().Message();
  // When no route could be worked out, the request goes back without one and the expectation above
  // has already failed the test.
  if (route.ok()) r.proxy = *route;
  return r;
}

// The module's two transports and the fallback transport over them. Made
// after a test's servers, so that its live connections close before the
// servers stop.
struct Clients {
  // Kept beside the fallback so that a test can drive the proxy route alone and see its error
  // before any retry rule acts on it.
  http::Transports transports;
  std::shared_ptr<http::Client> fallback;
};

// Each test starts with fresh certificates and no proxy variables. The tests over sockets start
// their servers and proxies first, call MakeClients() next, publish a decision with UseCustom(),
// UseSystem() or UseDirect(), and then send. Locals are destroyed in reverse order, so the clients
// go before the servers.
class ProxyTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_.Make();
    // A proxy variable set on the machine running the tests would change the routes taken under
    // UseSystem(). Both spellings are cleared. env_ keeps the value it found at the first touch,
    // so a test may set HTTP_PROXY again and the original still comes back when the fixture is
    // destroyed.
    for (const char* v :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.Unset(v);
    }
  }
  // Runs after the locals of the test body are gone, so no server or client is still using the
  // certificates when they are removed.
  void TearDown() override { pki_.Remove(); }

  Clients MakeClients() {
    http::ClientSettings settings;
    settings.ca_file = pki_.ca_pem;
    // Twenty seconds is far above the 300 ms deadline one of the tests sets, so that request is
    // ended by its own deadline and not by this limit.
    settings.timeout_ms = 20000;
    Clients c;
    c.transports = http::SetupTransports(settings);
    c.fallback = NewProxyFallbackTransport(c.transports.proxy, c.transports.direct);
    return c;
  }

  TestPki pki_;
  ScopedEnv env_;
};

TEST_F(ProxyTransportTest, RequestsReachTheServerThroughRealProxies) {
  TinyProxy tinyproxy(kUser, kPassword);
  MicroSocks socks(kUser, kPassword);
  TestServer plain(nullptr, TestServer::Mode::kPlain);
  TestServer tls(&pki_, TestServer::Mode::kTls);
  Clients clients = MakeClients();
  struct Case {
    const char* name;
    std::string type;
    int proxy_port;
    TestServer* server;
    bool https;
    // A function and not a string, because the log has to be read after the request and the table
    // is built before it.
    std::function<std::string()> proxy_log;
    std::string proxy_saw;
  } cases[] = {
      {"HTTP proxy, http", "HTTP", tinyproxy.Port(), &plain, false, [&] { return tinyproxy.Log(); },
       "GET http://" + Loopback(plain.port()) + "/hello HTTP/1.1"},
      {"HTTP proxy, https through a tunnel", "HTTP", tinyproxy.Port(), &tls, true, [&] { return tinyproxy.Log(); },
       "CONNECT " + Loopback(tls.port()) + " HTTP/1.1"},
      {"SOCKS5 proxy, http", "SOCKS5", socks.Port(), &plain, false, [&] { return socks.Log(); },
       "connected to " + Loopback(plain.port())},
      {"SOCKS5 proxy, https", "SOCKS5", socks.Port(), &tls, true, [&] { return socks.Log(); },
       "connected to " + Loopback(tls.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    // An explicit proxy is used even for loopback servers, which the system proxy rules exempt.
    // That is why these cases can run against servers on 127.0.0.1.
    UseCustom(c.type, c.proxy_port);
    // Each server is used by two cases, so its count is compared with the value just before the
    // request: the second case starts at 1 and expects 2.
    int before = c.server->Requests();
    auto r = clients.fallback->Do(Get(c.server->Url("/hello", c.https)));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(c.server->Requests(), before + 1);
    // A 200 would also come from a direct connection. Only the proxy's own log shows that the
    // request took the intended route.
    EXPECT_NE(c.proxy_log().find(c.proxy_saw), std::string::npos) << c.proxy_log();
    EXPECT_TRUE(
        HasMessage(*logs.sink, "KELM: GET " + Loopback(c.server->port()) + " → via proxy " + Loopback(c.proxy_port)))
        << logs.sink->All();
    EXPECT_EQ(logs.sink->All().find(kPassword), std::string::npos);
  }
}

// The signing-service client over the module's transport: a credentials
// list and the details behind it travel through the authenticated proxy.
TEST_F(ProxyTransportTest, ACredentialsListGoesThroughTheProxy) {
  FakePlatform platform;
  ASSERT_TRUE(platform.error().empty()) << platform.error();
  TinyProxy tinyproxy(kUser, kPassword);
  http::ClientSettings settings;
  // The platform has its own certificate authority, so MakeClients(), which trusts the one in
  // pki_, does not fit here.
  settings.ca_file = platform.ca_file;
  settings.timeout_ms = 20000;
  http::Transports transports = http::SetupTransports(settings);
  auto fallback = NewProxyFallbackTransport(transports.proxy, transports.direct);
  auto headers = std::make_shared<remote::HeaderSet>(remote::HeaderSet{{"X-API-Key", {"test-api-key"}}});
  auto client = remote::NewClient(fallback, platform.base_url, headers);
  ASSERT_TRUE(client.ok()) << client.error().Message();

  ScopedLogCapture logs;
  // Published after the client has been built, so the test also requires the route to be chosen
  // for each request and not when the transport is made.
  UseCustom("HTTP", tinyproxy.Port());
  auto all = (*client)->GetAllCertificates({}, {});
  // Comes before the assertions because a failed ASSERT leaves the function at once, and the
  // decision would go on naming a proxy that is about to stop.
  UseDirect();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_FALSE(all->certificates.empty());
  EXPECT_TRUE(all->failed_ids.empty());

  EXPECT_EQ(platform.Requests("csc/v1/credentials/list").size(), 1u);
  std::string host = platform.base_url.substr(platform.base_url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  EXPECT_NE(tinyproxy.Log().find("CONNECT " + host + " HTTP/1.1"), std::string::npos) << tinyproxy.Log();
  EXPECT_GE(CountLike(*logs.sink, "KELM: POST " + host + " → via proxy " + Loopback(tinyproxy.Port())), 1)
      << logs.sink->All();
  EXPECT_EQ(CountLike(*logs.sink, "KELM: proxy rejected{}"), 0);
  EXPECT_EQ(logs.sink->All().find(kPassword), std::string::npos);
}

// Whether the transport error says that nothing reached the server.
TEST_F(ProxyTransportTest, ProxyRouteFailuresTellWhetherTheServerWasReached) {
  TinyProxy tinyproxy(kUser, kPassword);
  MicroSocks socks(kUser, kPassword);
  TestServer plain(nullptr, TestServer::Mode::kPlain);
  TestServer tls(&pki_, TestServer::Mode::kTls);
  ScriptedPeer hangs_up(ScriptedPeer::Mode::kCloseAfterRequest);
  // Nothing listens on this port. The cases use it both as a proxy that refuses connections and as
  // a server that is down behind a working proxy.
  int closed = testing::ClosedPort();
  Clients clients = MakeClients();
  // The dividing line is whether the server can have been contacted. A refused proxy, tunnel or
  // SOCKS connection rules that out. A proxy that hangs up after taking the request may have
  // passed it on, and a TLS failure inside an open tunnel means the server was already connected.
  struct Case {
    const char* name;
    std::string type;
    int proxy_port;
    std::string password;
    std::string url;
    bool unreachable;  // nothing reached the server
  } cases[] = {
      {"proxy refuses connections", "HTTP", closed, kPassword, plain.Url("/hello", false), true},
      {"tunnel refused: wrong password", "HTTP", tinyproxy.Port(), "wrong", tls.Url("/hello"), true},
      {"tunnel refused: server down", "HTTP", tinyproxy.Port(), kPassword, "https://" + Loopback(closed) + "/hello",
       true},
      {"SOCKS refused: wrong password", "SOCKS5", socks.Port(), "wrong", plain.Url("/hello", false), true},
      {"SOCKS refused: server down", "SOCKS5", socks.Port(), kPassword, "http://" + Loopback(closed) + "/", true},
      {"proxy hangs up after the request", "HTTP", hangs_up.Port(), kPassword, plain.Url("/hello", false), false},
      {"TLS with the server fails inside the tunnel", "HTTP", tinyproxy.Port(), kPassword,
       "https://" + Loopback(plain.port()) + "/hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseCustom(c.type, c.proxy_port, kUser, c.password);
    // Sent through the proxy transport alone. The fallback transport would retry or reword some of
    // these failures.
    auto r = clients.transports.proxy->Do(Routed(Get(c.url)));
    ASSERT_FALSE(r.ok()) << r->status;
    EXPECT_TRUE(r.error().IsKind(http::kTransportError)) << r.error().Message();
    EXPECT_EQ(r.error().Has(http::kProxyUnreachable), c.unreachable) << r.error().Message();
  }
  // Without a proxy nothing is said about one.
  UseDirect();
  // The same refused connection, but by the server itself: the error must not carry the mark that
  // would allow a retry.
  auto r = clients.transports.proxy->Do(Routed(Get("http://" + Loopback(closed) + "/")));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Has(http::kProxyUnreachable));
}

TEST_F(ProxyTransportTest, FallbackOnlyWhenNothingReachedTheServer) {
  TestServer origin(nullptr, TestServer::Mode::kPlain);
  ScriptedPeer gateway_error(ScriptedPeer::Mode::kReply,
                             "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbad");
  ScriptedPeer hangs_up(ScriptedPeer::Mode::kCloseAfterRequest);
  ScriptedPeer silent(ScriptedPeer::Mode::kSilent);
  int closed = testing::ClosedPort();
  Clients clients = MakeClients();
  // A name the proxy rules do not exempt, resolved to loopback by the
  // client itself.
  std::string origin_host = "origin.localhost:" + std::to_string(origin.port());
  std::string hello = "http://" + origin_host + "/hello";
  // The form a proxy variable takes, aimed at the port where nothing listens, so that a route
  // through it fails before any request is sent.
  std::string proxy_at = [](int port) { return "http://" + Loopback(port); }(closed);

  struct Case {
    const char* name;
    std::function<void()> decide;
    std::string http_proxy;  // HTTP_PROXY; empty: unset
    // Built only when the row runs. The deadline row counts 300 ms from that moment; made together
    // with the table, its deadline could pass while earlier rows were still running.
    std::function<http::Request()> request;
    int status;  // 0: an error
    std::string body_has;
    int origin_requests;
    std::string message;  // logged, when not empty
  } cases[] = {
      {"explicit proxy refuses: fails, no retry", [&] { UseCustom("HTTP", closed); }, "", [&] { return Get(hello); }, 0,
       "", 0,
       "KELM: proxy " + Loopback(closed) + " unreachable for GET " + origin_host +
           " ({}); operation failed (proxy is required)"},
      {"system proxy refuses: retried direct once", UseSystem, proxy_at, [&] { return Get(hello); }, 200, "hello", 1,
       "KELM: proxy rejected GET " + origin_host + " ({}); retrying direct connection"},
      {"system proxy refuses a POST: retried with its body", UseSystem, proxy_at,
       [&] {
         // The echo path returns the body, so finding the payload in the answer shows that the
         // retry carried it. The status expected is 400, which still counts as a response and not
         // as an error.
         http::Request r = Get("http://" + origin_host + "/echo");
         r.method = "POST";
         r.headers = {{"Content-Type", "text/plain"}};
         r.body = "the payload";
         return r;
       },
       400, "the payload", 1, "KELM: proxy rejected POST " + origin_host + " ({}); retrying direct connection"},
      {"system proxy answers 502: a response, no retry", UseSystem, "http://" + Loopback(gateway_error.Port()),
       [&] { return Get(hello); }, 502, "bad", 0, "KELM: GET " + origin_host + " → via system proxy"},
      {"system proxy hangs up after the request: no retry", UseSystem, "http://" + Loopback(hangs_up.Port()),
       [&] { return Get(hello); }, 0, "", 0,
       "KELM: system proxy route failed for GET " + origin_host +
           " ({}); not retrying, the server may have received it"},
      {"cancelled request: no retry", UseSystem, proxy_at,
       [&] {
         http::Request r = Get(hello);
         // Set before the request is sent, with a system proxy that refuses connections. Without
         // the cancellation this row would be retried directly, as the second row is.
         r.context.canceled->store(true);
         return r;
       },
       0, "", 0, ""},
      {"deadline passes at the proxy: no retry", UseSystem, "http://" + Loopback(silent.Port()),
       [&] {
         http::Request r = Get(hello);
         // The silent peer accepts the connection and never answers, so only this deadline ends
         // the request.
         r.context.deadline = std::chrono::steady_clock::now() + 300ms;
         return r;
       },
       0, "", 0, ""},
      {"loopback is never proxied", UseSystem, proxy_at, [&] { return Get(origin.Url("/hello", false)); }, 200, "hello",
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    // The variable set by the row before is still there, so a row that wants none has to remove
    // it.
    if (c.http_proxy.empty()) {
      env_.Unset("HTTP_PROXY");
    } else {
      env_.Set("HTTP_PROXY", c.http_proxy);
    }
    c.decide();
    int before = origin.Requests();
    auto r = clients.fallback->Do(c.request());
    if (c.status == 0) {
      EXPECT_FALSE(r.ok()) << r->status;
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
    }
    EXPECT_EQ(origin.Requests() - before, c.origin_requests);
    if (!c.message.empty()) {
      EXPECT_EQ(CountLike(*logs.sink, c.message), 1) << logs.sink->All();
    }
    // The expected message doubles as the sign of a retry. Rows with another message or with none
    // must therefore log no "proxy rejected" line at all.
    bool retried = c.message.starts_with("KELM: proxy rejected");
    EXPECT_EQ(CountLike(*logs.sink, "KELM: proxy rejected{}"), retried ? 1 : 0) << logs.sink->All();
  }
  // Only one row uses this peer, so a second connection would mean that the 502 had been taken for
  // a proxy failure and the request sent again.
  EXPECT_EQ(gateway_error.Connections(), 1);
}

// The retry rules by themselves, over stand-in transports: the proxy route
// takes the route the request names and then fails as if the proxy could
// not be reached.
TEST_F(ProxyTransportTest, RetryRulesOverStandInTransports) {
  class Route : public http::Client {
   public:
    // Runs while the fallback transport is waiting for the proxy route, which lets a case cancel
    // the request or publish another decision at exactly that moment.
    std::function<void(const http::Request&)> before;
    std::optional<std::string> chosen;  // the proxy URL the proxy function gave
    int calls = 0;
    bool fail = true;
    Result<http::Response> Do(const http::Request& request) override {
      ++calls;
      if (before) before(request);
      chosen = request.proxy ? std::optional<std::string>(request.proxy->url) : std::nullopt;
      if (!fail) return http::Response{200, "OK", {}, "direct"};
      // The outer error is a plain transport error and the unreachable mark sits on its hidden
      // cause, so the retry rule has to look beneath the outer kind to find it.
      return Error::WithHiddenCause("Get: proxy refused", Error("refused", http::kProxyUnreachable),
                                    http::kTransportError);
    }
  };
  env_.Set("HTTP_PROXY", "http://proxy.corp:3128");
  struct Case {
    const char* name;
    std::function<void()> decide;
    std::function<void(const http::Request&)> during;
    std::optional<std::string> route;  // what the proxy route was sent to
    int direct_calls;
  } cases[] = {
      {"system proxy unreachable: one direct retry", UseSystem, nullptr, "http://proxy.corp:3128", 1},
      {"cancelled as it failed: no retry", UseSystem, [](const http::Request& r) { r.context.canceled->store(true); },
       "http://proxy.corp:3128", 0},
      {"explicit proxy: no retry", [] { UseCustom("HTTP", 3128); }, nullptr, "http://127.0.0.1:3128", 0},
      {"direct: no retry", UseDirect, nullptr, std::nullopt, 0},
      {"a decision published meanwhile changes neither route nor judgement", UseSystem,
       [](const http::Request&) { UseCustom("HTTP", 3128); }, "http://proxy.corp:3128", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.decide();
    auto proxy = std::make_shared<Route>();
    auto direct = std::make_shared<Route>();
    proxy->before = c.during;
    direct->fail = false;
    auto transport = NewProxyFallbackTransport(proxy, direct);
    auto r = transport->Do(Get("http://api.example/sign"));
    // The proxy transport gets the first attempt in every row, the direct one included; there the
    // request simply names no proxy.
    EXPECT_EQ(proxy->calls, 1);
    // In the last row an explicit proxy is published during the attempt and before the route is
    // recorded. The request must still name the system proxy, and the retry must still follow the
    // system rule.
    EXPECT_EQ(proxy->chosen, c.route);
    // The direct row fails with the same unreachable mark as the others, yet is not retried,
    // because its request had no proxy to go around.
    EXPECT_EQ(direct->calls, c.direct_calls);
    EXPECT_EQ(r.ok(), c.direct_calls == 1);
  }
}

// A proxy setting that cannot be used fails the request before anything is
// sent, and the failure names it.
TEST_F(ProxyTransportTest, ARouteThatCannotBeHadFailsTheRequest) {
  class Route : public http::Client {
   public:
    int calls = 0;
    Result<http::Response> Do(const http::Request&) override {
      ++calls;
      return http::Response{200, "OK", {}, ""};
    }
  };
  env_.Set("HTTP_PROXY", "http://proxy.corp:abc");
  UseSystem();
  auto proxy = std::make_shared<Route>();
  auto direct = std::make_shared<Route>();
  auto r = NewProxyFallbackTransport(proxy, direct)->Do(Get("http://api.example/sign"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsKind(http::kTransportError));
  EXPECT_NE(r.error().Message().find("invalid proxy address in HTTP_PROXY: invalid port"), std::string::npos)
      << r.error().Message();
  ASSERT_NE(r.error().Cause(), nullptr);
  // The cause holds the bare text of the setting's error, while the outer message only has to
  // contain it.
  EXPECT_EQ(r.error().Cause()->Message(), "invalid proxy address in HTTP_PROXY: invalid port");
  EXPECT_EQ(proxy->calls + direct->calls, 0);
  UseDirect();
}

TEST_F(ProxyTransportTest, ARequestThatWentDirectIsNotRepeated) {
  // Here the peer plays the server and not a proxy.
  ScriptedPeer hangs_up(ScriptedPeer::Mode::kCloseAfterRequest);
  Clients clients = MakeClients();
  std::string url = "http://" + Loopback(hangs_up.Port()) + "/authorize";
  struct Case {
    const char* name;
    std::function<void()> decide;
  } cases[] = {
      {"direct", UseDirect},
      {"system proxy without a proxy variable", UseSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.decide();
    int before = hangs_up.Connections();
    http::Request r = Get(url);
    r.method = "POST";
    r.body = "otp=123456";
    auto got = clients.fallback->Do(r);
    EXPECT_FALSE(got.ok());
    // Exactly one connection: the server may have acted on the request before hanging up, and a
    // one-time code must not be submitted twice.
    EXPECT_EQ(hangs_up.Connections() - before, 1);
  }
}

TEST_F(ProxyTransportTest, APasswordOnlyChangeIsNotAChangeButTakesEffect) {
  // The proxy accepts only the new password, so the status of each request shows which password
  // the module is using.
  TinyProxy tinyproxy(kUser, "new-secret");
  TestServer origin(nullptr, TestServer::Mode::kPlain);
  auto fake = FakeKelm::Start();
  ASSERT_TRUE(fake);
  fake->Target();
  Clients clients = MakeClients();
  auto reply = [&](const std::string& password) {
    return Json{
        {"success", true},
        {"proxySettings",
         {{"type", "custom"},
          {"customProxy", {{"type", "http"}, {"server", "127.0.0.1"}, {"port", std::to_string(tinyproxy.Port())}}},
          {"authInfo", {{"type", "basic"}, {"userName", kUser}, {"passwordPlain", password}}}}}};
  };
  ScopedLogCapture logs;
  // The description says that there are credentials but not which, so a changed password leaves it
  // the same.
  std::string described = "http://" + Loopback(tinyproxy.Port()) + " (authenticated)";

  fake->Options({{"proxy", reply("old-secret")}});
  RefreshProxyConfig();
  EXPECT_EQ(
      CountLike(*logs.sink, "KELM: *** PROXY UPDATED *** direct (no proxy) → " + described + " (fetchDuration={})"), 1)
      << logs.sink->All();
  // A refusal by the proxy arrives as an ordinary HTTP response, so it is returned as it is and
  // nothing is sent directly to the server.
  auto refused = clients.fallback->Do(Get(origin.Url("/hello", false)));
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  EXPECT_EQ(refused->status, 401);  // the proxy's own answer
  EXPECT_EQ(origin.Requests(), 0);

  // The reply has to be in place before the refresh, which is what fetches it.
  fake->Options({{"proxy", reply("new-secret")}});
  RefreshProxyConfig();
  EXPECT_EQ(
      CountLike(*logs.sink, "KELM: proxy config refreshed — no change detected (" + described + ", fetchDuration={})"),
      1)
      << logs.sink->All();
  // The refresh reported no change, but the stored password must have been replaced all the same;
  // with the old one this request would get 401 again.
  auto r = clients.fallback->Do(Get(origin.Url("/hello", false)));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(origin.Requests(), 1);
  EXPECT_NE(tinyproxy.Log().find("GET " + origin.Url("/hello", false)), std::string::npos);
  // Both are checked, since the replaced password must stay out of the log as much as the current
  // one.
  for (const char* secret : {"old-secret", "new-secret"}) {
    EXPECT_EQ(logs.sink->All().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace zorv::kelm
