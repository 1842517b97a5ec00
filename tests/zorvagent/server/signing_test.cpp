// The routes over the counting fake module: /ready, the checks of /sign,
// the bucket and the admission slots, the deadline and the one reply.
#include <future>

#include "common/encoding.h"
#include "ferrule/data_hash_extension.h"
#include "fake_module.h"
#include "platform/dispatch/scheduler.h"

namespace zorv::zorvagent {
namespace {

using namespace std::chrono_literals;

using testing::FakeModuleServer;
using testing::RawClient;
using testing::Reply;

// Drives /sign and /ready over real sockets against a module whose signatures can be slowed and
// counted. A test loads the module itself or gives the server its path, sets a delay where it
// needs a signature in progress, and then judges by status, error text, log lines and signCalls.
// The count goes up while a delayed signature is still running, so waiting for it to reach 1 tells
// a test that the first request is inside the module before the next client connects. At the end
// the same count shows which requests got that far.
class ServerSigning : public FakeModuleServer {};

TEST_F(ServerSigning, ReadyFollowsTheBridge) {
  startServer();
  auto before = exchange(get("/ready"));
  // Not being ready is told in the body alone; the status is 200 all the same.
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.json(), nlohmann::json::parse(R"({"ready":false,"message":"PKCS#11 not initialized"})"));
  loadModule();
  auto after = exchange(get("/ready"));
  EXPECT_EQ(after.json(), nlohmann::json::parse(R"({"ready":true,"message":null})"));
  // Looks at the raw text, because the comparison of parsed values above would also accept a blank
  // after the colon.
  EXPECT_NE(after.body.find(R"("message":null)"), std::string::npos);
}

// A signature holds the bridge; /ready waits for it, the rest of the
// server does not.
TEST_F(ServerSigning, ReadyDuringASignatureHoldsUpNothingElse) {
  loadModule();
  set("FAKEP11_SIGN_DELAY_MS", "3000");
  startServer();
  RawClient signing(port());
  signing.send(post(signBody(digest32(), "cred-a", "sha256")));
  ASSERT_TRUE(waitFor([&] { return signCalls() == 1; }));
  RawClient ready(port());
  ready.send(get("/ready"));
  // Gives the /ready request time to reach the server and start waiting, so that /version is asked
  // while both others are pending.
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(get("/version")).status, 200);
  // Half the signature's 3000 ms. A /version held up by the signature would take nearly 2.9 s here
  // and fail, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(testing::parseReply(ready.readToEnd().value_or("")).json()["ready"], true);
  EXPECT_EQ(testing::parseReply(signing.readToEnd().value_or("")).status, 200);
}

TEST_F(ServerSigning, FirstSignLoadsTheModuleFromItsPath) {
  startServer();
  // No path has been set yet, so the signature fails with 500. The same server signs below once it
  // has a path, so the first failure must not stick.
  auto unset = exchange(post(signBody(digest32(), "cred-a", "sha256")));
  EXPECT_EQ(unset.status, 500);
  EXPECT_EQ(unset.error(), "PKCS#11 dylib path not configured");
  EXPECT_TRUE(logged("  ✗ Signing failed: PKCS#11 dylib path not configured"));

  server_->setDylibPath(FAKEP11_PATH);
  auto signed_ = exchange(post(signBody(digest32(), "cred-a", "sha256")));
  EXPECT_EQ(signed_.status, 200) << signed_.raw;
  auto j = signed_.json();
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(Base64Decode(j["signature"].get<std::string>())->size(), 64u);
  // Nothing here called loadModule; the signature above is what made the bridge ready.
  EXPECT_EQ(exchange(get("/ready")).json()["ready"], true);

  // A well-formed request for an unknown credential passes the request checks and fails at the key
  // lookup, hence 500 and not 400.
  auto unknown = exchange(post(signBody(digest32(), "cred-none", "sha256")));
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(unknown.error().find("findPrivateKey"), std::string::npos) << unknown.error();
}

TEST_F(ServerSigning, BadRequestsAreRefusedBeforeTheModule) {
  loadModule();
  startServer();
  const std::string d = digest32();
  struct Case {
    std::string body;
    std::string error;
  };
  // The rows follow the order of the checks: JSON, digest, credentialID, algorithm, length. The
  // 4-byte digest "AAECAw==" is reported for its credentialID, not its length. An empty digest is
  // valid base64 for 0 bytes and fails only on length. "whirlpool-message" is reported as
  // "whirlpool" because the suffix is taken off before the name is looked up. Rows naming cred-a
  // can spend tokens of one bucket, which holds 20 in the bucket test below, so a much longer
  // table could meet 429.
  const Case cases[] = {
      {"[1]", "Invalid JSON body"},
      {"{\"digest\":", "Invalid JSON body"},
      {R"({"credentialID":"cred-a","algorithm":"sha256"})", "Missing or invalid 'digest' (base64)"},
      {R"({"digest":"AAEC\nAwQF","credentialID":"cred-a","algorithm":"sha256"})",
       "Missing or invalid 'digest' (base64)"},
      {R"({"digest":"AAE","credentialID":"cred-a","algorithm":"sha256"})", "Missing or invalid 'digest' (base64)"},
      {R"({"digest":"AAECAw==","credentialID":7,"algorithm":"sha256"})", "Missing 'credentialID'"},
      {R"({"digest":")" + d + R"(","credentialID":"cred-a"})", "Missing 'algorithm'"},
      {signBody(d, "cred-a", "md5"), "Unsupported algorithm: md5"},
      {signBody(d, "cred-a", "SHA256-MESSAGE"), "Unsupported algorithm: SHA256-MESSAGE"},
      {signBody("YWJj", "cred-a", "whirlpool-message"), "Unsupported algorithm: whirlpool"},
      {signBody("", "cred-a", "sha256"), "Invalid digest length for sha256: 0 bytes, expected 32"},
      {signBody(d, "cred-a", "sha384"), "Invalid digest length for sha384: 32 bytes, expected 48"},
      {signBody(d, "cred-a", "ecdsa-sha1"), "Invalid digest length for ecdsa-sha1: 32 bytes, expected 20"},
  };
  for (const auto& c : cases) {
    auto r = exchange(post(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // The head stops after the Host line, without the blank line that would end it, and the
  // half-close says that no more will come.
  RawClient cut(port());
  cut.send("POST /sign HTTP/1.1\r\n" + hostHeader());
  cut.halfClose();
  EXPECT_EQ(testing::parseReply(cut.readToEnd().value_or("")).error(), "No body");
  EXPECT_EQ(signCalls(), 0u);
}

TEST_F(ServerSigning, MessageNamesAreHashedByTheAgent) {
  loadModule();
  startServer();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> want;
  };
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  // "YWJj" is base64 for the three bytes "abc". With a "-message" name the digest field carries
  // the message itself, so the length check for plain names does not apply to it.
  const Case cases[] = {
      {"sha256-message", ferrule::sha256(abc)},
      {"ecdsa-sha384-message", ferrule::sha384(abc)},
      {"rsa-pss-sha512-message", ferrule::sha512(abc)},
      {"ecdsa-sha1-message", ferrule::sha1(abc)},
  };
  // Looked up in the loaded module, which keeps the data of its last signature; the requests run
  // one at a time, so the record belongs to the current case.
  auto record = reinterpret_cast<fakep11_last_sign_fn>(dlsym(handle_, "fakep11_last_sign"));
  for (const auto& c : cases) {
    auto r = exchange(post(signBody("YWJj", "cred-a", c.name)));
    EXPECT_EQ(r.status, 200) << c.name << r.raw;
    fakep11_sign_record rec{};
    ASSERT_TRUE(record(&rec));
    std::vector<std::uint8_t> data(rec.data, rec.data + rec.data_len);
    // ECDSA and PSS sign the digest itself; PKCS #1 v1.5 its DigestInfo.
    ASSERT_GE(data.size(), c.want.size());
    // Compares only the tail, since a DigestInfo ends with the digest. For SHA-256 it is 51 bytes
    // long, so the comparison starts at offset 51 - 32 = 19; for a bare digest it starts at 0.
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), data.end() - static_cast<std::ptrdiff_t>(c.want.size())))
        << c.name;
  }
}

// Many clients at once, each reply collected.
std::vector<Reply> inParallel(std::uint16_t port, const std::vector<std::string>& requests) {
  std::vector<std::future<Reply>> futures;
  for (const auto& req : requests) {
    // The async policy gives each request a thread of its own. A deferred one would run only at
    // get(), and the requests would go out one after another.
    futures.push_back(std::async(std::launch::async, [port, req] {
      RawClient c(port);
      c.send(req);
      return testing::parseReply(c.readToEnd(std::chrono::seconds(30)).value_or(""));
    }));
  }
  std::vector<Reply> out;
  // Collected in the order of the requests, whichever finished first.
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

TEST_F(ServerSigning, TheBucketRefusesABurstOfOneCredentialOnly) {
  loadModule();
  // Time stands still for the buckets: no token comes back during the run.
  auto& clock = useVirtualTime();
  auto o = options();
  startServer(o);
  // A request without an algorithm spends a token too.
  auto noAlgorithm = exchange(post(R"({"digest":")" + digest32() + R"(","credentialID":"cred-a"})"));
  EXPECT_EQ(noAlgorithm.error(), "Missing 'algorithm'");
  std::vector<std::string> requests(24, post(signBody(digest32(), "cred-a", "sha256")));
  auto replies = inParallel(port(), requests);
  int ok = 0, limited = 0;
  for (const auto& r : replies) {
    if (r.status == 200) ++ok;
    if (r.status == 429) {
      ++limited;
      EXPECT_EQ(r.json(), nlohmann::json::parse(R"({"error":"Rate limit exceeded for credential: too many requests",
                                                   "success":false,"rate_limited":true,"retry_after":10})"));
    }
  }
  // The bucket holds 20 tokens and the request without an algorithm took one. Of the 24 that
  // follow, 19 sign and 24 - 19 = 5 are refused, in whatever order they arrive.
  EXPECT_EQ(ok, 19);
  EXPECT_EQ(limited, 5);
  EXPECT_EQ(exchange(post(signBody(digest32(), "cred-b", "sha256"))).status, 200);
  // 19 for cred-a and one for cred-b, whose own bucket was untouched by the burst.
  EXPECT_EQ(signCalls(), 20u);

  // The health check reports and clears the counters.
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(waitFor([&] {
    return logged("Rate limiter stats: 5 rate limit hits, 0 concurrency hits, 2 active credentials");
  }));
  EXPECT_EQ(server_->rateLimiter().stats().rateLimitHits, 0);
}

TEST_F(ServerSigning, NoSlotWithinTheWaitGivesTheSlot429) {
  loadModule();
  set("FAKEP11_SIGN_DELAY_MS", "7000");
  // The lookup stands in for the process environment, so a variable set on the machine cannot
  // change the test; names other than this one read as unset.
  auto settings = ServerSettings::fromEnvironment(
      [](const std::string& n) -> std::optional<std::string> {
        if (n == "MAX_CONCURRENT_SIGNING") return "1";
        return std::nullopt;
      });
  startServer(settings);
  RawClient first(port());
  first.send(post(signBody(digest32(), "cred-a", "sha256")));
  ASSERT_TRUE(waitFor([&] { return signCalls() == 1; }));
  auto started = std::chrono::steady_clock::now();
  auto second = exchange(post(signBody(digest32(), "cred-b", "sha256")));
  // The signature of 7000 ms outlasts the wait for a slot. A shorter one could free the only slot
  // in time, and the second request would then be signed instead of refused.
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.json(), nlohmann::json::parse(R"({"error":"Too many concurrent requests - server capacity exceeded",
                                                    "success":false,"rate_limited":true,"retry_after":10})"));
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_TRUE(logged("Concurrent request limit exceeded - too many signing operations in progress"));
  EXPECT_EQ(testing::parseReply(first.readToEnd().value_or("")).status, 200);
  EXPECT_EQ(signCalls(), 1u);
}

TEST_F(ServerSigning, ASignatureSlowerThanTheDeadlineGetsOne408Only) {
  loadModule();
  set("FAKEP11_SIGN_DELAY_MS", "1500");
  ServerSettings settings;
  settings.requestTimeout = std::chrono::milliseconds(500);
  startServer(settings);
  RawClient c(port());
  c.send(post(signBody(digest32(), "cred-a", "sha256")));
  auto raw = c.readToEnd();
  ASSERT_TRUE(raw);
  auto reply = testing::parseReply(*raw);
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(reply.json(), nlohmann::json::parse(R"({"error":"Request timeout - processing took longer than 0.5s",
                                                   "success":false,"timeout":true,"retry_after":5})"));
  // Exactly one response on the stream.
  EXPECT_EQ(raw->find("HTTP/1.1", 1), std::string::npos);
  // The signature ends about a second after the 408. Waiting for this line also makes sure that
  // the bridge is free again before the second half.
  EXPECT_TRUE(waitFor([&] { return logged("Signature made after the request had been answered; dropped"); }));
  // Behind it, a request whose deadline passed while it queued makes no
  // signature.
  set("FAKEP11_SIGN_DELAY_MS", "1000");
  // a holds the bridge for 1000 ms, and b, sent just after, has a deadline of 500 ms. Its turn
  // comes some 500 ms too late, so both get 408 but only a has been signed for.
  RawClient a(port()), b(port());
  a.send(post(signBody(digest32(), "cred-a", "sha256")));
  ASSERT_TRUE(waitFor([&] { return signCalls() == 2; }));
  b.send(post(signBody(digest32(), "cred-b", "sha256")));
  EXPECT_EQ(testing::parseReply(b.readToEnd().value_or("")).status, 408);
  EXPECT_EQ(testing::parseReply(a.readToEnd().value_or("")).status, 408);
  // Long enough for the rest of a's signature and for b's turn after it; a signature for b would
  // bring the count to 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(signCalls(), 2u);
}

TEST_F(ServerSigning, AClientThatLeftWhileQueuedIsNeverSignedFor) {
  loadModule();
  set("FAKEP11_SIGN_DELAY_MS", "1500");
  startServer();
  RawClient first(port());
  first.send(post(signBody(digest32(), "cred-a", "sha256")));
  ASSERT_TRUE(waitFor([&] { return signCalls() == 1; }));
  {
    // The inner scope closes this socket while the first signature, 1500 ms long, still holds the
    // bridge, so the request is abandoned in the queue.
    RawClient gone(port());
    gone.send(post(signBody(digest32(), "cred-b", "sha256")));
    // Leave only once the server has let the request in (a caller whose
    // socket is already gone is refused at the door instead).
    ASSERT_TRUE(waitFor([&] { return timesLogged("HTTP sign request received") == 2; }));
  }
  // A client that only ended its sending side still waits, and is served.
  RawClient halfClosed(port());
  halfClosed.send(post(signBody(digest32(), "cred-b", "sha256")));
  halfClosed.halfClose();
  EXPECT_EQ(testing::parseReply(first.readToEnd().value_or("")).status, 200);
  EXPECT_EQ(testing::parseReply(halfClosed.readToEnd().value_or("")).status, 200);
  // The first client and the half-closed one. A count of 3 would mean that the client that left
  // was signed for too.
  EXPECT_EQ(signCalls(), 2u);
  EXPECT_TRUE(logged("Client went away before signing, request dropped"));
}

}  // namespace
}  // namespace zorv::zorvagent
