#include "dialogs/pinsheet/pinsheet.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <future>
#include <mutex>
#include <regex>

#include "dialog_support.h"
#include "dialogs/pinsheet/token_info.h"
#include "platform/webview/fake_window.h"

namespace zorv::pinsheet {
namespace {

using dialogs::testing::OutputPipe;
using dialogs::testing::PageUrl;
using dialogs::testing::ParsePageUrl;
using platform::webview::FakeBackend;

// --- options and token information ---

TEST(Options, PositiveIntAndBoolArgFollowTheirTables) {
  // Signs are accepted once, blanks and trailing letters are not. 9223372036854775807 is the
  // largest 64-bit value and is kept; one more gives 0 instead of wrapping. A result of 0
  // therefore covers both a literal 0 and unusable text.
  const std::pair<const char*, std::int64_t> ints[] = {
      {"5", 5}, {"+7", 7}, {"-4", 0}, {"0", 0}, {"", 0}, {"abc", 0}, {"3x", 0}, {" 3", 0},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 0}, {"++1", 0},
  };
  for (const auto& [text, want] : ints) EXPECT_EQ(positiveInt({text}, 0), want) << text;
  // A position past the end of the arguments reads as 0, so optional trailing options can be left
  // out.
  EXPECT_EQ(positiveInt({}, 0), 0);

  // Just the six listed spellings of false switch an option off. Mixed case such as "fAlse", the
  // word "no" and empty text all read as true.
  const std::pair<const char*, bool> bools[] = {
      {"1", true},  {"t", true},  {"T", true},      {"TRUE", true},  {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false},     {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", true}, {"no", true}, {"tRuE", true}, {"fAlse", true}, {"", true},
  };
  for (const auto& [text, want] : bools) EXPECT_EQ(boolArg({text}, 0), want) << text;
  // A missing flag is true as well, which is why {"input", "PIN"} below expects both show flags
  // on.
  EXPECT_TRUE(boolArg({}, 0));
}

// The same position means different things per mode: the third argument is the expiry for input
// and info, but the signature limit for authorize. So "5", "300" after an authorize label gives
// maxSignatures 5 and sadExpiresIn 300.
TEST(Options, EachModeReadsItsOwnPositions) {
  struct Case {
    std::vector<std::string> args;
    const char* json;
    int height;
  };
  // The info case gets maxSignatures 1 although its command line names no limit. For input, the
  // label alone gives the 420 window, while the two cases with all options give 480.
  const Case cases[] = {
      {{"input", "T", "300", "pin-only", "5", "true", "3", "true"},
       R"({"mode":"input","label":"T","manufacturer":"Velkor Inc.","maxSignatures":5,"sadExpiresIn":300,)"
       R"("showNumSignatures":true,"showSadValidity":true,"promptType":"pin-only","defaultNumSignatures":3})",
       480},
      {{"input", "L", "3600", "pin-only", "1", "false", "0", "true"},
       R"({"mode":"input","label":"L","manufacturer":"Velkor Inc.","maxSignatures":1,"sadExpiresIn":3600,)"
       R"("showNumSignatures":false,"showSadValidity":true,"promptType":"pin-only","defaultNumSignatures":0})",
       480},
      {{"input", "PIN"},
       R"({"mode":"input","label":"PIN","manufacturer":"Velkor Inc.","maxSignatures":0,"sadExpiresIn":0,)"
       R"("showNumSignatures":true,"showSadValidity":true,"promptType":"","defaultNumSignatures":0})",
       420},
      {{"authorize", "OTP"},
       R"({"mode":"authorize","label":"OTP","manufacturer":"Velkor Inc.","maxSignatures":0,"sadExpiresIn":0,)"
       R"("showNumSignatures":true,"showSadValidity":true,"promptType":"","defaultNumSignatures":0})",
       480},
      {{"authorize", "OTP", "5", "300", "true", "2", "false", "extra"},
       R"({"mode":"authorize","label":"OTP","manufacturer":"Velkor Inc.","maxSignatures":5,"sadExpiresIn":300,)"
       R"("showNumSignatures":true,"showSadValidity":false,"promptType":"","defaultNumSignatures":2})",
       480},
      // Any other mode text reads the options as authorize does.
      {{"other", "X", "-4", "60", "yes", "3"},
       R"({"mode":"other","label":"X","manufacturer":"Velkor Inc.","maxSignatures":0,"sadExpiresIn":60,)"
       R"("showNumSignatures":true,"showSadValidity":true,"promptType":"","defaultNumSignatures":3})",
       420},
      {{"info", "Implicit", "120"},
       R"({"mode":"info","label":"Implicit","manufacturer":"Velkor Inc.","maxSignatures":1,"sadExpiresIn":120,)"
       R"("showNumSignatures":true,"showSadValidity":true,"promptType":"","defaultNumSignatures":0})",
       440},
  };
  for (const auto& c : cases) {
    // These argument lists begin with the mode; the program path that Run receives in front is not
    // part of them.
    TokenInfo info = parseTokenInfo(c.args);
    // The comparison is on the dumped text, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(json::Dump(TokenInfoJson(info)), c.json) << c.args[0];
    EXPECT_EQ(WindowHeight(info), c.height) << c.args[0];
  }
}

// --- the program with a fake window and a real page server ---

const dialogs::EmbeddedFile kUi[] = {
    {"index.html", "<!DOCTYPE html><p>pin page</p>"},
    {"static/app.js", "console.log(1);"},
};

// Holds the fakes and everything they record. The callbacks in env_ capture this, so they write
// into the members while the run is going on its own thread.
class Pinsheet : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.backend = &backend_;
    // The run logs from another thread than the one that reads the lines in Log, so both sides
    // take the mutex.
    env_.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    env_.answer = dialogs::AnswerChannel(out_.writer());
    // An unset variable and an empty one look the same to the program. The map has no lock, so a
    // test sets its variables before it starts the run.
    env_.getenv = [this](const char* name) {
      auto it = vars_.find(name);
      return it == vars_.end() ? std::string() : it->second;
    };
    // Records each request without a lock, so tests look at raised_ only after the run has ended.
    env_.raise_window = [this](std::uint64_t id) {
      raised_.push_back(id);
      return raise_result_;
    };
    env_.ui = kUi;
    env_.startup_script = "/* keys */";
    // Port 0 lets the system choose a free port; the real number is read back from the page URL.
    env_.port = 0;
    env_.window_delay = std::chrono::milliseconds(0);
    // A fixed clock makes the t parameter of the page URL predictable.
    env_.now_seconds = [] { return std::int64_t{1700000000}; };
    env_.pid = 4242;
  }

  // Returns once the window is running, so the URL list has an entry to read. The fatal assertion
  // needs a void function, hence the results go into status_ and url_.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), "/x/pinsheet");
    // The arguments are captured by copy because the local vector is gone once Start returns. A
    // deferred launch would not begin until get(), and the wait below would have nothing to wait
    // for.
    status_ = std::async(std::launch::async, [this, args] { return pinsheet::Run(args, env_); });
    ASSERT_TRUE(backend_.WaitRunning()) << Log();
    url_ = ParsePageUrl(backend_.seen().urls.at(0));
  }

  // Ends the program; its exit status and standard output.
  std::pair<int, std::string> Finish() {
    // The status comes first: once get() returns, the run is over and its output is complete. A
    // future gives its value once, so call this once per Start.
    int status = status_.get();
    return {status, out_.ReadAll()};
  }

  // Sends the nonce with every request, as the API routes demand. Tests of refused callers build a
  // plain client instead.
  httplib::Client Client() {
    httplib::Client cli("127.0.0.1", url_.port);
    cli.set_default_headers({{kNonceHeader, url_.nonce}});
    return cli;
  }

  httplib::Result Submit(const std::string& body, const std::string& type = "application/json") {
    return Client().Post("/api/submit-pin", body, type);
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  FakeBackend backend_;
  Environment env_;
  OutputPipe out_;
  std::map<std::string, std::string> vars_;
  std::vector<std::uint64_t> raised_;
  // What the fake raise_window reports. With the default false, an attempted refocus writes the
  // failure line.
  bool raise_result_ = false;
  std::future<int> status_;
  PageUrl url_;
  // Guards lines_ alone.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The label is missing here. Run can be called on the test's own thread because it returns without
// opening a window, and nothing reaches standard output.
TEST_F(Pinsheet, ShortCommandLineGivesTheUsageAndStatusOne) {
  EXPECT_EQ(pinsheet::Run({"/x/pinsheet", "input"}, env_), 1);
  EXPECT_EQ(Log(),
            "Usage: /x/pinsheet <mode> <label> [mode-specific options]\n"
            "  info:      [sad-expires-in]\n"
            "  input:     [sad-expires-in] [prompt-type] [max-signatures] [show-num-signatures] "
            "[default-num-signatures] [show-sad-validity]\n"
            "  authorize: [max-signatures] [sad-expires-in] [show-num-signatures] [default-num-signatures] "
            "[show-sad-validity]\n");
  EXPECT_EQ(backend_.seen().created, 0);
  EXPECT_EQ(out_.ReadAll(), "");
}

TEST_F(Pinsheet, ShowsOneFixedWindowOverItsOwnPage) {
  Start({"input", "T", "300", "pin-only", "5", "true", "3", "true"});
  auto seen = backend_.seen();
  EXPECT_EQ(seen.title, "Authorise signature");
  EXPECT_EQ(seen.width, 700);
  EXPECT_EQ(seen.height, 480);
  EXPECT_TRUE(seen.fixed_size);
  EXPECT_EQ(seen.startup_scripts, std::vector<std::string>{"/* keys */"});
  EXPECT_EQ(seen.bound, std::vector<std::string>{"closeWindow"});
  // The port varies, t comes from the fixed clock, and the nonce is 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(seen.urls.at(0), std::regex(R"(http://127\.0\.0\.1:\d+/\?t=1700000000&n=[0-9a-f]{32})")))
      << seen.urls.at(0);
  // The whole log is compared, so this must come before the first API request, which adds a line
  // of its own.
  EXPECT_EQ(Log(),
            "[pinsheet] start pid=4242 args=[/x/pinsheet input T 300 pin-only 5 true 3 true]\n"
            "[pinsheet] parsed mode=input label=T maxSignatures=5 sadExpiresIn=300 showNumSignatures=true\n");

  auto info = Client().Get("/api/token-info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::Json::parse(info->body)["defaultNumSignatures"], 3);
  EXPECT_NE(Log().find("[pinsheet] /api/token-info => mode=input label=T maxSignatures=5 sadExpiresIn=300 "
                       "showNumSignatures=true\n"),
            std::string::npos);

  // Submitting only delivers the answer; the page then asks for the close, which lets the run
  // finish. The status key does not appear in the output.
  ASSERT_TRUE(Submit(R"({"pin":"1234","numSignatures":3,"status":"submitted"})"));
  ASSERT_TRUE(backend_.Call("closeWindow", "[]").ok());
  auto [status, out] = Finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"pin\":\"1234\",\"numSignatures\":3}\n");
  EXPECT_TRUE(backend_.seen().destroyed);
  EXPECT_EQ(Log().find("1234"), std::string::npos);  // the PIN is never logged
}

// Unknown paths fall back to the index page, also for POST, while a missing file under /static/ is
// a 404. The token information answers even to DELETE, but submit and close insist on their
// method.
TEST_F(Pinsheet, RoutesAnswerAsTheirTableSays) {
  Start({"authorize", "OTP"});
  auto cli = Client();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
    // True for the page and static files, including the 404; the API replies carry no caching
    // headers.
    bool no_cache;
  };
  const Case cases[] = {
      {"GET", "/api/submit-pin", 405, "Method not allowed\n", false},
      {"PUT", "/api/close", 405, "Method not allowed\n", false},
      {"GET", "/api/close", 405, "Method not allowed\n", false},
      {"GET", "/", 200, "<!DOCTYPE html><p>pin page</p>", true},
      {"GET", "/some/page", 200, "<!DOCTYPE html><p>pin page</p>", true},
      {"POST", "/", 200, "<!DOCTYPE html><p>pin page</p>", true},
      {"GET", "/static/app.js", 200, "console.log(1);", true},
      {"GET", "/static/nothing.js", 404, nullptr, true},
      {"DELETE", "/api/token-info", 200, nullptr, false},
  };
  for (const auto& c : cases) {
    // The request is built by hand since the method itself comes from the table.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.set_header(kNonceHeader, url_.nonce);
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    }
    EXPECT_EQ(res->has_header("Cache-Control"), c.no_cache) << c.method << " " << c.path;
    if (c.no_cache) {
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
      EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
      EXPECT_EQ(res->get_header_value("Expires"), "0");
    }
  }
  auto index = cli.Get("/");
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  backend_.CloseByUser();
  EXPECT_EQ(Finish().second, "{\"pin\":\"\",\"numSignatures\":0}\n");
}

// Refused bodies must not use up the one answer: the later valid submission is still the one that
// is written.
TEST_F(Pinsheet, SubmissionsThatDoNotDecodeAreRefusedAndTheDialogWaits) {
  Start({"authorize", "OTP", "5", "300", "true", "2", "true"});
  // Covers no text, broken JSON, a non-object, wrong types for either key, a fraction, and a count
  // of twenty digits that exceeds 64 bits.
  const char* bad[] = {
      "", "not json", "[1,2]", R"({"pin":1234})", R"({"pin":"1","numSignatures":"3"})",
      R"({"pin":"1","numSignatures":2.5})", R"({"pin":"1","numSignatures":99999999999999999999})",
  };
  for (const char* body : bad) {
    auto res = Submit(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, "Invalid request\n") << body;
  }
  // Other keys are ignored, names match without regard to case, and a
  // missing count is 0.
  auto ok = Submit(R"({"PIN":"777","extra":[1],"status":"submitted"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"action\":\"close\",\"status\":\"ok\"}\n");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  backend_.CloseByUser();
  EXPECT_EQ(Finish().second, "{\"pin\":\"777\",\"numSignatures\":0}\n");
}

TEST_F(Pinsheet, ForeignCallersAreRefusedAndTheDialogKeepsWaiting) {
  Start({"input", "PIN", "300", "pin-only", "3", "true", "1", "true"});
  // If one of the refused requests were accepted, its PIN 0000 would be the first answer and
  // appear at the end in place of 2468.
  const std::string body = R"({"pin":"0000","numSignatures":3})";
  const std::string authority = "127.0.0.1:" + std::to_string(url_.port);
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* type;
    int status;
  };
  // Nonce, Host and Origin are each broken in turn while the rest stays valid, and give 403.
  // "localhost" is refused even with the right port, so the address must match as text. The last
  // two rows are correct except for the content type, which gives 415.
  const Case cases[] = {
      {"no nonce", {}, "application/json", 403},
      {"wrong nonce", {{kNonceHeader, std::string(32, 'a')}}, "application/json", 403},
      {"short nonce", {{kNonceHeader, url_.nonce.substr(1)}}, "application/json", 403},
      {"rebound host name", {{kNonceHeader, url_.nonce}, {"Host", "localhost:" + std::to_string(url_.port)}},
       "application/json", 403},
      {"other port", {{kNonceHeader, url_.nonce}, {"Host", "127.0.0.1:1"}}, "application/json", 403},
      {"cross-origin page", {{kNonceHeader, url_.nonce}, {"Origin", "http://evil.example"}}, "application/json",
       403},
      {"other local origin", {{kNonceHeader, url_.nonce}, {"Origin", "http://localhost:" + std::to_string(url_.port)}},
       "application/json", 403},
      {"form post", {{kNonceHeader, url_.nonce}}, "text/plain", 415},
      {"url-encoded form", {{kNonceHeader, url_.nonce}}, "application/x-www-form-urlencoded", 415},
  };
  for (const auto& c : cases) {
    // A plain client, because Client() would add the right nonce to the rows that must lack it.
    httplib::Client cli("127.0.0.1", url_.port);
    auto res = cli.Post("/api/submit-pin", c.headers, body, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
  // Every /api/ route needs the nonce; the page itself does not.
  httplib::Client bare("127.0.0.1", url_.port);
  EXPECT_EQ(bare.Get("/api/token-info")->status, 403);
  EXPECT_EQ(bare.Post("/api/close", "", "application/json")->status, 403);
  EXPECT_EQ(bare.Get("/")->status, 200);
  // The refused close request above has left the window open.
  EXPECT_EQ(backend_.seen().running, true);

  // The window's own page still answers, with its own origin.
  httplib::Headers own{{kNonceHeader, url_.nonce}, {"Origin", "http://" + authority}};
  // A charset parameter after application/json is accepted.
  auto res = httplib::Client("127.0.0.1", url_.port)
                 .Post("/api/submit-pin", own, R"({"pin":"2468","numSignatures":2})", "application/json; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(backend_.Call("closeWindow", "[]").ok());
  EXPECT_EQ(Finish().second, "{\"pin\":\"2468\",\"numSignatures\":2}\n");
}

TEST_F(Pinsheet, TheFirstAnswerWins) {
  Start({"authorize", "OTP", "5"});
  ASSERT_TRUE(Submit(R"({"pin":"first<&>","numSignatures":1})"));
  ASSERT_TRUE(Submit(R"({"pin":"second","numSignatures":2})"));
  // The close that follows puts the empty answer, which is lost.
  std::thread closer([this] { backend_.CloseByUser(); });
  // This call races with the user's close on the other thread, so its own result is not checked.
  auto close = backend_.Call("closeWindow", "[]");
  closer.join();
  auto [status, out] = Finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"pin\":\"first\\u003c\\u0026\\u003e\",\"numSignatures\":1}\n");
}

TEST_F(Pinsheet, ClosingWithoutAPinAnswersEmpty) {
  Start({"input", "PIN", "300", "pin-continue", "1", "false", "0", "false"});
  backend_.CloseByUser();
  auto [status, out] = Finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"pin\":\"\",\"numSignatures\":0}\n");
  EXPECT_TRUE(raised_.empty());  // refocus belongs to the information window
}

// The request is handled on a server thread, yet the reply still arrives and the backend counts no
// calls from foreign threads.
TEST_F(Pinsheet, CloseRouteEndsTheWindowFromAnotherThread) {
  Start({"authorize", "OTP", "5"});
  auto res = Client().Post("/api/close", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"status\":\"ok\"}\n");
  auto [status, out] = Finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"pin\":\"\",\"numSignatures\":0}\n");
  EXPECT_EQ(backend_.seen().foreign_thread_calls, 0);
}

TEST_F(Pinsheet, InformationModeNeverAnswersAndRefocusesOnce) {
  struct Case {
    const char* value;
    std::vector<std::uint64_t> raised;
    // Whether the failure line is expected; it appears only when a refocus was attempted.
    bool line;
  };
  // Surrounding whitespace is trimmed from the window id. Zero, a negative number, trailing
  // letters and 18446744073709551616, which is 2^64 and one too large for the type, cause no
  // attempt.
  const Case cases[] = {
      {" 1234\n", {1234}, true}, {"", {}, false}, {"0", {}, false}, {"-5", {}, false}, {"12ab", {}, false},
      {"18446744073709551616", {}, false},
  };
  // Each round needs its own backend and pipe, as a run ends with its window closed and its output
  // read to the end.
  for (const auto& c : cases) {
    FakeBackend backend;
    OutputPipe out;
    env_.backend = &backend;
    env_.answer = dialogs::AnswerChannel(out.writer());
    vars_["ZORV_AUTH_REFOCUS_HWND"] = c.value;
    raised_.clear();
    {
      // Clearing the lines makes the count below cover this round alone.
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    auto status = std::async(std::launch::async, [this] { return pinsheet::Run({"/x/pinsheet", "info", "Implicit"}, env_); });
    ASSERT_TRUE(backend.WaitRunning());
    EXPECT_EQ(backend.seen().height, 440);
    // The page's close, then the loop's end: one refocus between them.
    ASSERT_TRUE(backend.Call("closeWindow", "[]").ok());
    EXPECT_EQ(status.get(), 0) << c.value;
    // Not even the empty answer is written, unlike the other modes when closed without a PIN.
    EXPECT_EQ(out.ReadAll(), "") << c.value;
    EXPECT_EQ(raised_, c.raised) << c.value;
    std::string log = Log();
    auto n = [&](const std::string& needle) {
      std::size_t count = 0;
      for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
      return count;
    };
    EXPECT_EQ(n("[pinsheet] failed to restore caller window to foreground\n"), c.line ? 1u : 0u) << c.value;
  }
}

// With a successful raise the id is still recorded, but no line is logged. The close arrives over
// HTTP here instead of through closeWindow.
TEST_F(Pinsheet, ARaisedCallerWindowWritesNoFailureLine) {
  raise_result_ = true;
  vars_["ZORV_AUTH_REFOCUS_HWND"] = "77";
  Start({"info", "Implicit"});
  ASSERT_TRUE(Client().Post("/api/close", "", "application/json"));
  EXPECT_EQ(Finish().first, 0);
  EXPECT_EQ(raised_, std::vector<std::uint64_t>{77});
  EXPECT_EQ(Log().find("failed to restore"), std::string::npos);
}

TEST_F(Pinsheet, APortHeldByAnotherListenerOpensNoWindow) {
  // Occupies a port first. The zeroed address asks for port 0, so the system picks one, and
  // getsockname reads back which.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is stored in network byte order and must be converted before Run tries to listen on
  // it.
  env_.port = ntohs(addr.sin_port);

  // Listening fails before a window is created, so the call returns on this thread.
  EXPECT_EQ(pinsheet::Run({"/x/pinsheet", "input", "PIN"}, env_), 1);
  EXPECT_EQ(backend_.seen().created, 0);
  EXPECT_EQ(out_.ReadAll(), "");
  EXPECT_NE(Log().find("Server error: listen tcp 127.0.0.1:" + std::to_string(env_.port) +
                       ": bind: address already in use\n"),
            std::string::npos)
      << Log();
  ::close(holder);
}

TEST_F(Pinsheet, AWindowThatCannotBeCreatedEndsWithStatusOne) {
  // Must be set before Run, which then returns by itself with no window to close.
  backend_.FailCreation();
  EXPECT_EQ(pinsheet::Run({"/x/pinsheet", "input", "PIN"}, env_), 1);
  EXPECT_EQ(out_.ReadAll(), "");
  EXPECT_NE(Log().find("Failed to create webview\n"), std::string::npos);
}

TEST_F(Pinsheet, AnAnswerThatCannotBeWrittenEndsWithStatusOne) {
  // A descriptor opened for reading only makes the write of the answer fail, while the dialog
  // itself runs normally.
  int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  env_.answer = dialogs::AnswerChannel(read_only);
  Start({"input", "PIN"});
  backend_.CloseByUser();
  // Reads the status directly, since the answer channel no longer leads to the fixture's pipe.
  EXPECT_EQ(status_.get(), 1);
  EXPECT_NE(Log().find("failed to write auth dialog result: "), std::string::npos);
  ::close(read_only);
}

// The server and window still come up without an index page, and closing still ends with status 0.
TEST_F(Pinsheet, WithoutEmbeddedFilesThePageIsUnavailable) {
  const dialogs::EmbeddedFile only_static[] = {{"static/app.js", "x"}};
  struct Case {
    dialogs::EmbeddedFiles files;
    int index_status;
    const char* index_body;
    int static_status;
  };
  const Case cases[] = {
      {{}, 500, "UI not available\n", 500},  // no files: /static/ is not registered, "/" takes it
      {only_static, 404, "UI not found\n", 200},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    OutputPipe out;
    env_.backend = &backend;
    env_.answer = dialogs::AnswerChannel(out.writer());
    env_.ui = c.files;
    auto status = std::async(std::launch::async, [this] { return pinsheet::Run({"/x/pinsheet", "input", "PIN"}, env_); });
    ASSERT_TRUE(backend.WaitRunning());
    // Each run has its own port and nonce, so url_ must be renewed before Client() is used.
    url_ = ParsePageUrl(backend.seen().urls.at(0));
    auto index = Client().Get("/");
    EXPECT_EQ(index->status, c.index_status);
    EXPECT_EQ(index->body, c.index_body);
    EXPECT_EQ(Client().Get("/static/app.js")->status, c.static_status);
    backend.CloseByUser();
    EXPECT_EQ(status.get(), 0);
  }
}

}  // namespace
}  // namespace zorv::pinsheet
