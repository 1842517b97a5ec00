// The fake signing platform (tests/fakes/platform) as a child process
// over TLS, with a libcurl client that trusts its CA for control calls.
// Needs ZORV_FAKE_PLATFORM_DIR.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/encoding.h"
#include "common/file.h"
#include "common/json.h"
#include "common/subprocess.h"
#include "http/curl_client.h"
#include "http/tls.h"

namespace zorv::testing {

using Json = json::Json;

class FakePlatform {
 public:
  FakePlatform() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-platform-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto child = proc::Child::Start(
        "/usr/bin/python3", {std::string(ZORV_FAKE_PLATFORM_DIR) + "/fake_platform.py", "--state-dir", dir_.string(),
                             "--tls", "--parent-pid", std::to_string(::getpid())});
    if (!child.ok()) {
      error_ = child.error().Message();
      return;
    }
    process_ = std::make_unique<proc::Child>(std::move(*child));
    auto endpoint = dir_ / "endpoint.json";
    for (int i = 0; i < 600 && !std::filesystem::exists(endpoint); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(endpoint);
    Json e = Json::parse(in, nullptr, false);
    if (e.is_discarded()) {
      error_ = "the fake platform did not start";
      return;
    }
    base_url = e["base_url"];
    ca_file = e["ca_file"];
    auto ca = ReadWholeFile(ca_file);
    if (!ca.ok()) {
      error_ = ca.error().Message();
      return;
    }
    http::TransportOptions options;
    options.timeout = std::chrono::seconds(30);
    options.roots = http::ParsePemCertificates(*ca);
    curl = std::make_shared<http::CurlClient>(std::move(options));
  }
  ~FakePlatform() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }

  const std::string &error() const { return error_; }

  // A control call; its JSON answer.
  Json Control(const std::string &method, const std::string &path, const Json &body = nullptr) {
    http::Request r;
    r.method = method;
    r.url = base_url + "_fake/" + path;
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    auto resp = curl->Do(r);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return nullptr;
    EXPECT_EQ(resp->status, 200) << resp->body;
    return Json::parse(resp->body, nullptr, false);
  }
  Json Requests(const std::string &route) { return Control("GET", "requests?route=" + route)["requests"]; }

  std::string base_url;
  std::string ca_file;
  std::shared_ptr<http::CurlClient> curl;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<proc::Child> process_;
  std::string error_;
};

}  // namespace zorv::testing
