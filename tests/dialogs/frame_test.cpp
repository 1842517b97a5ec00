/*
 * Checks the building blocks the dialogs share, from the JSON answer line and the one-winner
 * result slot to nonces, bound functions, the timer and the loopback page server. The first tests
 * call each piece directly and share no state. The server tests use a fixture that registers its
 * routes, then listens, then starts serving, and they send real HTTP requests to the port it got.
 * Several tests check what must not happen: a second winner, a second firing, a call with wrong
 * arguments, a route reached after the stop.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "dialogs/frame/answer.h"
#include "dialogs/frame/html.h"
#include "dialogs/frame/nonce.h"
#include "dialogs/frame/page_server.h"
#include "dialogs/frame/result_slot.h"
#include "dialogs/frame/timer.h"
#include <fcntl.h>
#include <unistd.h>
#include "platform/webview/window.h"

namespace zorv::dialogs {
namespace {

using platform::webview::Binding;
using platform::webview::InvokeBinding;
using platform::webview::ParamType;

TEST(AnswerLine, EscapesAngleBracketsAndAmpersandInsideStrings) {
  json::OrderedJson j;
  j["pin"] = "<a>&b";
  j["numSignatures"] = 3;
  // OrderedJson keeps insertion order, so pin stands before numSignatures, and the closing newline
  // is part of the line.
  EXPECT_EQ(AnswerLine(j), "{\"pin\":\"\\u003ca\\u003e\\u0026b\",\"numSignatures\":3}\n");
  // The escaped text still reads back as the same value.
  EXPECT_EQ(json::Json::parse(AnswerLine(j))["pin"], "<a>&b");
}

TEST(AnswerChannel, ReportsAWriteThatFails) {
  // Writing to a descriptor opened read-only fails with EBADF, which reaches the error path
  // without a broken pipe or a full disk.
  int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  AnswerChannel channel(read_only);
  Status s = channel.Write(json::OrderedJson::object());
  EXPECT_FALSE(s.ok());
  ::close(read_only);
}

TEST(ResultSlot, FirstOfManyConcurrentOffersIsTheAnswer) {
  ResultSlot<int> slot;
  std::atomic<int> winners = 0;
  std::vector<std::thread> producers;
  for (int i = 0; i < 16; ++i) {
    producers.emplace_back([&, i] {
      if (slot.Offer(i)) winners++;
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(winners.load(), 1);
  // Take leaves the value in place: after the late offer of 99 is refused, a second Take must
  // still give the first winner's number.
  int first = slot.Take();
  EXPECT_FALSE(slot.Offer(99));
  EXPECT_EQ(slot.Take(), first);
}

TEST(Nonce, IsThirtyTwoLowerCaseHexCharactersAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto n = MakeNonce();
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(std::regex_match(*n, std::regex("[0-9a-f]{32}"))) << *n;
    seen.insert(*n);
  }
  // A set drops duplicates, so a single repeated nonce would leave fewer than 20 entries.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Nonce, ComparisonNeedsTheWholeText) {
  const std::string n = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(NonceEquals(n, n));
  // The near misses are a text one character short, one character long, an empty one, and ones
  // that differ only in the first or only in the last character. A comparison that stops early or
  // looks at a prefix fails one of them.
  EXPECT_FALSE(NonceEquals(n.substr(0, 31), n));
  EXPECT_FALSE(NonceEquals(n + "0", n));
  EXPECT_FALSE(NonceEquals("", n));
  EXPECT_FALSE(NonceEquals("1123456789abcdef0123456789abcdef", n));
  EXPECT_FALSE(NonceEquals("0123456789abcdef0123456789abcdee", n));
}

TEST(HtmlEscape, EscapesTheFiveCharacters) {
  // The ampersand must not be escaped after the others, or the &lt; made from < would turn into
  // &amp;lt;. Both quotes become numeric references.
  EXPECT_EQ(HtmlEscape("a<b&c>'\"d"), "a&lt;b&amp;c&gt;&#39;&#34;d");
}

TEST(Binding, ChecksArgumentCountAndTypesBeforeTheCall) {
  int calls = 0;
  Binding two_texts{{ParamType::kString, ParamType::kString}, [&](const json::Json&) -> Result<json::Json> {
                      ++calls;
                      return json::Json("done");
                    }};
  struct Case {
    const char* args;
    const char* error;  // nullptr: the call runs
  };
  const Case cases[] = {
      {R"(["a","b"])", nullptr},
      {R"(["a"])", "function expects 2 argument(s), got 1"},
      {R"(["a","b","c"])", "function expects 2 argument(s), got 3"},
      {R"(["a",2])", "argument 2 must be a string"},
      {R"({"a":1})", "arguments must be a JSON array"},
      {"not json", "arguments must be a JSON array"},
  };
  for (const auto& c : cases) {
    auto r = InvokeBinding(two_texts, c.args);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.args;
      EXPECT_EQ(*r, "done");
    } else {
      ASSERT_FALSE(r.ok()) << c.args;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Only the first of the six cases is well formed, so a count of one proves that refused
  // arguments never reach the bound function.
  EXPECT_EQ(calls, 1);
  // A bound function's own error is the rejection's text.
  Binding failing{{}, [](const json::Json&) -> Result<json::Json> { return Error("invalid environment"); }};
  EXPECT_EQ(InvokeBinding(failing, "[]").error().Message(), "invalid environment");
}

TEST(Timer, FiresOnceUnlessStoppedFirst) {
  std::atomic<int> fired = 0;
  {
    Timer t(std::chrono::milliseconds(20), [&] { fired++; });
    // Waited for rather than slept on: a loaded machine may run it late.
    for (int i = 0; i < 1000 && fired.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a second firing
  }
  EXPECT_EQ(fired.load(), 1);
  {
    Timer t(std::chrono::seconds(30), [&] { fired++; });
    // Stopped long before its 30 seconds are up, this timer must leave the count at the 1 from the
    // first block.
    t.Stop();
  }
  EXPECT_EQ(fired.load(), 1);
}

// Names carry their folder but no leading slash, so /static/app.js is found as static/app.js.
// index.html lies outside that folder, and /static/index.html therefore gives 404.
const EmbeddedFile kFiles[] = {
    {"index.html", "<p>index</p>"},
    {"static/app.js", "let x = 1;"},
    {"static/font.woff2", "wOF2"},
};

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fallback route echoes the path, which lets a test see both that it answered and for
    // which request.
    server_.Handle("/", [](const Request& req, Response& res) { res.set_content("root " + req.path, "text/plain"); });
    server_.Handle("/api/token-info", [](const Request&, Response& res) { res.set_content("info", "text/plain"); });
    server_.Handle("/static/", StaticFiles(kFiles));
    server_.Handle("/static/deep/", [](const Request&, Response& res) { res.set_content("deep", "text/plain"); });
    // Port 0 lets the system choose a free port, and Listen returns the number that the clients
    // need. A failed assertion here makes gtest skip the test body.
    auto port = server_.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = *port;
    server_.Start();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }

  PageServer server_;
  int port_ = 0;
};

TEST_F(PageServerTest, RoutesExactPathsPrefixesAndTheRest) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/api/token-info", "info"},
      {"/api/token-info/", "root /api/token-info/"},  // an exact route takes only its own path
      {"/api/token-infos", "root /api/token-infos"},
      {"/static/deep/x", "deep"},  // the longest prefix wins
      {"/static/app.js", "let x = 1;"},
      {"/", "root /"},
      {"/anything/else", "root /anything/else"},
  };
  auto cli = Client();
  for (const auto& c : cases) {
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
  auto post = cli.Post("/api/token-info", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "info");  // every method reaches the route
}

TEST_F(PageServerTest, StaticFilesCarryTheNoCacheHeadersAndTheirTypes) {
  auto cli = Client();
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/static/app.js", 200, "text/javascript; charset=utf-8"},
      {"/static/font.woff2", 200, "font/woff2"},
      {"/static/missing.css", 404, "text/plain; charset=utf-8"},
      {"/static/index.html", 404, "text/plain; charset=utf-8"},  // only the static folder is served there
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    // The 404 answers are held to the same cache headers, so a missing file is not remembered
    // either.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate") << c.path;
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache") << c.path;
    EXPECT_EQ(res->get_header_value("Expires"), "0") << c.path;
  }
}

TEST_F(PageServerTest, ASecondListenerOnTheSamePortIsRefused) {
  PageServer second;
  // The fixture's server already holds this port. If listeners shared it through SO_REUSEPORT,
  // both binds would succeed and connections could land on either server.
  auto port = second.Listen("127.0.0.1", port_);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

TEST_F(PageServerTest, RequestsAfterStopNeverReachARoute) {
  auto cli = Client();
  cli.set_keep_alive(true);
  // This first request opens the kept-alive connection, so the one after Stop can arrive on a
  // connection that was accepted earlier, not just meet a closed port.
  ASSERT_TRUE(cli.Get("/"));
  server_.Stop();
  auto res = cli.Get("/api/token-info");
  // Either the connection is gone or the answer is the stopped server's.
  if (res) {
    EXPECT_EQ(res->status, 503);
  }
}

}  // namespace
}  // namespace zorv::dialogs
