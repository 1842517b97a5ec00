// Endpoint overrides and the library's logger slot.
#include "zorvkey/kelm/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "zorvkey/kelm/logger.h"
#include "zorvkey/kelm/logger_adapter.h"

namespace zorv::kelm {
namespace {

// Keeps what the library logs through the *f operations.
class RecordingLogger final : public nopLogger {
 public:
  void Infof(std::string_view f, fmt::format_args a) override { Add("info", f, a); }
  void Warnf(std::string_view f, fmt::format_args a) override { Add("warn", f, a); }
  std::vector<std::string> lines;

 private:
  void Add(const char* level, std::string_view f, fmt::format_args a) {
    lines.push_back(std::string(level) + " " + fmt::vformat(f, a));
  }
};

class OverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KELM_HOST");
    ::unsetenv("KELM_PORT");
    logger = std::make_shared<RecordingLogger>();
    SetLogger(logger);
  }
  void TearDown() override { SetLogger(nullptr); }
  std::shared_ptr<RecordingLogger> logger;
};

TEST_F(OverrideTest, Defaults) {
  Config c = NewConfig();
  EXPECT_EQ(URLFor(c, "/api/v1/hello"), "http://localhost:8900/api/v1/hello");
  EXPECT_EQ(c.Version, "1.0.0");
  EXPECT_TRUE(logger->lines.empty());
}

TEST_F(OverrideTest, Hosts) {
  struct Case {
    const char* value;
    const char* host;
    const char* warning;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"  127.0.0.1\t", "127.0.0.1", nullptr},
      {"localhost", "localhost", nullptr},
      {"::1", "::1", nullptr},
      {"", "localhost", nullptr},
      {"   ", "localhost", nullptr},
      {"127.0.0.2", "localhost",
       R"(warn KELM: ignoring non-loopback KELM_HOST="127.0.0.2" (only loopback addresses are permitted))"},
      {"LOCALHOST", "localhost",
       R"(warn KELM: ignoring non-loopback KELM_HOST="LOCALHOST" (only loopback addresses are permitted))"},
      {"[::1]", "localhost",
       R"(warn KELM: ignoring non-loopback KELM_HOST="[::1]" (only loopback addresses are permitted))"},
      // Only compared as text; never connected to.
      {" assistant.example.com ", "localhost",
       R"(warn KELM: ignoring non-loopback KELM_HOST="assistant.example.com" (only loopback addresses are permitted))"},
      {"192.0.2.7", "localhost",
       R"(warn KELM: ignoring non-loopback KELM_HOST="192.0.2.7" (only loopback addresses are permitted))"},
      {"evil\"\n", "localhost",
       R"(warn KELM: ignoring non-loopback KELM_HOST="evil\"" (only loopback addresses are permitted))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    logger->lines.clear();
    ::setenv("KELM_HOST", c.value, 1);
    Config config = NewConfig();
    EXPECT_EQ(config.Host, c.host);
    EXPECT_EQ(config.Port, "8900");
    if (c.warning == nullptr) {
      EXPECT_TRUE(logger->lines.empty());
    } else {
      EXPECT_EQ(logger->lines, std::vector<std::string>{c.warning});
    }
  }
}

TEST_F(OverrideTest, Ports) {
  struct Case {
    const char* value;
    const char* port;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"9000", "9000", nullptr},
      {" 9001 ", "9001", nullptr},
      {"", "8900", nullptr},
      {" \t ", "8900", nullptr},
      {"90a", "8900", R"(warn KELM: ignoring non-numeric KELM_PORT="90a")"},
      {"abc", "8900", R"(warn KELM: ignoring non-numeric KELM_PORT="abc")"},
      {"9 000", "8900", R"(warn KELM: ignoring non-numeric KELM_PORT="9 000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    logger->lines.clear();
    ::setenv("KELM_PORT", c.value, 1);
    Config config = NewConfig();
    EXPECT_EQ(config.Port, c.port);
    EXPECT_EQ(config.Host, "localhost");
    if (c.warning == nullptr) {
      EXPECT_TRUE(logger->lines.empty());
    } else {
      EXPECT_EQ(logger->lines, std::vector<std::string>{c.warning});
    }
  }
}

TEST_F(OverrideTest, IPv6LoopbackGoesIntoURLsAsItStands) {
  ::setenv("KELM_HOST", "::1", 1);
  ::setenv("KELM_PORT", "9000", 1);
  EXPECT_EQ(URLFor(NewConfig(), "/api/v1/handshake"), "http://::1:9000/api/v1/handshake");
}

TEST(LoggerSlot, NullInstallsTheDiscardingLogger) {
  auto mine = std::make_shared<RecordingLogger>();
  SetLogger(mine);
  EXPECT_EQ(GetLogger(), mine);
  Infof("KELM: {} {}", "one", 2);
  EXPECT_EQ(mine->lines, std::vector<std::string>{"info KELM: one 2"});
  SetLogger(nullptr);
  ASSERT_NE(GetLogger(), nullptr);
  EXPECT_NE(dynamic_cast<nopLogger*>(GetLogger().get()), nullptr);
  Warnf("dropped {}", 3);
  EXPECT_EQ(mine->lines.size(), 1u);
}

TEST(LoggerSlot, AdapterWritesModuleLines) {
  testing::ScopedLogCapture capture(log::Level::kInfo);
  SetLogger(std::make_shared<KELMLoggerAdapter>());
  Infof("KELM: handshake {}", "completed");
  Warnf("KELM: ignoring non-numeric KELM_PORT={}", "\"x\"");
  GetLogger()->Debug("below the threshold");
  SetLogger(nullptr);
  auto lines = capture.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(level="info" msg="KELM: handshake completed")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(level="warning" msg="KELM: ignoring non-numeric KELM_PORT=\"x\"")"), std::string::npos)
      << lines[1];
  EXPECT_FALSE(capture.sink->Contains("below the threshold"));
}

}  // namespace
}  // namespace zorv::kelm
