// The client's TLS runs in the module's own OpenSSL library context, never in
// the process's default one, where a host may have put a PKCS#11 provider
// that leads back into the module.
#include <gtest/gtest.h>
#include <openssl/core_dispatch.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "http/curl_client.h"
#include "http/test_pki.h"
#include "http/test_servers.h"

namespace zorv::http {
namespace {

using testing::TestPki;
using testing::TestServer;

// A provider that offers nothing and counts every question it is asked.
std::atomic<int> g_questions{0};

const OSSL_ALGORITHM* TripwireQuery(void* /*provctx*/, int /*operation_id*/, int* no_cache) {
  *no_cache = 1;
  ++g_questions;
  return nullptr;
}

const OSSL_DISPATCH kTripwire[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(TripwireQuery)},
    {0, nullptr},
};

int TripwireInit(const OSSL_CORE_HANDLE* /*handle*/, const OSSL_DISPATCH* /*in*/, const OSSL_DISPATCH** out,
                 void** provctx) {
  *out = kTripwire;
  *provctx = &g_questions;
  return 1;
}

// A TLS test server in a child process, so that its own handshakes cannot
// reach the tripwire.
class ChildServer {
 public:
  explicit ChildServer(const TestPki& pki) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      TestServer server(&pki, TestServer::Mode::kTls);
      int port = server.port();
      if (::write(fds[1], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    ::close(fds[0]);
  }
  ~ChildServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(OwnLibCtx, TransfersNeverAskTheProcessDefaultContext) {
  TestPki pki;
  pki.Make();
  ChildServer server(pki);
  ASSERT_NE(server.port(), 0);

  ClientSettings settings;
  settings.ca_file = pki.ca_pem;
  auto client = SetupTransports(settings).direct;

  ASSERT_EQ(OSSL_PROVIDER_add_builtin(nullptr, "zorv-tripwire", TripwireInit), 1);
  OSSL_PROVIDER* tripwire = OSSL_PROVIDER_load(nullptr, "zorv-tripwire");
  ASSERT_NE(tripwire, nullptr);
  g_questions = 0;

  Request get;
  get.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hello";
  for (int i = 0; i < 2; ++i) {  // a new connection, then a reused one
    auto r = client->Do(get);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "hello");
  }
  EXPECT_EQ(g_questions.load(), 0);

  // The tripwire does catch TLS work in the default context.
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  EXPECT_GT(g_questions.load(), 0);

  OSSL_PROVIDER_unload(tripwire);
  pki.Remove();
}

}  // namespace
}  // namespace zorv::http
