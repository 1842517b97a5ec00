// Runs the loopback fake of the local assistant service for one test and
// points the client at it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/subprocess.h"

namespace zorv::testing {

class FakeKelm {
 public:
  using Json = nlohmann::json;

  // Starts the fake on `host`; extra arguments go to it as they are.
  static std::unique_ptr<FakeKelm> Start(const std::string& host = "127.0.0.1",
                                         const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/fake-kelm-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    std::string dir = tmpl;
    std::vector<std::string> args{ZORV_FAKE_KELM, "--state-dir", dir, "--host", host, "--parent-pid",
                                  std::to_string(::getpid())};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = proc::Child::Start(ZORV_SYSTEM_PYTHON, args);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().Message();
      return nullptr;
    }
    auto fake = std::unique_ptr<FakeKelm>(new FakeKelm(dir, std::move(child).value()));
    std::string endpoint = dir + "/endpoint.json";
    for (int i = 0; i < 200 && !std::filesystem::exists(endpoint); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(endpoint);
    if (!in) {
      ADD_FAILURE() << "the fake did not start; see " << dir << "/fake.log";
      return nullptr;
    }
    fake->port_ = Json::parse(in)["port"].get<int>();
    fake->host_ = host;
    return fake;
  }

  ~FakeKelm() {
    child_.Kill();
    if (::testing::Test::HasFailure()) {
      std::ifstream log(dir_ + "/fake.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (!text.empty()) std::cerr << "fake.log:\n" << text;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

  // Sends the client here: KELM_HOST and KELM_PORT.
  void Target(const std::string& host = "127.0.0.1") const {
    ::setenv("KELM_HOST", host.c_str(), 1);
    ::setenv("KELM_PORT", std::to_string(port_).c_str(), 1);
  }

  void Options(const Json& changes) {
    auto r = Control()->Post("/_fake/options", changes.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }

  // The request log, control calls left out.
  std::vector<Json> Requests() {
    auto r = Control()->Get("/_fake/requests");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "no request log";
      return {};
    }
    return Json::parse(r->body)["requests"].get<std::vector<Json>>();
  }

  std::vector<Json> RequestsTo(const std::string& path) {
    std::vector<Json> out;
    for (auto& e : Requests()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

  static std::optional<std::string> Header(const Json& entry, const std::string& name) {
    for (auto& [k, v] : entry["headers"].items()) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v.get<std::string>();
    }
    return std::nullopt;
  }

 private:
  FakeKelm(std::string dir, proc::Child child) : dir_(std::move(dir)), child_(std::move(child)) {}

  std::unique_ptr<httplib::Client> Control() const {
    auto c = std::make_unique<httplib::Client>(host_, port_);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    return c;
  }

  std::string dir_;
  proc::Child child_;
  std::string host_;
  int port_ = 0;
};

// A loopback port with nothing listening on it: bound, never listened on,
// closed again.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace zorv::testing
