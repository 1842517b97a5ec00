/*
 * Runs the sign-in program end to end against fakes and checks its helpers on their own. The
 * fixture starts the program on a second thread. The test waits for the URL the program hands to
 * the browser, plays the browser by requesting the callback with the state from that URL, and
 * reads the exit status and one JSON answer from a pipe. Codes are exchanged at a local fake token
 * endpoint. Both threads touch the opened URLs and the refocused names, which mu_ guards, while
 * the log has its own mutex. Changes to env_ belong before Start, because the program's thread
 * uses it from then on.
 */
#include "dialogs/loginsheet/loginsheet.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <regex>

#include "common/encoding.h"
#include "common/text.h"
#include "dialog_support.h"
#include "fakes/oauth_token_endpoint.h"
#include "platform/webview/fake_window.h"

namespace zorv::loginsheet {
namespace {

using dialogs::testing::OutputPipe;
using platform::webview::FakeBackend;
using namespace std::chrono_literals;

// A port nobody listens on now.
int FreePort() {
  // Binding to port 0 makes the system pick a free loopback port, getsockname reads the number
  // back and closing the socket releases it. The number must be known before the program starts,
  // because the configured redirect URI contains it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reads the query between the question mark and the fragment and undoes form encoding. For
// x?a=1+2%3D&a=9#f the result maps a to "1 2=": emplace keeps the first of two equal names.
// Without a question mark, npos + 1 wraps to 0 and the whole text is scanned.
std::map<std::string, std::string> Query(const std::string& url) {
  auto decode = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // The length check guarantees two characters after the percent sign, so a cut-off escape
        // at the end is copied as it stands. Skipping two here plus the loop's own step passes the
        // whole escape. Characters that are not hex make stoi throw.
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  q = q.substr(0, q.find('#'));
  // A name needs at least one character but a value may be empty, so "a=" is kept and a stray &&
  // yields nothing.
  std::regex pair(R"(([^&=]+)=([^&]*))");
  for (auto it = std::sregex_iterator(q.begin(), q.end(), pair); it != std::sregex_iterator(); ++it) {
    out.emplace(decode((*it)[1]), decode((*it)[2]));
  }
  return out;
}

// Keeps the names in the order they stand in the URL, repeated ones included and still encoded.
// The map from Query sorts and merges them, so it could not show the order. The fragment is not
// cut off here; callers pass the URL without it.
std::vector<std::string> QueryNames(const std::string& url) {
  std::vector<std::string> names;
  std::string q = url.substr(url.find('?') + 1);
  std::regex pair(R"(([^&=]+)=[^&]*)");
  for (auto it = std::sregex_iterator(q.begin(), q.end(), pair); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// Computes the PKCE challenge for a verifier independently of the program: the SHA-256 digest,
// which fills the 32 bytes exactly, in base64url.
std::string S256(const std::string& verifier) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), d, &n, EVP_sha256(), nullptr);
  return Base64UrlEncode(std::span<const std::uint8_t>(d, n));
}

// Log lines arrive from the program's thread while the test may read them for a failure message.
// Text takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive.
struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  std::string Text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// One run of the program on its own thread, with the fake window, a fake
// browser (the test acts for it) and the collected log.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    env_.backend = &backend_;
    env_.log = [this](const std::string& line) {
      std::lock_guard lock(log_.mu);
      log_.lines.push_back(line);
    };
    env_.answer = dialogs::AnswerChannel(out_.writer());
    // Variables come from vars_ alone and an unset name reads as empty text, so the settings of
    // the machine running the tests have no influence.
    env_.getenv = [this](const char* name) {
      auto it = vars_.find(name);
      return it == vars_.end() ? std::string() : it->second;
    };
    // Stands in for launching a browser: the URL is stored and WaitBrowser is woken. With
    // browser_works_ off it fails before storing anything, so opened_ lists successful launches
    // only.
    env_.open_browser = [this](const std::string& url) -> Status {
      std::lock_guard lock(mu_);
      if (!browser_works_) return Error("exec: \"xdg-open\": executable file not found in $PATH");
      opened_.push_back(url);
      cv_.notify_all();
      return Ok();
    };
    // The fixed name lets a test recognise it when the program hands it back to refocus_app.
    env_.frontmost_app = [] { return Result<std::string>("xterm"); };
    env_.refocus_app = [this](const std::string& name) {
      std::lock_guard lock(mu_);
      refocused_.push_back(name);
      return Ok();
    };
  }

  std::string Redirect() const { return "http://127.0.0.1:" + std::to_string(port_) + "/callback"; }

  // The authorization URL has a query and a fragment of its own so that tests can see what becomes
  // of both. The redirect URI carries port_, from which the program derives the port it listens
  // on. A null custom leaves custom_auth_params out altogether.
  json::Json Environment(const std::string& display, json::Json custom = nullptr) const {
    json::Json e = {{"display_name", display}, {"api_host", "https://api.example"},
                    {"auth_url", "https://idp.example/oauth/authorize?old=1#frag"},
                    {"token_url", idp_.TokenURL()}, {"client_id", "client-1"},
                    {"redirect_uri", Redirect()}, {"scope", "openid offline_access"}};
    if (!custom.is_null()) e["custom_auth_params"] = std::move(custom);
    return e;
  }
  // With these custom parameters the program goes straight to the browser and creates no window,
  // so tests that use this input need no bound function to begin the sign-in.
  json::Json Signing() const {
    return {{"prod", Environment("Production", {{"credentialID", "cred-1"}, {"hash", "aGFzaA=="},
                                                {"numSignatures", "1"}, {"description", "a b"}})}};
  }

  void Start(const json::Json& input, std::vector<std::string> args = {}) { Start(input.dump(), std::move(args)); }
  void Start(std::string input, std::vector<std::string> args = {}) {
    // The lambda holds its own copy of the input, because the program reads it on the other
    // thread, possibly after Start has returned.
    env_.read_input = [input] { return Result<std::string>(input); };
    args.insert(args.begin(), "loginsheet");
    result_ = std::async(std::launch::async, [this, args] { return loginsheet::Run(args, env_); });
  }

  // Exit status and the answer.
  std::pair<int, json::Json> Finish() {
    // A hung run aborts the whole test process on purpose. The destructor of a future from
    // std::async waits for its task, so merely failing the test would block for good. Since get
    // empties the future, Finish works once per Start.
    if (result_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the program did not end; log:\n" << log_.Text();
      std::abort();
    }
    int code = result_.get();
    std::string out = out_.ReadAll();
    // No output at all becomes a null value, as parsing empty text would throw.
    return {code, out.empty() ? json::Json() : json::Json::parse(out)};
  }

  std::string WaitBrowser(std::size_t n = 1) {
    std::unique_lock lock(mu_);
    // n counts from one: WaitBrowser(2) waits for two launches and returns the second URL. On a
    // timeout the test is marked as failed and gets empty text, not an element past the end.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return opened_.size() >= n; })) << log_.Text();
    return opened_.size() >= n ? opened_[n - 1] : "";
  }

  // The browser comes back to the callback.
  httplib::Result Callback(const std::string& query) {
    httplib::Client c("127.0.0.1", port_);
    // The callback's page reports the outcome of the token exchange, so the answer comes only
    // after the endpoint has replied and the client has to be patient.
    c.set_read_timeout(10, 0);
    return c.Get(("/callback?" + query).c_str());
  }
  // Builds the query of a successful return with the state the program put into this URL; at
  // throws if there is none. The code is inserted unencoded, so it must be plain text.
  std::string Back(const std::string& url, const std::string& code = "the-code") {
    return "code=" + code + "&state=" + Query(url).at("state");
  }

  int port_ = 0;
  FakeBackend backend_;
  OutputPipe out_;
  Collected log_;
  std::map<std::string, std::string> vars_;
  loginsheet::Environment env_;
  fakes::OAuthTokenEndpoint idp_;
  std::future<int> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool browser_works_ = true;
  std::vector<std::string> opened_;
  std::vector<std::string> refocused_;
};

TEST_F(Run, InputThatNamesNoEnvironmentIsAnsweredWithStatusOne) {
  // Expected errors are prefixes, since the JSON parser's own wording follows the colon.
  // Completely empty input has its own message, while blanks count as text that fails to parse.
  const std::pair<std::string, std::string> cases[] = {
      {"", "No config provided via stdin"},
      {"  \n", "Failed to parse config JSON: "},
      {"null", "No environment configurations provided"},
      {"{}", "No environment configurations provided"},
      {"[1]", "Failed to parse config JSON: "},
      {R"({"prod": {"client_id": 5}})", "Failed to parse config JSON: "},
  };
  for (const auto& [input, error] : cases) {
    // Each run gets its own pipe, so every parse sees exactly one answer.
    OutputPipe out;
    env_.answer = dialogs::AnswerChannel(out.writer());
    env_.read_input = [input] { return Result<std::string>(input); };
    EXPECT_EQ(loginsheet::Run({"loginsheet"}, env_), 1) << input;
    auto answer = json::Json::parse(out.ReadAll());
    EXPECT_EQ(answer["error"].get<std::string>().rfind(error, 0), 0u) << input << ": " << answer;
    EXPECT_EQ(answer["expires_in"], 0);
    EXPECT_EQ(answer["access_token"], "");
    // A failed run still reports expires_in as 0 and an empty access_token, but token_type is left
    // out.
    EXPECT_FALSE(answer.contains("token_type"));
  }
  OutputPipe out;
  env_.answer = dialogs::AnswerChannel(out.writer());
  env_.read_input = [] { return Result<std::string>(Error("read /dev/stdin: input/output error")); };
  EXPECT_EQ(loginsheet::Run({"loginsheet"}, env_), 1);
  EXPECT_EQ(json::Json::parse(out.ReadAll())["error"],
            "Failed to read config from stdin: read /dev/stdin: input/output error");
  // None of the runs above may have opened a window, as the input is judged first.
  EXPECT_EQ(backend_.seen().created, 0);
}

TEST_F(Run, TheWindowsRefocusFlagEndsTheRunWithoutAnAnswer) {
  // Reading this input would end in status 1 with an error answer, as the previous test shows.
  // Status 0 and an empty pipe therefore prove that the flag is handled before the input is read.
  env_.read_input = [] { return Result<std::string>(Error("must not be read")); };
  EXPECT_EQ(loginsheet::Run({"loginsheet", "--title", "T", "--windows-refocus-kelm"}, env_), 0);
  EXPECT_EQ(out_.ReadAll(), "");
}

TEST(CallbackPort, TheFirstExplicitHttpPortByKeyWins) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> redirects;
    std::string port;
    std::string warning;
  };
  // In the first case b is added first, but a comes first by key, so 9001 is used and b's 9002
  // draws the warning. In the second, a names no port, b is not HTTP and c is empty, which leaves
  // the default 8080. In the third, the upper-case scheme counts as well and both ports agree, so
  // nothing is warned about.
  const Case cases[] = {
      {{{"b", "http://127.0.0.1:9002/callback"}, {"a", "http://127.0.0.1:9001/callback"}}, "9001",
       "WARNING: environment b has redirect_uri port 9002 which differs from expected 9001"},
      {{{"a", "http://127.0.0.1/callback"}, {"b", "qvhelmsway://127.0.0.1:9003/x"}, {"c", ""}}, "8080",
       "WARNING: no HTTP redirect URI found in any environment config, defaulting callback port to 8080"},
      {{{"a", "HTTPS://localhost:9443/cb"}, {"b", "http://127.0.0.1:9443/callback"}}, "9443", ""},
  };
  for (const auto& c : cases) {
    Environments envs;
    for (const auto& [key, uri] : c.redirects) envs.configs[key].RedirectURI = uri;
    std::vector<std::string> lines;
    Log log([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(CallbackPort(envs, log), c.port);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    if (!c.warning.empty()) {
      EXPECT_NE(all.find(c.warning), std::string::npos) << all;
    }
    // The warning must appear exactly when one is expected, so an extra warning fails the test
    // just as a lost one does.
    EXPECT_EQ(all.find("WARNING") != std::string::npos, !c.warning.empty()) << all;
    EXPECT_NE(all.find("Using callback port " + c.port + " (derived from environment configs)"), std::string::npos);
  }
}

TEST(ReturnURL, OnlySafeHelmswayURLsAreKept) {
  // Outer blanks are trimmed and the scheme is matched without regard to case, yet the kept text
  // retains its spelling. Quotes, inner blanks and angle brackets are refused; the signed-in page
  // places its return link in an href attribute, where a quote would end the value.
  const std::pair<std::string, std::string> cases[] = {
      {"  qvhelmsway://auth-complete?x=1 \n", "qvhelmsway://auth-complete?x=1"},
      {"QVHelmsway://done", "QVHelmsway://done"},
      {"qvhelmsway://a\"onmouseover=x", ""},
      {"qvhelmsway://a b", ""},
      {"qvhelmsway://<x>", ""},
      {"https://evil.example/", ""},
      {"javascript:alert(1)", ""},
      {"   ", ""},
  };
  for (const auto& [in, kept] : cases) {
    std::vector<std::string> lines;
    Log log([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(ValidateReturnURL(in, log), kept) << in;
    // Each refusal is logged once, but input of blanks alone counts as no URL given and is dropped
    // silently.
    EXPECT_EQ(lines.size(), kept.empty() && !TrimSpace(in).empty() ? 1u : 0u) << in;
  }
}

TEST(TokenURL, HttpsOrPlainHttpToALoopbackHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://idp.example/token", ""},
      {"HTTPS://idp.example/token", ""},
      {"http://localhost:8080/token", ""},
      {"http://LocalHost/token", ""},
      {"http://127.0.0.1:1/token", ""},
      {"http://127.9.9.9/token", ""},
      {"http://[::1]:8443/token", ""},
      {"http://idp.example/token", "token URL must use https (got scheme \"http\")"},
      {"http://localhost.example/token", "token URL must use https (got scheme \"http\")"},
      {"http://10.0.0.1/token", "token URL must use https (got scheme \"http\")"},
      {"ftp://127.0.0.1/token", "token URL must use https (got scheme \"ftp\")"},
      {"not a url", "invalid token URL: "},
  };
  for (const auto& [url, refusal] : cases) {
    Status s = ValidateTokenURL(url);
    if (refusal.empty()) {
      EXPECT_TRUE(s.ok()) << url << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok()) << url;
      EXPECT_EQ(s.error().Message().rfind(refusal, 0), 0u) << url << ": " << s.error().Message();
    }
  }
}

TEST(ExpiresIn, NumbersAreTruncatedTextsReadOtherwiseAnHour) {
  // Numbers are cut toward zero, so 3599.9 gives 3599 and -0.5 gives 0. A text must be a whole
  // integer that fits 64 bits: "3599.9" is not cut but falls back to 3600, as does the
  // twenty-digit one. Zero and negative values pass through unchanged.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"expires_in": 7200})", 7200},    {R"({"expires_in": "7200"})", 7200},
      {R"({"expires_in": 3599.9})", 3599},  {R"({"expires_in": "soon"})", 3600},
      {R"({"expires_in": true})", 3600},    {R"({})", 3600},
      {R"({"expires_in": null})", 3600},    {R"({"expires_in": 0})", 0},
      {R"({"expires_in": "-5"})", -5},      {R"({"expires_in": "+60"})", 60},
      {R"({"expires_in": "3599.9"})", 3600}, {R"({"expires_in": "99999999999999999999"})", 3600},
      {R"({"expires_in": -0.5})", 0},
  };
  for (const auto& [doc, want] : cases) {
    json::Json j = json::Json::parse(doc);
    EXPECT_EQ(CoerceExpiresIn(json::Member(j, "expires_in")), want) << doc;
  }
}

TEST(Log, LinesCarryTheProgramPrefixTimeAndSourceAndNoControlCharacters) {
  // Newline, carriage return and tab each become a space, the other control characters vanish and
  // the UTF-8 bytes stay. The literal is split after \x7f because the following e is a hex digit
  // and would be read as part of the escape.
  EXPECT_EQ(SanitizeForLog("a\nb\rc\td\x01\x7f" "e\xc3\xa9"), "a b c de\xc3\xa9");
  std::vector<std::string> lines;
  Log log([&](const std::string& l) { lines.push_back(l); });
  log("value: {}", SanitizeForLog("x\ny"));
  ASSERT_EQ(lines.size(), 1u);
  // The pattern names this test's file, so the log has to record where it was called from and not
  // its own location.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[oauth-dialog\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                    R"(loginsheet_test\.cpp:\d+: value: x y)")))
      << lines[0];
}

TEST_F(Run, SigningApprovalOpensTheBrowserAtOnceAndExchangesTheCodeWithPKCE) {
  Start(Signing(), {"--login_hint", "alice@example", "--title", "Authorize Signature"});
  std::string url = WaitBrowser();
  EXPECT_EQ(url.rfind("https://idp.example/oauth/authorize?", 0), 0u) << url;
  // The old=1 query of the configured URL must be gone, while its fragment has to follow the new
  // query at the very end.
  EXPECT_EQ(url.substr(url.size() - 5), "#frag");
  // The names are in alphabetical order, with the custom parameters sorted in among the standard
  // ones.
  EXPECT_EQ(QueryNames(url.substr(0, url.find('#'))),
            (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "credentialID",
                                      "description", "hash", "login_hint", "numSignatures", "redirect_uri",
                                      "response_type", "scope", "state"}));
  auto q = Query(url.substr(0, url.find('#')));
  EXPECT_EQ(q["description"], "a b");
  // Checked on the raw URL because Query would decode it: the blank must travel as a plus sign and
  // each = of the hash as %3D.
  EXPECT_NE(url.find("description=a+b"), std::string::npos);
  EXPECT_NE(url.find("hash=aGFzaA%3D%3D"), std::string::npos);
  EXPECT_EQ(q["redirect_uri"], Redirect());
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // Sixteen bytes take 22 characters in base64url without padding: 128 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(q["state"].size(), 22u);
  EXPECT_EQ(backend_.seen().created, 0);

  // A foreign state is refused and the flow goes on waiting.
  auto foreign = Callback("code=x&state=not-ours");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 400);
  EXPECT_NE(foreign->body.find("CSRF validation failed. Please try again."), std::string::npos);
  EXPECT_EQ(idp_.Requests(), 0);

  auto back = Callback(Back(url));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_NE(back->body.find("You're signed in"), std::string::npos);
  EXPECT_NE(back->body.find("return to your signing application"), std::string::npos);
  auto [code, answer] = Finish();
  EXPECT_EQ(code, 0) << log_.Text();
  EXPECT_EQ(answer["selected_env"], "prod");
  EXPECT_EQ(answer["access_token"], "access-1");
  EXPECT_EQ(answer["refresh_token"], "refresh-1");
  EXPECT_EQ(answer["token_type"], "Bearer");
  EXPECT_EQ(answer["expires_in"], 3600);
  EXPECT_FALSE(answer.contains("error"));
  std::string verifier = answer["code_verifier"];
  EXPECT_EQ(verifier.size(), 43u);
  // Hashing the verifier from the answer must reproduce the challenge sent to the browser, which
  // ties the two together. Its 43 characters correspond to 32 bytes and are the shortest length
  // PKCE permits.
  EXPECT_EQ(S256(verifier), q["code_challenge"]);

  auto sent = idp_.ReceivedRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].accept, "application/json");
  // The whole map is compared, so an additional form field fails the test too. The redirect URI
  // has to equal the one in the authorization request.
  EXPECT_EQ(sent[0].params, (std::map<std::string, std::string>{{"client_id", "client-1"},
                                                                 {"code", "the-code"},
                                                                 {"code_verifier", verifier},
                                                                 {"grant_type", "authorization_code"},
                                                                 {"redirect_uri", Redirect()}}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(refocused_, std::vector<std::string>{"xterm"});
}

// A reload of the redirect while the first return is still being
// exchanged: the state was used up, the reload gets the security page and
// the first outcome stands.
TEST_F(Run, AStateServesOneReturnOnly) {
  // The delay keeps the first exchange open, and the loop below waits until the endpoint has seen
  // its request. By then the state has been used, so the reload cannot overtake the first return.
  idp_.SetDelay(700ms);
  Start(Signing());
  std::string url = WaitBrowser();
  auto first = std::async(std::launch::async, [&] { return Callback(Back(url)); });
  while (idp_.Requests() == 0) std::this_thread::sleep_for(5ms);
  auto reload = Callback(Back(url, "other-code"));
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 400);
  EXPECT_NE(reload->body.find("Security Error"), std::string::npos);
  auto back = first.get();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  auto [code, answer] = Finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answer["access_token"], "access-1");
  // A single request shows that the reload's other-code never went to the endpoint.
  EXPECT_EQ(idp_.Requests(), 1);
}

TEST_F(Run, CallbackOutcomesAndTheirPages) {
  // query is appended directly to the state, so it is empty or begins with an ampersand. error is
  // a prefix of the answer's error text, and page is a piece of the HTML shown in the browser.
  struct Case {
    std::string name;
    std::string query;  // after the state
    std::optional<fakes::OAuthTokenEndpoint::Answer> idp;
    std::string token_url;  // replaces the endpoint when set
    std::string error;
    std::string page;
    int idp_requests;
  };
  // An error parameter wins even when a code is present. The script case shows the two outputs
  // differ: the JSON answer carries the text as received, the page carries it escaped. The cases
  // with zero requests must fail before anything is sent to the token endpoint.
  const Case cases[] = {
      {"error beats code", "&code=c&error=access_denied&error_description=User%20denied", std::nullopt, "",
       "OAuth2 error: access_denied - User denied", "Authentication Error", 0},
      {"error without description", "&error=access_denied", std::nullopt, "", "OAuth2 error: access_denied",
       "OAuth2 error: access_denied", 0},
      {"error text is escaped", "&error=x&error_description=%3Cscript%3Ealert(1)%3C/script%3E", std::nullopt, "",
       "OAuth2 error: x - <script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", 0},
      {"no code", "", std::nullopt, "", "authorization code not found", "Authorization code not found", 0},
      {"endpoint refuses", "&code=c", fakes::OAuthTokenEndpoint::Answer{400, R"({"error":"invalid_grant"})"}, "",
       R"(token exchange failed: token exchange failed: 400 Bad Request - {"error":"invalid_grant"})",
       "Token Exchange Failed", 1},
      {"error in a 200 answer", "&code=c",
       fakes::OAuthTokenEndpoint::Answer{200, R"({"error":"server_error","error_description":"busy"})"}, "",
       "token exchange failed: server_error - busy", "server_error - busy", 1},
      {"unparsable answer", "&code=c", fakes::OAuthTokenEndpoint::Answer{200, "<html>"}, "",
       "token exchange failed: failed to parse token response: ", "Token Exchange Failed", 1},
      {"plain http elsewhere", "&code=c", std::nullopt, "http://idp.example/token",
       "token exchange failed: token URL must use https (got scheme \"http\")", "Token Exchange Failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputPipe out;
    env_.answer = dialogs::AnswerChannel(out.writer());
    fakes::OAuthTokenEndpoint idp;
    idp.SetAnswer(c.idp);
    json::Json input = Signing();
    input["prod"]["token_url"] = c.token_url.empty() ? idp.TokenURL() : c.token_url;
    {
      // Without clearing, WaitBrowser would return at once with the previous case's URL, whose
      // state belongs to a run that has ended.
      std::lock_guard lock(mu_);
      opened_.clear();
    }
    // Every case listens on the same port_, so this also depends on the previous run having
    // released the port by the time it returned.
    Start(input);
    std::string url = WaitBrowser();
    auto back = Callback("state=" + Query(url)["state"] + c.query);
    ASSERT_TRUE(back);
    // Failed outcomes are still delivered as pages with status 200; the 400 is kept for a state
    // that does not match.
    EXPECT_EQ(back->status, 200);
    EXPECT_NE(back->body.find(c.page), std::string::npos) << back->body;
    EXPECT_EQ(result_.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result_.get(), 1);
    auto answer = json::Json::parse(out.ReadAll());
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error, 0), 0u) << answer;
    EXPECT_EQ(answer["access_token"], "");
    EXPECT_EQ(idp.Requests(), c.idp_requests);
  }
}

TEST_F(Run, ACustomStateReplacesOursSoTheReturnIsRefused) {
  json::Json input = Signing();
  input["prod"]["custom_auth_params"]["state"] = "fixed";
  // The refused return does not end the run, so only the timeout can. It is short to keep the test
  // quick, yet must leave room for the callback before it.
  env_.timeout = 1500ms;
  Start(input);
  std::string url = WaitBrowser();
  EXPECT_EQ(Query(url)["state"], "fixed");
  auto back = Callback("code=c&state=fixed");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 400);
  auto [code, answer] = Finish();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(answer["error"], std::string(kTimedOut));
  EXPECT_NE(log_.Text().find("OAuth flow timed out after 1.5s"), std::string::npos) << log_.Text();
}

TEST_F(Run, ABrowserThatCannotStartEndsASigningApproval) {
  // A signing approval has no window from which to try again, so this failure ends the run. In
  // SyncWindowFailures the same failure leaves the window open.
  browser_works_ = false;
  Start(Signing());
  auto [code, answer] = Finish();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(answer["error"], std::string(kNoBrowser));
  EXPECT_NE(log_.Text().find("WARNING: Failed to open browser: exec: \"xdg-open\""), std::string::npos);
}

TEST_F(Run, ABusyCallbackPortIsReportedBeforeAnyBrowserOpens) {
  httplib::Server holder;
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", port_));
  Start(Signing());
  auto [code, answer] = Finish();
  EXPECT_EQ(code, 1);
  std::string want = "OAuth callback server failed to start on 127.0.0.1:" + std::to_string(port_) +
                     ": listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use";
  EXPECT_EQ(answer["error"], want);
  // Run has returned by now, so opened_ is read here without taking mu_.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Run, SyncWindowListsTheEnvironmentsAndSignsInWithTheChosenOne) {
  // The entries test the list: the blanks around Production must be trimmed, and dev has no
  // configuration but is still listed, with its key as its name.
  json::Json input = {{"stage", Environment("Staging")}, {"prod", Environment(" Production ")},
                      {"dev", nullptr}};
  Start(input, {"--title", "Sync Credentials Now"});
  ASSERT_TRUE(backend_.WaitRunning());
  auto seen = backend_.seen();
  EXPECT_EQ(seen.title, "Sync Credentials Now");
  EXPECT_EQ(seen.width, 640);
  EXPECT_EQ(seen.height, 480);
  EXPECT_TRUE(seen.fixed_size);
  EXPECT_EQ(seen.bound, (std::vector<std::string>{"startSync", "cancelDialog"}));
  ASSERT_EQ(seen.urls.size(), 1u);
  EXPECT_TRUE(std::regex_match(seen.urls[0], std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port_) +
                                                        "/modal\\?t=\\d{16,}")))
      << seen.urls[0];

  httplib::Client page("127.0.0.1", port_);
  auto modal = page.Get("/modal");
  ASSERT_TRUE(modal);
  EXPECT_EQ(modal->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  std::string body = modal->body;
  // The search begins at the bracket that closes the option tag, so this check does not depend on
  // the attributes dev is given.
  auto dev = body.find(">dev (dev)</option>");
  auto prod = body.find("<option value=\"prod\" selected>Production (prod)</option>");
  auto stage = body.find("<option value=\"stage\">Staging (stage)</option>");
  ASSERT_NE(dev, std::string::npos) << body;
  ASSERT_NE(prod, std::string::npos) << body;
  ASSERT_NE(stage, std::string::npos) << body;
  EXPECT_LT(prod, stage);
  // Choosing and cancelling go through the two bound functions, so neither may be reachable as a
  // page.
  EXPECT_EQ(page.Get("/cancel")->status, 404);
  EXPECT_EQ(page.Get("/env-selection")->status, 404);

  // A key without configuration cannot be signed in to; the window stays.
  auto refused = backend_.Call("startSync", R"(["dev"])");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid environment");
  ASSERT_TRUE(backend_.Call("startSync", R"(["stage"])").ok());
  ASSERT_TRUE(backend_.Call("startSync", R"(["prod"])").ok());
  // The calls were made one after the other, so the first URL belongs to stage and the second to
  // prod.
  std::string stage_url = WaitBrowser(1), prod_url = WaitBrowser(2);
  // Every press starts its own sign-in; the first return decides.
  auto back = Callback(Back(prod_url));
  ASSERT_TRUE(back);
  EXPECT_NE(back->body.find("href=\"qvhelmsway://auth-complete\" id=\"returnLink\""), std::string::npos);
  EXPECT_TRUE(backend_.WaitDestroyed());
  auto [code, answer] = Finish();
  EXPECT_EQ(code, 0) << log_.Text();
  // Both sign-ins were open when the return came, so the environment in the answer has to match
  // the state that came back.
  EXPECT_EQ(answer["selected_env"], "prod");
  EXPECT_EQ(answer["access_token"], "access-1");
  EXPECT_EQ(backend_.seen().foreign_thread_calls, 0);
  // Unlike the signing approval, which hands xterm back, a sign-in through the window refocuses
  // nothing.
  EXPECT_TRUE(refocused_.empty());
}

TEST_F(Run, CancelWinsOverALaterReturn) {
  Start(json::Json{{"prod", Environment("Production")}, {"stage", Environment("Staging")}});
  ASSERT_TRUE(backend_.WaitRunning());
  ASSERT_TRUE(backend_.Call("startSync", R"(["prod"])").ok());
  std::string url = WaitBrowser();
  // The sign-in is still open and its state unused, so it is only the earlier cancel that makes
  // the return lose.
  ASSERT_TRUE(backend_.Call("cancelDialog", "[]").ok());
  Callback(Back(url));  // refused or too late: either way not the answer
  auto [code, answer] = Finish();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(answer["error"], std::string(kCancelled));
  EXPECT_EQ(answer["access_token"], "");
}

TEST_F(Run, SyncWindowEndsAtItsTimeOrWhenTheUserClosesIt) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "timed out");
    // The program holds a pointer to this local window, so the run must be over before the loop
    // body ends; the wait on result_ below sees to that.
    FakeBackend backend;
    env_.backend = &backend;
    OutputPipe out;
    env_.answer = dialogs::AnswerChannel(out.writer());
    // The closed case gets 20 seconds so that its timer cannot be what ends the run, and the other
    // gets 300 ms so that nothing else can.
    env_.timeout = close ? 20s : 300ms;
    Start(json::Json{{"prod", Environment("Production")}});
    ASSERT_TRUE(backend.WaitRunning());
    if (close) backend.CloseByUser();
    EXPECT_TRUE(backend.WaitDestroyed());
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result_.get(), 1);
    EXPECT_EQ(json::Json::parse(out.ReadAll())["error"], std::string(close ? kCancelled : kTimedOut));
  }
}

TEST_F(Run, SyncWindowFailures) {
  browser_works_ = false;
  Start(json::Json{{"prod", Environment("Production")}});
  ASSERT_TRUE(backend_.WaitRunning());
  auto refused = backend_.Call("startSync", R"(["prod"])");
  ASSERT_FALSE(refused.ok());
  // The failure goes back to the page as the rejection of startSync and does not settle the run.
  // Once the user closes the window, the answer says cancelled and not that the browser was
  // missing.
  EXPECT_EQ(refused.error().Message(), std::string(kNoBrowser));
  backend_.CloseByUser();
  EXPECT_EQ(Finish().second["error"], std::string(kCancelled));

  FakeBackend broken;
  broken.FailCreation();
  env_.backend = &broken;
  OutputPipe out;
  env_.answer = dialogs::AnswerChannel(out.writer());
  env_.read_input = [this] { return Result<std::string>(json::Json{{"prod", Environment("P")}}.dump()); };
  // Called on the test's own thread, since a window that cannot be created makes the program
  // return without waiting for anyone.
  EXPECT_EQ(loginsheet::Run({"loginsheet"}, env_), 1);
  EXPECT_EQ(json::Json::parse(out.ReadAll())["error"], "failed to create sync window");
}

}  // namespace
}  // namespace zorv::loginsheet
