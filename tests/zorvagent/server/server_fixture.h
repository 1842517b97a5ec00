// A signing server of its own for each test, over a bridge of its own,
// with clients on real loopback sockets. Each test process runs in a
// network namespace of its own (see CMakeLists.txt), so the fixed port is
// free for it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferrule/logger.h"
#include "ferrule/pkcs11_bridge.h"
#include "platform/dispatch/scheduler.h"
#include "zorvagent/server/signing_http_server.h"

namespace zorv::zorvagent::testing {

using namespace std::chrono_literals;

// Gives a test a scratch home directory, a logger set up with it, a bridge, an optional
// hand-driven clock and a signing server, plus the client side that talks to it over loopback TCP.
// SetUp builds the directory, logger and bridge. A test that wants the clock calls useVirtualTime
// before options() or startServer, because options() copies the bridge, logger and clock pointers
// as they stand. exchange sends the text built by get or post through a RawClient, reads to the
// end of the stream and hands the bytes to parseReply. Checks on log lines read the log file back
// through logText.
class TestBridge : public ferrule::PKCS11Bridge {
 public:
  TestBridge() = default;
};

// One HTTP response as it came off the wire.
struct Reply {
  std::string raw;
  int status = 0;
  std::string head;
  std::string body;
  // With exceptions off, a malformed or empty body gives a discarded value. That is not an object,
  // so error() returns "" for it.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

inline Reply parseReply(std::string raw) {
  Reply r;
  r.raw = std::move(raw);
  auto blank = r.raw.find("\r\n\r\n");
  // The code needs 12 bytes, the prefix and three digits: in "HTTP/1.1 200 OK" the digits start at
  // offset 9. Anything else leaves status 0, which is also what a client that received nothing
  // shows.
  if (r.raw.rfind("HTTP/1.1 ", 0) == 0 && r.raw.size() >= 12) r.status = std::atoi(r.raw.substr(9, 3).c_str());
  if (blank != std::string::npos) {
    r.head = r.raw.substr(0, blank);
    r.body = r.raw.substr(blank + 4);
  }
  return r;
}

// A client socket: send pieces, optionally end the sending side, read to
// the end of the stream.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    // The kernel may take only part of the bytes, so the rest is sent in further rounds.
    // MSG_NOSIGNAL makes a closed peer a false return; a SIGPIPE would end the test process.
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps the destructor from closing, after an explicit close(), a
    // descriptor that has since been given to something else.
    fd_ = -1;
  }
  // Everything until the peer closes, or nullopt at the time limit.
  std::optional<std::string> readToEnd(std::chrono::milliseconds limit = 15s) {
    std::string out;
    // Fixed once for the whole read, so a peer that trickles bytes cannot extend the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      // A reset keeps the bytes that came before it and marks them: "abc" and then a reset gives
      // "abc<reset>", which no comparison with an exact reply accepts.
      if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out + "<reset>") : std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when nothing has come and the stream is still open.
  bool silentAndOpen() {
    char c;
    // MSG_PEEK leaves a waiting byte for a later readToEnd. Both a waiting byte (1) and the end of
    // the stream (0) make the result false.
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv_agentserver_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // The environment is settled before any thread starts.
    prepareEnvironment();
    // An ASSERT inside prepareEnvironment leaves only that function, so its failure has to be
    // looked for here.
    if (HasFatalFailure()) return;
    ferrule::Logger::Options options;
    options.homeDirectory = home_.string();
    options.console = [](std::string_view) {};
    logger_ = ferrule::Logger::makeForTesting(ferrule::Logger::Category::production, std::move(options));
    logger_->setMinimumLevel(ferrule::Logger::Level::debug);
    bridge_ = std::make_unique<TestBridge>();
    bridge_->setLogger(logger_);
  }
  virtual void prepareEnvironment() {}

  void TearDown() override {
    // The server goes first because its options hold plain pointers to the clock and the bridge;
    // the directory goes last, after the logger that was given it.
    server_.reset();
    virtualTime_.reset();
    bridge_.reset();
    logger_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  SigningHTTPServer::Options options(ServerSettings settings = {}) {
    SigningHTTPServer::Options o;
    o.settings = settings;
    o.bridge = bridge_.get();
    o.logger = logger_;
    o.scheduler = virtualTime_.get();
    return o;
  }
  // Timers of the server then run only when the test moves this clock.
  platform::dispatch::VirtualScheduler& useVirtualTime() {
    virtualTime_ = std::make_unique<platform::dispatch::VirtualScheduler>();
    return *virtualTime_;
  }

  // Starts the server and waits until it listens.
  void startServer(SigningHTTPServer::Options o) {
    server_ = std::make_unique<SigningHTTPServer>(std::move(o));
    server_->start();
    ASSERT_TRUE(waitFor([&] { return server_->isRunning(); })) << logText();
  }
  void startServer(ServerSettings settings = {}) { startServer(options(settings)); }

  template <class F>
  static bool waitFor(F&& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One more look after the limit, for a condition that came true during the last sleep. The
    // callable runs many times, so it must bear repetition.
    return done();
  }

  std::uint16_t port() { return server_->activePort(); }
  std::string hostHeader() { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }

  // One request, sent in one piece, the reply read to the end.
  Reply exchange(const std::string& request) {
    RawClient c(port());
    EXPECT_TRUE(c.connected());
    c.send(request);
    auto raw = c.readToEnd();
    EXPECT_TRUE(raw.has_value()) << "no end of stream";
    return parseReply(raw.value_or(""));
  }
  std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\n" + hostHeader() + "\r\n"; }
  std::string post(const std::string& body) {
    return "POST /sign HTTP/1.1\r\n" + hostHeader() + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string signBody(const std::string& digestB64, const std::string& credential,
                              const std::string& algorithm) {
    return nlohmann::json{{"digest", digestB64}, {"credentialID", credential}, {"algorithm", algorithm}}.dump();
  }

  std::string logText() {
    // Lines still buffered in the logger would otherwise be absent from the file read next.
    logger_->flush();
    std::ifstream in(logger_->logFilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The "] " in front and the line end behind make this match a whole message, not a part of a
  // longer one.
  bool logged(const std::string& message) { return logText().find("] " + message + "\n") != std::string::npos; }
  std::size_t timesLogged(const std::string& message) {
    const std::string log = logText(), line = "] " + message + "\n";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  std::filesystem::path home_;
  std::shared_ptr<ferrule::Logger> logger_;
  std::unique_ptr<TestBridge> bridge_;
  std::unique_ptr<platform::dispatch::VirtualScheduler> virtualTime_;  // outlives server_
  std::unique_ptr<SigningHTTPServer> server_;
};

}  // namespace zorv::zorvagent::testing
