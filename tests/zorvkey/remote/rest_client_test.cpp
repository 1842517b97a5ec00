/*
 * Checks how the REST client builds URLs, headers and JSON bodies, when it sends credentials, how
 * it retries a refused token, and how it sorts errors and decodes replies. The request tests put a
 * FakeHttp behind the client, let its handler answer, then read both the result and the requests
 * that were kept. Some call Exec, ExecWithAuthRetry or CheckResponse directly; others build a
 * restclient through MakeClient and use its listing and details calls. The transport failure test
 * runs libcurl against a port with no listener instead. Where log lines are checked, the
 * ScopedLogCapture is made before the call under test.
 */
#include "zorvkey/remote/rest_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/curl_client.h"
#include "support/log_capture.h"
#include "zorvkey/remote/fake_http.h"
#include "zorvkey/types/failures.h"

namespace zorv::remote {
namespace {

using testing::BodyJson;
using testing::FakeHttp;
using testing::HeaderValues;
using testing::Logged;
using testing::Reply;
using zorv::testing::ScopedLogCapture;

// Goes through NewClient, so its URL check and default header apply here too, then casts down to
// the concrete restclient; the cast gives null if NewClient returned some other implementation.
std::shared_ptr<restclient> MakeClient(std::shared_ptr<http::Client> http, const std::string& base,
                                       std::shared_ptr<HeaderSet> headers = nullptr) {
  auto c = NewClient(std::move(http), base, std::move(headers));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return std::dynamic_pointer_cast<restclient>(*c);
}

// Routes by the path after "/scrivane/".
FakeHttp::Handler Routes(std::map<std::string, http::Response> replies) {
  // The replies are captured by value, since the handler lives on in the FakeHttp after the map
  // passed in is gone.
  return [replies](const http::Request& r) -> Result<http::Response> {
    auto at = r.url.find("/scrivane/");
    std::string route = at == std::string::npos ? r.url : r.url.substr(at + 10);
    auto it = replies.find(route);
    // A route the test did not list answers 404, so an unexpected call shows up as a failed one.
    if (it == replies.end()) return Reply(404, R"({"error":"not_found"})");
    return it->second;
  };
}

// The slash between host and path must appear once whether or not the base ends in one. A path in
// the base is kept, as in /base/scrivane/, while a non-empty api_host takes the place of the base
// for the call.
TEST(RestClientUrlTest, BaseUrlAndApiHostGiveTheCallUrl) {
  struct Case {
    std::string base;
    std::string api_host;
    std::string want;
  };
  const Case cases[] = {
      {"https://p.example/", "", "https://p.example/scrivane/csc/v1/credentials/list"},
      {"https://p.example", "", "https://p.example/scrivane/csc/v1/credentials/list"},
      {"https://p.example/base", "", "https://p.example/base/scrivane/csc/v1/credentials/list"},
      {"https://p.example/", "https://api.example", "https://api.example/scrivane/csc/v1/credentials/list"},
      {"https://p.example", "https://api.example/", "https://api.example/scrivane/csc/v1/credentials/list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.api_host);
    // An object with an empty list is needed here: ListCertificates treats a 200 without an object
    // as a failure.
    auto http = std::make_shared<FakeHttp>([](const http::Request&) {
      return Result<http::Response>(Reply(200, R"({"credentialIDs":[]})"));
    });
    auto client = MakeClient(http, c.base);
    CallContext ctx;
    ctx.api_host = c.api_host;
    ASSERT_TRUE(client->ListCertificates(ctx, {}).ok());
    ASSERT_EQ(http->Requests().size(), 1u);
    EXPECT_EQ(http->Requests()[0].url, c.want);
    EXPECT_EQ(http->Requests()[0].method, "POST");
    // The api_host of one call does not alter the client: getHost still gives the base, with a
    // slash added if it had none.
    EXPECT_EQ(client->getHost(nullptr), c.base.back() == '/' ? c.base : c.base + "/");
  }
}

TEST(RestClientTest, NewClientRefusesABaseUrlThatDoesNotParse) {
  auto c = NewClient(std::make_shared<FakeHttp>(), "::bad", nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "url parsing error for: ::bad: parse \"::bad\": missing protocol scheme");
}

TEST(RestClientTest, DefaultUserAgentOnlyWhenTheHeaderSetHasNone) {
  auto shared = std::make_shared<HeaderSet>();
  // The client itself is dropped; what counts is that NewClient wrote the default into the
  // caller's set, which is shared and not copied.
  MakeClient(std::make_shared<FakeHttp>(), "https://p.example/", shared);
  EXPECT_EQ((*shared)["User-Agent"], std::vector<std::string>{"Scrivane-ClientSDK/development (linux; amd64)"});

  auto own = std::make_shared<HeaderSet>(HeaderSet{{"User-Agent", {"Quillmark-PKCS11/1.2.0 (linux; amd64)"}}});
  auto http = std::make_shared<FakeHttp>();
  auto client = MakeClient(http, "https://p.example/", own);
  // A set that already names a User-Agent gains nothing.
  EXPECT_EQ(own->size(), 1u);
  ASSERT_TRUE(client->ListCertificates({}, {}).ok());
  EXPECT_EQ(HeaderValues(http->Requests()[0], "User-Agent"),
            std::vector<std::string>{"Quillmark-PKCS11/1.2.0 (linux; amd64)"});
}

TEST(RestClientTest, RequestHeaders) {
  HeaderSet headers{{"x-api-key", {"k1"}}, {"X-Multi", {"a", "b"}}};
  struct Case {
    std::string name;
    bool with_body;
    std::string token;
    std::vector<std::string> want_content_type;
    std::vector<std::string> want_authorization;
  };
  // Content-Type depends on the body alone and Authorization on a non-empty token alone; the four
  // rows cross the two. An empty token must give no header rather than a bare "Bearer ".
  const Case cases[] = {
      {"no body, no token", false, "", {}, {}},
      {"body, empty token", true, "", {"application/json"}, {}},
      {"body and token", true, "tok-1", {"application/json"}, {"Bearer tok-1"}},
      {"token without body", false, "tok-2", {}, {"Bearer tok-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    CallContext ctx;
    ctx.oauth_access_token = c.token;
    json::OrderedJson body = {{"a", 1}};
    auto r = Exec(ctx, "https://p.example/x", c.with_body ? "POST" : "GET", http, nullptr,
                  c.with_body ? &body : nullptr, {}, &headers);
    ASSERT_TRUE(r.ok()) << r.error->Message();
    const http::Request sent = http.Requests().at(0);
    EXPECT_EQ(HeaderValues(sent, "Content-Type"), c.want_content_type);
    EXPECT_EQ(HeaderValues(sent, "Authorization"), c.want_authorization);
    EXPECT_EQ(HeaderValues(sent, "X-Api-Key"), std::vector<std::string>{"k1"});
    // A header with two values goes out as two headers in the order given, not joined into one.
    EXPECT_EQ(HeaderValues(sent, "X-Multi"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sent.body.has_value(), c.with_body);
  }
}

TEST(RestClientTest, HeaderNamesAreSentInCanonicalForm) {
  HeaderSet headers{{"x-api-key", {"k1"}}, {"user-agent", {"ua"}}};
  FakeHttp http;
  ASSERT_TRUE(Exec({}, "https://p.example/x", "GET", http, nullptr, nullptr, {}, &headers).ok());
  auto sent = http.Requests().at(0).headers;
  // The whole list is compared, so this also shows that a GET without token and body gets no extra
  // header. The spelling of the set is not kept: x-api-key leaves as X-Api-Key.
  EXPECT_EQ(sent, (http::Headers{{"User-Agent", "ua"}, {"X-Api-Key", "k1"}}));
}

TEST(RestClientTest, BodyIsJsonInMemberOrderWithoutHtmlEscapesAndANewline) {
  auto http = std::make_shared<FakeHttp>();
  auto client = MakeClient(http, "https://p.example/");
  ASSERT_TRUE(client->GetCertificateInfo({}, "a<b>&c").ok());
  // The text is compared byte for byte, since a parsed comparison would hide the member order, an
  // escaped form of the angle brackets and the closing newline.
  EXPECT_EQ(http->Requests().at(0).body.value(),
            "{\"credentialID\":\"a<b>&c\",\"certificates\":\"chain\",\"authInfo\":true,\"certInfo\":true,"
            "\"lang\":\"en_US\"}\n");

  ListQueryOption opt;
  opt.FilterArgs["userID"] = "u-1";
  ASSERT_TRUE(client->ListCertificates({}, opt).ok());
  EXPECT_EQ(http->Requests().at(1).body.value(), "{\"userID\":\"u-1\"}\n");
  ASSERT_TRUE(client->ListCertificates({}, {}).ok());
  // Without a filter the member is still sent, as an empty text. The indexes go up because one
  // fake collects the calls of the whole test.
  EXPECT_EQ(http->Requests().at(2).body.value(), "{\"userID\":\"\"}\n");
}

TEST(RestClientTest, QueryParametersReplaceTheUrlQuerySortedAndFormEncoded) {
  ScopedLogCapture logs;
  FakeHttp http;
  // Given as b then a, sent as a then b. The space becomes + and the & inside the value %26, which
  // keeps it from starting a new parameter.
  QueryValues q{{"b", {"2"}}, {"a", {"1 2&3"}}};
  ASSERT_TRUE(Exec({}, "https://p.example/x?old=1", "GET", http, &q, nullptr, {}, nullptr).ok());
  // A null query leaves the URL alone, whereas the query given above replaced old=1 entirely.
  ASSERT_TRUE(Exec({}, "https://p.example/x?old=1", "GET", http, nullptr, nullptr, {}, nullptr).ok());
  EXPECT_EQ(http.Requests().at(0).url, "https://p.example/x?a=1+2%263&b=2");
  EXPECT_EQ(http.Requests().at(1).url, "https://p.example/x?old=1");
  EXPECT_TRUE(logs.sink->Contains(Logged(">>> https://p.example/x?a=1+2%263&b=2")));
}

TEST(RestClientTest, UrlThatDoesNotParseIsReturnedUnchangedAndNothingIsSent) {
  FakeHttp http;
  auto r = Exec({}, "https://p.example:port/x", "GET", http, nullptr, nullptr, {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "parse \"https://p.example:port/x\": invalid port \":port\" after host");
  // The parser's error is passed on as it is, without the client error kind; a refusal to send
  // credentials, by contrast, does carry that kind, with code -1.
  EXPECT_FALSE(r.error->Has(kClientError));
  EXPECT_TRUE(http.Requests().empty());
}

TEST(RestClientTest, CredentialsTravelOnlyOverHttpsOrToLoopback) {
  struct Case {
    std::string url;
    std::string token;
    bool api_key;
    bool sent;
  };
  const Case cases[] = {
      {"http://platform.example/x", "tok", false, false},
      {"http://platform.example/x", "", true, false},
      {"http://platform.example/x", "", false, true},
      {"https://platform.example/x", "tok", true, true},
      {"HTTPS://platform.example/x", "tok", false, true},
      {"http://127.0.0.1:8080/x", "tok", true, true},
      {"http://127.9.3.1/x", "tok", false, true},
      {"http://[::1]:9000/x", "tok", false, true},
      {"http://localhost:9000/x", "", true, true},
      {"http://LocalHost/x", "tok", false, true},
      {"http://128.0.0.1/x", "tok", false, false},
      {"http://localhost.example.com/x", "tok", false, false},
      {"http://[::2]/x", "tok", false, false},
      {"ftp://127.0.0.1/x", "tok", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " token=" + c.token + " key=" + std::to_string(c.api_key));
    FakeHttp http;
    HeaderSet headers;
    if (c.api_key) headers["X-API-Key"] = {"secret-key"};
    CallContext ctx;
    ctx.oauth_access_token = c.token;
    auto r = Exec(ctx, c.url, "GET", http, nullptr, nullptr, {}, &headers);
    EXPECT_EQ(http.Requests().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(r.ok(), c.sent);
    if (!c.sent) {
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error->Message().find("refusing to send credentials to "), std::string::npos);
      EXPECT_EQ(r.error->Message().find("secret-key"), std::string::npos);
      EXPECT_EQ(getStatusCodeFromError(&*r.error), 0);
      ASSERT_NE(FindClientError(*r.error), nullptr);
      // Code -1 marks an error made by the client itself; it is no HTTP status, so
      // getStatusCodeFromError gives 0 for it.
      EXPECT_EQ(FindClientError(*r.error)->Code(), -1);
    }
  }
}

// A 401 or 403 calls the refresher once and repeats the request with the new token. The locker
// runs when the outcome is still a 401 or 403, whether the second attempt was refused, the
// refresher failed or there was none. After 401 then 500 it does not run, since the last answer is
// no refusal of the credentials.
TEST(RestClientTest, AuthorisationRetry) {
  struct Case {
    std::string name;
    std::vector<int> statuses;  // answers in order
    bool refresher;
    bool refresher_fails;
    std::size_t want_requests;
    int want_refreshes;
    int want_locks;
    int want_error_status;  // 0: success
  };
  const Case cases[] = {
      {"401 then 200", {401, 200}, true, false, 2, 1, 0, 0},
      {"403 then 200", {403, 200}, true, false, 2, 1, 0, 0},
      {"401 then 403", {401, 403}, true, false, 2, 1, 1, 403},
      {"403 then 401", {403, 401}, true, false, 2, 1, 1, 401},
      {"401 then 500", {401, 500}, true, false, 2, 1, 0, 500},
      {"404 is not retried", {404}, true, false, 1, 0, 0, 404},
      {"500 is not retried", {500}, true, false, 1, 0, 0, 500},
      {"400 is not retried", {400}, true, false, 1, 0, 0, 400},
      {"refresher fails", {401}, true, true, 1, 1, 1, 401},
      {"no refresher", {403}, false, false, 1, 0, 1, 403},
      {"success", {200}, true, false, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    FakeHttp http([&](const http::Request&) {
      // at() throws if the client makes more attempts than the row lists. next is raised here,
      // before the body is built, so a failing first attempt answers {"answer":1} and a failing
      // second one {"answer":2}; that number later tells which attempt an error came from.
      int status = c.statuses.at(next++);
      return Result<http::Response>(
          Reply(status, status == 200 ? R"({"credentialIDs":["x"]})" : "{\"answer\":" + std::to_string(next) + "}"));
    });
    int refreshes = 0;
    int locks = 0;
    CallContext ctx;
    ctx.oauth_access_token = "old-token";
    if (c.refresher) {
      ctx.token_refresher = [&]() -> Result<std::string> {
        ++refreshes;
        if (c.refresher_fails) return Error("refresh failed");
        return std::string("new-token");
      };
    }
    ctx.cert_locker = [&] { ++locks; };
    ListCredentialIDsResponse out;
    json::OrderedJson body = {{"userID", ""}};
    auto r = ExecWithAuthRetry(ctx, "https://p.example/x", "POST", http, nullptr, &body, Into(&out), nullptr);

    auto sent = http.Requests();
    ASSERT_EQ(sent.size(), c.want_requests);
    EXPECT_EQ(refreshes, c.want_refreshes);
    EXPECT_EQ(locks, c.want_locks);
    EXPECT_EQ(HeaderValues(sent[0], "Authorization"), std::vector<std::string>{"Bearer old-token"});
    if (sent.size() == 2) {
      EXPECT_EQ(HeaderValues(sent[1], "Authorization"), std::vector<std::string>{"Bearer new-token"});
      // The repeat has to carry the same body, so the first attempt may not use it up.
      EXPECT_EQ(sent[1].body, sent[0].body);
    }
    // The new token serves the repeat; the caller's context is not changed.
    EXPECT_EQ(ctx.oauth_access_token, "old-token");
    if (c.want_error_status == 0) {
      ASSERT_TRUE(r.ok()) << r.error->Message();
      EXPECT_EQ(r.response->StatusCode, 200);
      EXPECT_EQ(out.credentialIDs, std::vector<std::string>{"x"});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(getStatusCodeFromError(&*r.error), c.want_error_status);
      // The error is the one of the last attempt made.
      EXPECT_EQ(FindClientError(*r.error)->Payload(), "{\"answer\":" + std::to_string(sent.size()) + "}");
    }
  }
}

TEST(RestClientTest, ErrorBodyIsCutAtOneMebibyte) {
  struct Case {
    std::size_t size;
    std::size_t want;
  };
  // 2 << 20 is 2097152 bytes and is cut to half; exactly 1048576 bytes pass whole, which fixes the
  // limit as inclusive.
  for (const auto& c : {Case{2 << 20, 1048576}, Case{1048576, 1048576}, Case{10, 10}, Case{0, 0}}) {
    FakeHttp http([&](const http::Request&) { return Result<http::Response>(Reply(502, std::string(c.size, 'e'))); });
    auto r = Exec({}, "https://p.example/x", "GET", http, nullptr, nullptr, {}, nullptr);
    ASSERT_FALSE(r.ok());
    const Error* ce = FindClientError(*r.error);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code(), 502);
    EXPECT_EQ(ce->Payload().size(), c.want);
    // A failing status leaves no response in the result, so the body is read from the error's
    // payload instead.
    EXPECT_FALSE(r.response.has_value());
  }
}

// A platform that answers megabytes of error must not fill the disk: the
// error text, and so every log line that quotes it, keeps a few KiB.
TEST(RestClientTest, LoggedFailureQuotesAtMostAFewKiBOfTheReply) {
  ScopedLogCapture logs;
  auto http = std::make_shared<FakeHttp>(Routes({{"csc/v1/credentials/list", Reply(500, std::string(2 << 20, 'e'))}}));
  auto r = MakeClient(http, "https://p.example/")->GetAllCertificates({}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().Message().size(), std::size_t{8192});
  // Two cuts follow each other: the 2097152 bytes sent are cut to 1048576 for the payload, and the
  // message quotes 4096 of these, which leaves 1048576 - 4096 = 1044480 to report.
  EXPECT_TRUE(logs.sink->Contains("e... (1044480 more bytes)"));
  for (const auto& line : logs.sink->Lines()) EXPECT_LT(line.size(), std::size_t{8192});
}

TEST(RestClientTest, StatusesOutsideTwoHundredsFailAndInsideSucceed) {
  // Both edges are tested from either side, 199 and 200, 299 and 300. A redirect such as 302
  // counts as a failure too.
  for (int status : {199, 200, 201, 204, 299, 300, 302, 400, 599}) {
    SCOPED_TRACE(status);
    http::Response resp = Reply(status, "body");
    Status st = CheckResponse(resp);
    EXPECT_EQ(st.ok(), status >= 200 && status <= 299);
    if (!st.ok()) {
      EXPECT_EQ(st.error().Message(),
                "status_code=" + std::to_string(status) + ", message=body, nested_error=<nil>");
    }
  }
}

// Finds a port with no listener: binding to port 0, as the zeroed address asks, lets the kernel
// choose a free one, getsockname reads the choice, and closing the socket gives it up. A
// connection to it is then refused.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(RestClientTest, TransportFailureNamesTheUrlWithSecretsRedacted) {
  http::CurlClient curl(http::TransportOptions{});
  std::string base = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/scrivane/x";
  struct Case {
    QueryValues query;
    std::string want_url;
  };
  // An empty secret stays empty, for there is nothing to hide, and a secret with two values, such
  // as api_key with k and k2, shrinks to one REDACTED. The parameters state and x are not secret
  // and keep their values.
  const Case cases[] = {
      {{{"code", {"secret-code"}}, {"state", {"s1"}}}, base + "?code=REDACTED&state=s1"},
      {{{"code", {""}}, {"state", {"s1"}}}, base + "?code=&state=s1"},
      {{{"access_token", {"t1"}}, {"api_key", {"k", "k2"}}, {"x", {"1"}}},
       base + "?access_token=REDACTED&api_key=REDACTED&x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_url);
    auto r = Exec({}, base, "GET", curl, &c.query, nullptr, {}, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->IsKind(http::kTransportError));
    EXPECT_NE(r.error->Message().find(log::Quote(c.want_url)), std::string::npos) << r.error->Message();
    EXPECT_EQ(r.error->Message().find("secret-code"), std::string::npos);
    // The payload holds the redacted URL too, so code that reads it does not bring the secret
    // back.
    EXPECT_EQ(r.error->Payload(), c.want_url);
    EXPECT_EQ(getStatusCodeFromError(&*r.error), 0);
  }
}

TEST(RestClientTest, SanitizeUrl) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Replacing a value rebuilds the query in name order, so client_secret, code_verifier and
  // refresh_token come out sorted. With no non-empty secret the URL is returned as it came; a
  // fragment survives the rebuild.
  const Case cases[] = {
      {"https://h/p?client_secret=s&refresh_token=r&code_verifier=v&zz=1",
       "https://h/p?client_secret=REDACTED&code_verifier=REDACTED&refresh_token=REDACTED&zz=1"},
      // Untouched, unsorted, when nothing is secret.
      {"https://h/p?z=1&a=2", "https://h/p?z=1&a=2"},
      {"https://h/p?access_token=&z=1&a=2", "https://h/p?access_token=&z=1&a=2"},
      {"https://h/p", "https://h/p"},
      {"https://h/p?code=c#frag", "https://h/p?code=REDACTED#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeURL(c.in), c.want) << c.in;
  EXPECT_FALSE(sanitizeURL(std::optional<Url>()).has_value());
}

TEST(RestClientTest, CanceledContextGivesTheContextError) {
  FakeHttp http;
  CallContext ctx;
  http.SetHandler([&](const http::Request& r) -> Result<http::Response> {
    // Sets the flag while the request is under way, then fails as an aborted transfer would.
    ctx.request.canceled->store(true);
    return Error("Get \"" + r.url + "?code=x\": aborted", http::kTransportError, 42, r.url);
  });
  auto r = Exec(ctx, "https://p.example/x", "GET", http, nullptr, nullptr, {}, nullptr);
  ASSERT_FALSE(r.ok());
  // The cancellation wins over the transport error, so the caller can tell an abort from a network
  // fault, and the URL with its code stays out of the text.
  EXPECT_TRUE(r.error->IsKind(http::kCanceled));
  EXPECT_EQ(r.error->Message(), "context canceled");
}

TEST(RestClientTest, StatusFromError) {
  struct Case {
    std::string name;
    std::optional<Error> err;
    int want;
  };
  // Five statuses are reported, 400, 401, 403, 404 and 500; 402 and 502 give 0, the same as no
  // error. A wrapped 401 gives 0 as well, because the outer error's own code is read and its
  // causes are not searched.
  const Case cases[] = {
      {"none", std::nullopt, 0},
      {"400", clientError(400, "m"), 400},
      {"401", clientError(401, "m"), 401},
      {"403", clientError(403, "m"), 403},
      {"404", clientError(404, "m"), 404},
      {"500", clientError(500, "m"), 500},
      {"402", clientError(402, "m"), 0},
      {"502", clientError(502, "m"), 0},
      {"-1", clientError(-1, "m"), 0},
      {"wrapped 401", Error::Wrap("Failed to list certificates", clientError(401, "m")), 0},
      // The status is the error's code, never its text.
      {"text only", Error("status_code=403, from elsewhere"), 0},
      {"transport", Error("Get \"x\": refused", http::kTransportError), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(getStatusCodeFromError(c.err ? &*c.err : nullptr), c.want) << c.name;
}

// What a refusal is about is read from the answer once, as its kind; the
// answer stays a clientError with its status.
TEST(RestClientTest, PlatformAnswersCarryWhatTheyRefuse) {
  struct Case {
    int status;
    std::string body;
    // The PIN and OTP kinds need a known code, or invalid_request with the exact description. "The
    // PIN is wrong" misses that text and stays a plain kClientError, as does the body that is not
    // JSON.
    const ErrorKind* kind;
  } cases[] = {
      {400, R"({"error":"INVALID_PIN"})", &types::kWrongPIN},
      {400, R"({"error":"invalid_request","error_description":"The PIN is invalid"})", &types::kWrongPIN},
      {401, R"({"error":"invalid_otp"})", &types::kWrongOTP},
      {400, R"({"error":"invalid_request","error_description":"The PIN is wrong"})", &kClientError},
      {500, "<html>down</html>", &kClientError},
  };
  for (const auto& c : cases) {
    Status st = CheckResponse(Reply(c.status, c.body));
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_TRUE(st.error().IsKind(*c.kind)) << c.body;
    // Wrapped first, to show that FindClientError searches the causes and that a PIN or OTP
    // refusal still counts as a client error.
    EXPECT_EQ(FindClientError(Error::Wrap("x", st.error()))->Payload(), c.body);
    EXPECT_EQ(getStatusCodeFromError(&st.error()), c.status);
    EXPECT_EQ(st.error().Message(), fmt::format("status_code={}, message={}, nested_error=<nil>", c.status, c.body));
  }
}

TEST(RestClientTest, ClientErrorText) {
  EXPECT_EQ(clientError(404, "not here").Message(), "status_code=404, message=not here, nested_error=<nil>");
  // The cause is written after nested_error=, where <nil> stands if there is none. Payload() gives
  // the bare message without that frame, which is what lets a platform's JSON answer be parsed
  // from it.
  Error e = clientError(-1, "request body reading error", Error("bad utf-8"));
  EXPECT_EQ(e.Message(), "status_code=-1, message=request body reading error, nested_error=bad utf-8");
  EXPECT_EQ(e.Code(), -1);
  EXPECT_EQ(e.Payload(), "request body reading error");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "bad utf-8");
}

TEST(RestClientTest, PlatformAuthenticationErrorIsRecognised) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  auto body = [](std::string b) { return clientError(400, std::move(b)); };
  // There are two ways to match: the code itself in any letter case, or invalid_request in any
  // case with the description letter for letter, which is why "the PIN is invalid" fails. Member
  // names may differ in case too. A body that does not parse, has another shape or holds a number
  // as its code is no match, and neither is a plain error with the right text.
  const Case cases[] = {
      {"code in capitals", body(R"({"error":"INVALID_PIN","error_description":"x"})"), true},
      {"invalid_request with the description", body(R"({"error":"invalid_request","error_description":"The PIN is invalid"})"),
       true},
      {"invalid_request in capitals", body(R"({"error":"Invalid_Request","error_description":"The PIN is invalid"})"),
       true},
      {"member names in another case", body(R"({"Error":"invalid_pin"})"), true},
      {"description in another case", body(R"({"error":"invalid_request","error_description":"the PIN is invalid"})"),
       false},
      {"other code", body(R"({"error":"invalid_otp","error_description":"The OTP is invalid"})"), false},
      {"not JSON", body("<html>bad gateway</html>"), false},
      {"JSON of another shape", body(R"(["invalid_pin"])"), false},
      {"error not a text", body(R"({"error":5,"error_description":"The PIN is invalid"})"), false},
      {"wrapped twice",
       Error::Wrap("failed to authorize signing: PIN", Error::Wrap("x", body(R"({"error":"invalid_pin"})"))), true},
      {"no platform error", Error(R"({"error":"invalid_pin"})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasCSCAuthenticationError(c.err, "invalid_pin", "The PIN is invalid"), c.want) << c.name;
  }
}

TEST(RestClientTest, RepliesAreReadWithoutRegardToCaseUnknownMembersIgnored) {
  auto http = std::make_shared<FakeHttp>([](const http::Request&) {
    return Result<http::Response>(Reply(200, R"({
      "ID": "c1", "ACCOUNTID": "acc", "authmode": "explicit", "MultiSign": 3, "unknown": {"deep": [1, 2]},
      "Key": {"STATUS": "enabled", "Algo": ["1.2.3"], "LEN": 2048},
      "cert": {"Certificates": ["AAAA", "BBBB"], "subjectdn": "CN=x"},
      "scal": "2", "otp": {"Presence": "true", "TYPE": "online", "id": "o1"},
      "sadexpiresin": 300, "certificateType": null
    })"));
  });
  auto client = MakeClient(http, "https://p.example/");
  auto r = client->GetCertificateInfo({}, "c1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->id, "c1");
  EXPECT_EQ(r->accountId, "acc");
  EXPECT_EQ(r->authMode, "explicit");
  EXPECT_EQ(r->multisign, 3);
  EXPECT_EQ(r->key.status, "enabled");
  EXPECT_EQ(r->key.algo, std::vector<std::string>{"1.2.3"});
  EXPECT_EQ(r->key.len, 2048);
  EXPECT_EQ(r->cert.certificates, (std::vector<std::string>{"AAAA", "BBBB"}));
  EXPECT_EQ(r->cert.subjectDN, "CN=x");
  EXPECT_EQ(r->cert.issuerDN, "");
  EXPECT_EQ(r->SCAL, "2");
  // An object missing from the reply stays absent, which is different from present with empty
  // fields.
  EXPECT_FALSE(r->PIN.has_value());
  ASSERT_TRUE(r->OTP.has_value());
  EXPECT_EQ(r->OTP->presence, "true");
  EXPECT_EQ(r->OTP->type, "online");
  EXPECT_EQ(r->OTP->ID, "o1");
  EXPECT_EQ(r->sadExpiresIn, 300);
  EXPECT_EQ(r->certificateType, "");
  EXPECT_EQ(r->description, "");
}

// Every field but the certificates, for comparing two decodings.
std::string AllButCertificates(const GetCertificateInfoResponse& r) {
  // Prints none for a missing PIN or OTP, while one with empty fields prints its bare slashes, so
  // the comparison can tell the two apart.
  auto opt = [](const auto& o, auto f) { return o ? f(*o) : std::string("none"); };
  return fmt::format(
      "id={} acc={} desc={} mode={} multi={} key={}/{}/{} cert={}/{}/{}/{}/{}/{} scal={} pin={} otp={} type={} sad={}",
      r.id, r.accountId, r.description, r.authMode, r.multisign, r.key.status, fmt::join(r.key.algo, ","), r.key.len,
      r.cert.status, r.cert.issuerDN, r.cert.serialNumber, r.cert.subjectDN, r.cert.validFrom, r.cert.validTo, r.SCAL,
      opt(r.PIN, [](const PINInfo& p) { return p.presence + "/" + p.format + "/" + p.label; }),
      opt(r.OTP,
          [](const OTPInfo& o) {
            return fmt::format("{}/{}/{}/{}/{}/{}/{}", o.presence, o.type, o.provider, o.format, o.label,
                               o.description, o.ID);
          }),
      r.certificateType, r.sadExpiresIn);
}

// The signing path reads a details reply without its certificates; for
// valid and hostile replies alike it must decide exactly as the full
// decoding does, and keep none of the certificates.
TEST(RestClientTest, DetailsWithoutCertificatesDecodeLikeTheFullReply) {
  // No expected results are listed: each body goes through both decoders, and the full one sets
  // the standard. A new body can therefore be added without working out its outcome.
  const std::vector<std::string> bodies = {
      R"({"id":"c1","accountId":"a","authMode":"explicit","multisign":3,"SCAL":"1","sadExpiresIn":300,
          "key":{"status":"enabled","algo":["1.2.840.113549.1.1.1"],"len":2048},
          "cert":{"status":"valid","certificates":["MIIB","MIIC"],"subjectDN":"CN=a","issuerDN":"CN=ca",
                  "serialNumber":"1f","validFrom":"20260101000000Z","validTo":"20270101000000Z"},
          "PIN":{"presence":"true","label":"PIN"},"OTP":{"presence":"true","type":"online","ID":"o1"}})",
      // Names in any case, a repeated member (the last one counts), an
      // unknown member holding a list of strings.
      R"({"ID":"c1","Cert":{"CERTIFICATES":["x"],"subjectdn":"CN=b"},"authmode":"implicit","authMode":"oauth2code",
          "other":{"certificates":["kept"]},"list":[["a"],{"cert":{"certificates":["y"]}}]})",
      R"({"cert":{"certificates":["a",null,"b"]}})",
      R"({"cert":{"certificates":["a",5]}})",
      R"({"cert":{"certificates":"MIIB"}})",
      R"({"cert":{"certificates":[["nested"]]}})",
      R"({"cert":["not","an","object"]})",
      R"({"cert":{"certificates":["a"]},"multisign":"three"})",
      R"({"id":"c1","PIN":null,"OTP":{"presence":7}})",
      R"(["a","b"])",
      R"("text")",
      "null",
      "",
      "  \n",
      R"({"id":"c1")",
      R"({"id":"c1"} trailing)",
      R"({"id":"\ud800"})",
      R"({"id":"c1","cert":{"certificates":["a\"b\\c"]}})",
      // Numbers: the integer members take only what fits 64 signed bits;
      // floats out of range are refused, those that underflow are not.
      R"({"multisign":-9223372036854775808,"sadExpiresIn":9223372036854775807,"key":{"len":-0}})",
      R"({"multisign":-9223372036854775809})",
      R"({"multisign":18446744073709551615})",
      R"({"multisign":18446744073709551616})",
      R"({"multisign":3.0})",
      R"({"multisign":1e2})",
      R"({"multisign":1e400})",
      R"({"multisign":-1e400})",
      R"({"multisign":1,"other":[0e400,1e-400,4.9e-324,-0.0,2.2250738585072011e-308,1E+2]})",
      R"({"multisign":01})",
      R"({"multisign":NaN})",
      R"({"multisign":1.})",
      R"({"multisign":-})",
      // Escapes: surrogate pairs, lone halves, a backslash before "udc00".
      R"({"id":"\ud83d\ude00","subjectDN":"\u00e9\/\b\f\n\r\t"})",
      R"({"id":"\udc00"})",
      R"({"id":"\ud800\u0041"})",
      R"({"id":"\\udc00"})",
      R"({"id":"\u0000"})",
      R"({"id":"\x41"})",
      // Bytes: a NUL (inside a string and after the value), raw control
      // characters, a byte-order mark, UTF-8 valid and not.
      std::string("{\"id\":\"c1\"}\0x", 13),
      std::string("{\"id\":\"c\0\"}", 12),
      "{\"id\":\"a\tb\"}",
      "{\"id\":\"c1\"}\f",
      "\xEF\xBB\xBF{\"id\":\"c1\"}",
      "\xEF\xBB{\"id\":\"c1\"}",
      "{\"id\":\"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
      "{\"id\":\"\xC0\x80\"}",
      "{\"id\":\"\xE0\x80\x80\"}",
      "{\"id\":\"\xED\xA0\x80\"}",
      "{\"id\":\"\xF4\x90\x80\x80\"}",
      "{\"id\":\"\xF8\x88\x80\x80\x80\"}",
      "{\"id\":\"\x80\"}",
      "{\"id\":\"\xE2\x82\"}",
      "{\"id\":\"\xE2\x82",
      "{\"id\":\"c1\"}\xC3\xA9",
      // Grammar the strict parser refuses.
      R"({"id":"c1",})",
      R"({"id":"c1"/* note */})",
      R"({"id":'c1'})",
      R"({id:"c1"})",
      R"({"id":"c1"}{"id":"c2"})",
      R"([1,2,])",
      "tru",
      // Long strings, escapes at every offset of a 16-byte block.
      R"({"id":"c1","cert":{"certificates":[")" + std::string(3000, 'A') + R"("],"subjectDN":")" +
          [] {
            std::string s;
            // Builds runs of 0 to 39 letters, each followed by an escaped quote of two characters.
            // The backslashes land at 0, 3, 7, 12, 18 and so on, in general at i * (i + 5) / 2, so
            // their place within a block keeps shifting.
            for (int i = 0; i < 40; ++i) s += std::string(static_cast<std::size_t>(i), 'x') + "\\\"";
            return s;
          }() +
          R"("}})",
      // Raw control characters and DEL deep inside long strings, where
      // a vector scan reads them.
      R"({"id":")" + std::string(40, 'x') + "\x01" + std::string(40, 'x') + R"("})",
      R"({"id":")" + std::string(40, 'x') + "\x19" + std::string(40, 'x') + R"("})",
      R"({"id":")" + std::string(40, 'x') + "\x1a" + std::string(40, 'x') + R"("})",
      R"({"cert":{"certificates":[")" + std::string(40, 'x') + "\x1f" + std::string(40, 'x') + R"("]}})",
      R"({"id":")" + std::string(40, 'x') + "\x7f" + std::string(40, 'x') + R"("})",
      // Deep nesting, closed and not.
      R"({"list":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"id":"c1"})",
      R"({"list":)" + std::string(100000, '['),
  };
  for (const std::string& body : bodies) {
    // Fresh targets for every body, so that nothing of the previous reply can remain in a member
    // the next one leaves out.
    GetCertificateInfoResponse full;
    GetCertificateInfoResponse lean;
    Status full_status = decodeResponseBody(body, &full);
    Status lean_status = decodeDetailsWithoutCertificates(body, &lean);
    const std::string shown = body.substr(0, 160);
    // Fatal, because the lines below read both errors or both results, which works only if the two
    // decoders agree.
    ASSERT_EQ(full_status.ok(), lean_status.ok()) << shown;
    if (!full_status.ok()) {
      EXPECT_EQ(full_status.error().Message(), lean_status.error().Message()) << shown;
      continue;
    }
    EXPECT_EQ(AllButCertificates(full), AllButCertificates(lean)) << shown;
    // Entries may remain in the list as empty strings; what must be gone is their content.
    for (const std::string& c : lean.cert.certificates) EXPECT_EQ(c, "") << shown;
  }
}

TEST(RestClientTest, ReplyBodyDecoding) {
  struct Case {
    std::string name;
    std::string body;
    bool want_ok;
    std::vector<std::string> want_ids;
  };
  // An empty, blank or null body is a success that leaves the target as it was, while text that is
  // not JSON or has the wrong shape fails. The listing call is stricter: it refuses the first
  // three as well.
  const Case cases[] = {
      {"empty body", "", true, {}},
      {"blank body", " \n", true, {}},
      {"null", "null", true, {}},
      {"ids", R"({"credentialids":["a","b"]})", true, {"a", "b"}},
      {"not JSON", "<html>", false, {}},
      {"wrong member type", R"({"credentialIDs":"a"})", false, {}},
      {"not an object", R"(["a"])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http([&](const http::Request&) { return Result<http::Response>(Reply(200, c.body)); });
    ListCredentialIDsResponse out;
    auto r = Exec({}, "https://p.example/x", "GET", http, nullptr, nullptr, Into(&out), nullptr);
    EXPECT_EQ(r.ok(), c.want_ok);
    // The response comes back even when its body did not decode.
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.response->StatusCode, 200);
    EXPECT_EQ(out.credentialIDs, c.want_ids);
  }
  // A string as target takes the body as received, with no JSON decoding; this text would make a
  // decoder fail.
  std::string raw;
  FakeHttp http([&](const http::Request&) { return Result<http::Response>(Reply(200, "<raw\x01>")); });
  ASSERT_TRUE(Exec({}, "https://p.example/x", "GET", http, nullptr, nullptr, Into(&raw), nullptr).ok());
  EXPECT_EQ(raw, "<raw\x01>");
}

TEST(RestClientTest, AllCertificatesKeepsGoingPastAFailedDetailsCall) {
  ScopedLogCapture logs;
  auto http = std::make_shared<FakeHttp>([](const http::Request& r) -> Result<http::Response> {
    // Tells the calls apart by URL; whatever is not the listing is taken for a details call and
    // answered by the credentialID in its body.
    if (r.url.ends_with("credentials/list")) return Reply(200, R"({"credentialIDs":["c1","c2","c3"]})");
    std::string id = BodyJson(r)["credentialID"];
    if (id == "c2") return Reply(500, "boom");
    return Reply(200, R"({"id":"from-reply","authMode":"implicit","multisign":1})");
  });
  auto client = MakeClient(http, "https://p.example/");
  auto r = client->GetAllCertificates({}, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->certificates.size(), 2u);
  // Both successful details replies give from-reply as their id, yet the results bear c1 and c3:
  // the id from the listing wins. The order of the listing is kept as well.
  EXPECT_EQ(r->certificates[0].id, "c1");
  EXPECT_EQ(r->certificates[1].id, "c3");
  EXPECT_EQ(r->certificates[1].authMode, "implicit");
  EXPECT_EQ(r->failed_ids, std::vector<std::string>{"c2"});
  // One listing and three details calls: the failure of c2 neither ended the loop nor caused a
  // repeat.
  EXPECT_EQ(http->Requests().size(), 4u);
  EXPECT_TRUE(logs.sink->Contains(Logged(
      "Failed to get details for certificate c2: failed to get certificate info: status_code=500, message=boom, "
      "nested_error=<nil>")));
  EXPECT_TRUE(logs.sink->Contains(Logged("Fetching all certificates with options: {Offset:0 Limit:0 FilterArgs:map[]}")));
  EXPECT_TRUE(logs.sink->Contains(Logged("<<< Success listing certificates, count: 3")));
  EXPECT_TRUE(logs.sink->Contains(Logged("Listed credential IDs: {CredentialIDs:[c1 c2 c3]}")));
  EXPECT_TRUE(logs.sink->Contains(Logged("<<< Successfully fetched all certificates")));
}

TEST(RestClientTest, AllCertificatesWithEveryDetailsCallFailingStillSucceeds) {
  auto http = std::make_shared<FakeHttp>(Routes({{"csc/v1/credentials/list", Reply(200, R"({"credentialIDs":["a","b"]})")},
                                                 {"api/v2/credential/details", Reply(404, "gone")}}));
  auto client = MakeClient(http, "https://p.example/");
  auto r = client->GetAllCertificates({}, {});
  ASSERT_TRUE(r.ok());
  // This result looks like an empty account unless failed_ids is read, so a caller that drops
  // missing objects has to check it.
  EXPECT_TRUE(r->certificates.empty());
  EXPECT_EQ(r->failed_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(RestClientTest, ListFailureIsWrappedTwiceByAllCertificates) {
  ScopedLogCapture logs;
  auto http = std::make_shared<FakeHttp>(Routes({{"csc/v1/credentials/list", Reply(400, "no")}}));
  auto client = MakeClient(http, "https://p.example/");
  auto r = client->GetAllCertificates({}, {});
  ASSERT_FALSE(r.ok());
  // Both layers add a prefix, the outer with a small f and the inner with a capital, so the text
  // shows the way the failure took.
  EXPECT_EQ(r.error().Message(),
            "failed to list certificates: Failed to list certificates: status_code=400, message=no, nested_error=<nil>");
  // The log line quotes the bare error, without either prefix.
  EXPECT_TRUE(logs.sink->Contains(Logged("<<< Error listing certificates: status_code=400, message=no, nested_error=<nil>")));
}

// The listing decides which stored objects still exist: a 200 without it
// is a failed list, logged, and never an empty one.
TEST(RestClientTest, ListReplyThatIsNoObjectIsAFailedList) {
  struct Case {
    std::string body;
    bool want_ok;
  };
  // An object without ids, {}, counts as an empty listing; null and blank bodies do not, though
  // Exec alone would accept them.
  for (const auto& c : {Case{"", false}, Case{" \n", false}, Case{"null", false}, Case{"[]", false},
                        Case{"\"ids\"", false}, Case{"{}", true}, Case{R"({"credentialIDs":[]})", true}}) {
    SCOPED_TRACE(c.body);
    ScopedLogCapture logs;
    auto http = std::make_shared<FakeHttp>(Routes({{"csc/v1/credentials/list", Reply(200, c.body)}}));
    auto r = MakeClient(http, "https://p.example/")->GetAllCertificates({}, {});
    ASSERT_EQ(r.ok(), c.want_ok);
    if (c.want_ok) {
      EXPECT_TRUE(r->certificates.empty());
      continue;
    }
    EXPECT_TRUE(logs.sink->Contains("<<< Error listing certificates: "));
    // A 200 that cannot be used is not asked for again, even though the request is marked
    // idempotent.
    ASSERT_EQ(http->Requests().size(), 1u);
    EXPECT_TRUE(http->Requests()[0].idempotent);
  }
}

TEST(RestClientTest, DetailsLogTheAuthFields) {
  ScopedLogCapture logs;
  auto http = std::make_shared<FakeHttp>([](const http::Request&) {
    return Result<http::Response>(Reply(200, R"({"id":"c1","authMode":"explicit","SCAL":"1","multisign":5,
      "sadExpiresIn":300,"PIN":{"presence":"true"},"OTP":{"presence":"true","type":"online","provider":"p"},
      "cert":{"subjectDN":"CN=s","issuerDN":"CN=i","validFrom":"f","validTo":"t"}})"));
  });
  auto client = MakeClient(http, "https://p.example/");
  ASSERT_TRUE(client->GetCertificateInfo({}, "c1").ok());
  EXPECT_TRUE(logs.sink->Contains(Logged(">>> Requesting info for certificate ID: c1")));
  EXPECT_TRUE(logs.sink->Contains(Logged("<<< Received certificate info for credential ID: c1")));
  // The line is assembled from the top level of the reply and from its OTP and PIN objects. Its
  // exact wording is part of the expectation, so renaming a field in the log breaks this test.
  EXPECT_TRUE(logs.sink->Contains(
      Logged("Credential auth fields: id=c1 authMode=explicit scal=1 multisign=5 sadExpiresIn=300 otpPresence=true "
             "otpType=online otpProvider=p pinPresence=true")));
  // The validity texts f and t are no dates: the log passes them on without parsing them.
  EXPECT_TRUE(logs.sink->Contains(Logged("Certificate details - Subject: CN=s, Issuer: CN=i, Valid: f to t")));
}

}  // namespace
}  // namespace zorv::remote
