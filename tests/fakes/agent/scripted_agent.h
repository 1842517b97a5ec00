// Starts scripted_agent.py for one test and reads its log.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/subprocess.h"

#ifndef SCRIPTED_AGENT_PY
#error "SCRIPTED_AGENT_PY names the script"
#endif

namespace zorv::testing {

// Owns one server process for the life of the object. The constructor returns after the log shows
// a "listening" event, so a test can connect at once; on failure it records a test failure and
// returns. Each query reads the log file afresh, so later calls can return more entries.
class ScriptedAgent {
 public:
  // dir holds the log; as_uid runs the server as that user (root only).
  ScriptedAgent(const std::string& dir, std::vector<std::string> options, std::optional<unsigned> as_uid = {})
      : log_(dir + "/agent.log") {
    std::vector<std::string> args;
    std::string path = "/usr/bin/python3";
    // The server then writes its log as another user, so the directory is opened to everyone
    // before setpriv switches user and group and starts Python.
    if (as_uid) {
      ::chmod(dir.c_str(), 0777);
      path = "/usr/bin/setpriv";
      args = {"--reuid=" + std::to_string(*as_uid), "--regid=" + std::to_string(*as_uid), "--clear-groups",
              "/usr/bin/python3"};
    }
    args.push_back(SCRIPTED_AGENT_PY);
    args.push_back("--log");
    args.push_back(log_);
    for (auto& o : options) args.push_back(std::move(o));
    auto child = proc::Child::Start(path, args);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().Message();
      return;
    }
    child_.emplace(std::move(*child));
    // Polls 200 times with 50 ms pauses, so about 10 seconds at most.
    for (int i = 0; i < 200; ++i) {
      for (const auto& e : Entries()) {
        if (e.value("event", "") == "listening") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the scripted agent did not start";
  }
  ~ScriptedAgent() {
    if (child_) child_->Kill();
  }
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions lets a line that is only half written be skipped instead of
      // ending the test.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  // The requests to one path, in arrival order.
  std::vector<nlohmann::json> Requests(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& e : Entries()) {
      if (e.value("event", "") == "request" && e.value("path", "") == path) out.push_back(e);
    }
    return out;
  }
  // Connections and the bytes that arrived on them.
  std::vector<long> ConnectionBytes() const {
    std::vector<long> out;
    for (auto& e : Entries()) {
      // An entry without a byte count is listed as 0.
      if (e.value("event", "") == "connection") out.push_back(e.value("bytes", 0L));
    }
    return out;
  }

 private:
  std::string log_;
  std::optional<proc::Child> child_;
};

}  // namespace zorv::testing
