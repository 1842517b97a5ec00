// Real proxies on loopback for the proxy tests (Debian's tinyproxy and
// microsocks, each with its own generated settings), a scripted peer for
// the failures they cannot be made to show, and clock, sleep and
// environment overrides.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/subprocess.h"
#include "support/log_capture.h"
#include "zorvkey/kelm/fake_kelm.h"
#include "zorvkey/kelm/proxy_config.h"

namespace zorv::testing {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

inline std::string TempDir(const std::string& what) {
  std::string tmpl = "/tmp/zorv-" + what + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {};
  return buf.data();
}

// A program started through the shell so that its output lands in a file.
class LoggedChild {
 public:
  LoggedChild(const std::string& what, const std::string& command_line, int port) : dir_(TempDir(what)), port_(port) {
    auto child = proc::Child::Start("/bin/sh", {"-c", "exec " + command_line + " >" + Out() + " 2>&1"});
    if (!child.ok()) {
      ADD_FAILURE() << child.error().Message();
      return;
    }
    child_.emplace(std::move(child).value());
    for (int i = 0; i < 200 && !Listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!Listening(port_)) ADD_FAILURE() << what << " did not start: " << ReadAll(Out());
  }
  ~LoggedChild() {
    if (child_) child_->Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return port_; }
  std::string Dir() const { return dir_; }
  std::string Out() const { return dir_ + "/out.log"; }

 private:
  std::string dir_;
  int port_;
  std::optional<proc::Child> child_;
};

// tinyproxy with basic authentication, allowing loopback clients only.
class TinyProxy {
 public:
  TinyProxy(const std::string& user, const std::string& password) {
    int port = ClosedPort();
    dir_ = TempDir("tinyproxy");
    conf_ = dir_ + "/tinyproxy.conf";
    log_ = dir_ + "/tinyproxy.log";
    std::ofstream(conf_) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_
                         << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " << user << " " << password
                         << "\n";
    child_ = std::make_unique<LoggedChild>("tinyproxy-run", "/usr/bin/tinyproxy -d -c " + conf_, port);
  }
  ~TinyProxy() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return child_->Port(); }
  std::string Log() const { return ReadAll(log_); }

 private:
  std::string dir_, conf_, log_;
  std::unique_ptr<LoggedChild> child_;
};

// microsocks, a SOCKS5 proxy, with a user name and password.
class MicroSocks {
 public:
  MicroSocks(const std::string& user, const std::string& password) {
    int port = ClosedPort();
    child_ = std::make_unique<LoggedChild>(
        "microsocks", "/usr/bin/microsocks -i 127.0.0.1 -p " + std::to_string(port) + " -u " + user + " -P " + password,
        port);
  }
  int Port() const { return child_->Port(); }
  std::string Log() const { return ReadAll(child_->Out()); }

 private:
  std::unique_ptr<LoggedChild> child_;
};

// A loopback peer that behaves badly on purpose: answers every request
// with a fixed reply, closes the connection once the request has arrived,
// or accepts and stays silent.
class ScriptedPeer {
 public:
  enum class Mode { kReply, kCloseAfterRequest, kSilent };

  explicit ScriptedPeer(Mode mode, std::string reply = {}) : mode_(mode), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Whether the client has closed every connection a silent peer holds
  // (and there is one): what it sent is drained, then the end is seen.
  bool HeldConnectionsClosed() {
    std::lock_guard lock(mu_);
    for (int c : held_) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    }
    return !held_.empty();
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      if (mode_ == Mode::kSilent) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
        continue;
      }
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      if (mode_ == Mode::kReply) (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }

  Mode mode_;
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The module's clock, moved by hand; background waits move it by the time
// they would have waited and are recorded.
class FakeTime {
 public:
  explicit FakeTime(SystemTime start) : now_(start) {
    SetClockForTesting([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
    kelm::SetSleepForTesting([this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<SystemTime::duration>(d);
      sleeps_.push_back(d);
    });
  }
  ~FakeTime() {
    kelm::SetSleepForTesting(nullptr);
    SetClockForTesting(nullptr);
  }
  SystemTime Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  SystemTime now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// One written log line: its level and message, unquoted.
struct LoggedLine {
  std::string level;
  std::string msg;
  bool operator==(const LoggedLine&) const = default;
};

inline std::string QuotedField(const std::string& line, const std::string& key) {
  std::string start = key + "=\"";
  auto at = line.find(start);
  if (at == std::string::npos) return {};
  std::string out;
  for (std::size_t i = at + start.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out.push_back(line[i]);
  }
  return out;
}

inline std::vector<LoggedLine> Lines(LogCapture& sink) {
  std::vector<LoggedLine> out;
  for (const auto& l : sink.Lines()) out.push_back({QuotedField(l, "level"), QuotedField(l, "msg")});
  return out;
}

inline bool HasMessage(LogCapture& sink, const std::string& msg) {
  for (const auto& l : Lines(sink)) {
    if (l.msg == msg) return true;
  }
  return false;
}

// A message pattern: the text as it stands, with "{}" for any run of
// characters.
inline std::string Like(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "{}") == 0) {
      out += "(.*?)";
      ++i;
      continue;
    }
    if (std::string_view("\\^$.|?*+()[]{}").find(text[i]) != std::string_view::npos) out.push_back('\\');
    out.push_back(text[i]);
  }
  return out;
}

// Messages matching a Like() text.
inline int CountLike(LogCapture& sink, const std::string& text) {
  std::regex re(Like(text));
  int n = 0;
  for (const auto& l : Lines(sink)) n += std::regex_match(l.msg, re) ? 1 : 0;
  return n;
}

// A whole second, so that stored times (kept to the second) read back
// exactly.
inline SystemTime WholeSecond(int64_t unix_seconds) { return SystemTime(std::chrono::seconds(unix_seconds)); }

}  // namespace zorv::testing
