/*
 * Carries out one OAuth login with PKCE: Run scans the arguments, decodes the environments from
 * the input, hands them to LoginDialog and writes one JSON answer. LoginDialog listens on a
 * loopback port for the provider's redirect and either opens the browser directly or shows a
 * window where the user picks an environment. Each authorization URL registers a session under a
 * random state, and a callback must present that state to claim it. Callback, window and timer all
 * offer to one slot, where the first answer stands. Teardown waits for pending callback pages
 * before the server and the sessions go.
 */
#include "dialogs/loginsheet/loginsheet.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/duration.h"
#include "common/encoding.h"
#include "common/text.h"
#include "dialogs/frame/embedded.h"
#include "dialogs/frame/html.h"
#include "dialogs/frame/nonce.h"
#include "dialogs/frame/page_server.h"
#include "dialogs/frame/result_slot.h"
#include "dialogs/frame/timer.h"
#include "dialogs/loginsheet/oauth.h"

namespace zorv::loginsheet {

namespace page {
// The sync window's page and the success icon, built into the program.
dialogs::EmbeddedFiles Files();

// An unknown name gives an empty view, so callers get an empty template or icon rather than an
// error.
std::string_view File(std::string_view name) {
  const dialogs::EmbeddedFile* f = dialogs::FindFile(Files(), name);
  return f != nullptr ? f->data : std::string_view();
}
std::string_view SyncTemplate() { return File("page.html"); }
std::string_view SuccessIconPNG() { return File("verified_sign.png"); }
}  // namespace page

namespace {

using dialogs::Request;
using dialogs::Response;
using platform::webview::Binding;
using platform::webview::ParamType;
using platform::webview::Window;

// A result with just the error set; Run takes a non-empty error as the sign of failure.
OAuthResult Failure(std::string text) {
  OAuthResult r;
  r.error = std::move(text);
  return r;
}

// The argument counts random bytes, not characters: 32 bytes take 43 base64url characters, leaving
// out any padding, which is the shortest verifier PKCE allows.
Result<std::string> RandomText(std::size_t bytes) {
  auto buf = dialogs::RandomBytes(bytes);
  if (!buf.ok()) return buf.error();
  return Base64UrlEncode(*buf);
}

// The S256 method of PKCE: the digest is taken over the verifier's text, not over the random bytes
// behind it. The provider receives this value first and can later check the verifier against it.
std::string Challenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return Base64UrlEncode(std::span<const std::uint8_t>(digest, len));
}

// Both uses pass this through fmt, so "{{" comes out as "{" and the lone {} takes a delay in
// milliseconds; 3000 makes the tab try to close after three seconds.
constexpr std::string_view kCloseTabScript = "<script>setTimeout(function(){{window.close();}},{});</script>";

// The paragraph is escaped because it can carry text from the provider. The heading goes in as it
// is, so it must be a fixed text.
std::string ErrorPage(std::string_view heading, std::string_view paragraph) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error</title>"
      "<style>body{{font-family:sans-serif;text-align:center;padding:50px;}}h1{{color:#d32f2f;}}</style>"
      "</head><body><h1>{}</h1><p>{}</p>{}</body></html>\n",
      heading, dialogs::HtmlEscape(paragraph), fmt::format(fmt::runtime(kCloseTabScript), 3000));
}

// The signing page tries to close its tab after 1.2 seconds. The sync page gets no script, because
// its tab has to stay open for the manual link. The paragraph enters the template as finished
// HTML, which is why the return URL is escaped here.
std::string SuccessPage(bool signing, const std::string& return_url) {
  std::string paragraph, script;
  if (signing) {
    paragraph = "You can close this window and return to your signing application.";
    script = fmt::format(fmt::runtime(kCloseTabScript), 1200);
  } else {
    paragraph = fmt::format(
        "Velkor Helmsway should open automatically. If it doesn't, use <a href=\"{}\" id=\"returnLink\">this "
        "link</a> to launch it manually.",
        dialogs::HtmlEscape(return_url));
  }
  // The icon travels inside the page as a data URL, so the browser needs no second request to a
  // server that may be about to stop.
  std::string_view icon = page::SuccessIconPNG();
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Authentication Successful</title><style>"
      "body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "font-family:sans-serif;background:linear-gradient(135deg,#2196F3,#1976D2);}}"
      ".card{{background:#fff;border-radius:16px;padding:40px 32px;max-width:500px;width:90%;text-align:center;"
      "box-shadow:0 10px 30px rgba(0,0,0,.2);}}h1{{color:#4caf50;}}p{{color:#444;line-height:1.5;}}"
      "</style></head><body><div class=\"card\"><img src=\"data:image/png;base64,{}\" width=\"120\" "
      "height=\"120\" alt=\"\"><h1>You're signed in</h1><p>{}</p></div>{}</body></html>\n",
      Base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(icon.data()), icon.size())),
      paragraph, script);
}

struct Options {
  std::string login_hint;
  std::string title;
  std::string return_url{kDefaultReturnURL};
  std::string refocus_app = "Velkor Helmsway";
  bool windows_refocus = false;
};

// Later sources win: an argument replaces the default, a repeated argument replaces the earlier
// one, and a non-empty environment variable replaces both. Unknown arguments are skipped, and the
// scan starts at 1 to pass over the program's name.
Options ScanArguments(const std::vector<std::string>& argv, Environment& env, const Log& log) {
  Options o;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    bool has_value = i + 1 < argv.size();
    if (a == "--windows-refocus-kelm") {
      o.windows_refocus = true;
    } else if (a == "--login_hint" || a == "--title" || a == "--refocus-app" || a == "--return_url") {
      // An option in last place has no value and is ignored.
      if (!has_value) continue;
      // Takes the next argument as the value even if it looks like an option: "--title
      // --login_hint" sets the title to "--login_hint".
      const std::string& v = argv[++i];
      if (a == "--login_hint") {
        o.login_hint = v;
        log("Using login hint: {}", SanitizeForLog(v));
      } else if (a == "--title") {
        o.title = v;
        log("Using custom title: {}", SanitizeForLog(v));
      } else if (a == "--refocus-app") {
        o.refocus_app = v;
        log("Using refocus app: {}", SanitizeForLog(v));
      } else if (std::string url = ValidateReturnURL(v, log); !url.empty()) {
        // A refused URL never gets here, so the earlier value stays in force.
        o.return_url = url;
        log("Using return URL: {}", SanitizeForLog(url));
      }
    }
  }
  if (std::string app = env.getenv("ZORV_REFOCUS_APP"); !app.empty()) {
    o.refocus_app = app;
    log("Using refocus app from env: {}", SanitizeForLog(app));
  }
  // ValidateReturnURL turns down an empty value without a log line, so an empty variable passes
  // silently.
  if (std::string url = ValidateReturnURL(env.getenv("ZORV_RETURN_URL"), log); !url.empty()) {
    o.return_url = url;
    log("Using return URL from ZORV_RETURN_URL: {}", SanitizeForLog(url));
  }
  if (o.title.empty()) o.title = "Sync Credentials";
  return o;
}

struct Choice {
  std::string Label;
  std::string EnvKey;
};

// A display name "Development" under the key "dev" is labelled "Development (dev)". An
// unconfigured key, or a name made of blanks, falls back to the key and gives "dev (dev)".
std::vector<Choice> BuildEnvironmentChoices(const Environments& envs) {
  std::vector<Choice> out;
  auto add = [&](const std::string& key, const EnvConfig* config) {
    std::string name = config != nullptr ? std::string(TrimSpace(config->DisplayName)) : "";
    if (name.empty()) name = key;
    out.push_back({name + " (" + key + ")", key});
  };
  for (const auto& [key, config] : envs.configs) add(key, envs.unconfigured.count(key) ? nullptr : &config);
  // Sorting by the visible label also decides which option RenderSyncPage preselects, since that
  // is the first one.
  std::sort(out.begin(), out.end(), [](const Choice& a, const Choice& b) { return a.Label < b.Label; });
  return out;
}

std::string RenderSyncPage(const std::vector<Choice>& choices) {
  std::string options;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    options += fmt::format("<option value=\"{}\"{}>{}</option>\n", dialogs::HtmlEscape(choices[i].EnvKey),
                           i == 0 ? " selected" : "", dialogs::HtmlEscape(choices[i].Label));
  }
  std::string page(page::SyncTemplate());
  constexpr std::string_view kMark = "{{OPTIONS}}";
  // One replacement at the first mark, so a label that happens to contain the mark's text is not
  // expanded again. A template without the mark is served unchanged.
  if (auto at = page.find(kMark); at != std::string::npos) page.replace(at, kMark.size(), options);
  return page;
}

// Good for one login, since the slot keeps its first answer and the server is stopped at the end.
// It holds env and log by reference, so both must outlive it. Request handlers and the timer run
// on their own threads: the sessions, the window pointer and the count of pending pages each have
// a mutex, while signing_flow_ and calling_app_ are set before the first authorization URL exists.
class LoginDialog {
 public:
  LoginDialog(Environments envs, Options options, Environment& env, const Log& log)
      : envs_(std::move(envs)), options_(std::move(options)), env_(env), log_(log) {}

  // Covers the early return after a failed Listen as well. After a full login the server has
  // already been stopped, and the second Stop returns at once.
  ~LoginDialog() {
    WaitForCallbacks();
    server_.Stop();
  }

  OAuthResult PerformOAuth2LoginMultiEnv() {
    log_("Starting multi-environment OAuth flow with {} environment(s)", envs_.configs.size());
    // The port has to come from the configured redirect URIs, because that is where the provider
    // sends the browser back.
    port_ = CallbackPort(envs_, log_);
    std::string address = "127.0.0.1:" + port_;
    log_("Starting OAuth callback server on {}", address);
    // Routes go in before Start, since the server reads them without a lock.
    server_.Handle("/callback", [this](const Request& req, Response& res) { HandleOAuthCallback(req, res); });
    server_.Handle("/modal", [this](const Request&, Response& res) {
      dialogs::SetNoCacheHeaders(res);
      res.status = 200;
      res.set_content(RenderSyncPage(choices_), "text/html; charset=utf-8");
    });
    server_.SetLimits({.read = std::chrono::seconds(30), .write = std::chrono::seconds(30),
                       .idle = std::chrono::seconds(60)});
    // Bound before a browser or window opens, so a port already in use ends the login with an
    // error instead of leaving the user with a callback that cannot arrive.
    auto bound = server_.Listen("127.0.0.1", std::stoi(port_));
    if (!bound.ok()) {
      return Failure(fmt::format("OAuth callback server failed to start on {}: {}", address, bound.error().Message()));
    }
    server_.Start([this](const std::string& error) {
      log_("ERROR: OAuth callback server stopped unexpectedly: {}", SanitizeForLog(error));
    });

    OAuthResult answer;
    const std::string* signing_key = SigningKey();
    if (signing_key != nullptr) {
      log_("Signing authorization mode: opening browser directly for: {}", SanitizeForLog(*signing_key));
      answer = RunDirectBrowserOAuth(*signing_key);
    } else {
      choices_ = BuildEnvironmentChoices(envs_);
      answer = RunSyncModal();
    }
    // The outcome's page and the refocus run on the request's thread; they
    // end before the server and the sessions go.
    WaitForCallbacks();
    server_.Stop();
    CleanupSessions();
    return answer;
  }

 private:
  // Null selects the window. A single environment counts as signing if its key is "oauth2code" or
  // if its custom parameters hold both credentialID and hash; with two or more environments the
  // window is used whatever they contain. The pointer refers to a key inside envs_, so the map
  // must not change while it is in use.
  const std::string* SigningKey() const {
    if (envs_.configs.size() != 1) return nullptr;
    const auto& [key, config] = *envs_.configs.begin();
    if (key == "oauth2code") return &key;
    const auto& params = config.CustomAuthParams;
    if (params.count("credentialID") && params.count("hash")) return &key;
    return nullptr;
  }

  // Sends the user straight to the browser and blocks on the slot until the callback or the timer
  // fills it. Failing to learn the calling application does not stop the login; it costs the
  // refocus afterwards.
  OAuthResult RunDirectBrowserOAuth(const std::string& key) {
    signing_flow_ = true;
    // Asked before the browser opens, because from then on the browser is likely to be the
    // frontmost application.
    auto app = env_.frontmost_app ? env_.frontmost_app() : Result<std::string>(Error("not available"));
    if (app.ok()) {
      calling_app_ = std::string(TrimSpace(*app));
    } else {
      log_("WARNING: failed to capture frontmost application: {}", SanitizeForLog(app.error().Message()));
    }
    if (calling_app_.empty()) {
      log_("WARNING: could not capture calling application; will not be able to refocus it after signing");
    }
    auto url = CreateOAuthAuthorizationURL(key);
    if (!url.ok()) return Failure(url.error().Message());
    log_("Opening browser to: {}", SanitizeForLog(*url));
    if (Status opened = env_.open_browser(*url); !opened.ok()) {
      log_("WARNING: Failed to open browser: {}", SanitizeForLog(opened.error().Message()));
      return Failure(std::string(kNoBrowser));
    }
    // Without the timer, a user who closes the browser tab would leave Take waiting for ever.
    dialogs::Timer timer(env_.timeout, [this] {
      // Logged only if this offer wins, so a callback that answered just before leaves no
      // misleading time-out line.
      if (slot_.Offer(Failure(std::string(kTimedOut)))) {
        log_("OAuth flow timed out after {}", FormatDuration(env_.timeout));
      }
    });
    OAuthResult answer = slot_.Take();
    timer.Stop();
    if (answer.error != kTimedOut) log_("OAuth flow completed");
    return answer;
  }

  // Shows the window and blocks in its loop. Cancelling, a finished callback and the time-out each
  // offer an answer first and then end the loop, so the answer is already in the slot when Run
  // returns.
  OAuthResult RunSyncModal() {
    auto created = env_.backend->Create({});
    if (!created.ok()) return Failure("failed to create sync window");
    std::unique_ptr<Window> window = std::move(*created);
    Window* w = window.get();
    {
      // Published under the lock, so that RequestModalClose on another thread finds either a live
      // window or null.
      std::lock_guard lock(window_mu_);
      window_ = w;
    }
    w->SetTitle(options_.title);
    w->SetFixedSize(640, 480);
    // Opens the browser and returns at once; the login goes on when the callback arrives. An error
    // leaves the slot empty and the window open, so the user can try again, and each try adds a
    // session of its own.
    w->Bind("startSync", Binding{{ParamType::kString}, [this](const json::Json& args) -> Result<json::Json> {
                                   auto url = CreateOAuthAuthorizationURL(args[0].get<std::string>());
                                   if (!url.ok()) return url.error();
                                   if (Status opened = env_.open_browser(*url); !opened.ok()) {
                                     log_("WARNING: Failed to open browser: {}",
                                          SanitizeForLog(opened.error().Message()));
                                     return Error(std::string(kNoBrowser));
                                   }
                                   return json::Json();
                                 }});
    w->Bind("cancelDialog", Binding{{}, [this, w](const json::Json&) -> Result<json::Json> {
                                      log_("User cancelled authentication from modal");
                                      slot_.Offer(Failure(std::string(kCancelled)));
                                      w->Terminate();
                                      return json::Json();
                                    }});
    // Both steps are needed: the offer settles the answer, and the close request ends the window's
    // loop, which does not watch the slot.
    dialogs::Timer timer(env_.timeout, [this] {
      slot_.Offer(Failure(std::string(kTimedOut)));
      RequestModalClose();
    });
    modal_active_ = true;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The /modal handler does not read t; the changing value merely makes each address a new one
    // to a cache.
    w->Navigate(fmt::format("http://127.0.0.1:{}/modal?t={}", port_, now));
    w->Run();
    modal_active_ = false;
    // A loop that ended without an answer counts as cancelled. If another offer came first this
    // one is dropped, and either way TryTake below is sure to find a value to dereference.
    slot_.Offer(Failure(std::string(kCancelled)));
    OAuthResult answer = *slot_.TryTake();
    {
      std::lock_guard lock(window_mu_);
      // Cleared under the lock, and the timer stopped, before the window is destroyed, so neither
      // a callback nor the time-out can dispatch to a window that is gone.
      window_ = nullptr;
    }
    timer.Stop();
    window.reset();
    return answer;
  }

  // From any thread: ends the window's loop on its own thread.
  void RequestModalClose() {
    // The signing flow has no window and never sets the flag, so its callbacks leave here.
    if (!modal_active_) return;
    std::lock_guard lock(window_mu_);
    if (window_ == nullptr) return;
    Window* w = window_;
    // Called with the lock still held, so RunSyncModal cannot clear the pointer and destroy the
    // window in between.
    w->Dispatch([w] { w->Terminate(); });
  }

  // Draws a new verifier and state on each call and never reuses a session. Two calls leave two
  // sessions pending, and a callback for either one is accepted.
  Result<std::string> CreateOAuthAuthorizationURL(const std::string& key) {
    log_("User selected environment: {}", SanitizeForLog(key));
    auto found = envs_.configs.find(key);
    // A key without configuration has no endpoint to send the user to.
    if (found == envs_.configs.end() || envs_.unconfigured.count(key)) {
      log_("ERROR: Invalid environment key: {}", SanitizeForLog(key));
      return Error("invalid environment");
    }
    const EnvConfig& config = found->second;
    log_("Starting OAuth flow for environment: {} ({})", SanitizeForLog(config.DisplayName), SanitizeForLog(key));
    auto verifier = RandomText(32);
    if (!verifier.ok()) {
      log_("ERROR: Failed to generate code verifier: {}", verifier.error().Message());
      return Error("failed to generate code verifier: " + verifier.error().Message());
    }
    std::string challenge = Challenge(*verifier);
    log_("Generated PKCE code verifier and challenge");
    auto state = RandomText(16);
    if (!state.ok()) {
      log_("ERROR: Failed to generate state: {}", state.error().Message());
      return Error("failed to generate state: " + state.error().Message());
    }
    {
      std::lock_guard lock(session_mu_);
      // Stored before the URL is handed out, so a callback cannot arrive ahead of its session. The
      // token URL, client and redirect URI are copied along with the verifier, which leaves the
      // exchange independent of the key lookup.
      sessions_[*state] = OAuthSession{key, *verifier, config.TokenURL, config.ClientID, config.RedirectURI};
    }
    std::map<std::string, std::string> params = {
        {"response_type", "code"},       {"client_id", config.ClientID},
        {"redirect_uri", config.RedirectURI}, {"scope", config.Scope},
        {"state", *state},               {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
    };
    if (!options_.login_hint.empty()) params["login_hint"] = options_.login_hint;
    for (const auto& [name, value] : config.CustomAuthParams) {
      // Plain assignment, so a custom parameter replaces a standard one of the same name, "scope"
      // for example. The log line names the parameter but leaves out its value.
      params[name] = value;
      log_("Added custom auth param: {}", SanitizeForLog(name));
    }
    auto url = ReplaceQuery(config.AuthURL, FormEncode(params));
    if (!url.ok()) {
      log_("ERROR: Invalid authorization URL: {}", SanitizeForLog(url.error().Message()));
      return Error("invalid authorization URL: " + url.error().Message());
    }
    log_("Opening OAuth provider: {}", SanitizeForLog(config.AuthURL));
    return url;
  }

  // Checks the state first, then the provider's error, then the code. A request without a pending
  // state therefore cannot fill the slot, while one with a pending state settles the login
  // whichever way it goes.
  void HandleOAuthCallback(const Request& req, Response& res) {
    // An absent parameter reads as empty, the same as one sent without a value.
    auto first = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
    std::string code = first("code"), state = first("state"), error = first("error");
    std::string description = first("error_description");
    log_("OAuth callback received: has_code={} has_state={} has_error={}", !code.empty(), !state.empty(),
         !error.empty());
    std::optional<OAuthSession> session;
    std::size_t remaining = 0;
    {
      std::lock_guard lock(session_mu_);
      auto it = sessions_.find(state);
      if (it != sessions_.end()) {
        session = std::move(it->second);
        // Taken out under the same lock as the lookup, so a state works once: reloading the
        // callback page finds no session and gets the 400 below.
        sessions_.erase(it);
      }
      remaining = sessions_.size();
    }
    // The slot is left alone here, so a stale or repeated callback does not end a login that is
    // still waiting.
    if (!session) {
      log_("WARNING: ignoring callback with invalid or stale CSRF state; pending sessions: {}", remaining);
      res.status = 400;
      res.set_content(ErrorPage("Security Error", "CSRF validation failed. Please try again."),
                      "text/html; charset=utf-8");
      return;
    }
    if (!error.empty()) {
      std::string text = "OAuth2 error: " + error;
      // The error "access_denied" with the description "User declined" becomes "OAuth2 error:
      // access_denied - User declined".
      if (!description.empty()) text += " - " + description;
      return Finish(res, ErrorPage("Authentication Error", text), Failure(text), false);
    }
    if (!code.empty()) {
      // Runs on the request's thread with no lock held. The session is already gone, so after a
      // failed exchange the same state cannot be used again.
      auto result = ExchangeCodeForTokens(code, *session, log_);
      if (!result.ok()) {
        std::string text = result.error().Message();
        return Finish(res, ErrorPage("Token Exchange Failed", text), Failure("token exchange failed: " + text),
                      false);
      }
      return Finish(res, SuccessPage(signing_flow_, options_.return_url), std::move(*result), true);
    }
    // The state was known, but the provider sent neither an error nor a code; this ends the login
    // as a failure too.
    Finish(res, ErrorPage("Error", "Authorization code not found"), Failure("authorization code not found"), false);
  }

  // The page goes to the browser first: the program may end as soon as the
  // answer is in the slot, and the browser must not be left with a broken
  // connection. The library calls the releaser once the answer is written
  // (or could not be).
  void Finish(Response& res, std::string page, OAuthResult answer, bool refocus) {
    {
      // Counted before the response is set up, so WaitForCallbacks treats the page as pending from
      // here until its releaser has run.
      std::lock_guard lock(tasks_mu_);
      ++tasks_;
    }
    // Shared ownership keeps the text alive after this method returns, for as long as the library
    // holds the provider.
    auto body = std::make_shared<const std::string>(std::move(page));
    res.status = 200;
    res.set_content_provider(
        body->size(), "text/html; charset=utf-8",
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, length);
        },
        [this, answer = std::move(answer), refocus](bool) {
          // The offer must come before the close request: otherwise the window's loop could end
          // with the slot still empty and RunSyncModal would record a cancellation. The releaser
          // ignores its success flag, so the login counts even if the browser dropped the
          // connection.
          slot_.Offer(answer);
          RequestModalClose();
          if (refocus) RefocusApplication();
          std::lock_guard lock(tasks_mu_);
          // Notified with the lock held, so the waiting thread cannot go on and destroy the
          // condition variable while it is still in use here.
          if (--tasks_ == 0) tasks_cv_.notify_all();
        });
  }

  // Needed besides the server's Stop, whose count ends when the handler returns, before the
  // library sends the page and calls the releaser. It returns at once if nothing is pending, and
  // must not be called from a releaser, which would wait for itself.
  void WaitForCallbacks() {
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
  }

  // The signing flow brings back the application captured before the browser opened, and a failure
  // to do so is logged without changing the answer. The sync flow does no more than log.
  void RefocusApplication() {
    if (signing_flow_) {
      if (calling_app_.empty()) {
        log_("No calling application captured; skipping refocus for signing flow");
        return;
      }
      Status raised = env_.refocus_app ? env_.refocus_app(calling_app_) : Status(Error("not available"));
      if (!raised.ok()) {
        log_("WARNING: failed to refocus {} via open: {}", Quoted(calling_app_),
             SanitizeForLog(raised.error().Message()));
      }
      return;
    }
    if (!options_.refocus_app.empty()) log_("[refocus] macOS sync refocus skipped \u2014 handled by main() on exit");
  }

  void CleanupSessions() {
    std::lock_guard lock(session_mu_);
    // Drops the verifiers of attempts that no callback claimed.
    sessions_ = {};
  }

  Environments envs_;
  Options options_;
  Environment& env_;
  const Log& log_;
  std::string port_;
  std::vector<Choice> choices_;
  bool signing_flow_ = false;
  std::string calling_app_;
  dialogs::ResultSlot<OAuthResult> slot_;
  std::mutex session_mu_;
  std::map<std::string, OAuthSession> sessions_;
  std::mutex window_mu_;
  Window* window_ = nullptr;
  // Atomic because RequestModalClose reads it before taking window_mu_.
  std::atomic<bool> modal_active_{false};
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  // Pages handed to the library whose releaser has not finished; guarded by tasks_mu_.
  int tasks_ = 0;
  // Last: stopped first, so that no handler outlives what it uses.
  dialogs::PageServer server_;
};

}  // namespace

// Keeps a value from outside on one log line: "a", a line feed and "b" come out as "a b", and
// other control bytes are dropped. Bytes from 0x80 up pass through, so UTF-8 text stays intact.
std::string SanitizeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c >= 0x20 && c != 0x7f) {
      out += ch;
    }
  }
  return out;
}

void Log::Write(const SourceLocation& where, const std::string& message) const {
  if (!writer_) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, since request and timer threads log too and localtime shares one static
  // buffer.
  localtime_r(&now, &tm);
  std::string_view file = where.file_name();
  // Keeps what follows the last slash, so a path ending in "loginsheet/loginsheet.cpp" is logged
  // as "loginsheet.cpp".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  writer_(fmt::format("[oauth-dialog] {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, where.line(), message));
}

// Answers the trimmed URL, or an empty text for one that is refused. The scheme has to be
// "qvhelmsway" in upper or lower case, so a web address is turned down as well.
std::string ValidateReturnURL(const std::string& value, const Log& log) {
  std::string trimmed(TrimSpace(value));
  if (trimmed.empty()) return {};
  // The URL ends up in a link on the success page, so quotes, angle brackets and inner blanks rule
  // it out altogether instead of being repaired.
  if (trimmed.find_first_of("<>\"'`\r\n\t ") != std::string::npos) {
    log("WARNING: ignoring return URL with unsafe characters: {}", SanitizeForLog(trimmed));
    return {};
  }
  auto parts = ParseURL(trimmed);
  if (parts.ok() && EqualFoldAscii(parts->scheme, "qvhelmsway")) return trimmed;
  log("WARNING: ignoring malformed/unsafe return URL: {}", SanitizeForLog(trimmed));
  return {};
}

// The first usable redirect URI decides, and later ones that differ just cause a warning: ports
// 9000, 9000 and 9100 give 9000 and one warning. Unconfigured entries, URIs without a port and
// schemes other than http and https are passed over.
std::string CallbackPort(const Environments& envs, const Log& log) {
  std::string chosen;
  for (const auto& [key, config] : envs.configs) {
    if (envs.unconfigured.count(key) || config.RedirectURI.empty()) continue;
    auto parts = ParseURL(config.RedirectURI);
    if (!parts.ok() || parts->port.empty()) continue;
    if (!EqualFoldAscii(parts->scheme, "http") && !EqualFoldAscii(parts->scheme, "https")) continue;
    if (chosen.empty()) {
      chosen = parts->port;
    } else if (parts->port != chosen) {
      log("WARNING: environment {} has redirect_uri port {} which differs from expected {} \u2014 callback may be "
          "lost for this environment",
          SanitizeForLog(key), parts->port, chosen);
    }
  }
  if (chosen.empty()) {
    chosen = "8080";
    log("WARNING: no HTTP redirect URI found in any environment config, defaulting callback port to {}", chosen);
  }
  log("Using callback port {} (derived from environment configs)", chosen);
  return chosen;
}

// Empty input, a JSON null, a value that is not an object and an empty object are each refused, so
// a success holds at least one environment. One entry that fails to decode fails the whole input,
// with its key in the message.
Result<Environments> DecodeEnvironments(const std::string& input) {
  if (input.empty()) return Error("No config provided via stdin");
  auto doc = json::Parse(input);
  if (!doc.ok()) return Error("Failed to parse config JSON: " + doc.error().Message());
  Environments envs;
  if (doc->is_null()) return Error("No environment configurations provided");
  if (!doc->is_object()) return Error("Failed to parse config JSON: the configuration is not a JSON object");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto config = dialog_protocol::EnvConfigFromJson(*it);
    if (!config.ok()) {
      return Error("Failed to parse config JSON: environment " + it.key() + ": " + config.error().Message());
    }
    // A null entry that decodes stays in configs but is marked, so it appears in the window's list
    // while CreateOAuthAuthorizationURL refuses it.
    if (it->is_null()) envs.unconfigured.insert(it.key());
    envs.configs[it.key()] = std::move(*config);
  }
  if (envs.configs.empty()) return Error("No environment configurations provided");
  return envs;
}

// Returns 0 after a written success or for the refocus option, and 1 otherwise. Failures to read,
// decode or log in go out as the answer's error.
int Run(const std::vector<std::string>& argv, Environment& env) {
  Log log(env.log);
  Options options = ScanArguments(argv, env, log);
  // Leaves before the input is read, and without writing an answer.
  if (options.windows_refocus) return 0;
  auto fail = [&](const std::string& text) {
    (void)env.answer.Write(dialog_protocol::OAuthResultJson(Failure(text)));
    return 1;
  };
  log("Starting OAuth dialog - reading config from stdin");
  auto input = env.read_input();
  if (!input.ok()) {
    std::string text = "Failed to read config from stdin: " + input.error().Message();
    log("ERROR: {}", SanitizeForLog(text));
    return fail(text);
  }
  auto envs = DecodeEnvironments(*input);
  if (!envs.ok()) {
    log("ERROR: {}", SanitizeForLog(envs.error().Message()));
    return fail(envs.error().Message());
  }
  log("Loaded {} environment configuration(s)", envs->configs.size());
  OAuthResult result;
  {
    // The inner block destroys the dialog before the answer is written, so its callbacks and timer
    // are finished by then.
    LoginDialog dialog(std::move(*envs), options, env, log);
    result = dialog.PerformOAuth2LoginMultiEnv();
  }
  if (!result.error.empty()) {
    log("ERROR: OAuth login failed: {}", SanitizeForLog(result.error));
    return fail(result.error);
  }
  log("OAuth login successful for environment: {}", SanitizeForLog(result.selected_env));
  // A failed write can be reported through the return value alone, since the answer was the way to
  // tell the caller more.
  if (Status written = env.answer.Write(dialog_protocol::OAuthResultJson(result)); !written.ok()) return 1;
  log("[refocus] macOS refocus skipped to avoid Electron single-instance popup");
  return 0;
}

}  // namespace zorv::loginsheet
