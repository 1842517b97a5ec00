#include "dialogs/dropsheet/dropsheet.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <future>

#include "dialog_support.h"
#include "platform/webview/fake_window.h"

namespace zorv::dropsheet {
namespace {

using dialogs::testing::OutputPipe;
using dialogs::testing::PageUrl;
using dialogs::testing::ParsePageUrl;
using platform::webview::FakeBackend;

TEST(Identities, InputsThatAreNotAListOfAccountsAreAnswered) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no identities provided"},
      {"  \n\t \n", "no identities provided"},
      {"[]", "no synced credentials available to unsync"},
      {"null", "no synced credentials available to unsync"},
      {" [ ] \n", "no synced credentials available to unsync"},
      {"{}", "invalid identities JSON"},
      {R"({"env_key":"prod"})", "invalid identities JSON"},
      {"[1]", "invalid identities JSON"},
      {R"(["prod"])", "invalid identities JSON"},
      {R"([{"env_key":5}])", "invalid identities JSON"},
      {R"([{"user_name":"a"}] trailing)", "invalid identities JSON"},
      {"[{", "invalid identities JSON"},
  };
  // Blank input, a list with nothing in it, and malformed JSON each have their own message; null
  // counts as an empty list.
  for (const auto& [input, error] : cases) {
    auto r = DecodeIdentities(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().Message(), error) << input;
  }
  auto ok = DecodeIdentities(R"([{"env_key":"prod","user_name":"alice","display_name":"Production","x":1},
                                  {"ENV_KEY":"test","user_name":null}, {}])");
  // Unknown members are skipped, ENV_KEY is taken for env_key, a null name reads as empty, and an
  // empty object still counts as an account.
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].display_name, "Production");
  EXPECT_EQ((*ok)[1].env_key, "test");
  EXPECT_EQ((*ok)[1].user_name, "");
}

TEST(Selection, WritesCancelledAndErrorOnlyWhenSet) {
  EXPECT_EQ(dialogs::AnswerLine(SelectionJson({"prod", "a<b&c", false, ""})),
            "{\"env_key\":\"prod\",\"user_name\":\"a\\u003cb\\u0026c\"}\n");
  EXPECT_EQ(dialogs::AnswerLine(SelectionJson({"", "", true, ""})),
            "{\"env_key\":\"\",\"user_name\":\"\",\"cancelled\":true}\n");
  EXPECT_EQ(dialogs::AnswerLine(SelectionJson({"", "", false, "unsync dialog timed out"})),
            "{\"env_key\":\"\",\"user_name\":\"\",\"error\":\"unsync dialog timed out\"}\n");
}

TEST(Page, ListsEveryIdentityAsTextAndHandsTheListToTheScript) {
  const std::string tmpl = "<select>\n{{OPTIONS}}</select><script>window.__IDENTITIES__ = {{IDENTITIES}};</script>";
  // The third account carries a placeholder and a closing script tag: inserted text must not be
  // expanded again or end the script.
  std::vector<Identity> ids = {
      {"prod", "alice", "Production"},
      {"test", "a<b&c", ""},
      {"dev", "</script><b>{{IDENTITIES}}", "it's \"dev\""},
  };
  std::string html = RenderHtml(tmpl, ids);
  EXPECT_EQ(html,
            "<select>\n"
            "<option value=\"0\" selected>alice \u2014 Production</option>\n"
            "<option value=\"1\">a&lt;b&amp;c</option>\n"
            "<option value=\"2\">&lt;/script&gt;&lt;b&gt;{{IDENTITIES}} \u2014 it&#39;s &#34;dev&#34;</option>\n"
            "</select><script>window.__IDENTITIES__ = "
            "[{\"env_key\":\"prod\",\"user_name\":\"alice\",\"display_name\":\"Production\"},"
            "{\"env_key\":\"test\",\"user_name\":\"a\\u003cb\\u0026c\",\"display_name\":\"\"},"
            "{\"env_key\":\"dev\",\"user_name\":\"\\u003c/script\\u003e\\u003cb\\u003e{{IDENTITIES}}\","
            "\"display_name\":\"it's \\\"dev\\\"\"}];</script>");
}

// Runs the dialog on a fake window, a fixed nonce and a pipe for its output. A test changes env_
// or input_ before the run begins, since Start uses them on another thread.
class Dropsheet : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.backend = &backend_;
    env_.answer = dialogs::AnswerChannel(out_.writer());
    env_.read_input = [this]() -> Result<std::string> { return input_; };
    env_.make_nonce = [] { return Result<std::string>(std::string("00112233445566778899aabbccddeeff")); };
    env_.page_template = "<p>{{OPTIONS}}</p>";
  }

  // Run blocks until the dialog is over, so it gets its own thread; WaitRunning keeps the test
  // from reading the URL before the window has it.
  void Start() {
    status_ = std::async(std::launch::async, [this] { return dropsheet::Run(env_); });
    ASSERT_TRUE(backend_.WaitRunning());
    url_ = ParsePageUrl(backend_.seen().urls.at(0));
  }

  // Waits for Run before reading, so the answer is complete; ReadAll closes the writer, without
  // which the read would never meet the end. The future gives its value once, so call this once
  // for each Start.
  std::string Finish() {
    EXPECT_EQ(status_.get(), 0);
    return out_.ReadAll();
  }

  std::string RunToAnswer() {
    EXPECT_EQ(dropsheet::Run(env_), 0);
    return out_.ReadAll();
  }

  FakeBackend backend_;
  Environment env_;
  OutputPipe out_;
  Result<std::string> input_ = std::string(R"([{"env_key":"prod","user_name":"a<b&c","display_name":"Production"}])");
  // A future from std::async waits for its task when destroyed, and members go in reverse order,
  // so the run ends before the backend, environment and pipe it uses.
  std::future<int> status_;
  PageUrl url_;
};

TEST_F(Dropsheet, ShowsOneFixedWindowAndAnswersTheChoiceUnchanged) {
  Start();
  auto seen = backend_.seen();
  EXPECT_EQ(seen.title, "Unsync credential");
  EXPECT_EQ(seen.width, 620);
  EXPECT_EQ(seen.height, 420);
  EXPECT_TRUE(seen.fixed_size);
  EXPECT_EQ(seen.bound, (std::vector<std::string>{"submitSelection", "cancelDialog"}));
  EXPECT_EQ(seen.urls.at(0), "http://127.0.0.1:" + std::to_string(url_.port) + "/?n=00112233445566778899aabbccddeeff");

  auto page = httplib::Client("127.0.0.1", url_.port).Get("/?n=" + url_.nonce);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p><option value=\"0\" selected>a&lt;b&amp;c \u2014 Production</option>\n</p>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(page->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(page->get_header_value("Expires"), "0");

  // Arguments that do not match the declaration reject the page's call
  // and change nothing.
  auto wrong = backend_.Call("submitSelection", R"(["prod", 7])");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "argument 2 must be a string");

  ASSERT_TRUE(backend_.Call("submitSelection", R"(["prod","a<b&c"])").ok());
  EXPECT_EQ(Finish(), "{\"env_key\":\"prod\",\"user_name\":\"a\\u003cb\\u0026c\"}\n");
  EXPECT_TRUE(backend_.seen().destroyed);
}

TEST_F(Dropsheet, ThePageNeedsTheNonce) {
  Start();
  httplib::Client cli("127.0.0.1", url_.port);
  // The whole nonce must match: one character short, one too many, another value, and the right
  // value under another name are refused alike.
  const std::string targets[] = {
      "/", "/?n=", "/?n=" + url_.nonce.substr(0, 31), "/?n=" + url_.nonce + "0",
      "/?n=ffffffffffffffffffffffffffffffff", "/?m=" + url_.nonce, "/other?n=x",
  };
  for (const auto& target : targets) {
    auto res = cli.Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 403) << target;
    EXPECT_EQ(res->body, "forbidden\n") << target;
  }
  // Every path and method takes the page; the first n counts.
  EXPECT_EQ(cli.Get("/any/path?n=" + url_.nonce + "&n=zz")->status, 200);
  EXPECT_EQ(cli.Post("/?n=" + url_.nonce, "", "text/plain")->status, 200);
  ASSERT_TRUE(backend_.Call("cancelDialog", "[]").ok());
  EXPECT_EQ(Finish(), "{\"env_key\":\"\",\"user_name\":\"\",\"cancelled\":true}\n");
}

TEST_F(Dropsheet, ClosingTheWindowCancels) {
  Start();
  backend_.CloseByUser();
  EXPECT_EQ(Finish(), "{\"env_key\":\"\",\"user_name\":\"\",\"cancelled\":true}\n");
}

TEST_F(Dropsheet, TheTimeOutAnswersAndEndsTheLoopOnTheWindowsThread) {
  env_.timeout = std::chrono::milliseconds(100);
  Start();
  EXPECT_EQ(Finish(), "{\"env_key\":\"\",\"user_name\":\"\",\"error\":\"unsync dialog timed out\"}\n");
  // No window call may come from a thread other than the window's own, even when time ends the
  // loop.
  EXPECT_EQ(backend_.seen().foreign_thread_calls, 0);
  // A submit after the time-out finds no window.
  EXPECT_FALSE(backend_.Call("submitSelection", R"(["prod","x"])").ok());
}

TEST_F(Dropsheet, FailuresBeforeTheWindowAreAnswersWithStatusZero) {
  struct Case {
    std::function<void(Environment&, Result<std::string>&, FakeBackend&)> arrange;
    const char* answer;
  };
  const Case cases[] = {
      {[](Environment&, Result<std::string>& in, FakeBackend&) { in = Error("EIO"); },
       "{\"env_key\":\"\",\"user_name\":\"\",\"error\":\"failed to read identities from stdin\"}\n"},
      {[](Environment&, Result<std::string>& in, FakeBackend&) { in = std::string(" \n"); },
       "{\"env_key\":\"\",\"user_name\":\"\",\"error\":\"no identities provided\"}\n"},
      {[](Environment&, Result<std::string>& in, FakeBackend&) { in = std::string("null"); },
       "{\"env_key\":\"\",\"user_name\":\"\",\"error\":\"no synced credentials available to unsync\"}\n"},
      {[](Environment& env, Result<std::string>&, FakeBackend&) {
         env.make_nonce = [] { return Result<std::string>(Error("no entropy")); };
       },
       "{\"env_key\":\"\",\"user_name\":\"\",\"error\":\"failed to generate dialog nonce\"}\n"},
      {[](Environment&, Result<std::string>&, FakeBackend& backend) { backend.FailCreation(); },
       "{\"env_key\":\"\",\"user_name\":\"\",\"error\":\"failed to create dialog window\"}\n"},
  };
  for (const auto& c : cases) {
    // Each case needs its own pipe, as reading the answer closes the writer, and its own backend,
    // so that ran starts out false.
    FakeBackend backend;
    OutputPipe out;
    Result<std::string> input = std::string(R"([{"user_name":"u"}])");
    Environment env = env_;
    env.backend = &backend;
    env.answer = dialogs::AnswerChannel(out.writer());
    // Captured by reference, so the input that arrange sets afterwards is the one read.
    env.read_input = [&input] { return input; };
    c.arrange(env, input, backend);
    EXPECT_EQ(dropsheet::Run(env), 0);
    EXPECT_EQ(out.ReadAll(), c.answer);
    EXPECT_FALSE(backend.seen().ran);
  }
}

TEST_F(Dropsheet, APortThatCannotBeBoundIsAnAnswer) {
  // Port 0 lets the system pick a free port; getsockname then tells which, and the dialog is
  // pointed at it while holder keeps it taken.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  env_.port = ntohs(addr.sin_port);
  std::string answer = RunToAnswer();
  EXPECT_EQ(answer, "{\"env_key\":\"\",\"user_name\":\"\",\"error\":\"failed to start dialog server: listen tcp "
                    "127.0.0.1:" + std::to_string(env_.port) + ": bind: address already in use\"}\n");
  // The server is started before the window, so a taken port leaves no window behind.
  EXPECT_EQ(backend_.seen().created, 0);
  ::close(holder);
}

}  // namespace
}  // namespace zorv::dropsheet
