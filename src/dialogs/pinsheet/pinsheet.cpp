/*
 * Runs one dialog from the command line to the exit status. Run parses the arguments, serves the
 * page over loopback HTTP, shows it in a webview window and blocks until the window's loop ends.
 * What the page posts goes through the result slot to Finish, which writes it out as the answer,
 * except in information mode. Serve must come before OpenWindow, which needs the bound address for
 * the page URL, and Finish comes last. Close tasks run on threads of their own beside the window's
 * thread, so the window pointer they share is kept under a mutex.
 */
#include "dialogs/pinsheet/pinsheet.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <mutex>
#include <thread>

#include "dialogs/frame/nonce.h"
#include "dialogs/frame/page_server.h"
#include "dialogs/frame/result_slot.h"
#include "dialogs/pinsheet/token_info.h"

namespace zorv::pinsheet {
namespace {

using dialogs::PlainError;
using dialogs::Request;
using dialogs::Response;
using platform::webview::Binding;
using platform::webview::Window;

using AuthResult = Submission;

std::string GoList(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

const char* GoBool(bool v) { return v ? "true" : "false"; }

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Text of blanks alone has to leave here: substr with npos as its start would throw
  // std::out_of_range.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(const std::string& value) {
  // Without a semicolon find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" ends up as "application/json".
  std::string t = Trim(value.substr(0, value.find(';')));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

void JsonAnswer(Response& res, const json::OrderedJson& body) {
  res.status = 200;
  res.set_content(dialogs::AnswerLine(body), "application/json");
}

class PinDialog {
 public:
  PinDialog(TokenInfo info, Environment& env, std::string nonce)
      : info_(std::move(info)), env_(env), nonce_(std::move(nonce)) {}

  // Destroying a std::thread that is still joinable ends the process, so each close task is
  // joined. The tasks take window_mu_ but not tasks_mu_, so waiting for them with tasks_mu_ held
  // does not block them.
  ~PinDialog() {
    server_.Stop();
    std::lock_guard lock(tasks_mu_);
    for (auto& t : close_tasks_) t.join();
  }

  // Routes and the request guard; then binds. The failure line is the
  // caller's.
  Result<int> Serve() {
    server_.Guard([this](const Request& req, Response& res) { return Refuse(req, res); });
    server_.Handle("/api/token-info", [this](const Request&, Response& res) { TokenInfoRoute(res); });
    server_.Handle("/api/submit-pin", [this](const Request& req, Response& res) { SubmitRoute(req, res); });
    server_.Handle("/api/close", [this](const Request& req, Response& res) { CloseRoute(req, res); });
    if (!env_.ui.empty()) server_.Handle("/static/", dialogs::StaticFiles(env_.ui));
    server_.Handle("/", [this](const Request&, Response& res) { IndexRoute(res); });
    auto port = server_.Listen("127.0.0.1", env_.port);
    if (!port.ok()) return port;
    // Set after Listen, which gives the port, and before Start: Refuse compares requests with it
    // and takes no lock.
    authority_ = fmt::format("127.0.0.1:{}", *port);
    server_.Start([this](const std::string& error) { env_.log("Server error: " + error); });
    return port;
  }

  // Answers the exit status.
  int OpenWindow() {
    auto created = env_.backend->Create({});
    if (!created.ok()) {
      env_.log("Failed to create webview");
      return 1;
    }
    std::unique_ptr<Window> window = std::move(*created);
    {
      std::lock_guard lock(window_mu_);
      window_ = window.get();
    }
    window->SetTitle("Authorise signature");
    window->SetFixedSize(700, WindowHeight(info_));
    window->AddStartupScript(env_.startup_script);
    Window* w = window.get();
    window->Bind("closeWindow", Binding{{}, [this, w](const json::Json&) -> Result<json::Json> {
                                          Refocus();
                                          slot_.Offer(AuthResult{});
                                          w->Terminate();
                                          return json::Json();
                                        }});
    // The page can read the nonce from n. This load itself is outside /api/, so Refuse lets it
    // through without the header.
    window->Navigate(fmt::format("http://{}/?t={}&n={}", authority_, env_.now_seconds(), nonce_));
    window->Run();
    // Covers the ends of the loop that did not pass through closeWindow or a close task; the once
    // flag makes a second call do nothing.
    Refocus();
    // Runs after a submission too, so the submitted PIN reaches Finish only as long as the slot
    // prefers the earlier offer.
    slot_.Offer(AuthResult{});
    {
      // The pointer is cleared before the window is destroyed, so that a close task still sleeping
      // finds null and not a dead window.
      std::lock_guard lock(window_mu_);
      window_ = nullptr;
    }
    window.reset();
    return 0;
  }

  // Information mode ends with status 0 and writes no answer. In the other modes a window closed
  // without a submission still answers, with an empty pin and numSignatures 0; status 1 means that
  // the answer could not be written.
  int Finish() {
    if (info_.mode == "info") {
      server_.Stop();
      return 0;
    }
    AuthResult result = slot_.Take();
    server_.Stop();
    json::OrderedJson answer;
    answer["pin"] = result.pin;
    answer["numSignatures"] = result.numSignatures;
    Status written = env_.answer.Write(answer);
    if (!written.ok()) {
      env_.log("failed to write auth dialog result: " + written.error().Message());
      return 1;
    }
    return 0;
  }

 private:
  // Only the program's own window may use the page's API: a request must
  // name the bound address as its host (no rebound name), come from no
  // other origin, and, under /api/, carry the run's nonce.
  bool Refuse(const Request& req, Response& res) {
    bool ok = req.get_header_value("Host") == authority_;
    if (ok && req.has_header("Origin")) ok = req.get_header_value("Origin") == "http://" + authority_;
    if (ok && req.path.rfind("/api/", 0) == 0) {
      ok = req.has_header(kNonceHeader) && dialogs::NonceEquals(req.get_header_value(kNonceHeader), nonce_);
    }
    if (ok) return false;
    PlainError(res, 403, "forbidden");
    return true;
  }

  void TokenInfoRoute(Response& res) {
    env_.log(fmt::format("[pinsheet] /api/token-info => mode={} label={} maxSignatures={} sadExpiresIn={} "
                         "showNumSignatures={}",
                         info_.mode, info_.label, info_.maxSignatures, info_.sadExpiresIn,
                         GoBool(info_.showNumSignatures)));
    JsonAnswer(res, TokenInfoJson(info_));
  }

  // Stores the submission but leaves the window open: the reply's action tells the page to close,
  // which it can do through closeWindow or /api/close. Method, media type and body are checked in
  // that order, with 405, 415 and 400.
  void SubmitRoute(const Request& req, Response& res) {
    if (req.method != "POST") return PlainError(res, 405, "Method not allowed");
    if (MediaType(req.get_header_value("Content-Type")) != "application/json") {
      return PlainError(res, 415, "Unsupported media type");
    }
    auto submission = DecodeSubmission(req.body);
    if (!submission.ok()) return PlainError(res, 400, submission.error().Message());
    slot_.Offer(std::move(*submission));
    json::OrderedJson ok;
    ok["action"] = "close";
    ok["status"] = "ok";
    JsonAnswer(res, ok);
  }

  void CloseRoute(const Request& req, Response& res) {
    if (req.method != "POST") return PlainError(res, 405, "Method not allowed");
    json::OrderedJson ok;
    ok["status"] = "ok";
    JsonAnswer(res, ok);
    std::lock_guard lock(tasks_mu_);
    // The close runs on its own thread and 100 ms late, so that this handler can return and the
    // reply can reach the page before its window goes.
    close_tasks_.emplace_back([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      RequestWindowClose(/*refocus=*/true);
    });
  }

  void IndexRoute(Response& res) {
    if (env_.ui.empty()) return PlainError(res, 500, "UI not available");
    const dialogs::EmbeddedFile* index = dialogs::FindFile(env_.ui, "index.html");
    if (index == nullptr) return PlainError(res, 404, "UI not found");
    dialogs::SetNoCacheHeaders(res);
    res.status = 200;
    res.set_content(std::string(index->data), "text/html; charset=utf-8");
  }

  // From any thread: ends the loop on the window's thread; nothing once
  // the window has gone. The caller's window is raised from there too, so
  // that only the window's thread talks to the display.
  void RequestWindowClose(bool refocus) {
    // Held across Dispatch as well: OpenWindow needs the same lock before it destroys the window,
    // so w stays valid for the call.
    std::lock_guard lock(window_mu_);
    if (window_ == nullptr) return;
    Window* w = window_;
    w->Dispatch([this, w, refocus] {
      if (refocus) Refocus();
      w->Terminate();
    });
  }

  // Raises the calling application's window once, in information mode.
  void Refocus() {
    if (info_.mode != "info") return;
    std::call_once(refocus_once_, [this] {
      std::string value = Trim(env_.getenv("ZORV_AUTH_REFOCUS_HWND"));
      // Digits only, after trimming: " 4194307 " passes, while "0x400007" and "-1" are dropped
      // without a log line.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return;
      std::uint64_t id = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
      // 18446744073709551616, one more than 64 bits hold, fails here, and so does 0.
      if (ec != std::errc() || end != value.data() + value.size() || id == 0) return;
      if (!env_.raise_window || !env_.raise_window(id)) {
        env_.log("[pinsheet] failed to restore caller window to foreground");
      }
    });
  }

  TokenInfo info_;
  Environment& env_;
  std::string nonce_;
  std::string authority_;
  dialogs::ResultSlot<AuthResult> slot_;
  dialogs::PageServer server_;
  std::mutex window_mu_;
  Window* window_ = nullptr;
  std::once_flag refocus_once_;
  std::mutex tasks_mu_;
  std::vector<std::thread> close_tasks_;
};

}  // namespace

Result<Submission> DecodeSubmission(const std::string& body) {
  // The false turns parse exceptions off: bad JSON gives a discarded value, which is no object and
  // so ends as "Invalid request".
  json::Json doc = json::Json::parse(body, nullptr, false);
  Submission s;
  bool type_error = false;
  if (doc.is_object()) {
    json::GetString(doc, "pin", &s.pin, &type_error);
    json::GetInt(doc, "numSignatures", &s.numSignatures, &type_error);
  }
  if (!doc.is_object() || type_error) return Error("Invalid request");
  return s;
}

int Run(const std::vector<std::string>& argv, Environment& env) {
  std::string program = argv.empty() ? "pinsheet" : argv[0];
  // The check also gives parseTokenInfo the two arguments it asks for.
  if (argv.size() < 3) {
    env.log(fmt::format("Usage: {} <mode> <label> [mode-specific options]", program));
    env.log("  info:      [sad-expires-in]");
    env.log("  input:     [sad-expires-in] [prompt-type] [max-signatures] [show-num-signatures] "
            "[default-num-signatures] [show-sad-validity]");
    env.log("  authorize: [max-signatures] [sad-expires-in] [show-num-signatures] [default-num-signatures] "
            "[show-sad-validity]");
    return 1;
  }
  TokenInfo info = parseTokenInfo(std::vector<std::string>(argv.begin() + 1, argv.end()));
  env.log(fmt::format("[pinsheet] start pid={} args={}", env.pid, GoList(argv)));
  env.log(fmt::format("[pinsheet] parsed mode={} label={} maxSignatures={} sadExpiresIn={} showNumSignatures={}",
                      info.mode, info.label, info.maxSignatures, info.sadExpiresIn, GoBool(info.showNumSignatures)));

  auto nonce = dialogs::MakeNonce();
  if (!nonce.ok()) {
    env.log("Server error: " + nonce.error().Message());
    return 1;
  }
  PinDialog dialog(std::move(info), env, std::move(*nonce));
  // Without our own listener the window would show whatever holds the
  // port: refuse to open it.
  auto port = dialog.Serve();
  if (!port.ok()) {
    env.log("Server error: " + port.error().Message());
    return 1;
  }
  std::this_thread::sleep_for(env.window_delay);
  if (int status = dialog.OpenWindow(); status != 0) return status;
  return dialog.Finish();
}

}  // namespace zorv::pinsheet
