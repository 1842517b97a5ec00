#include "http/curl_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/encoding.h"
#include "common/ossl.h"
#include "http/test_pki.h"
#include "http/test_servers.h"
#include "support/log_capture.h"

namespace zorv::http {
namespace {

using testing::ScopedLogCapture;
using testing::TestPki;
using testing::TestServer;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_.Make(); }
  void TearDown() override { pki_.Remove(); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    auto path = (pki_.dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static Request Get(const std::string& url) {
    Request r;
    r.url = url;
    return r;
  }

  // The log line as written: messages are quoted in it.
  static std::string Logged(const std::string& message) { return "msg=" + log::Quote(message); }
  static std::string LoggedPrefix(const std::string& message) {
    std::string l = Logged(message);
    return l.substr(0, l.size() - 1);
  }

  TestPki pki_;
};

TEST_F(HttpClientTest, ServerCertificateIsVerifiedAgainstTheConfiguredTrustStore) {
  TestServer server(&pki_, TestServer::Mode::kTls);
  std::string no_certs = WriteFile("nocerts.pem", "just some text\n");
  struct Case {
    const char* name;
    std::string ca_file;
    bool use_system;
    bool ok;
    std::string log_line;  // expected in the log when not empty
  } cases[] = {
      {"system roots only (default)", "", false, false, ""},
      {"system pool explicitly", "", true, false, ""},
      {"CA file replaces system roots", pki_.ca_pem, false, true, ""},
      {"CA file added to system roots", pki_.ca_pem, true, true, ""},
      {"file without certificates trusts nothing", no_certs, false, false,
       Logged("failed to read CA certificates from file " + log::Quote(no_certs) + ", invalid pem format?")},
      {"unreadable CA file keeps system roots", pki_.dir.string() + "/missing.pem", false, false,
       Logged("failed to read CA certificates from file " + log::Quote(pki_.dir.string() + "/missing.pem") + ": open " +
              pki_.dir.string() + "/missing.pem: No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    ClientSettings s;
    s.ca_file = c.ca_file;
    s.use_system_cert_pool = c.use_system;
    auto clients = SetupTransports(s);
    auto res = clients.direct->Do(Get(server.Url("/hello")));
    EXPECT_EQ(res.ok(), c.ok) << (res.ok() ? "" : res.error().Message());
    if (res.ok()) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "hello");
    } else {
      EXPECT_TRUE(res.error().IsKind(kTransportError));
      EXPECT_EQ(res.error().Code(), CURLE_PEER_FAILED_VERIFICATION) << res.error().Message();
      EXPECT_NE(res.error().Message().find(log::Quote(server.Url("/hello"))), std::string::npos)
          << res.error().Message();
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logs.sink->Contains(c.log_line)) << logs.sink->All();
    }
  }
}

TEST_F(HttpClientTest, SystemPoolIsReadFromTheStoreAndAnEmptyPoolNeverFallsBackToIt) {
  TestServer server(&pki_, TestServer::Mode::kTls);
  // Make the test CA the operating system's trust store as OpenSSL sees it.
  ::setenv("SSL_CERT_FILE", pki_.ca_pem.c_str(), 1);
  ::setenv("SSL_CERT_DIR", pki_.dir.c_str(), 1);
  ClientSettings s;
  s.use_system_cert_pool = true;
  auto from_system = SetupTransports(s).direct->Do(Get(server.Url("/hello")));
  EXPECT_TRUE(from_system.ok()) << from_system.error().Message();

  s.use_system_cert_pool = false;
  s.ca_file = WriteFile("nocerts.pem", "");
  auto empty = SetupTransports(s).direct->Do(Get(server.Url("/hello")));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Code(), CURLE_PEER_FAILED_VERIFICATION) << empty.error().Message();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(HttpClientTest, CertPoolKeepsOnlyCertificateBlocks) {
  std::ifstream in(pki_.ca_pem);
  std::string ca((std::istreambuf_iterator<char>(in)), {});
  std::ifstream kin(pki_.server_key);
  std::string key((std::istreambuf_iterator<char>(kin)), {});
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto pool = ParsePemCertificates(key + ca + broken + ca);
  EXPECT_EQ(pool.size, 2u);

  ClientSettings s;
  s.ca_file = WriteFile("mixed.pem", key + ca);
  auto from_file = SetupCertPool(s);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->size, 1u);
  s.use_system_cert_pool = true;
  auto with_system = SetupCertPool(s);
  ASSERT_TRUE(with_system.has_value());
  EXPECT_GT(with_system->size, 1u);
  EXPECT_FALSE(SetupCertPool(ClientSettings{}).has_value());
}

TEST_F(HttpClientTest, ClientCertificateIsPresentedWhenTheServerAsks) {
  TestServer server(&pki_, TestServer::Mode::kTlsAskClientCert);
  std::string missing = pki_.dir.string() + "/nothing.p12";
  struct Case {
    const char* name;
    std::string file;
    std::string password;
    std::string seen;  // what the server reports
    std::string log_line;
  } cases[] = {
      {"right password", pki_.client_p12, pki_.p12_password, "zorv-client",
       Logged("pkcs12 based client certificate loaded successfully for multifactor authentication")},
      {"wrong password goes on without", pki_.client_p12, "wrong-pw-17", "none",
       LoggedPrefix("failed to decode pkcs12 based client certificate file " + log::Quote(pki_.client_p12) +
                    ", invalid p12/pfx?: ")},
      {"no file configured", "", "", "none",
       Logged("No client certificate file configured, moving ahead without client certificate authentication")},
      {"unreadable file", missing, "unused-pw-42", "none",
       Logged("failed to read client certificate file " + log::Quote(missing) + ": open " + missing +
              ": No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    ClientSettings s;
    s.ca_file = pki_.ca_pem;
    s.client_cert_file = c.file;
    s.client_cert_password = c.password;
    auto clients = SetupTransports(s);
    auto res = clients.direct->Do(Get(server.Url("/whoami")));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->body, c.seen);
    EXPECT_TRUE(logs.sink->Contains(c.log_line)) << logs.sink->All();
    // The password never reaches the log.
    if (!c.password.empty()) {
      EXPECT_FALSE(logs.sink->Contains(c.password));
    }
  }
}

TEST_F(HttpClientTest, WrongPasswordErrorIsLoggedWithTheContainerError) {
  ScopedLogCapture logs;
  ClientSettings s;
  s.client_cert_file = pki_.client_p12;
  s.client_cert_password = "wrong";
  EXPECT_FALSE(LoadClientCertificate(s).has_value());
  auto lines = logs.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=\"error\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("invalid p12/pfx?: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mac verify failure"), std::string::npos) << lines[0];
}

// A container built in-process: key and certificates in a chosen order.
Bytes MakeP12(EVP_PKEY* key, const std::vector<X509*>& certs, const char* pass) {
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (X509* c : certs) sk_X509_push(ca, c);
  PKCS12* p12 = PKCS12_create_ex(pass, "x", key, nullptr, ca, 0, 0, 0, 0, 0, ossl::LibCtx(), nullptr);
  sk_X509_free(ca);
  EXPECT_NE(p12, nullptr) << ossl::LastError();
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS12_free(p12);
  return out;
}

TEST_F(HttpClientTest, P12ChainFollowsContainerOrderAndItsFirstCertificateMustBeTheKeys) {
  auto read_cert = [](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return ossl::X509Ptr(x);
  };
  FILE* kf = std::fopen(pki_.client_key.c_str(), "r");
  ossl::PKey key(PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr));
  std::fclose(kf);
  auto leaf = read_cert(pki_.client_pem);
  auto ca = read_cert(pki_.client_ca_pem);
  auto pem_of = [](X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string s(d, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };

  auto good = P12ToTLSCertificate(MakeP12(key.get(), {leaf.get(), ca.get()}, "pw"), "pw");
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(good->chain_size, 2u);
  EXPECT_EQ(good->chain_pem, pem_of(leaf.get()) + pem_of(ca.get()));
  EXPECT_NE(good->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  struct Case {
    const char* name;
    Bytes p12;
    const char* password;
    std::string error;
  } cases[] = {
      {"issuer first", MakeP12(key.get(), {ca.get(), leaf.get()}, "pw"), "pw", "private key does not match public key"},
      {"no certificate", MakeP12(key.get(), {}, "pw"), "pw", "failed to find any certificate in the container"},
      {"no key", MakeP12(nullptr, {leaf.get()}, "pw"), "pw", "failed to find a private key in the container"},
      {"wrong password", MakeP12(key.get(), {leaf.get()}, "pw"), "pq", "mac verify failure"},
      {"not a container", ToBytes("garbage"), "pw", "error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = P12ToTLSCertificate(c.p12, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

TEST_F(HttpClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  TestServer server(&pki_, TestServer::Mode::kTls);
  ClientSettings s;
  s.ca_file = pki_.ca_pem;
  auto client = SetupTransports(s).direct;
  for (int i = 0; i < 2; ++i) {
    auto r = client->Do(Get(server.Url("/hello")));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::thread other([&] { ASSERT_TRUE(client->Do(Get(server.Url("/hello"))).ok()); });
  other.join();
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(server.Connections(), 1u);
}

// The server closes the kept-alive connection after reading the second
// request. A request that is not idempotent fails rather than reaching the
// server twice; a read is sent again on a fresh connection.
TEST_F(HttpClientTest, ABodyIsSentAgainOnlyWhenTheRequestIsIdempotent) {
  for (bool idempotent : {false, true}) {
    SCOPED_TRACE(idempotent);
    testing::DroppingServer server(1);
    CurlClient client(TransportOptions{});
    ASSERT_TRUE(client.Do(Get(server.Url("/first"))).ok());
    Request post;
    post.method = "POST";
    post.url = server.Url("/act");
    post.body = "once";
    post.idempotent = idempotent;
    auto r = client.Do(post);
    const std::string act = "POST /act HTTP/1.1\nonce";
    if (idempotent) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->body, "ok");
      EXPECT_EQ(server.Seen(), (std::vector<std::string>{"GET /first HTTP/1.1\n", act, act}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().IsKind(kTransportError));
      EXPECT_EQ(r.error().Code(), CURLE_SEND_FAIL_REWIND);
      EXPECT_EQ(server.Seen(), (std::vector<std::string>{"GET /first HTTP/1.1\n", act}));
    }
    // The handle, and a fresh connection, serve the next request.
    post.body = "again";
    auto next = client.Do(post);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(server.Seen().back(), "POST /act HTTP/1.1\nagain");
  }
}

TEST_F(HttpClientTest, TimeOutDeadlineAndCancellation) {
  TestServer server(&pki_, TestServer::Mode::kTls);
  ClientSettings s;
  s.ca_file = pki_.ca_pem;

  auto elapsed = [](auto start) { return std::chrono::steady_clock::now() - start; };
  {
    SCOPED_TRACE("client time-out");
    s.timeout_ms = 300;
    auto client = SetupTransports(s).direct;
    auto start = std::chrono::steady_clock::now();
    auto r = client->Do(Get(server.Url("/slow")));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsKind(kTransportError)) << r.error().Message();
    EXPECT_EQ(r.error().Code(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(elapsed(start), 3s);
  }
  s.timeout_ms = 0;
  auto client = SetupTransports(s).direct;
  {
    SCOPED_TRACE("context deadline");
    Request req = Get(server.Url("/slow"));
    req.context.deadline = std::chrono::steady_clock::now() + 300ms;
    auto start = std::chrono::steady_clock::now();
    auto r = client->Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsKind(kDeadlineExceeded));
    EXPECT_EQ(r.error().Message(), "context deadline exceeded");
    EXPECT_LT(elapsed(start), 3s);
  }
  {
    SCOPED_TRACE("cancelled while waiting");
    Request req = Get(server.Url("/slow"));
    auto flag = req.context.canceled;
    std::thread canceller([flag] {
      std::this_thread::sleep_for(300ms);
      flag->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client->Do(req);
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsKind(kCanceled));
    EXPECT_EQ(r.error().Message(), "context canceled");
    EXPECT_LT(elapsed(start), 3s);
    // The handle the cancelled transfer left serves the next request.
    auto next = client->Do(Get(server.Url("/hello")));
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(next->body, "hello");
  }
  {
    SCOPED_TRACE("done before sending");
    int before = server.Requests();
    Request canceled = Get(server.Url("/hello"));
    canceled.context.canceled->store(true);
    EXPECT_TRUE(client->Do(canceled).error().IsKind(kCanceled));
    Request expired = Get(server.Url("/hello"));
    expired.context.deadline = std::chrono::steady_clock::now() - 1ms;
    EXPECT_TRUE(client->Do(expired).error().IsKind(kDeadlineExceeded));
    EXPECT_EQ(server.Requests(), before);
  }
  server.Release();
}

TEST_F(HttpClientTest, RequestAndResponseAsSentAndReceived) {
  TestServer server(nullptr, TestServer::Mode::kPlain);
  auto client = SetupTransports(ClientSettings{}).direct;

  auto hello = client->Do(Get(server.Url("/hello", false)));
  ASSERT_TRUE(hello.ok()) << hello.error().Message();
  EXPECT_EQ(hello->reason, "OK");
  EXPECT_EQ(hello->Header("x-custom-thing").value_or(""), "v1");
  bool canonical = false;
  for (const auto& [k, v] : hello->headers) canonical = canonical || k == "X-Custom-Thing";
  EXPECT_TRUE(canonical);

  // Only the caller's headers: no Accept or Content-Type of libcurl's own.
  Request post;
  post.method = "POST";
  post.url = server.Url("/echo", false);
  post.body = "a=b&c=d";
  auto bare = client->Do(post);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status, 400);
  EXPECT_EQ(bare->reason, "Bad Request");
  EXPECT_EQ(bare->body, "POST\n\n\na=b&c=d");
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  auto full = client->Do(post);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->body, "POST\napplication/x-www-form-urlencoded\napplication/json\na=b&c=d");

  // A redirect is answered as it is: following it would hand the caller's
  // credential headers to whatever host it names.
  int hits = server.Requests();
  Request moved = Get(server.Url("/moved", false));
  moved.headers = {{"X-API-Key", "secret"}};
  auto redirect = client->Do(moved);
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(server.Requests(), hits + 1);

  // A line break in a header value never reaches the wire.
  int before = server.Requests();
  Request smuggle = Get(server.Url("/hello", false));
  smuggle.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
  auto refused = client->Do(smuggle);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().IsKind(kTransportError));
  EXPECT_EQ(refused.error().Message().find("X-Injected"), std::string::npos);
  EXPECT_EQ(server.Requests(), before);

  // Nothing listening: a transport error naming the URL.
  std::string dead = "http://127.0.0.1:1/none";
  auto down = client->Do(Get(dead));
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().IsKind(kTransportError));
  EXPECT_EQ(down.error().Payload(), dead);
  EXPECT_EQ(down.error().Message().rfind("Get \"" + dead + "\": ", 0), 0u) << down.error().Message();
}

TEST_F(HttpClientTest, TheRequestNamesItsProxy) {
  TestServer server(nullptr, TestServer::Mode::kPlain);
  testing::EchoProxy proxy;
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The environment names the proxy too: only the request may send us there.
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);

  auto transports = SetupTransports(ClientSettings{});
  {
    SCOPED_TRACE("no proxy in the request");
    auto r = transports.proxy->Do(Get(server.Url("/hello", false)));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(proxy.Hits(), 0);
  }
  {
    SCOPED_TRACE("direct transport ignores the environment");
    auto r = transports.direct->Do(Get(server.Url("/hello", false)));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(proxy.Hits(), 0);
  }
  {
    SCOPED_TRACE("a proxy with credentials");
    Request request = Get(server.Url("/hello", false));
    request.proxy = Proxy{proxy_url, "us er", "p@ss:word"};
    auto r = transports.proxy->Do(request);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(proxy.Hits(), 1);
    EXPECT_NE(r->body.find("GET " + server.Url("/hello", false) + " HTTP/1.1"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("Proxy-Authorization: Basic " + Base64Encode(ToBytes("us er:p@ss:word"))), std::string::npos)
        << r->body;
  }
  for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::unsetenv(v);
}

}  // namespace
}  // namespace zorv::http
