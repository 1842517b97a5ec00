// A fresh home for each test, set before any thread starts, and a logger
// whose file the test reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ferrule/logger.h"

namespace zorv::agent::testing {

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv_agent_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // setenv beside running threads can crash them: the environment is
    // settled before the logger starts its queue.
    setenv("HOME", home_.c_str(), 1);
    prepareEnvironment();
    // The agent's classes write to the shared log, made here under this home.
    logger_ = ferrule::Logger::shared();
    logger_->setMinimumLevel(ferrule::Logger::Level::debug);
  }
  virtual void prepareEnvironment() {}
  void TearDown() override {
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
  std::size_t count(const std::string& text) {
    std::string log = logText();
    std::size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }

  std::filesystem::path home_;
  std::shared_ptr<ferrule::Logger> logger_;
};

}  // namespace zorv::agent::testing
