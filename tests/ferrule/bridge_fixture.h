// A bridge of its own for each test (the shared one lives for the
// process), logging at debug level into a file under a fresh home.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ferrule/logger.h"
#include "ferrule/pkcs11_bridge.h"

namespace zorv::ferrule::testing {

class TestBridge : public PKCS11Bridge {
 public:
  TestBridge() = default;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv_bridge_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // setenv beside running threads can crash them (localtime_r reads the
    // environment): the environment is settled before the logger and the
    // bridge start theirs.
    prepareEnvironment();
    if (HasFatalFailure()) return;
    Logger::Options options;
    options.homeDirectory = home_.string();
    options.console = [](std::string_view) {};
    logger_ = Logger::makeForTesting(Logger::Category::production, std::move(options));
    logger_->setMinimumLevel(Logger::Level::debug);
    bridge_ = std::make_unique<TestBridge>();
    bridge_->setLogger(logger_);
  }
  // Before any thread of the test starts.
  virtual void prepareEnvironment() {}

  void TearDown() override {
    bridge_.reset();
    logger_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::string logText() {
    logger_->flush();
    std::ifstream in(logger_->logFilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string& message) { return logText().find("] " + message + "\n") != std::string::npos; }

  std::filesystem::path home_;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<TestBridge> bridge_;
};

}  // namespace zorv::ferrule::testing
