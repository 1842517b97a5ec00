/*
 * Lets the user pick one account to unsync and writes the outcome as JSON. Run decodes the
 * accounts, makes a nonce, starts a page server on the loopback address and opens a window on its
 * page, which calls back through two bound functions. Submit, cancel, closing, timeout and a
 * failed window all end in Send, which keeps the first outcome; Finish then takes it, stops the
 * server and writes it. Serve must come before OpenWindow, because it sets the address the window
 * loads. Run returns 0 on every path, so failures are told only in the answer.
 */
#include "dialogs/dropsheet/dropsheet.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "dialogs/frame/html.h"
#include "dialogs/frame/nonce.h"
#include "dialogs/frame/page_server.h"
#include "dialogs/frame/result_slot.h"
#include "dialogs/frame/timer.h"

namespace zorv::dropsheet {
namespace {

using dialogs::Request;
using dialogs::Response;
using platform::webview::Binding;
using platform::webview::ParamType;
using platform::webview::Window;

// An empty string counts as blank too.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

Selection Failure(std::string text) {
  Selection s;
  s.error = std::move(text);
  return s;
}

// "{{NAME}}" of the template replaced by values[NAME] in one pass, so that
// a value is never itself searched for names.
std::string Fill(const std::string& page_template, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = page_template.find("{{", at);
    // Without a further complete "{{...}}" pair the loop ends, and the append after it copies the
    // rest unchanged.
    if (open == std::string::npos) break;
    std::size_t close = page_template.find("}}", open + 2);
    if (close == std::string::npos) break;
    std::string name = page_template.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& [k, v] : values) {
      // The search does not stop at a match, so the last of two equal names wins.
      if (k == name) value = &v;
    }
    out.append(page_template, at, open - at);
    if (value != nullptr) {
      out += *value;
    } else {
      // An unknown name stays in the page as written, braces included.
      out.append(page_template, open, close + 2 - open);
    }
    at = close + 2;
  }
  out.append(page_template, at);
  return out;
}

// One run of the dialog: the page server, the window and the single outcome they share. It keeps a
// reference to the Environment, which must outlive it, and its request handler captures `this`, so
// the object has to stay in place while the server runs.
class UnsyncDialog {
 public:
  UnsyncDialog(std::vector<Identity> identities, Environment& env, std::string nonce)
      : identities_(std::move(identities)), env_(env), nonce_(std::move(nonce)) {}

  // Covers the path where Serve fails and Finish is never reached; the handler uses members of
  // this object.
  ~UnsyncDialog() { server_.Stop(); }

  Status Serve() {
    server_.Handle("/", [this](const Request& req, Response& res) { Index(req, res); });
    server_.SetLimits({.read = std::chrono::seconds(5), .write = std::chrono::seconds(10),
                       .idle = std::chrono::seconds(30)});
    auto port = server_.Listen("127.0.0.1", env_.port);
    if (!port.ok()) return port.error();
    // Built from the port Listen reports, not from the one that was asked for.
    address_ = fmt::format("127.0.0.1:{}", *port);
    server_.Start();
    return Ok();
  }

  void OpenWindow() {
    auto created = env_.backend->Create({});
    if (!created.ok()) {
      // Recording the failure here gives Finish an outcome to take even though no window ever ran.
      Send(Failure("failed to create dialog window"));
      return;
    }
    std::unique_ptr<Window> window = std::move(*created);
    Window* w = window.get();
    // The window's toolkit must be used from its own thread: the timer
    // ends the loop through Dispatch.
    dialogs::Timer timer(env_.timeout, [this, w] {
      // The outcome is sent before the loop is told to end, so the Cancelled sent after Run comes
      // too late to replace it.
      Send(Failure("unsync dialog timed out"));
      w->Dispatch([w] { w->Terminate(); });
    });
    w->SetTitle("Unsync credential");
    w->SetFixedSize(620, 420);
    w->Bind("submitSelection", Binding{{ParamType::kString, ParamType::kString},
                                       [this, w](const json::Json& args) -> Result<json::Json> {
                                         Selection s;
                                         s.env_key = args[0].get<std::string>();
                                         s.user_name = args[1].get<std::string>();
                                         Send(std::move(s));
                                         w->Terminate();
                                         return json::Json();
                                       }});
    w->Bind("cancelDialog", Binding{{}, [this, w](const json::Json&) -> Result<json::Json> {
                                      Send(Cancelled());
                                      w->Terminate();
                                      return json::Json();
                                    }});
    // The nonce travels in the query because Index refuses a request without it.
    w->Navigate(fmt::format("http://{}/?n={}", address_, nonce_));
    w->Run();
    // Covers the user closing the window, where neither bound function ran. After a submit, cancel
    // or timeout this call changes nothing.
    Send(Cancelled());
    // The timer's callback holds the raw window pointer, so the timer must be stopped before the
    // window is destroyed.
    timer.Stop();
    window.reset();
  }

  int Finish() {
    // OpenWindow sends an outcome on each of its paths, so one has been offered by the time this
    // takes it.
    Selection s = slot_.Take();
    server_.Stop();
    (void)env_.answer.Write(SelectionJson(s));
    return 0;
  }

  // The first outcome is the answer.
  void Send(Selection s) {
    // The timer and the window may report at nearly the same time; call_once lets exactly one of
    // them fill the slot.
    std::call_once(once_, [&] { slot_.Offer(std::move(s)); });
  }

 private:
  static Selection Cancelled() {
    Selection s;
    s.cancelled = true;
    return s;
  }

  // Serves the account list only to a request that carries this run's nonce. A missing parameter
  // is refused by itself, apart from the comparison, and gets the same 403 as a wrong one.
  void Index(const Request& req, Response& res) {
    std::string presented = req.has_param("n") ? req.get_param_value("n") : "";
    if (!req.has_param("n") || !dialogs::NonceEquals(presented, nonce_)) {
      return dialogs::PlainError(res, 403, "forbidden");
    }
    dialogs::SetNoCacheHeaders(res);
    res.status = 200;
    res.set_content(RenderHtml(env_.page_template, identities_), "text/html; charset=utf-8");
  }

  std::vector<Identity> identities_;
  Environment& env_;
  std::string nonce_;
  std::string address_;
  dialogs::ResultSlot<Selection> slot_;
  std::once_flag once_;
  dialogs::PageServer server_;
};

}  // namespace

// Blank input, malformed input and an empty list each give their own error. A JSON null counts as
// an empty list, so a successful result holds at least one account.
Result<std::vector<Identity>> DecodeIdentities(const std::string& input) {
  if (Blank(input)) return Error("no identities provided");
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests.
  json::Json doc = json::Json::parse(input, nullptr, false);
  if (doc.is_discarded() || !(doc.is_array() || doc.is_null())) return Error("invalid identities JSON");
  std::vector<Identity> out;
  if (doc.is_array()) {
    for (const auto& item : doc) {
      if (!item.is_object()) return Error("invalid identities JSON");
      Identity id;
      bool type_error = false;
      json::GetString(item, "env_key", &id.env_key, &type_error);
      json::GetString(item, "user_name", &id.user_name, &type_error);
      json::GetString(item, "display_name", &id.display_name, &type_error);
      if (type_error) return Error("invalid identities JSON");
      out.push_back(std::move(id));
    }
  }
  if (out.empty()) return Error("no synced credentials available to unsync");
  return out;
}

json::OrderedJson SelectionJson(const Selection& s) {
  json::OrderedJson j;
  j["env_key"] = s.env_key;
  j["user_name"] = s.user_name;
  if (s.cancelled) j["cancelled"] = true;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

std::string RenderHtml(const std::string& page_template, const std::vector<Identity>& identities) {
  std::string options;
  json::OrderedJson list = json::OrderedJson::array();
  // Options and JSON list are built in one loop, so an option's value is the index of its account
  // in the list: value 2 stands for the third entry. The first is preselected.
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const Identity& id = identities[i];
    std::string text = id.user_name;
    if (!id.display_name.empty()) text += " \u2014 " + id.display_name;
    // Account names become page markup here, so a name such as <b> has to be escaped to show as
    // text.
    options += fmt::format("<option value=\"{}\"{}>{}</option>\n", i, i == 0 ? " selected" : "",
                           dialogs::HtmlEscape(text));
    json::OrderedJson entry;
    entry["env_key"] = id.env_key;
    entry["user_name"] = id.user_name;
    entry["display_name"] = id.display_name;
    list.push_back(std::move(entry));
  }
  // AnswerLine's escapes keep "</script>" out of the script element.
  std::string script_list = dialogs::AnswerLine(list);
  script_list.pop_back();
  // Since Fill makes one pass, an account named {{IDENTITIES}} appears literally and does not pull
  // in the list.
  return Fill(page_template, {{"OPTIONS", options}, {"IDENTITIES", script_list}});
}

// Any step before the window opens may fail; the answer is then written directly, without passing
// through the dialog's slot.
int Run(Environment& env) {
  // The caller learns every outcome from the answer; a failed write leaves
  // it nothing better to hear.
  auto fail = [&env](std::string text) {
    (void)env.answer.Write(SelectionJson(Failure(std::move(text))));
    return 0;
  };
  auto input = env.read_input();
  if (!input.ok()) return fail("failed to read identities from stdin");
  auto identities = DecodeIdentities(*input);
  if (!identities.ok()) return fail(identities.error().Message());
  auto nonce = env.make_nonce();
  if (!nonce.ok()) return fail("failed to generate dialog nonce");
  UnsyncDialog dialog(std::move(*identities), env, std::move(*nonce));
  // On failure the answer is written first, and the dialog's destructor stops the server on the
  // way out.
  if (Status served = dialog.Serve(); !served.ok()) {
    return fail("failed to start dialog server: " + served.error().Message());
  }
  dialog.OpenWindow();
  return dialog.Finish();
}

}  // namespace zorv::dropsheet
