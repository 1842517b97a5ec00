#include "zorvkey/remote/dialogs.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/json.h"
#include "support/log_capture.h"
#include "zorvkey/oauth/jwt.h"
#include "zorvkey/types/failures.h"

namespace zorv::remote {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json::Json;

// Both directories come from macros the build has to define. DialogsTest links its programs out of
// the first, and FakePlatform runs its control script from the second.
const std::string kFakes = ZORV_FAKE_DIALOGS_DIR;
const std::string kPlatform = ZORV_FAKE_PLATFORM_DIR;
const std::string kRule(60, '=');

// A file that cannot be opened gives an empty string and no error, which is why Script looks for
// the file before parsing it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the content is flushed and closed before the mode is set. Setting
// the mode afterwards replaces whatever the umask left, so an odd mode such as 0614 is exact.
void WriteFile(const std::string& path, const std::string& content, fs::perms perms) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

// Turns a result into one string, so that a table can hold successes and failures in the same
// column and compare them with a single check.
std::string Text(const Result<std::string>& r) { return r.ok() ? "ok:" + *r : "err:" + r.error().Message(); }
// The secret and the signature count are joined by a slash: PIN 1234 with two signatures becomes
// "ok:1234/2".
std::string Text(const Result<PromptAnswer>& r) {
  return r.ok() ? fmt::format("ok:{}/{}", r->secret, r->num_signatures) : "err:" + r.error().Message();
}

// A base directory whose Resources/ holds the stand-in programs, with
// their recorder and script files.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorv_dialogs_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl holds the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    resources_ = dir_ + "/Resources";
    fs::create_directories(resources_);
    for (const char* name : {"loginsheet", "pinsheet", "dropsheet"}) {
      fs::create_symlink(kFakes + "/" + name, resources_ + "/" + name);
    }
    record_ = dir_ + "/record.jsonl";
    script_ = dir_ + "/script.json";
    setenv("ZORV_FAKE_DIALOG_LOG", record_.c_str(), 1);
    setenv("ZORV_FAKE_DIALOG_SCRIPT", script_.c_str(), 1);
    SetBasePath(dir_);
    // Forces the dialog path whatever display the test machine has. Tests about the terminal
    // fallback replace this hook themselves.
    hasUIDisplayFn = [] { return true; };
  }
  // Runs after failed assertions too, so a test that stops half-way does not leave its hooks, base
  // path, limits or clock to the next one.
  void TearDown() override {
    hasUIDisplayFn = hasUIDisplay;
    readPasswordFn = saved_reader_;
    SetBasePath("");
    SetDialogTimeLimitsForTesting({});
    SetClockForTesting(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The canned answer of one program.
  void Script(const std::string& program, const Json& entry) {
    // Merges into the existing script, so answers for several programs can stand side by side. A
    // second entry for the same program replaces the first, which lets loops over cases call
    // Answer again and again.
    Json all = fs::exists(script_) ? Json::parse(ReadAll(script_)) : Json::object();
    all[program] = entry;
    std::ofstream(script_) << all.dump();
  }
  void Answer(const std::string& program, const std::string& stdout_text, int exit_code = 0,
              const std::string& stderr_text = "") {
    Script(program, {{"stdout", stdout_text}, {"exit", exit_code}, {"stderr", stderr_text}});
  }

  // The record file holds one JSON object per line. If no program has run there is no file,
  // getline fails at once and the list is empty. Tests that expect a single entry in a loop remove
  // the file before each launch.
  std::vector<Json> Records() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> Args(const Json& rec) const { return rec["args"].get<std::vector<std::string>>(); }
  std::string Path(const std::string& name) const { return resources_ + "/" + name; }

  std::string dir_, resources_, record_, script_;
  // Initialised when the fixture is constructed, before a test body can replace the hook, so
  // TearDown has the original reader to put back.
  std::function<Result<std::string>()> saved_reader_ = readPasswordFn;
};

// Zeta is inserted before alpha and has no custom parameters. The expected JSON nevertheless
// starts with alpha and has no custom_auth_params member for zeta, so both key order and the
// omission of an empty map are covered.
oauth::Environments TwoEnvironments() {
  oauth::Environments envs;
  envs["zeta"] = oauth::EnvConfig{"Zeta", "api.zeta.test", "https://id.zeta.test/auth", "https://id.zeta.test/token",
                                   "client-z", "http://127.0.0.1:8080/callback", "openid", {}};
  envs["alpha"] = oauth::EnvConfig{"Alpha", "api.alpha.test", "https://id.alpha.test/auth",
                                    "https://id.alpha.test/token", "client-a", "http://127.0.0.1:9090/cb",
                                    "openid offline_access", {{"credentialID", "c-1"}, {"hash", "aGFzaA=="}}};
  return envs;
}

// Compared as text with what loginsheet read, not as parsed JSON. Member order, spacing and the
// missing trailing newline therefore matter: a change in the serializer shows up here even if the
// meaning stays the same.
const std::string kTwoEnvironmentsJson =
    R"({"alpha":{"display_name":"Alpha","api_host":"api.alpha.test","auth_url":"https://id.alpha.test/auth",)"
    R"("token_url":"https://id.alpha.test/token","client_id":"client-a","redirect_uri":"http://127.0.0.1:9090/cb",)"
    R"("scope":"openid offline_access","custom_auth_params":{"credentialID":"c-1","hash":"aGFzaA=="}},)"
    R"("zeta":{"display_name":"Zeta","api_host":"api.zeta.test","auth_url":"https://id.zeta.test/auth",)"
    R"("token_url":"https://id.zeta.test/token","client_id":"client-z","redirect_uri":"http://127.0.0.1:8080/callback",)"
    R"("scope":"openid"}})";

// A complete successful answer. Other tests attach it to a run that exits with 1 or outlives its
// limit, to show that valid tokens on standard output do not rescue a failed run.
const std::string kLoginOk =
    R"({"selected_env":"zeta","access_token":"at-1","refresh_token":"rt-1","code_verifier":"cv-1",)"
    R"("id_token":"","expires_in":600,"token_type":"Bearer"})"
    "\n";

// Both sign-in calls share one command line format: an optional title, then an optional login
// hint, each left out when empty. The environments always go through standard input, so they never
// appear among the arguments.
TEST_F(DialogsTest, LoginsheetCommandLinesAndInput) {
  // An arbitrary variable that the record must show again, as proof that the helper gets the
  // caller's environment.
  setenv("ZORV_MARKER", "inherited", 1);
  Answer("loginsheet", kLoginOk);
  struct Case {
    bool titled;
    std::string hint, title;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {false, "", "", {}},
      {false, "alice@example.com", "", {"--login_hint", "alice@example.com"}},
      {true, "", "", {}},
      {true, "", "Approve signature", {"--title", "Approve signature"}},
      {true, "bob", "Approve signature", {"--title", "Approve signature", "--login_hint", "bob"}},
      {true, "bob", "", {"--login_hint", "bob"}},
  };
  for (const Case& c : cases) {
    fs::remove(record_);
    if (c.titled) {
      auto r = PerformOAuthWithTitle(TwoEnvironments(), c.hint, c.title);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    } else {
      auto r = PerformOAuthLoginMultiEnv(TwoEnvironments(), c.hint);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    auto recs = Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["program"], "loginsheet");
    EXPECT_EQ(Args(recs[0]), c.args) << c.hint << "/" << c.title;
    EXPECT_EQ(recs[0]["stdin"], kTwoEnvironmentsJson);
    EXPECT_EQ(recs[0]["env"]["ZORV_MARKER"], "inherited");
  }
}

// The two pinsheet modes order their arguments differently. For input it is label, expiry, prompt
// type, maximum, ask flag, default count and a last flag; for authorize it is label, maximum,
// expiry, ask flag, default count and the last flag. Authorize has no prompt type, so "anything"
// vanishes. An empty label becomes "PIN" or "OTP", and an empty prompt type becomes
// "pin-continue".
TEST_F(DialogsTest, PinsheetAndDropsheetCommandLines) {
  Answer("pinsheet", R"({"pin":"1234","numSignatures":2})");
  Answer("dropsheet", R"({"env_key":"fake-eu","user_name":"alice"})");
  struct Case {
    // An ASSERT inside one of these functions ends that function alone; the loop still goes on to
    // check the record.
    std::function<void()> launch;
    std::string program;
    std::vector<std::string> args;
    std::string stdin_text;
  };
  const std::vector<Case> cases = {
      {[] { ASSERT_TRUE(showPINPromptUI("Signing PIN", 5, 300, true, false, "", 2).ok()); },
       "pinsheet",
       {"input", "Signing PIN", "300", "pin-continue", "5", "true", "2", "false"},
       ""},
      {[] { ASSERT_TRUE(showPINPromptUI("", 0, 0, false, true, "pin-only", 0).ok()); },
       "pinsheet",
       {"input", "PIN", "0", "pin-only", "0", "false", "0", "true"},
       ""},
      {[] { ASSERT_TRUE(showAuthorizePromptUIImpl("", 3, 120, false, true, "anything", 0).ok()); },
       "pinsheet",
       {"authorize", "OTP", "3", "120", "false", "0", "true"},
       ""},
      {[] { ASSERT_TRUE(showAuthorizePromptUIImpl("SMS code", 10, 600, true, false, "", 4).ok()); },
       "pinsheet",
       {"authorize", "SMS code", "10", "600", "true", "4", "false"},
       ""},
      {[] {
         // The quotes in the second display name must arrive escaped in the JSON. Dropsheet takes
         // its whole list from standard input and gets no arguments.
         auto r = PerformUnsyncSelection({{"fake-eu", "alice", "Fake EU"}, {"fake-us", "bob", "Fake \"US\""}});
         ASSERT_TRUE(r.ok());
       },
       "dropsheet",
       {},
       R"([{"env_key":"fake-eu","user_name":"alice","display_name":"Fake EU"},)"
       R"({"env_key":"fake-us","user_name":"bob","display_name":"Fake \"US\""}])"},
  };
  for (const Case& c : cases) {
    fs::remove(record_);
    c.launch();
    auto recs = Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["program"], c.program);
    EXPECT_EQ(Args(recs[0]), c.args);
    EXPECT_EQ(recs[0]["stdin"], c.stdin_text);
  }
}

// The dialog calls wrap the message of getBinaryPath in a prefix naming their helper. The PIN,
// authorize and info calls use the same program and so share "pin-dialog".
TEST_F(DialogsTest, WithoutBasePathNothingStarts) {
  SetBasePath("");
  const std::string base = "base path is not configured: please set ZORV_P11_BASE_PATH in zorvkey.json";
  EXPECT_EQ(getBinaryPath("pinsheet").error().Message(), base);
  EXPECT_EQ(PerformOAuthLoginMultiEnv(TwoEnvironments(), "").error().Message(),
            "failed to locate loginsheet helper: " + base);
  EXPECT_EQ(PerformOAuthWithTitle(TwoEnvironments(), "", "T").error().Message(),
            "failed to locate loginsheet helper: " + base);
  EXPECT_EQ(showPINPromptUI("PIN", 1, 1, false, false, "", 1).error().Message(),
            "failed to locate pin-dialog helper: " + base);
  EXPECT_EQ(showAuthorizePromptUIImpl("OTP", 1, 1, false, false, "", 1).error().Message(),
            "failed to locate pin-dialog helper: " + base);
  EXPECT_EQ(showInfoDialogUI("Info").error().Message(), "failed to locate pin-dialog helper: " + base);
  EXPECT_EQ(PerformUnsyncSelection({{"e", "u", "d"}}).error().Message(),
            "failed to locate dropsheet helper: " + base);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(DialogsTest, BinaryMustBeAnExecutableFile) {
  // SetUp has put a working link here. It has to go before a case can create its own file,
  // directory or link under the same name.
  fs::remove(Path("pinsheet"));
  const std::string script = ReadAll(kFakes + "/pinsheet");
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    bool found;
  };
  // Any execute bit is enough: 0614 gives it to the group but not to the owner and still counts.
  // Links are followed, so a link is as good as its target, and a directory is refused although
  // its mode has execute bits.
  const std::vector<Case> cases = {
      {"no execute bit", [&](const std::string& p) { WriteFile(p, script, fs::perms(0644)); }, false},
      {"group execute only", [&](const std::string& p) { WriteFile(p, script, fs::perms(0614)); }, true},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, false},
      {"dangling link", [](const std::string& p) { fs::create_symlink("/nonexistent/pinsheet", p); }, false},
      {"link to a program", [](const std::string& p) { fs::create_symlink(kFakes + "/pinsheet", p); }, true},
      {"absent", [](const std::string&) {}, false},
  };
  const std::string missing =
      "binary not found: " + Path("pinsheet") + ". Please ensure ZORV PKCS#11 is properly installed";
  for (const Case& c : cases) {
    c.make(Path("pinsheet"));
    auto got = getBinaryPath("pinsheet");
    EXPECT_EQ(got.ok(), c.found) << c.what;
    if (c.found) {
      // For a link the path returned is that of the link in Resources, not that of the program it
      // leads to.
      EXPECT_EQ(*got, Path("pinsheet")) << c.what;
    } else {
      EXPECT_EQ(got.error().Message(), missing) << c.what;
      EXPECT_EQ(showPINPromptUI("PIN", 1, 1, false, false, "", 1).error().Message(),
                "failed to locate pin-dialog helper: " + missing)
          << c.what;
    }
    // Clears whatever the case made, be it a file, link or directory, and does not mind if there
    // is nothing, so the next case starts with a free name.
    fs::remove_all(Path("pinsheet"));
  }
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(DialogsTest, BinaryPathIsCleaned) {
  fs::create_directories(dir_ + "/sub");
  // The doubled slash and the "sub/.." step must both be gone from the result, leaving dir_
  // followed by /Resources/dropsheet.
  SetBasePath(dir_ + "//sub/../");
  auto got = getBinaryPath("dropsheet");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Path("dropsheet"));
}

// A display is usable when DISPLAY or WAYLAND_DISPLAY is non-empty, the SSH variables are unset or
// empty, neither HEADLESS nor NO_UI is exactly "1", and an executable xdg-open lies in an absolute
// PATH directory. Each refused case breaks one of these conditions; HEADLESS=true or NO_UI=0 does
// not count as set.
TEST_F(DialogsTest, DisplayTest) {
  const std::string bin = dir_ + "/bin";
  WriteFile(bin + "/xdg-open", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  WriteFile(dir_ + "/plain/xdg-open", "#!/bin/sh\nexit 0\n", fs::perms(0644));
  WriteFile(dir_ + "/rel/xdg-open", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  const fs::path cwd = fs::current_path();
  // From here the PATH entry "rel" would lead to an executable xdg-open. The case still expects
  // false, so relative entries are not searched.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  };
  // The last case walks past a missing directory, an empty entry and a directory whose xdg-open is
  // not executable before it finds the good one: an unusable entry does not end the search.
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":0"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{}, false},
      {{{"DISPLAY", ""}}, false},
      {{{"DISPLAY", ":0"}, {"SSH_TTY", "/dev/pts/3"}}, false},
      {{{"DISPLAY", ":0"}, {"SSH_CONNECTION", "10.0.0.1 50000 10.0.0.2 22"}}, false},
      {{{"DISPLAY", ":0"}, {"SSH_CLIENT", "10.0.0.1 50000 22"}}, false},
      {{{"DISPLAY", ":0"}, {"SSH_TTY", ""}}, true},
      {{{"DISPLAY", ":0"}, {"HEADLESS", "1"}}, false},
      {{{"DISPLAY", ":0"}, {"HEADLESS", "true"}}, true},
      {{{"DISPLAY", ":0"}, {"HEADLESS", "yes"}}, true},
      {{{"DISPLAY", ":0"}, {"NO_UI", "1"}}, false},
      {{{"DISPLAY", ":0"}, {"NO_UI", "0"}}, true},
      {{{"DISPLAY", ":0"}, {"PATH", "/nonexistent"}}, false},
      {{{"DISPLAY", ":0"}, {"PATH", dir_ + "/plain"}}, false},
      {{{"DISPLAY", ":0"}, {"PATH", "rel"}}, false},
      {{{"DISPLAY", ":0"}, {"PATH", "/nonexistent::" + dir_ + "/plain:" + bin}}, true},
  };
  // The variables are cleared for each case, because the machine running the tests may itself be
  // an SSH session or have a display, and because the previous case has left its own values.
  for (const Case& c : cases) {
    for (const char* name :
         {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "HEADLESS", "NO_UI", "DISPLAY", "WAYLAND_DISPLAY"}) {
      unsetenv(name);
    }
    // The good directory is the starting value, so cases about other conditions cannot fail for
    // want of xdg-open. A case with its own PATH overrides it in the loop below.
    setenv("PATH", bin.c_str(), 1);
    std::string shown;
    for (const auto& [k, v] : c.env) {
      setenv(k.c_str(), v.c_str(), 1);
      shown += k + "=" + v + " ";
    }
    EXPECT_EQ(hasUIDisplay(), c.want) << shown;
  }
  // The current directory is inside the tree that TearDown deletes, so the test moves back out
  // first.
  fs::current_path(cwd);
}

// Where no display is usable the PIN is asked on the terminal, even on a
// desktop.
TEST_F(DialogsTest, RemoteSessionsAskOnTheTerminal) {
  // Puts the real check back in place of the fixture's stub, so that the variables set below
  // decide between dialog and terminal.
  hasUIDisplayFn = hasUIDisplay;
  // The blanks and the line feed around the answer are missing from the expected text: the value
  // read on the terminal is trimmed before it is returned.
  readPasswordFn = [] { return Result<std::string>(std::string("  from-terminal \n")); };
  Answer("pinsheet", R"({"pin":"from-dialog"})");
  WriteFile(dir_ + "/bin/xdg-open", "#!/bin/sh\n", fs::perms(0755));
  struct Case {
    std::string name, value, want;
  };
  // HEADLESS=yes is the control case: only "1" switches the dialog off, so the answer comes from
  // pinsheet. The count is 0 throughout because the call does not ask for one.
  for (const Case& c : {Case{"SSH_TTY", "/dev/pts/1", "ok:from-terminal/0"}, Case{"NO_UI", "1", "ok:from-terminal/0"},
                        Case{"HEADLESS", "yes", "ok:from-dialog/0"}, Case{"HEADLESS", "1", "ok:from-terminal/0"}}) {
    for (const char* n : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "HEADLESS", "NO_UI", "WAYLAND_DISPLAY"}) {
      unsetenv(n);
    }
    setenv("DISPLAY", ":0", 1);
    setenv("PATH", (dir_ + "/bin").c_str(), 1);
    setenv(c.name.c_str(), c.value.c_str(), 1);
    fs::remove(record_);
    EXPECT_EQ(Text(showPINPromptUI("PIN", 0, 0, false, false, "", 0)), c.want) << c.name << "=" << c.value;
    // The answer alone could mislead, so the record file is checked as well: it must exist exactly
    // when the dialog was expected.
    EXPECT_EQ(fs::exists(record_), c.want == "ok:from-dialog/0") << c.name << "=" << c.value;
  }
}

// A text is accepted when it is valid UTF-8 without control characters. That rules out the range
// below U+0020, DEL, and U+0080 to U+009F, while U+00A0 right after it is fine. Malformed input is
// refused in each form tried: a stray byte, an overlong form, a surrogate, a cut sequence and a
// value past U+10FFFF.
TEST(DialogText, SafeText) {
  struct Case {
    std::string text;
    bool safe;
  };
  for (const Case& c : {
           Case{"", true},
           Case{"Signing PIN", true},
           Case{"Cl\xc3\xa9 de signature", true},             // é
           Case{"\xe7\xbd\xb2\xe5\x90\x8d PIN \xe2\x9c\x93", true},  // CJK and a check mark
           Case{"\xf0\x9f\x94\x91 key", true},                 // outside the BMP
           Case{"\xc2\xa0nbsp", true},                         // U+00A0
           Case{"PIN\tcode", false},
           Case{"PIN\ncode", false},
           Case{"PIN\rcode", false},
           Case{std::string("a\0b", 3), false},
           Case{"\x1b[31mred", false},
           Case{"del\x7f", false},
           Case{"c1\xc2\x85", false},     // U+0085
           Case{"c1\xc2\x9f", false},     // U+009F
           Case{"latin1 \xe9", false},    // not UTF-8
           Case{"\xc0\xaf", false},       // overlong
           Case{"\xed\xa0\x80", false},   // surrogate
           Case{"\xe2\x82", false},       // cut short
           Case{"\xf4\x90\x80\x80", false},  // past U+10FFFF
       }) {
    EXPECT_EQ(isSafeDialogText(c.text), c.safe) << c.text;
  }
}

// Labels and prompt types end up as arguments of pinsheet, so they are checked before launch.
// Prompt types must match a known word exactly: a trailing blank, capitals or an unknown word are
// refused with the same message.
TEST_F(DialogsTest, UnsafeLabelsAndPromptTypesAreRefusedBeforeStart) {
  Answer("pinsheet", R"({"pin":"1"})");
  struct Case {
    std::string label, prompt_type, want;
  };
  const std::string bad_label = "err:invalid label: contains unsafe characters";
  const std::string bad_type = "err:invalid prompt type: contains unsafe characters";
  for (const Case& c : {
           Case{"PIN\tcode", "", bad_label},
           Case{"PIN\nInjected line", "", bad_label},
           Case{"\xff\xfe", "", bad_label},
           Case{"PIN", "pin-only ", bad_type},
           Case{"PIN", "PIN-ONLY", bad_type},
           Case{"PIN", "pin-continue;x", bad_type},
           Case{"PIN", "other", bad_type},
       }) {
    EXPECT_EQ(Text(showPINPromptUI(c.label, 1, 1, false, false, c.prompt_type, 1)), c.want)
        << c.label << "/" << c.prompt_type;
  }
  EXPECT_EQ(Text(showAuthorizePromptUIImpl("OTP\x1b", 1, 1, false, false, "", 1)), bad_label);
  EXPECT_FALSE(fs::exists(record_));

  // Non-ASCII labels are allowed and must reach the program byte for byte. The label is the second
  // argument, after the mode word.
  for (const std::string label : {"Cl\xc3\xa9 PIN", "\xe7\xbd\xb2\xe5\x90\x8d"}) {
    fs::remove(record_);
    EXPECT_EQ(Text(showPINPromptUI(label, 1, 1, false, false, "pin-only", 1)), "ok:1/0");
    auto recs = Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(Args(recs[0])[1], label);
  }
}

// The exit status is judged first: a run that ends with 1 fails although its output holds a PIN.
// Then the whole output must be one JSON object; an error member wins over a PIN, and an empty or
// absent PIN means that nothing was entered. Member names match in any case, and unknown members
// are ignored.
TEST_F(DialogsTest, PinDialogResults) {
  // Captures the log across the whole loop, so the checks at the end cover successful, refused and
  // failed runs alike.
  testing::ScopedLogCapture logs;
  struct Case {
    std::string out;
    int exit_code;
    std::string err, want;
  };
  for (const Case& c : {
           Case{R"({"pin":"","numSignatures":0})", 0, "", "err:no input received from auth dialog"},
           Case{R"({"numSignatures":3})", 0, "", "err:no input received from auth dialog"},
           Case{R"({"pin":"913746","error":"window failed"})", 0, "", "err:PIN dialog error: window failed"},
           Case{R"({"PIN":"913746","NumSignatures":2})", 0, "", "ok:913746/2"},
           Case{R"({"pin":"913746","numSignatures":2,"extra":[1,2]})", 0, "", "ok:913746/2"},
           Case{"", 0, "", "err:failed to parse pin-dialog output: "},
           Case{"913746", 0, "", "err:failed to parse pin-dialog output: "},
           Case{R"({"pin":"913746"} trailing)", 0, "", "err:failed to parse pin-dialog output: "},
           Case{R"({"pin":913746})", 0, "", "err:failed to parse pin-dialog output: "},
           Case{R"(["913746"])", 0, "", "err:failed to parse pin-dialog output: "},
           Case{R"({"pin":"913746"})", 1, "it broke\n", "err:pin-dialog failed: exit status 1, stderr: it broke\n"},
       }) {
    Answer("pinsheet", c.out, c.exit_code, c.err);
    auto got = Text(showPINPromptUI("PIN", 5, 300, true, false, "", 1));
    // An expected text ending in a colon and a blank is a prefix: what follows is the parser's own
    // wording, which the table does not fix. The tests for authorize and dropsheet use the same
    // convention.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(got, StartsWith(c.want)) << c.out;
      // The output may hold the PIN: it is never quoted.
      EXPECT_THAT(got, Not(HasSubstr("9137"))) << c.out;
      EXPECT_THAT(got, Not(HasSubstr("trailing"))) << c.out;
    } else {
      EXPECT_EQ(got, c.want) << c.out;
    }
  }
  // The PIN occurs in good answers, unreadable output and failed runs, and must not reach the log
  // through any of them.
  EXPECT_FALSE(logs.sink->Contains("913746"));
  EXPECT_TRUE(logs.sink->Contains("Auth dialog prompt start: label=PIN path=" + Path("pinsheet")));
  EXPECT_TRUE(logs.sink->Contains("Auth dialog prompt failed after "));
  EXPECT_TRUE(logs.sink->Contains("label=PIN error=exit status 1"));
}

// The dialog's count is used if positive, otherwise the default. The result is raised to at least
// 1, then cut to the maximum if that is above 0. Dialog 0, default 4 and maximum 3 give 3; dialog
// 7 and maximum 0 give 7. If no count was asked for, the result is 0 whatever the dialog says.
TEST_F(DialogsTest, PinDialogCount) {
  struct Case {
    std::int64_t dialog, def, max;
    bool ask;
    std::int64_t want;
  };
  for (const Case& c : {
           Case{0, 4, 3, true, 3},
           Case{0, 0, 0, true, 1},
           Case{0, -2, 5, true, 1},
           Case{0, 4, 0, true, 4},
           Case{0, 2, 5, true, 2},
           Case{-1, 2, 5, true, 2},
           Case{2, 4, 3, true, 2},
           Case{5, 1, 3, true, 3},
           Case{7, 0, 0, true, 7},
           Case{7, 2, 3, false, 0},
       }) {
    // Doubled braces are fmt's escape for literal ones; a dialog count of 5 gives
    // {"pin":"1234","numSignatures":5}.
    Answer("pinsheet", fmt::format(R"({{"pin":"1234","numSignatures":{}}})", c.dialog));
    auto got = showPINPromptUI("PIN", c.max, 300, c.ask, false, "", c.def);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->num_signatures, c.want) << c.dialog << " " << c.def << " " << c.max << " " << c.ask;
  }
}

// Without a display the PIN prompt does not ask for a count, so the default stands in for the
// answer under the same limits: default 4 with maximum 3 gives 3, default -1 gives 1, and 0 comes
// back when the caller wants no count.
TEST_F(DialogsTest, PinCountWithoutDisplay) {
  hasUIDisplayFn = [] { return false; };
  readPasswordFn = [] { return Result<std::string>(std::string("2468")); };
  struct Case {
    std::int64_t def, max;
    bool ask;
    std::int64_t want;
  };
  for (const Case& c : {Case{4, 3, true, 3}, Case{0, 0, true, 1}, Case{-1, 5, true, 1}, Case{2, 0, true, 2},
                        Case{2, 5, true, 2}, Case{2, 5, false, 0}}) {
    auto got = showPINPromptUI("PIN", c.max, 300, c.ask, false, "", c.def);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->secret, "2468");
    EXPECT_EQ(got->num_signatures, c.want) << c.def << " " << c.max << " " << c.ask;
  }
  // Both prompts read through this one hook, but each puts its own words before the reader's
  // error.
  readPasswordFn = [] { return Result<std::string>(Error("gone")); };
  EXPECT_EQ(Text(showPINPromptUI("PIN", 1, 1, true, false, "", 1)), "err:failed to read input: gone");
  EXPECT_EQ(Text(showAuthorizePromptUIImpl("OTP", 1, 1, true, false, "", 1)), "err:failed to read OTP: gone");
  EXPECT_FALSE(fs::exists(record_));
}

// Unlike the PIN dialog, this one may print log lines around its answer. Both output streams are
// read, and the last line that is a JSON object counts, so "first" loses to "222222" in the second
// case. A non-zero exit status still fails the call before the answer is used.
TEST_F(DialogsTest, AuthorizeDialogResults) {
  testing::ScopedLogCapture logs;
  struct Case {
    std::string out, err;
    int exit_code;
    std::int64_t max;
    std::string want;
  };
  for (const Case& c : {
           Case{"[pinsheet] serving\n{\"pin\":\"111111\",\"numSignatures\":2}\n[pinsheet] closed\n", "", 0, 5,
                "ok:111111/2"},
           Case{"{\"pin\":\"first\"}\nlog\n  {\"pin\":\"222222\",\"numSignatures\":1}  \n\n", "", 0, 5,
                "ok:222222/1"},
           // Standard error is part of the output read.
           Case{"", "[pinsheet] note\n{\"pin\":\"333333\",\"numSignatures\":3}\n", 0, 5, "ok:333333/3"},
           Case{"  {\"pin\":\"444444\"}  ", "", 0, 5, "ok:444444/1"},
           Case{"{\"pin\":\"555555\",\"numSignatures\":0}", "", 0, 3, "ok:555555/1"},
           Case{"{\"pin\":\"555555\",\"numSignatures\":9}", "", 0, 3, "ok:555555/3"},
           Case{"{\"pin\":\"555555\",\"numSignatures\":9}", "", 0, 0, "ok:555555/9"},
           Case{"{\"pin\":\"555555\",\"numSignatures\":3}", "", 0, 3, "ok:555555/3"},
           Case{"{\"pin\":\"\",\"numSignatures\":0}\n", "", 0, 5, "err:no input received from auth dialog"},
           Case{"{\"pin\":\"666666\",\"error\":\"boom\"}", "", 0, 5, "err:authorize dialog error: boom"},
           Case{"{\"pin\":\"666666\",\"numSignatures\":2}", "crash\n", 2, 5,
                "err:failed to run authorize-dialog: exit status 2"},
           Case{"otp 666666 was typed", "", 0, 5, "err:failed to parse authorize-dialog output: "},
           Case{"{\"pin\": 666666}", "", 0, 5, "err:failed to parse authorize-dialog output: "},
       }) {
    Answer("pinsheet", c.out, c.exit_code, c.err);
    // The default of 4 does not turn up in any expected count: a missing or zero count becomes 1
    // here, whereas showPINPromptUI would fall back to the default. A maximum of 3 cuts 9 to 3,
    // and a maximum of 0 leaves it at 9.
    auto got = Text(showAuthorizePromptUIImpl("OTP", c.max, 300, true, false, "", 4));
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(got, StartsWith(c.want)) << c.out;
      EXPECT_THAT(got, Not(HasSubstr("666666"))) << c.out;
    } else {
      EXPECT_EQ(got, c.want) << c.out;
    }
  }
  Answer("pinsheet", "{\"pin\":\"777777\",\"numSignatures\":4}");
  // The dialog reports 4, but the call did not ask for a count, so the result carries 0.
  EXPECT_EQ(Text(showAuthorizePromptUIImpl("OTP", 5, 300, false, false, "", 4)), "ok:777777/0");
  // One secret from each sort of run: accepted answers, a dialog error, a failed exit, unreadable
  // output and the call without a count.
  for (const std::string secret : {"111111", "222222", "333333", "666666", "777777"}) {
    EXPECT_FALSE(logs.sink->Contains(secret)) << secret;
  }
  EXPECT_TRUE(logs.sink->Contains("Authorize dialog prompt start: label=OTP maxSignatures=5 sadExpiresIn=300 "
                                  "showNumSignatures=true path=" +
                                  Path("pinsheet")));
  EXPECT_TRUE(logs.sink->Contains("Authorize dialog binary stat: path=" + Path("pinsheet") + " size="));
  EXPECT_TRUE(logs.sink->Contains("Authorize dialog prompt failed after "));
}

// The search goes line by line and returns the last line that, once trimmed, starts with an
// opening and ends with a closing brace. An object spread over two lines is not found, so that
// case falls back to the earlier {"a":1}. A lone brace is no object, and the empty string means
// none was found.
TEST(DialogText, LastJsonObjectLine) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"no json here\n", ""},
           Case{"{\"a\":1}", "{\"a\":1}"},
           Case{"log\n{\"a\":1}\nlog\n", "{\"a\":1}"},
           Case{"{\"a\":1}\n{\"b\":2}\n", "{\"b\":2}"},
           Case{"{\"a\":1}\n \t{\"b\":2}\t \r\n\n", "{\"b\":2}"},
           Case{"{\"a\":1}\n{\"b\":\n2}\n", "{\"a\":1}"},
           Case{"{}\n", "{}"},
           Case{"{", ""},
           Case{"}", ""},
       }) {
    EXPECT_EQ(extractLastJSONObject(c.text), c.want) << c.text;
  }
}

// The access token is the one member a titled sign-in cannot do without; environment and token
// type may be absent. An error member wins even when a token comes with it.
TEST_F(DialogsTest, TitledLoginResults) {
  struct Case {
    std::string out;
    bool ok;
    std::string want;  // the token type, or the start of the error
  };
  for (const Case& c : {
           Case{R"({"access_token":"at","token_type":"Bearer","expires_in":60})", true, "Bearer"},
           // No environment is needed here.
           Case{R"({"access_token":"at"})", true, ""},
           Case{R"({"access_token":"at","error":"User cancelled authentication"})", false,
                "OAuth flow failed: User cancelled authentication"},
           Case{R"({"selected_env":"oauth2code"})", false, "no access token received from OAuth flow"},
           Case{"garbage", false, "failed to parse loginsheet output: "},
       }) {
    Answer("loginsheet", c.out + "\n");
    auto got = PerformOAuthWithTitle(TwoEnvironments(), "", "Approve");
    // Has to be fatal, since the branches below read the value or the error according to c.ok.
    ASSERT_EQ(got.ok(), c.ok) << c.out;
    if (c.ok) {
      EXPECT_EQ(got->access_token, "at");
      EXPECT_EQ(got->token_type, c.want);
    } else {
      EXPECT_THAT(got.error().Message(), StartsWith(c.want)) << c.out;
    }
  }
}

// The output holds a valid token, but the exit status of 1 decides, and the message quotes
// standard error. The next test covers what may still be taken from such a run: an error text in
// its answer.
TEST_F(DialogsTest, FailedLoginsheetOutputIsNotRead) {
  Answer("loginsheet", kLoginOk, 1, "[oauth-dialog] gave up\n");
  EXPECT_EQ(PerformOAuthLoginMultiEnv(TwoEnvironments(), "").error().Message(),
            "loginsheet failed: exit status 1, stderr: [oauth-dialog] gave up\n");
  EXPECT_EQ(PerformOAuthWithTitle(TwoEnvironments(), "", "T").error().Message(),
            "loginsheet failed: exit status 1, stderr: [oauth-dialog] gave up\n");
}

// A failed sign-in's answer is read for its text; the user's cancellation
// is a cancellation, every other failure a plain one.
TEST_F(DialogsTest, AFailedSignInAnswersWithItsText) {
  for (const auto& [error, cancelled] : {std::pair{"User cancelled authentication", true},
                                         std::pair{"Authentication timed out. Please try again.", false}}) {
    // The exit status is 1 here as well, yet the message is built from the error member, and the
    // line on standard error is left out of it.
    Answer("loginsheet", std::string(R"({"selected_env":"","access_token":"","refresh_token":"","code_verifier":"",)") +
                             R"("id_token":"","expires_in":0,"error":")" + error + "\"}\n",
           1, "[oauth-dialog] failed\n");
    auto login = PerformOAuthLoginMultiEnv(TwoEnvironments(), "");
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error().Message(), std::string("OAuth login failed: ") + error);
    // Callers tell a cancellation from a failure by this kind, so the time-out must not carry it
    // although it takes the same path.
    EXPECT_EQ(login.error().Has(types::kCancelledByUser), cancelled) << error;
    auto approval = PerformOAuthWithTitle(TwoEnvironments(), "", "Authorize Signature");
    ASSERT_FALSE(approval.ok());
    EXPECT_EQ(approval.error().Message(), std::string("OAuth flow failed: ") + error);
    EXPECT_EQ(approval.error().Has(types::kCancelledByUser), cancelled) << error;
  }
}

// The stand-ins themselves, without a script: what the real programs do
// when nobody can answer.
TEST_F(DialogsTest, ProgramsWithoutAnswers) {
  // Without a script, loginsheet gives a different reason depending on the custom parameters it
  // receives, so the call is made once with alpha's parameters and once without.
  auto sign_in = TwoEnvironments();
  sign_in["alpha"].CustomAuthParams.clear();
  for (const auto& [envs, why] : {std::pair{TwoEnvironments(), "could not open your browser; please try again"},
                                  std::pair{sign_in, "failed to create sync window"}}) {
    auto login = PerformOAuthLoginMultiEnv(envs, "");
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error().Message(), std::string("OAuth login failed: ") + why);
  }
  auto closed = showPINPromptUI("PIN", 1, 1, false, false, "", 1);
  EXPECT_EQ(Text(closed), "err:no input received from auth dialog");
  // A prompt closed without an answer is the user's cancellation.
  EXPECT_TRUE(!closed.ok() && closed.error().IsKind(types::kCancelledByUser));
  // Closing the selection is a successful call with Cancelled set and an empty EnvKey, so a caller
  // has to look at Cancelled before using the key.
  auto sel = PerformUnsyncSelection({{"fake-eu", "alice", "Fake EU"}});
  ASSERT_TRUE(sel.ok());
  EXPECT_TRUE(sel->Cancelled);
  EXPECT_EQ(sel->EnvKey, "");
  // An error of the dialog is the caller's to read, not a failure here.
  auto none = PerformUnsyncSelection({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Error, "no synced credentials available to unsync");
  EXPECT_FALSE(none->Cancelled);
}

// A cancellation and an error reported by the dialog both come back inside a successful result.
// The call itself fails when the exit status is not 0, the output is empty, or a member has the
// wrong type, such as "yes" for cancelled. Member names match in any case.
TEST_F(DialogsTest, DropsheetResults) {
  struct Case {
    std::string out;
    int exit_code;
    std::string want;
  };
  for (const Case& c : {
           Case{R"({"env_key":"fake-us","user_name":"bob"})", 0, "fake-us/bob/0/"},
           Case{R"({"Env_Key":"fake-us","USER_NAME":"bob","cancelled":false})", 0, "fake-us/bob/0/"},
           Case{R"({"env_key":"","user_name":"","cancelled":true})", 0, "//1/"},
           Case{R"({"env_key":"","user_name":"","error":"unsync dialog timed out"})", 0,
                "//0/unsync dialog timed out"},
           Case{R"({"cancelled":"yes"})", 0, "err:failed to parse dropsheet output: "},
           Case{"", 0, "err:failed to parse dropsheet output: "},
           Case{"{}", 3, "err:dropsheet failed: exit status 3, stderr: broken\n"},
       }) {
    Answer("dropsheet", c.out, c.exit_code, c.exit_code != 0 ? "broken\n" : "");
    auto got = PerformUnsyncSelection({{"fake-us", "bob", "Fake US"}});
    // Packs the four fields into one string: key, user, 1 or 0 for cancelled, then the error. A
    // plain choice reads "fake-us/bob/0/", with nothing after the last slash.
    std::string text = got.ok() ? fmt::format("{}/{}/{}/{}", got->EnvKey, got->UserName, got->Cancelled ? 1 : 0,
                                              got->Error)
                                : "err:" + got.error().Message();
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(text, StartsWith(c.want)) << c.out;
    } else {
      EXPECT_EQ(text, c.want) << c.out;
    }
  }
}

// Each kind of program gets a limit of 2 s but would take 60 s to answer. It must be killed, and
// the signal takes the place of the exit status in the message.
TEST_F(DialogsTest, ProgramsOpenPastTheirLimitAreKilled) {
  SetDialogTimeLimitsForTesting({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                                 std::chrono::milliseconds(2000)});
  // The "waiting" line must turn up in the messages that quote standard error, so what was written
  // before the kill is kept. The authorize call reports the signal alone.
  const Json slow = {{"stderr", "waiting\n"}, {"delay", 60}, {"stdout", kLoginOk}};
  Script("loginsheet", slow);
  Script("pinsheet", slow);
  Script("dropsheet", slow);
  struct Case {
    std::function<std::string()> launch;
    std::string want;
  };
  for (const Case& c : {
           Case{[] { return PerformOAuthLoginMultiEnv(TwoEnvironments(), "").error().Message(); },
                "loginsheet failed: signal: killed, stderr: waiting\n"},
           Case{[] { return PerformOAuthWithTitle(TwoEnvironments(), "", "T").error().Message(); },
                "loginsheet failed: signal: killed, stderr: waiting\n"},
           Case{[] { return Text(showPINPromptUI("PIN", 1, 1, false, false, "", 1)); },
                "err:pin-dialog failed: signal: killed, stderr: waiting\n"},
           Case{[] { return Text(showAuthorizePromptUIImpl("OTP", 1, 1, false, false, "", 1)); },
                "err:failed to run authorize-dialog: signal: killed"},
           Case{[] { return PerformUnsyncSelection({{"e", "u", "d"}}).error().Message(); },
                "dropsheet failed: signal: killed, stderr: waiting\n"},
       }) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.launch(), c.want);
    // Loose enough for a slow machine, yet below the 60 s delay, so a call that simply waited for
    // the program to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  }
}

TEST_F(DialogsTest, ProgramsThatCannotStart) {
  // Executable, but its interpreter does not exist.
  for (const char* name : {"loginsheet", "pinsheet", "dropsheet"}) {
    fs::remove(Path(name));
    WriteFile(Path(name), "#!/nonexistent/interpreter\n", fs::perms(0755));
  }
  // The file itself exists and is executable, so getBinaryPath accepts it. The system reports this
  // error for the missing interpreter, and only when the program is started.
  const std::string enoent = "No such file or directory";
  EXPECT_THAT(PerformOAuthLoginMultiEnv(TwoEnvironments(), "").error().Message(),
              StartsWith("failed to run loginsheet: fork/exec " + Path("loginsheet")));
  EXPECT_THAT(PerformOAuthWithTitle(TwoEnvironments(), "", "T").error().Message(),
              StartsWith("failed to run loginsheet: "));
  EXPECT_THAT(Text(showPINPromptUI("PIN", 1, 1, false, false, "", 1)), StartsWith("err:failed to run pin-dialog: "));
  EXPECT_THAT(Text(showAuthorizePromptUIImpl("OTP", 1, 1, false, false, "", 1)),
              StartsWith("err:failed to run authorize-dialog: "));
  auto info = showInfoDialogUI("Approve");
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().Message(), StartsWith("failed to start info dialog: "));
  EXPECT_THAT(info.error().Message(), HasSubstr(enoent));
  EXPECT_THAT(PerformUnsyncSelection({{"e", "u", "d"}}).error().Message(), StartsWith("failed to run dropsheet: "));
}

// Signal 0 delivers nothing and just tests whether the process exists. One that has ended but was
// not waited for still counts as existing, so false after closeInfoDialog also shows that the
// child was reaped.
bool Alive(int pid) { return ::kill(pid, 0) == 0; }

// Unlike the other dialogs, this call returns while its program is still running. The handle it
// gives owns the window until closeInfoDialog takes it over and ends the process.
TEST_F(DialogsTest, InfoWindowRunsUntilClosed) {
  auto handle = showInfoDialogUI("Approve in the app");
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  ASSERT_NE(*handle, nullptr);
  std::vector<Json> recs;
  // The program starts in the background, so its record may come late: up to 400 tries 25 ms
  // apart, about 10 s in all.
  for (int i = 0; i < 400 && recs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (fs::exists(record_)) recs = Records();
  }
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(Args(recs[0]), (std::vector<std::string>{"info", "Approve in the app"}));
  int pid = recs[0]["pid"].get<int>();
  // A short pause, so that a window which closed by itself right after starting would be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Alive(pid));
  closeInfoDialog(std::move(*handle));
  EXPECT_FALSE(Alive(pid));
  // A null handle must be accepted, because showInfoDialogUI returns one when it shows its notice
  // on the terminal.
  closeInfoDialog(nullptr);
}

// --- The terminal ---

struct TerminalStep {
  std::string wait_for;  // on the screen before typing
  bool echo_off;         // wait until echo is off before typing
  std::string type;
};

// What RunInSession collected. If the child is killed or ends before it reports, result stays
// empty and echo_on_after stays false.
struct TerminalRun {
  std::string screen;       // everything the terminal showed
  std::string stdout_text;  // what reached the process's standard output
  std::string result;
  bool echo_on_after = false;
};

// Running out of time is not a failure: it returns true with nothing added, and the caller's own
// deadline ends the waiting. False means that the read hit end of input or an error.
bool ReadSome(int fd, std::string* into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into->append(buf, static_cast<std::size_t>(n));
  return true;
}

// Reads until the end of input (or an error, as a pseudo-terminal gives
// once its other side is closed) or the deadline.
void ReadToEnd(int fd, std::string* into, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so data trickling in cannot stretch the total
    // beyond the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll or read is simply repeated; otherwise a signal would look like the end
    // of the output.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    into->append(buf, static_cast<std::size_t>(n));
  }
}

// Runs body in a child process of its own session, whose controlling
// terminal (when with_terminal) is a pseudo-terminal driven by steps. Its
// standard input holds a decoy line, its standard output is captured.
TerminalRun RunInSession(const std::function<std::string()>& body, const std::vector<TerminalStep>& steps,
                         bool with_terminal) {
  // The parent feeds the steps, drains the screen until the child lets go of the terminal, reaps
  // the child and then reads the two output pipes. Set-up errors are recorded as test failures and
  // return an empty run.
  TerminalRun run;
  int master = -1, slave = -1;
  if (with_terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return run;
  }
  // The child's verdict has a pipe of its own, so standard output can be checked for being empty.
  // The decoy is written and the pipe closed before the fork: a prompt reading standard input
  // would return the decoy instead of waiting.
  int in[2], out[2], res[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(res) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  (void)!::write(in[1], "decoy-from-stdin\n", 17);
  ::close(in[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The new session starts without a controlling terminal, and that is what lets it take the
    // slave side as its own. With with_terminal false it stays without one, and opening /dev/tty
    // fails.
    if (with_terminal) {
      ::close(master);
      ::ioctl(slave, TIOCSCTTY, 0);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Runs in the child, so hooks that a body replaces change the child's copy alone and need no
    // restoring.
    std::string r = body();
    bool echo = false;
    if (with_terminal) {
      // Read after the body has returned, so it shows the echo setting the prompt leaves behind,
      // on success and on failure.
      termios t{};
      ::tcgetattr(slave, &t);
      echo = (t.c_lflag & ECHO) != 0;
    }
    // The echo state goes in front as one digit and the parent splits it off again: "1ok:9876/3"
    // becomes echo on and "ok:9876/3".
    r.insert(0, echo ? "1" : "0");
    (void)!::write(res[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(res[1]);
  // As long as the parent held this copy open, reading the master would not end when the child
  // exits.
  if (with_terminal) ::close(slave);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t seen = 0;
  for (const TerminalStep& step : steps) {
    // Each step may take 10 s, but all of them together stay within the 30 s allowed for the
    // session.
    auto give_up = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    while (run.screen.find(step.wait_for, seen) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      if (!ReadSome(master, &run.screen, 100)) break;
    }
    auto at = run.screen.find(step.wait_for, seen);
    EXPECT_NE(at, std::string::npos) << step.wait_for;
    // Moves past the match, so text already answered cannot satisfy a later step.
    if (at != std::string::npos) seen = at + step.wait_for.size();
    // The prompt text can appear a moment before echo is switched off. Typing in that gap would
    // put the secret on the screen and make the test fail by chance.
    if (step.echo_off) {
      termios t{};
      give_up = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      // On Linux the master side reports the settings of the terminal the child uses, so the
      // parent can watch echo go off from outside.
      while (std::chrono::steady_clock::now() < give_up && ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(t.c_lflag & ECHO) << "echo still on for " << step.wait_for;
    }
    (void)!::write(master, step.type.data(), step.type.size());
  }
  // The screen is drained before the child is waited for, so a child that is still writing cannot
  // block on a full terminal buffer.
  if (with_terminal) {
    // Read until the child has let go of the terminal.
    ReadToEnd(master, &run.screen, deadline);
    ::close(master);
  }
  int status = 0;
  // Polls instead of blocking, so a prompt that never returns is killed at the deadline and does
  // not hang the whole test run. The blocking wait after the kill reaps the child.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the prompt did not end";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string r;
  ReadToEnd(res[0], &r, deadline);
  ReadToEnd(out[0], &run.stdout_text, deadline);
  ::close(res[0]);
  ::close(out[0]);
  // An empty report means the child ended before writing one; there is no echo digit to split off.
  if (!r.empty()) {
    run.echo_on_after = r[0] == '1';
    run.result = r.substr(1);
  }
  return run;
}

// What the terminal shows for text written with line feeds.
std::string Screen(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The terminal puts a carriage return before each line feed it shows, so "a\nb" is expected as
    // "a\r\nb".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The exact screen up to the point where input starts, for the label "Card PIN". It ends without a
// line feed, so tests add the one that follows the hidden entry.
const std::string kPinPrompt = "\n" + kRule + "\n  Input Required (Terminal Mode)\n" + kRule +
                               "\n\nEnter Card PIN\n\nEnter value (input will be hidden): ";

// The blanks around the typed PIN are trimmed and the screen shows the prompt and nothing of the
// PIN. The empty standard output shows that the prompt writes to the terminal itself, and the
// result shows that the decoy on standard input was not read.
TEST(DialogTerminal, PinIsReadFromTheTerminalWithoutEcho) {
  auto run = RunInSession([] { return Text(showPINPromptTerminal("Card PIN")); },
                          {{"(input will be hidden): ", true, "  s3cret-pin \n"}}, true);
  EXPECT_EQ(run.result, "ok:s3cret-pin");
  EXPECT_EQ(run.screen, Screen(kPinPrompt + "\n"));
  EXPECT_THAT(run.screen, Not(HasSubstr("s3cret")));
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_TRUE(run.echo_on_after);
}

// Byte 4 is the terminal's default end-of-file character; on an empty line it makes the read
// return nothing. Echo must come back on this path too, or the user's shell would stay silent
// after a cancelled prompt.
TEST(DialogTerminal, EndOfInputRestoresEcho) {
  auto run = RunInSession([] { return Text(showPINPromptTerminal("Card PIN")); },
                          {{"(input will be hidden): ", true, "\x04"}}, true);
  EXPECT_EQ(run.result, "err:failed to read input: end of input");
  EXPECT_TRUE(run.echo_on_after);
  EXPECT_EQ(run.stdout_text, "");
}

// The display hook is replaced in the child, which sends showPINPromptUI to the terminal. There is
// one step because no count is asked for: the default of 4 is cut to the maximum of 3.
TEST(DialogTerminal, NoDisplayPinDialogUsesTheTerminal) {
  auto run = RunInSession(
      [] {
        hasUIDisplayFn = [] { return false; };
        return Text(showPINPromptUI("Card PIN", 3, 300, true, false, "", 4));
      },
      {{"(input will be hidden): ", true, "9876\n"}}, true);
  EXPECT_EQ(run.result, "ok:9876/3");
  EXPECT_EQ(run.screen, Screen(kPinPrompt + "\n"));
  EXPECT_EQ(run.stdout_text, "");
}

// The range and default shown are already adjusted: default 9 with maximum 5 is offered as 5, and
// maximum 0 as the range 1 to 1. An empty line, a non-number or a value below 1 takes the default,
// and a value above the range takes its upper end, so 9 becomes 5.
TEST(DialogTerminal, OtpAndCount) {
  const std::string otp_prompt =
      "\n" + kRule + "\n  Authorize Signature\n" + kRule + "\n\nEnter SMS code (input will be hidden): ";
  struct Case {
    std::int64_t max, def;
    std::string typed, want, count_prompt;
  };
  for (const Case& c : {
           Case{5, 2, "\n", "ok:424242/2", "Number of signatures [1-5, default 2]: "},
           Case{5, 2, "9\n", "ok:424242/5", "Number of signatures [1-5, default 2]: "},
           Case{5, 2, "x\n", "ok:424242/2", "Number of signatures [1-5, default 2]: "},
           Case{5, 2, " 3 \n", "ok:424242/3", "Number of signatures [1-5, default 2]: "},
           Case{5, 2, "0\n", "ok:424242/2", "Number of signatures [1-5, default 2]: "},
           Case{5, 2, "-4\n", "ok:424242/2", "Number of signatures [1-5, default 2]: "},
           Case{5, 9, "\n", "ok:424242/5", "Number of signatures [1-5, default 5]: "},
           Case{0, 0, "7\n", "ok:424242/1", "Number of signatures [1-1, default 1]: "},
       }) {
    // The second step waits for "default", a word found in the count prompt alone, and leaves echo
    // on because the count is no secret. That is why the expected screen ends with the typed text.
    auto run = RunInSession([&] { return Text(showAuthorizePromptTerminal("SMS code", c.max, true, c.def)); },
                            {{"(input will be hidden): ", true, "424242\n"}, {"default", false, c.typed}}, true);
    EXPECT_EQ(run.result, c.want) << c.typed;
    EXPECT_EQ(run.screen, Screen(otp_prompt + "\n" + c.count_prompt + c.typed)) << c.typed;
    EXPECT_EQ(run.stdout_text, "");
  }
  // When no count is wanted the prompt ends after the code, and the count is reported as 0.
  auto plain = RunInSession([] { return Text(showAuthorizePromptTerminal("SMS code", 5, false, 2)); },
                            {{"(input will be hidden): ", true, "135790\n"}}, true);
  EXPECT_EQ(plain.result, "ok:135790/0");
  EXPECT_EQ(plain.screen, Screen(otp_prompt + "\n"));
  EXPECT_TRUE(plain.echo_on_after);
}

// Without a display the notice is printed once and there is no window to look after, so the call
// succeeds with a null handle, reported here as "none".
TEST(DialogTerminal, NoticeOnTheTerminal) {
  auto run = RunInSession(
      [] {
        hasUIDisplayFn = [] { return false; };
        auto h = showInfoDialogUI("Approve");
        std::string r = h.ok() ? (*h ? "handle" : "none") : h.error().Message();
        closeInfoDialog(h.ok() ? std::move(*h) : nullptr);
        return r;
      },
      {}, true);
  EXPECT_EQ(run.result, "none");
  // The argument "Approve" does not appear: the terminal notice is a fixed text and takes nothing
  // from the caller.
  EXPECT_EQ(run.screen, Screen("\n" + kRule + "\n  Authorization in Progress\n" + kRule +
                               "\n\nToken label: Brightseal Vuroriz Signer\nManufacturer: Velkor, Inc.\n\n"
                               "Start the authorization of the digital signature with the\n"
                               "Penwick Mobile application on your smartphone.\n" +
                               kRule + "\n"));
  EXPECT_EQ(run.stdout_text, "");
}

// The child has no controlling terminal, so the prompts must fail and not fall back to standard
// input, where the decoy is waiting. The notice is different: with nowhere to print it, the call
// still succeeds with a null handle.
TEST(DialogTerminal, WithoutATerminalThePromptsFail) {
  struct Case {
    std::function<std::string()> body;
    std::string want;
  };
  for (const Case& c : {
           Case{[] { return Text(showPINPromptTerminal("PIN")); },
                "err:failed to read input: open /dev/tty: No such device or address"},
           Case{[] { return Text(showAuthorizePromptTerminal("OTP", 5, true, 2)); },
                "err:failed to read OTP: open /dev/tty: No such device or address"},
           Case{[] {
                  hasUIDisplayFn = [] { return false; };
                  auto h = showInfoDialogUI("Approve");
                  return std::string(h.ok() && !*h ? "none" : "unexpected");
                },
                "none"},
       }) {
    auto run = RunInSession(c.body, {}, false);
    EXPECT_EQ(run.result, c.want);
    EXPECT_EQ(run.stdout_text, "");
  }
}

// --- Sign-in against the fake identity provider ---

class FakePlatform {
 public:
  // Starts the provider through its control script, which has 90 s to return. A constructor cannot
  // use ASSERT, so a failure is recorded and endpoint stays null; the test has to check it before
  // use.
  explicit FakePlatform(const std::string& state_dir) : state_dir_(state_dir) {
    proc::RunOptions o;
    o.path = "/usr/bin/python3";
    o.args = {kPlatform + "/fakectl.py", "--state-dir", state_dir_, "start", "--tls", "--", "--parent-pid",
              std::to_string(::getpid())};
    o.timeout = std::chrono::seconds(90);
    auto r = proc::Run(o);
    // Two things can go wrong: the script could not be run at all, or it ran and ended badly. The
    // message takes its text from the matching place.
    if (!r.ok() || !r->Success()) {
      ADD_FAILURE() << "fake platform did not start: " << (r.ok() ? r->err : r.error().Message());
      return;
    }
    endpoint = Json::parse(ReadAll(state_dir_ + "/endpoint.json"));
  }
  // Finds the running provider by the same state directory. The object is a local of the test
  // body, so this happens before TearDown deletes that directory.
  ~FakePlatform() {
    proc::RunOptions o;
    o.path = "/usr/bin/python3";
    o.args = {kPlatform + "/fakectl.py", "--state-dir", state_dir_, "stop"};
    o.timeout = std::chrono::seconds(30);
    (void)proc::Run(o);
  }
  // Parsed from the endpoint.json in the state directory; the test takes the addresses and the CA
  // file from it. Null if the start failed.
  Json endpoint;

 private:
  std::string state_dir_;
};

TEST_F(DialogsTest, PkceSignInWithTheFakeIdentityProvider) {
  FakePlatform fake(dir_ + "/fake");
  ASSERT_TRUE(fake.endpoint.is_object());
  // The provider is started with TLS and names its own CA file. The variable has to be set before
  // the first dialog, because the helper inherits the environment at launch.
  setenv("ZORV_CA_FILE", fake.endpoint["ca_file"].get<std::string>().c_str(), 1);
  setenv("ZORV_FAKE_LOGIN_MODE", "pkce", 1);
  oauth::Environments envs;
  // The two environments share their endpoints and differ in key and client id, so a result shows
  // which of them was used.
  for (const auto& [key, client] : {std::pair{"fake-eu", "zorvkey-eu"}, std::pair{"fake-us", "zorvkey-us"}}) {
    envs[key] = oauth::EnvConfig{key,
                                  "127.0.0.1",
                                  fake.endpoint["auth_url"].get<std::string>(),
                                  fake.endpoint["token_url"].get<std::string>(),
                                  client,
                                  "http://127.0.0.1:8080/callback",
                                  "openid offline_access",
                                  {}};
  }
  // Taken before signing in, so it bounds the expiry from below. If it were 1000, an ExpiryTime
  // from 4600 to 4720 would pass: the lifetime of 3600 s plus up to 120 s for the sign-in.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();

  auto bob = PerformOAuthLoginMultiEnv(envs, "bob");
  ASSERT_TRUE(bob.ok()) << bob.error().Message();
  EXPECT_EQ(bob->EnvKey, "fake-eu");
  EXPECT_EQ(bob->UserName, "bob");
  EXPECT_EQ(bob->UserID, "u-1002");
  EXPECT_FALSE(bob->RefreshToken.empty());
  // PKCE allows no code verifier shorter than 43 characters.
  EXPECT_GE(bob->CodeVerifier.size(), 43u);
  EXPECT_EQ(bob->ExpiresIn, 3600);
  EXPECT_GE(bob->ExpiryTime, before + 3600);
  EXPECT_LE(bob->ExpiryTime, before + 3600 + 120);

  setenv("ZORV_FAKE_LOGIN_ENV", "fake-us", 1);
  auto alice = PerformOAuthWithTitle(envs, "", "Sign in");
  ASSERT_TRUE(alice.ok()) << alice.error().Message();
  EXPECT_EQ(alice->selected_env, "fake-us");
  EXPECT_EQ(alice->token_type, "Bearer");
  // The titled call returns the sign-in answer as it came, without user fields as in the call
  // above, so the user is read from the claims in the access token.
  auto claims = oauth::ExtractUnverifiedClaimsFromJWT(alice->access_token);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->UserName, "alice");
  EXPECT_EQ(claims->UserID, "u-1001");

  // A client the provider does not know: the stand-in's failure reaches
  // the caller with its status.
  envs["fake-us"].ClientID = "unknown-client";
  // ZORV_FAKE_LOGIN_ENV still names fake-us, so this sign-in uses the entry whose client id was
  // just changed.
  auto refused = PerformOAuthLoginMultiEnv(envs, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), StartsWith("OAuth login failed: "));
}

}  // namespace
}  // namespace zorv::remote
