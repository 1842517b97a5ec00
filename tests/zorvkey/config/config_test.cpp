/*
 * Builds the command line configuration from environment variables, a JSON settings file and
 * built-in defaults, and checks what each source contributes. The BuildTest cases set variables or
 * write a settings file under a temporary home, run Build through the fixture, and compare the
 * resulting fields. The LoadSettingsTest cases skip Build and read one file directly, comparing
 * both the record and the warning text on stderr. The plain tests at the end call the small
 * helpers with values only. The process environment is shared state: a variable set in one loop
 * round stays set for the next, so each round must set or clear what it depends on.
 */
#include "zorvkey/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace zorv::config {
namespace {

using testing::TempDir;

// Every case starts without any ZORV_ variable and with ZORV_HOME on a
// private directory.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names are collected first and removed afterwards, because unsetenv changes the array that
    // environ points to and a walk in progress could skip entries.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // Entries have the form NAME=value, so "ZORV_HOST=x" yields "ZORV_HOST". Searching with
      // rfind at position 0 matches only at the start, which makes it a prefix test.
      if (entry.rfind("ZORV_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
    // Has to come after the removal loop, since ZORV_HOME carries the prefix and may be among the
    // names collected there.
    setenv("ZORV_HOME", home.path.c_str(), 1);
  }

  // Variables are read when Build runs, so a test must set them before this call. Each call starts
  // from a new object, which keeps values of an earlier build out of the result.
  CliConfiguration Built() {
    CliConfiguration c;
    c.Build();
    return c;
  }
  // Builds with stderr captured.
  CliConfiguration Built(std::string* err) {
    ::testing::internal::CaptureStderr();
    // Picks the overload without arguments. The capture has to be ended by GetCapturedStderr
    // before the next one starts, as GoogleTest allows only one stderr capture at a time.
    CliConfiguration c = Built();
    *err = ::testing::internal::GetCapturedStderr();
    return c;
  }
  // Writes to the default directory and file name, so Build finds it only while ZORV_CONFIG_DIR
  // and ZORV_CONFIG_FILE_NAME leave those defaults in place.
  std::string WriteSettings(const std::string& content) { return home.Write("config/zorvkey.json", content); }

  // GoogleTest constructs a new fixture for each test, so files written here do not reach the next
  // test. They do stay between the rounds of a loop inside one test.
  TempDir home;
};

// Pins every default in one place. The directories and the database path all hang off the home
// directory, so a change of ZORV_HOME moves them together.
TEST_F(BuildTest, DefaultsWithoutVariablesOrSettingsFile) {
  std::string err;
  CliConfiguration c = Built(&err);
  EXPECT_EQ(err, "");  // a missing settings file is normal
  EXPECT_EQ(c.HomeDir, home.path);
  EXPECT_EQ(c.ConfigDir, home.path + "/config");
  EXPECT_EQ(c.ConfigFileName, "zorvkey.json");
  EXPECT_EQ(c.ConfigFilePath(), home.path + "/config/zorvkey.json");
  EXPECT_EQ(c.LogDir, home.path + "/logs/pkcs11");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogOutput, "file");
  EXPECT_EQ(c.Host, "https://api.oriel.example/");
  EXPECT_EQ(c.ConnTimeout, 60000);
  EXPECT_EQ(c.CAFile, "");
  EXPECT_FALSE(c.UseSystemCertPool);
  EXPECT_EQ(c.PKCS11DSN, home.path + "/db/zorvkey.db");
  EXPECT_FALSE(c.PKCS11OfflineMode);
  EXPECT_EQ(c.ClientCertFile, "");
  EXPECT_EQ(c.BasePath, "");
  // The one switch that is on by default; the other two booleans start as false.
  EXPECT_TRUE(c.UseKELMProxy);
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.ClientCertPassword, "");
  // A missing file gives the same record as a default-constructed one, and that record already
  // holds "info" as its level.
  EXPECT_EQ(c.FileConfig, ZORVPKCS11Config{});
  EXPECT_EQ(c.FileConfig.LogLevel, "info");
}

// An unset, blank, non-directory or missing ZORV_HOME leads to ".scrivane" below HOME, without a
// message. The test never creates that directory, so the fallback is taken without having to
// exist.
TEST_F(BuildTest, HomeDirectoryFallsBackSilently) {
  TempDir user_home;
  setenv("HOME", user_home.path.c_str(), 1);
  std::string file = home.Write("plain-file", "x");
  struct Case {
    const char* zorv_home;  // nullptr: unset
    std::string want;
  };
  // The last row goes back to a valid directory, which shows that a rejected value leaves nothing
  // behind for later builds.
  for (const Case& c : {
           Case{nullptr, user_home.path + "/.scrivane"},
           Case{"   ", user_home.path + "/.scrivane"},
           Case{file.c_str(), user_home.path + "/.scrivane"},
           Case{"/no/such/dir", user_home.path + "/.scrivane"},
           Case{home.path.c_str(), home.path},
       }) {
    if (c.zorv_home) {
      setenv("ZORV_HOME", c.zorv_home, 1);
    } else {
      unsetenv("ZORV_HOME");
    }
    std::string err;
    CliConfiguration cfg = Built(&err);
    EXPECT_EQ(cfg.HomeDir, c.want) << (c.zorv_home ? c.zorv_home : "(unset)");
    EXPECT_EQ(cfg.ConfigDir, c.want + "/config");
    EXPECT_EQ(err, "");
  }
}

// Spaces, tabs and newlines are stripped from both ends. For the home directory this must happen
// before the existence check, or the padded path would be rejected and the fallback used.
TEST_F(BuildTest, ValueIsTrimmedBeforeUse) {
  setenv("ZORV_HOME", ("  " + home.path + "\t").c_str(), 1);
  setenv("ZORV_HOST", " https://h.example/ \n", 1);
  EXPECT_EQ(Built().HomeDir, home.path);
  EXPECT_EQ(Built().Host, "https://h.example/");
}

TEST_F(BuildTest, DirectoriesFromVariablesOnlyWhenTheyExist) {
  std::string cfg_dir = home.Mkdir("elsewhere/cfg");
  std::string log_dir = home.Mkdir("elsewhere/logs");
  std::string file = home.Write("elsewhere/file", "");

  setenv("ZORV_CONFIG_DIR", cfg_dir.c_str(), 1);
  setenv("ZORV_LOG_DIR", log_dir.c_str(), 1);
  CliConfiguration c = Built();
  EXPECT_EQ(c.ConfigDir, cfg_dir);
  EXPECT_EQ(c.LogDir, log_dir);

  // A regular file and a missing path are both refused, and each setting returns to its own
  // default below the home directory rather than keeping the bad path.
  setenv("ZORV_CONFIG_DIR", file.c_str(), 1);
  setenv("ZORV_LOG_DIR", (home.path + "/missing").c_str(), 1);
  c = Built();
  EXPECT_EQ(c.ConfigDir, home.path + "/config");
  EXPECT_EQ(c.LogDir, home.path + "/logs/pkcs11");
}

// The directory has to be settled before the settings file is opened. The only file written here
// is in "other", so "debug" can come from nowhere else.
TEST_F(BuildTest, SettingsFileIsReadFromConfigDir) {
  std::string cfg_dir = home.Mkdir("other");
  home.Write("other/zorvkey.json", R"({"ZORV_LOG_LEVEL": "debug"})");
  setenv("ZORV_CONFIG_DIR", cfg_dir.c_str(), 1);
  EXPECT_EQ(Built().LogLevel, "debug");
}

// The name is joined below the configuration directory even when it starts with a slash:
// "/etc/custom.json" becomes config/etc/custom.json. The two files hold different levels, so the
// level read back tells which one was opened.
TEST_F(BuildTest, ConfigFileNameStaysInsideConfigDir) {
  home.Write("config/etc/custom.json", R"({"ZORV_LOG_LEVEL": "trace"})");
  home.Write("config/custom.json", R"({"ZORV_LOG_LEVEL": "error"})");
  struct Case {
    const char* name;
    std::string want_path, want_level;
  };
  for (const Case& c : {
           Case{"custom.json", home.path + "/config/custom.json", "error"},
           Case{"/etc/custom.json", home.path + "/config/etc/custom.json", "trace"},
           Case{"./etc//custom.json", home.path + "/config/etc/custom.json", "trace"},
       }) {
    setenv("ZORV_CONFIG_FILE_NAME", c.name, 1);
    CliConfiguration cfg = Built();
    // The field keeps the name as given; only ConfigFilePath() tidies it, turning
    // "./etc//custom.json" into etc/custom.json.
    EXPECT_EQ(cfg.ConfigFileName, c.name);
    EXPECT_EQ(cfg.ConfigFilePath(), c.want_path);
    EXPECT_EQ(cfg.LogLevel, c.want_level) << c.name;
  }
}

// The order is variable, then file, then default. The file stays on disk throughout, so its values
// return as soon as the variables are blank.
TEST_F(BuildTest, EnvironmentWinsOverSettingsFile) {
  WriteSettings(R"({"ZORV_LOG_LEVEL": "debug", "ZORV_P11_BASE_PATH": "  /opt/from-file \t",
                    "ZORV_API_KEY": " key ", "ZORV_CLIENT_CERT_PASSWORD": "pw"})");
  // Build hands out a trimmed BasePath, while FileConfig beside it still has the spaces and the
  // tab.
  CliConfiguration c = Built();
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.BasePath, "/opt/from-file");
  // The file record keeps what was written; its users trim.
  EXPECT_EQ(c.FileConfig.BasePath, "  /opt/from-file \t");
  EXPECT_EQ(c.FileConfig.APIKey, " key ");
  EXPECT_EQ(c.FileConfig.ClientCertPassword, "pw");
  // Secrets are resolved later, not by Build.
  EXPECT_EQ(c.APIKey, "");

  setenv("ZORV_LOG_LEVEL", "Error", 1);
  setenv("ZORV_P11_BASE_PATH", " /opt/from-env ", 1);
  c = Built();
  EXPECT_EQ(c.LogLevel, "error");
  EXPECT_EQ(c.BasePath, "/opt/from-env");

  // A blank variable counts as unset.
  setenv("ZORV_LOG_LEVEL", "  ", 1);
  setenv("ZORV_P11_BASE_PATH", "", 1);
  c = Built();
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.BasePath, "/opt/from-file");
}

// The two sources are treated differently: "verbose" is kept when it comes from the variable but
// becomes "info" when it comes from the file. A JSON null acts like an absent setting and does not
// make the file malformed.
TEST_F(BuildTest, LogLevel) {
  struct Case {
    const char* env;       // nullptr: unset
    const char* settings;  // nullptr: no file
    std::string want;
  };
  for (const Case& c : {
           // The variable is lower-cased but not checked.
           Case{"WARNING", nullptr, "warning"},
           Case{" Verbose ", nullptr, "verbose"},
           Case{"WARN", R"({"ZORV_LOG_LEVEL": "debug"})", "warn"},
           // The file may only name the listed levels.
           Case{nullptr, R"({"ZORV_LOG_LEVEL": "WARNING"})", "info"},
           Case{nullptr, R"({"ZORV_LOG_LEVEL": "verbose"})", "info"},
           Case{nullptr, R"({"zorv_log_level": "  DEBUG "})", "debug"},
           Case{nullptr, R"({"ZORV_LOG_LEVEL": "Panic"})", "panic"},
           Case{nullptr, R"({"ZORV_LOG_LEVEL": ""})", "info"},
           Case{nullptr, R"({"ZORV_LOG_LEVEL": null})", "info"},
           Case{nullptr, nullptr, "info"},
       }) {
    if (c.env) {
      setenv("ZORV_LOG_LEVEL", c.env, 1);
    } else {
      unsetenv("ZORV_LOG_LEVEL");
    }
    if (c.settings) {
      WriteSettings(c.settings);
    } else {
      // Without this, a settings file from an earlier round would still be read. The call only
      // returns false when there is no file, so the first rounds pass through it unharmed.
      std::filesystem::remove(home.path + "/config/zorvkey.json");
    }
    EXPECT_EQ(Built().LogLevel, c.want) << (c.env ? c.env : "") << " / " << (c.settings ? c.settings : "");
  }
}

// Unlike the log level, these names are matched with their case, so "STDOUT" is not "stdout".
// Several names map to one output, and anything unrecognised, even a path, means "file".
TEST_F(BuildTest, LogOutputMapsExactNames) {
  struct Case {
    const char* env;
    std::string want;
  };
  for (const Case& c : {
           Case{nullptr, "file"},
           Case{"stderr", "stderr"},
           Case{" stderr\n", "stderr"},
           Case{"stdout", "stdout"},
           Case{"console", "stdout"},
           Case{"discard", "discard"},
           Case{"none", "discard"},
           Case{"null", "discard"},
           Case{"STDOUT", "file"},
           Case{"Stderr", "file"},
           Case{"/var/log/zorvkey.log", "file"},
           Case{"file", "file"},
       }) {
    if (c.env) {
      setenv("ZORV_LOG_OUTPUT", c.env, 1);
    } else {
      unsetenv("ZORV_LOG_OUTPUT");
    }
    EXPECT_EQ(Built().LogOutput, c.want) << (c.env ? c.env : "(unset)");
  }
}

// The whole trimmed text must be a decimal number with at most one sign. Otherwise the default
// 60000 is used, so "30s" does not become 30. Leading zeros do not switch to octal: "007" is 7. A
// number outside the 64-bit range also gives 60000 and is not clamped, as 9223372036854775808
// shows, one above the largest accepted value.
TEST_F(BuildTest, ConnTimeoutTakesOnlyWholeDecimalIntegers) {
  struct Case {
    const char* env;
    // Has to be 64 bits wide, as the rows include both INT64_MAX and INT64_MIN.
    std::int64_t want;
  };
  for (const Case& c : {
           Case{"30s", 60000},
           Case{"0", 0},
           Case{"1500", 1500},
           Case{"+1500", 1500},
           Case{"-1", -1},
           Case{" 250 ", 250},
           Case{"007", 7},
           Case{"1e3", 60000},
           Case{"12.5", 60000},
           Case{"0x10", 60000},
           Case{"+", 60000},
           Case{"-", 60000},
           Case{"+-5", 60000},
           Case{"1 000", 60000},
           Case{"9223372036854775807", INT64_MAX},
           Case{"-9223372036854775808", INT64_MIN},
           Case{"9223372036854775808", 60000},
           Case{"-9223372036854775809", 60000},
           Case{"99999999999999999999999", 60000},
       }) {
    setenv("ZORV_CONN_TIMEOUT", c.env, 1);
    EXPECT_EQ(Built().ConnTimeout, c.want) << c.env;
  }
}

// Only 1, t, T, true, TRUE and True switch a flag on, so the mixed form "tRUE" does not. Both
// flags are false by default, so an unrecognised word and an explicit "false" end the same way.
TEST_F(BuildTest, TruthValues) {
  struct Case {
    const char* env;
    bool want;
  };
  for (const Case& c : {
           Case{"1", true}, Case{"t", true}, Case{"T", true}, Case{"true", true}, Case{"TRUE", true},
           Case{"True", true}, Case{" true ", true}, Case{"0", false}, Case{"f", false},
           Case{"FALSE", false}, Case{"tRUE", false}, Case{"yes", false}, Case{"on", false},
           Case{"2", false},
       }) {
    setenv("ZORV_USE_SYSTEM_CERT_POOL", c.env, 1);
    setenv("ZORV_PKCS11_OFFLINE_MODE", c.env, 1);
    CliConfiguration cfg = Built();
    EXPECT_EQ(cfg.UseSystemCertPool, c.want) << c.env;
    EXPECT_EQ(cfg.PKCS11OfflineMode, c.want) << c.env;
  }
}

// The reverse of the flags above: this one starts on, and unrecognised text leaves it on. "False "
// still counts because it is trimmed first, while "00" is compared as text and is not "0".
TEST_F(BuildTest, KELMProxyIsTurnedOffOnlyByFalseOrZero) {
  struct Case {
    const char* env;
    bool want;
  };
  for (const Case& c : {
           Case{nullptr, true}, Case{"no", true}, Case{"off", true}, Case{"true", true},
           Case{"FALSE", false}, Case{"false", false}, Case{"False ", false}, Case{"0", false},
           Case{"00", true},
       }) {
    if (c.env) {
      setenv("ZORV_USE_KELM_PROXY", c.env, 1);
    } else {
      unsetenv("ZORV_USE_KELM_PROXY");
    }
    EXPECT_EQ(Built().UseKELMProxy, c.want) << (c.env ? c.env : "(unset)");
  }
}

// A directory or a missing path gives an empty string and not an error. The sample holds just a
// header line and is still accepted, so Build looks at the kind of file and not at the certificate
// in it.
TEST_F(BuildTest, CAFileOnlyWhenARegularFile) {
  std::string pem = home.Write("ca/roots.pem", "-----BEGIN CERTIFICATE-----\n");
  std::string dir = home.Mkdir("ca/dir");
  struct Case {
    std::string env, want;
  };
  for (const Case& c : {
           Case{pem, pem},
           Case{" " + pem + " ", pem},
           Case{dir, ""},
           Case{home.path + "/ca/missing.pem", ""},
       }) {
    setenv("ZORV_CA_FILE", c.env.c_str(), 1);
    EXPECT_EQ(Built().CAFile, c.want) << c.env;
  }
}

// After trimming, quotes of both kinds are removed from the ends, nested ones too: \"'/home/u/my
// cert.p12'\" loses both layers. Quotes and spaces inside the path stay, as in "it's.p12". These
// paths are not created by the test, so Build does not require the file to exist as it does for
// the CA file.
TEST_F(BuildTest, ClientCertFileLosesSurroundingQuotes) {
  struct Case {
    const char* env;
    std::string want;
  };
  for (const Case& c : {
           Case{"/home/u/cert.p12", "/home/u/cert.p12"},
           Case{"\"/home/u/cert.p12\"", "/home/u/cert.p12"},
           Case{"'/home/u/cert.p12'", "/home/u/cert.p12"},
           Case{" \"'/home/u/my cert.p12'\" ", "/home/u/my cert.p12"},
           Case{"\"/home/u/it's.p12\"", "/home/u/it's.p12"},
           Case{"\"\"", ""},
       }) {
    setenv("ZORV_CLIENT_CERT_FILE", c.env, 1);
    EXPECT_EQ(Built().ClientCertFile, c.want) << c.env;
  }
}

// Both values are taken over whole. The database setting is not joined to the home directory, so a
// URI for an in-memory database passes through intact.
TEST_F(BuildTest, HostAndDatabaseFromVariables) {
  setenv("ZORV_HOST", "https://eu.platform.example/api/", 1);
  setenv("ZORV_PKCS11_DB_DSN", "file::memory:?cache=shared", 1);
  CliConfiguration c = Built();
  EXPECT_EQ(c.Host, "https://eu.platform.example/api/");
  EXPECT_EQ(c.PKCS11DSN, "file::memory:?cache=shared");
}

// LoadZORVConfig on its own, with what it writes to stderr.
class LoadSettingsTest : public ::testing::Test {
 protected:
  ZORVPKCS11Config Load(const std::string& path, std::string* err) {
    ::testing::internal::CaptureStderr();
    ZORVPKCS11Config c = LoadZORVConfig(path);
    *err = ::testing::internal::GetCapturedStderr();
    return c;
  }
  TempDir dir;
};

// Keys that are not file settings are ignored whatever their type. ZORV_HOST is one of them, so
// its number 5 does no harm, although a number under ZORV_API_KEY would. The level is already
// trimmed and lower-cased here, while the other values keep their text.
TEST_F(LoadSettingsTest, ReadsStringValuesWithCaseInsensitiveKeys) {
  std::string path = dir.Write("zorvkey.json", R"({
    "zorv_log_level": " WARN ", "Zorv_P11_Base_Path": "/opt/zorv",
    "ZORV_API_KEY": "k-123", "zorv_client_cert_password": "p w",
    "UNKNOWN": {"nested": [1, 2]}, "ZORV_HOST": 5})");
  std::string err;
  ZORVPKCS11Config c = Load(path, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(c.LogLevel, "warn");
  EXPECT_EQ(c.BasePath, "/opt/zorv");
  EXPECT_EQ(c.APIKey, "k-123");
  EXPECT_EQ(c.ClientCertPassword, "p w");
}

// Only a missing file is silent. A directory can be opened and fails on read, whereas a path that
// runs through a regular file fails on open, and the message names the step that failed.
TEST_F(LoadSettingsTest, UnreadableFileWarnsAndGivesDefaults) {
  struct Case {
    std::string path, want_err;
  };
  std::string as_dir = dir.Mkdir("zorvkey.json");
  // The quote and the tab show the two spellings in one message: the path is escaped where it
  // stands in quotes and raw in the system error after it.
  std::string odd_dir = dir.Mkdir("we\"ird\tname");
  std::string file = dir.Write("file", "{}");
  for (const Case& c : {
           Case{dir.path + "/missing.json", ""},
           Case{as_dir, "[zorvkey] WARN: Failed to read config file \"" + as_dir + "\": read " + as_dir +
                            ": Is a directory. Using defaults.\n"},
           Case{odd_dir, "[zorvkey] WARN: Failed to read config file \"" + dir.path + "/we\\\"ird\\tname\": read " +
                             odd_dir + ": Is a directory. Using defaults.\n"},
           Case{file + "/zorvkey.json", "[zorvkey] WARN: Failed to read config file \"" + file +
                                            "/zorvkey.json\": open " + file +
                                            "/zorvkey.json: Not a directory. Using defaults.\n"},
       }) {
    std::string err;
    EXPECT_EQ(Load(c.path, &err), ZORVPKCS11Config{});
    EXPECT_EQ(err, c.want_err);
  }
}

// An empty file is malformed, unlike a missing one, and so is valid JSON whose top level is an
// array or a string.
TEST_F(LoadSettingsTest, MalformedFileWarnsAndKeepsNothing) {
  for (const char* content : {
           "",
           "{not json",
           R"({"ZORV_LOG_LEVEL": "debug",)",
           R"({"ZORV_LOG_LEVEL": "debug"} trailing)",
           R"(["ZORV_LOG_LEVEL", "debug"])",
           R"("debug")",
           // A setting that is not a string spoils the whole file.
           R"({"ZORV_LOG_LEVEL": "debug", "ZORV_API_KEY": 42})",
           R"({"ZORV_LOG_LEVEL": "debug", "ZORV_P11_BASE_PATH": true})",
       }) {
    std::string path = dir.Write("zorvkey.json", content);
    std::string err;
    // Several rows hold a good "debug" ahead of the bad part. Equality with a default record
    // proves that no setting read before the failure is kept.
    EXPECT_EQ(Load(path, &err), ZORVPKCS11Config{}) << content;
    std::string prefix = "[zorvkey] WARN: Failed to parse config file \"" + path + "\": ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << content;
    EXPECT_TRUE(err.ends_with(". Using defaults.\n")) << err;
    // One newline means the parser's own text cannot spread the warning over several lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// A parser message may quote the text around the failure, which here would be a secret. The rows
// break the JSON inside the value, right after it, and at a missing comma, since each can produce
// a different message.
TEST_F(LoadSettingsTest, ParseWarningDoesNotRepeatTheFile) {
  for (const char* content : {
           R"({"ZORV_API_KEY": "s3cr3t-value)",
           R"({"ZORV_CLIENT_CERT_PASSWORD": "s3cr3t-value"x})",
           R"({"ZORV_API_KEY": "s3cr3t-value" "ZORV_LOG_LEVEL": "info"})",
       }) {
    std::string path = dir.Write("zorvkey.json", content);
    std::string err;
    Load(path, &err);
    // Without this the search below would also pass if no warning were written at all.
    EXPECT_NE(err, "");
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  }
}

// The fallback is normalised too: "verbose" with " ERROR " gives "error". The spelling "warning"
// is not a listed level, only "warn" is.
TEST(SanitiseLogLevel, ListedLevelsElseFallback) {
  struct Case {
    std::string_view level, fallback, want;
  };
  for (const Case& c : {
           Case{"debug", "info", "debug"},
           Case{" WARN\t", "info", "warn"},
           Case{"warning", "info", "info"},
           Case{"verbose", " ERROR ", "error"},
           Case{"", "info", "info"},
           Case{"FATAL", "info", "fatal"},
       }) {
    EXPECT_EQ(sanitiseLogLevel(c.level, c.fallback), c.want) << c.level;
  }
}

// Either secret alone is enough, and the other then comes back empty. Both are trimmed before the
// check, so a value of blanks counts as absent.
TEST(GetCredentials, NeedsAtLeastOneSecret) {
  struct Case {
    std::string api_key, password;
    bool ok;
    std::string want_key, want_password;
  };
  for (const Case& c : {
           Case{" key ", " pw\n", true, "key", "pw"},
           Case{"key", "", true, "key", ""},
           Case{"  ", "pw", true, "", "pw"},
           Case{"", "", false, "", ""},
           Case{" \t", "\n ", false, "", ""},
       }) {
    ZORVPKCS11Config file;
    file.APIKey = c.api_key;
    file.ClientCertPassword = c.password;
    auto got = GetCredentials(file);
    // An ASSERT rather than an EXPECT, because the lines below read the value or the error and
    // depend on which of them is there.
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(),
                "could not find the api key or the certificate password in the property file for credentials");
      // A failed result holds no credentials, so the field checks must be skipped.
      continue;
    }
    EXPECT_EQ(got->ApiKey, c.want_key);
    EXPECT_EQ(got->ClientCertificatePassword, c.want_password);
  }
}

// A link to a directory counts as a directory, so the check follows symbolic links. An empty path
// is simply false.
TEST(IsValidDirectory, OnlyExistingDirectories) {
  TempDir dir;
  std::string sub = dir.Mkdir("sub");
  std::string file = dir.Write("file", "");
  std::filesystem::create_directory_symlink(sub, dir.path + "/link");
  EXPECT_TRUE(isValidDirectory(dir.path));
  EXPECT_TRUE(isValidDirectory(sub));
  EXPECT_TRUE(isValidDirectory(dir.path + "/link"));
  EXPECT_FALSE(isValidDirectory(file));
  EXPECT_FALSE(isValidDirectory(dir.path + "/missing"));
  EXPECT_FALSE(isValidDirectory(""));
}

}  // namespace
}  // namespace zorv::config
